"""Wine, to run Windows programs (the Windows interpreter of
tools/znv/windows_python.py, and what it runs) from the tools.

Debian's wine64 alone, without the recommended 32-bit half: the programs
here are all 64-bit. Every program runs in a private Wine prefix in the
cache, made once, through tools/znv/wine-run, which passes standard input,
the environment and the exit status through, takes any standard output, a
regular file included, and leaves no Wine process running.
"""

from __future__ import annotations

import os
import shutil
import subprocess
from collections.abc import Sequence
from pathlib import Path, PureWindowsPath

from .apt import apt_install
from .cache import CACHE, LOGS, locked, mark_complete, marker
from .progress import StepFailed, run_step

TAG = "wine"
HOST_PACKAGES = ["wine64"]
HOME = CACHE / "wine"
RUN = Path(__file__).with_name("wine-run")
WINE = Path("/usr/lib/wine/wine64")


def _version() -> str:
    return subprocess.run([WINE, "--version"], capture_output=True, text=True).stdout.strip()


def prefix() -> Path:
    """The private Wine prefix, made with Wine's first run (wineboot) once
    for each version of Wine."""
    apt_install(TAG, HOST_PACKAGES)
    home = HOME / "prefix"
    wanted = {"wine": _version()}
    if marker(home) == wanted:
        return home
    with locked(TAG):
        if marker(home) == wanted:
            return home
        shutil.rmtree(home, ignore_errors=True)
        home.mkdir(parents=True)
        logfile = LOGS / "wine-prefix.log"
        logfile.unlink(missing_ok=True)
        run_step(TAG, "making the Wine prefix", [RUN, home, "wineboot", "--init"], logfile)
        mark_complete(home, **wanted)
    return home


def command(argv: Sequence[str | os.PathLike[str]]) -> list[str]:
    """The argv that runs the Windows program ARGV[0] with ARGV[1:] under
    Wine from a Linux caller. Unix paths as arguments reach the program as
    Z:\\... paths (Wine maps / to Z:), which CPython opens as given."""
    return [str(RUN), str(prefix()), *map(str, argv)]


def host_path(shown: str) -> Path:
    """The host's path of a path a Windows program prints: Wine shows the
    host's root as the drive Z:."""
    windows = PureWindowsPath(shown)
    if windows.drive.upper() != "Z:":
        raise StepFailed(f"{shown} is not on the drive Wine gives the host's files")
    return Path("/", *windows.parts[1:])
