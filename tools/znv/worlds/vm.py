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
from .world import Argv, Flavour, Run, World


class VirtualMachine(World):
    FLAVOURS = tuple(vm.name(minor) for minor in vm.SUITES)
    EMULATED = True
    UNMEASURED = "the VM's CPU is emulated: neither its times nor its instructions are a CPU's"
    DOOR_TESTED = True
    PYTEST_WORKERS = "2"  # the VM's CPUs
    # The host fills the guest's venvs: they get no pip of their own.
    VENV_OPTIONS = ("--without-pip",)

    def provision(self, flavour: Flavour) -> None:
        vm.provision(flavour.minor)

    def base_python(self, flavour: Flavour) -> list[str]:
        return vm.python(flavour.minor)

    def enter(self, flavour: Flavour, argv: Argv) -> list[str]:
        return vm.command(flavour.minor, argv)

    def kept(self, flavour: Flavour) -> contextlib.AbstractContextManager[None]:
        return vm.kept(flavour.minor)

    def python_version(self, flavour: Flavour) -> str:
        return vm.python_version(flavour.minor)

    def pip(self, flavour: Flavour, venv: Path, verb: str, args: Argv) -> list[str]:
        return [str(arg) for arg in cross.pip(flavour.minor, verb, args)]

    def install(self, flavour: Flavour, venv: Path, args: Argv, run: Run) -> None:
        cross.pip_install(flavour.minor, venv, args)

    def install_module(self, flavour: Flavour, venv: Path, run: Run) -> None:
        logfile = LOGS / f"cross-module-{flavour.name}.log"
        logfile.unlink(missing_ok=True)
        out = REPO / "build" / f"cross-wheel-{flavour.name}"
        built = cross.wheel(flavour.minor, REPO, out, werror=True, logfile=logfile)
        cross.pip_install(flavour.minor, venv, ["--no-deps", built])

    def build_wheel(
        self, flavour: Flavour, sdist: Path, out: Path, logfile: Path, run: Run
    ) -> Path:
        return cross.wheel(flavour.minor, sdist, out, werror=False, logfile=logfile)

    def unit_tests(
        self, flavour: Flavour, build: Path, ctest: Sequence[str], ok: Callable[[Argv], bool]
    ) -> bool:
        """Built by the host and run in the guest by the host's ctest."""
        try:
            host_ctest = cross.unit_tests(
                flavour.minor, build, LOGS / f"unit-tests-{flavour.name}.log"
            )
        except StepFailed:
            return False
        return subprocess.run([host_ctest, *ctest], cwd=REPO).returncode == 0


VM = VirtualMachine()
