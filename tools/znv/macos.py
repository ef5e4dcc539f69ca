"""The module cross-built for macOS 11 or later, on x86-64 and on arm64 (Apple
silicon), through the project's own CMake build.

Zig, from PyPI, compiles for macOS and links against the stubs of its
libSystem. CPython's headers come from the cached 3.13 source, configured
as a cross build for a Darwin host: CPython 3.13's configure knows Apple's
iOS as a cross host but not macOS, so one line in each host table adds it, as
for FreeBSD; everything else configure finds out from Zig's macOS headers, as
it would on a Mac (pyconfig.h is the only platform-made header). Made once
into CACHE/macos and reused; build trees are build/macos-ARCH/<flavour>/.
"""

from __future__ import annotations

from functools import partial
from pathlib import Path

from . import cross_target, macos_macho, zig
from .cache import CACHE, REPO
from .sources import cpython_tarball

TAG = "macos"
HOME = CACHE / "macos"
TOOLCHAIN_FILE = REPO / "cmake" / "macos.cmake"
# The oldest macOS the builds are for: the first to run on Apple silicon.
DEPLOYMENT_TARGET = "11.0"

# architecture: (Zig's target, configure's host)
ARCHITECTURES = {
    "x86_64": (f"x86_64-macos.{DEPLOYMENT_TARGET}-none", "x86_64-apple-darwin"),
    "arm64": (f"aarch64-macos.{DEPLOYMENT_TARGET}-none", "aarch64-apple-darwin"),
}
# flavour: (configure options, include directory name, extension tag)
FLAVOURS: dict[str, tuple[list[str], str, str]] = {"3.13": ([], "python3.13", "cpython-313-darwin")}

HOST_TABLES = [
    (
        "\t*-*-wasi*)\n\t    ac_sys_system=WASI\n\t    ;;\n",
        "\t*-apple-darwin*) ac_sys_system=Darwin ;;\n",
    ),
    (
        "\twasm32-*-* | wasm64-*-*)\n\t\t_host_ident=$host_cpu\n\t\t;;\n",
        "\t*-apple-darwin*) _host_ident=$host_cpu ;;\n",
    ),
]


def zig_wrappers(architecture: str) -> Path:
    return zig.cmake_wrappers(HOME / architecture, ARCHITECTURES[architecture][0])


def headers(architecture: str, flavour: str) -> Path:
    """The include directory of CPython's headers as configured for macOS."""
    options, include_name, _ = FLAVOURS[flavour]
    tarball = cpython_tarball(cross_target.MINOR)
    source = cross_target.patched_source(TAG, HOME, tarball, HOST_TABLES)
    prefix = cross_target.configured_headers(
        TAG,
        HOME / architecture,
        flavour,
        source,
        tarball,
        ARCHITECTURES[architecture][1],
        options,
        zig_wrappers(architecture),
        # Else configure asks the build machine's sw_vers, which it has not.
        {"MACOSX_DEPLOYMENT_TARGET": DEPLOYMENT_TARGET},
    )
    return prefix / "include" / include_name


def build(architecture: str, flavour: str) -> list[Path]:
    """Builds the modules for macOS on ARCHITECTURE with FLAVOUR's headers."""
    _, _, soabi = FLAVOURS[flavour]
    label = f"macos-{architecture}/{flavour}"
    return cross_target.cmake_build(
        TAG,
        label,
        TOOLCHAIN_FILE,
        zig_wrappers(architecture),
        headers(architecture, flavour),
        soabi,
    )


def builds() -> dict[str, partial[list[Path]]]:
    for architecture in ARCHITECTURES:
        zig_wrappers(architecture)  # written before any build runs one
    return {
        f"macos-{architecture}/{flavour}": partial(build, architecture, flavour)
        for architecture in ARCHITECTURES
        for flavour in FLAVOURS
    }


def check(label: str, module: Path) -> cross_target.Report:
    architecture = label.split("/")[0].removeprefix("macos-")
    free_threaded = cross_target.flavour_of(label).free_threaded
    return macos_macho.check(module, architecture, free_threaded=free_threaded)
