"""tools/build-cross [SYSTEM...]: the module built for each other system (FreeBSD,
macOS, Windows; all by default) with Zig, side by side, and each object checked
from its image, since none can be loaded here."""

from __future__ import annotations

from collections.abc import Callable
from pathlib import Path
from types import ModuleType

from . import cross_target, freebsd, macos, windows
from .apt import apt_install
from .progress import log

TAG = "cross"
SYSTEMS: dict[str, ModuleType] = {"freebsd": freebsd, "macos": macos, "windows": windows}


def main(argv: list[str]) -> int:
    unknown = [name for name in argv if name not in SYSTEMS]
    if unknown:
        log(TAG, f"no system {' '.join(unknown)}; there are {' '.join(SYSTEMS)}")
        return 2
    apt_install(TAG, cross_target.HOST_PACKAGES)
    builds: dict[str, Callable[[], list[Path]]] = {}
    checks: dict[str, Callable[[str, Path], cross_target.Report]] = {}
    for name in argv or list(SYSTEMS):
        system = SYSTEMS[name]
        made = system.builds()
        builds.update(made)
        checks.update(dict.fromkeys(made, system.check))
    return cross_target.build_and_check(
        TAG, builds, lambda label, module: checks[label](label, module)
    )
