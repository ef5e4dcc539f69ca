"""The module cross-built for FreeBSD 14 on x86-64, through the project's own CMake build.

Zig, from PyPI, compiles for FreeBSD and links against the symbol versions of
FreeBSD's C library; CPython's headers come from the cached 3.13 source,
configured as a cross build for a FreeBSD host (pyconfig.h is the only
platform-made header). Both are made once into CACHE/freebsd and reused; the
build trees are build/freebsd/<flavour>/, each holding its module.
"""

from __future__ import annotations

from collections.abc import Sequence
from functools import partial
from pathlib import Path

from . import cross_target, freebsd_elf, zig
from .apt import apt_install
from .cache import CACHE, REPO
from .progress import log
from .sources import cpython_tarball

TAG = "freebsd"
HOME = CACHE / "freebsd"
ZIG_TARGET = "x86_64-freebsd.14.0-none"
CONFIGURE_HOST = "x86_64-unknown-freebsd14.0"
TOOLCHAIN_FILE = REPO / "cmake" / "freebsd-x86_64.cmake"

# flavour: (configure options, include directory name, extension tag)
FLAVOURS = {
    "3.13": ([], "python3.13", "cpython-313"),
    "3.13t": (["--disable-gil"], "python3.13t", "cpython-313t"),
}

# One line in each of configure's two host tables makes FreeBSD a known host.
# (anchor, line added after it)
HOST_TABLES = [
    (
        "\t*-*-wasi*)\n\t    ac_sys_system=WASI\n\t    ;;\n",
        "\t*-*-freebsd*) ac_sys_system=FreeBSD ;;\n",
    ),
    (
        "\twasm32-*-* | wasm64-*-*)\n\t\t_host_ident=$host_cpu\n\t\t;;\n",
        "\t*-*-freebsd*) _host_ident=$host_cpu ;;\n",
    ),
]


def zig_wrappers() -> Path:
    return zig.cmake_wrappers(HOME, ZIG_TARGET)


def headers(flavour: str) -> Path:
    """The include directory of CPython's headers as configured for FreeBSD."""
    options, include_name, _ = FLAVOURS[flavour]
    tarball = cpython_tarball(cross_target.MINOR)
    source = cross_target.patched_source(TAG, HOME, tarball, HOST_TABLES)
    prefix = cross_target.configured_headers(
        TAG, HOME, flavour, source, tarball, CONFIGURE_HOST, options, zig_wrappers()
    )
    return prefix / "include" / include_name


def build(flavour: str) -> list[Path]:
    """Builds the modules for FreeBSD with FLAVOUR's headers; returns their paths."""
    _, _, soabi = FLAVOURS[flavour]
    include = headers(flavour)
    return cross_target.cmake_build(
        TAG, f"freebsd/{flavour}", TOOLCHAIN_FILE, zig_wrappers(), include, soabi
    )


def builds(flavours: Sequence[str] = tuple(FLAVOURS)) -> dict[str, partial[list[Path]]]:
    zig_wrappers()  # written before any build runs one
    return {f"freebsd/{flavour}": partial(build, flavour) for flavour in flavours}


def check(label: str, module: Path) -> cross_target.Report:
    return freebsd_elf.check(module, free_threaded=cross_target.flavour_of(label).free_threaded)


def main(argv: list[str]) -> int:
    flavours = argv or list(FLAVOURS)
    unknown = [f for f in flavours if f not in FLAVOURS]
    if unknown:
        log(TAG, f"no FreeBSD flavour {' '.join(unknown)}; there are {' '.join(FLAVOURS)}")
        return 2
    apt_install(TAG, cross_target.HOST_PACKAGES)
    return cross_target.build_and_check(TAG, builds(flavours), check)
