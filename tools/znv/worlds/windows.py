"""Windows on x86-64, run under Wine (tools.znv.wine) with a CPython for
Windows that the tools build with Zig (tools.znv.windows_python):
"3.13-windows" and "3.13t-windows". A venv gets the module the way a Windows
user does: the win_amd64 wheel built with Zig (tools.znv.windows),
installed by the venv's own pip. That interpreter has no ssl, so its pip
never asks the index: the host's pip fetches what it installs, for the
Windows interpreter (win_amd64, its ABI), into a wheelhouse it reads alone.
The unit tests are built by the host and run under Wine by the host's ctest.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
from collections.abc import Callable, Sequence
from pathlib import Path

from .. import cross_target, windows, windows_python, wine
from ..cache import CACHE, LOGS, REPO
from ..progress import StepFailed
from .world import Argv, Flavour, Run, World

WHEELHOUSE = CACHE / "windows" / "wheelhouse"
# pip's words for a requirement no wheel in the house meets, and how many
# times such requirements are fetched before the install is left to fail.
MISSING = re.compile(r"No matching distribution found for ([^;\s]+)")
MISSING_ROUNDS = 3


def _build(flavour: Flavour) -> str:
    """The Windows build FLAVOUR runs (a key of tools.znv.windows.FLAVOURS)."""
    return windows.build_of(flavour.free_threaded)


class Windows(World):
    FLAVOURS = ("3.13-windows", "3.13t-windows")
    # mypy 2 parses with a Rust module that asks bcryptprimitives.dll for
    # ProcessPrng, which Windows has had since 10 and Wine 8 lacks: mypy 1
    # checks the same stubs.
    MYPY = "mypy<2"
    UNMEASURED = "run under Wine: a call's cost would be as much Wine's as Windows'"

    def provision(self, flavour: Flavour) -> None:
        wine.prefix()
        self.base_python(flavour)

    def base_python(self, flavour: Flavour) -> list[str]:
        return [str(windows_python.provision(flavour.free_threaded) / "python.exe")]

    def enter(self, flavour: Flavour, argv: Argv) -> list[str]:
        return wine.command(argv)

    def host_path(self, shown: str) -> Path:
        return wine.host_path(shown)

    def venv_python(self, venv: Path) -> Path:
        return venv / "Scripts" / "python.exe"

    def pip(self, flavour: Flavour, venv: Path, verb: str, args: Argv) -> list[str]:
        if verb == "download":
            return [str(arg) for arg in self._host_pip(flavour, args)]
        return super().pip(flavour, venv, verb, args)

    def install(self, flavour: Flavour, venv: Path, args: Argv, run: Run) -> None:
        """ARGS fetched into the wheelhouse by the host, then installed from
        there by the venv's pip. The host's pip reads the requirements'
        markers for the host: what Windows alone needs (pytest's colorama) is
        missing until the venv's pip names it, and is fetched then."""
        wheels = WHEELHOUSE / _build(flavour)
        run(self._host_pip(flavour, ["-d", wheels, *args]))
        install = super().pip(
            flavour, venv, "install", ["--no-index", "--find-links", wheels, *args]
        )
        for _ in range(MISSING_ROUNDS):
            done = subprocess.run(install, capture_output=True, text=True)
            missing = MISSING.search(done.stderr)
            if done.returncode == 0:
                return
            if not missing:
                break
            run(self._host_pip(flavour, ["-d", wheels, missing.group(1)]))
        run(install)  # fails as the caller's step, in pip's own words

    def install_module(self, flavour: Flavour, venv: Path, run: Run) -> None:
        logfile = LOGS / f"windows-module-{flavour.name}.log"
        logfile.unlink(missing_ok=True)
        out = REPO / "build" / f"windows-wheel-{flavour.name}"
        built = windows.wheel(_build(flavour), REPO, out, werror=True, logfile=logfile)
        reinstall: list[str | os.PathLike[str]] = ["--no-index", "--no-deps", "--force-reinstall"]
        super().install(flavour, venv, [*reinstall, built], run)

    def build_wheel(
        self, flavour: Flavour, sdist: Path, out: Path, logfile: Path, run: Run
    ) -> Path:
        return windows.wheel(_build(flavour), sdist, out, werror=False, logfile=logfile)

    def repair_wheel(
        self, flavour: Flavour, built: Path, into: Path, auditwheel: Path, run: Run
    ) -> None:
        """Nothing to repair: the module links only the interpreter's DLL and
        the system's own (tools/build-cross checks its imports)."""
        shutil.copy2(built, into)

    def unit_tests(
        self, flavour: Flavour, build: Path, ctest: Sequence[str], ok: Callable[[Argv], bool]
    ) -> bool:
        logfile = LOGS / f"unit-tests-{flavour.name}.log"
        try:
            host_ctest = windows.unit_tests(_build(flavour), wine.command([]), build, logfile)
        except StepFailed:
            return False
        return subprocess.run([host_ctest, *ctest], cwd=REPO).returncode == 0

    def _host_pip(self, flavour: Flavour, args: Argv) -> list[str | os.PathLike[str]]:
        """`pip download ARGS` run by the host for FLAVOUR's interpreter: wheels
        only, for its platform and ABI, or for any ABI (pure Python)."""
        abi = windows.FLAVOURS[_build(flavour)].abi
        argv: list[str | os.PathLike[str]] = [cross_target.builder(), "-m", "pip", "download"]
        argv += ["-q", "--disable-pip-version-check", "--platform=win_amd64"]
        argv += ["--implementation=cp", f"--python-version={flavour.minor}"]
        argv += [f"--abi={abi}", "--abi=none", *args]
        return [*argv, "--only-binary", ":all:"]


WINDOWS = Windows()
