"""The emulated aarch64 VMs (tools.znv.vm): "3.13-aarch64", "3.14-aarch64" and
"3.15-aarch64", Debian's arm64 builds. The guest only runs: the host builds
for it and installs into its venvs (tools.znv.cross), many times faster than
the guest would."""

from __future__ import annotations

import contextlib
import subprocess
from collections.abc import Callable, Sequence
from pathlib import Path

from .. import cross, vm
from ..cache import LOGS, REPO
from ..progress import StepFailed
from .world import Argv, Run, World


class VirtualMachine(World):
    FLAVOURS = vm.FLAVOURS
    EMULATED = True
    DOOR_TESTED = True
    PYTEST_WORKERS = "2"  # the VM's CPUs
    # The host fills the guest's venvs: they get no pip of their own.
    VENV_OPTIONS = ("--without-pip",)

    def provision(self, flavour: str) -> None:
        vm.provision(flavour)

    def base_python(self, flavour: str) -> list[str]:
        return vm.python(flavour)

    def enter(self, flavour: str, argv: Argv) -> list[str]:
        return vm.command(flavour, argv)

    def kept(self, flavour: str) -> contextlib.AbstractContextManager[None]:
        return vm.kept(flavour)

    def python_version(self, flavour: str) -> str:
        return vm.python_version(flavour)

    def pip(self, flavour: str, venv: Path, verb: str, args: Argv) -> list[str]:
        return [str(arg) for arg in cross.pip(flavour, verb, args)]

    def install(self, flavour: str, venv: Path, args: Argv, run: Run) -> None:
        cross.pip_install(flavour, venv, args)

    def install_module(self, flavour: str, venv: Path, run: Run) -> None:
        logfile = LOGS / f"cross-module-{flavour}.log"
        logfile.unlink(missing_ok=True)
        out = REPO / "build" / f"cross-wheel-{flavour}"
        built = cross.wheel(flavour, REPO, out, werror=True, logfile=logfile)
        cross.pip_install(flavour, venv, ["--no-deps", built])

    def build_wheel(self, flavour: str, sdist: Path, out: Path, logfile: Path, run: Run) -> Path:
        return cross.wheel(flavour, sdist, out, werror=False, logfile=logfile)

    def unit_tests(
        self, flavour: str, build: Path, ctest: Sequence[str], ok: Callable[[Argv], bool]
    ) -> bool:
        """Built by the host and run in the guest by the host's ctest."""
        try:
            host_ctest = cross.unit_tests(flavour, build, LOGS / f"unit-tests-{flavour}.log")
        except StepFailed:
            return False
        return subprocess.run([host_ctest, *ctest], cwd=REPO).returncode == 0


VM = VirtualMachine()
