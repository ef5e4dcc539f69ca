"""The module cross-built for Windows on x86-64, through the project's own CMake build.

Zig, from PyPI, compiles for Windows with the mingw-w64 headers and links
against the Universal C Runtime, as an extension built with MinGW does.
CPython's headers for Windows are its source's Include/ and PC/pyconfig.h,
which is written from PC/pyconfig.h.in as CPython's own Windows build writes
it (Py_GIL_DISABLED switched on for 3.13t). A DLL's imports must be resolved
when it is linked, through the interpreter's import library, python313.lib,
which only an installed Windows Python has: it is made here with Zig's
dlltool from the names the headers declare for import from the interpreter
(PyAPI_FUNC, PyAPI_DATA), read from the preprocessed Python.h, so a module
that uses anything else fails to link. Made once into CACHE/windows and
reused; build trees are build/windows-x86_64/<flavour>/.
"""

from __future__ import annotations

import re
import shutil
import subprocess
from dataclasses import dataclass
from functools import partial
from pathlib import Path

from . import cross_target, windows_pe, zig
from .cache import CACHE, REPO, locked, mark_complete, marker
from .progress import StepFailed, log
from .sources import cpython_tarball

TAG = "windows"
HOME = CACHE / "windows"
ZIG_TARGET = "x86_64-windows-gnu"
TOOLCHAIN = cross_target.Toolchain(REPO / "cmake" / "windows-x86_64.cmake", HOME, ZIG_TARGET)
GOOGLETEST = HOME / "googletest"


@dataclass(frozen=True)
class Build:
    """A build of CPython for Windows the module is built for."""

    # The interpreter's DLL, without its suffix.
    dll: str
    # The extension tag, whose first part is the ABI's tag.
    soabi: str
    free_threaded: bool

    @property
    def abi(self) -> str:
        return self.soabi.split("-")[0]


# The wheels' interpreter tag, the same for both builds.
PYTHON_TAG = "cp" + cross_target.MINOR.replace(".", "")
# Each build, by its flavour's name on the host.
FLAVOURS = {
    "3.13": Build("python313", "cp313-win_amd64", free_threaded=False),
    "3.13t": Build("python313t", "cp313t-win_amd64", free_threaded=True),
}


def build_of(free_threaded: bool) -> str:
    """The name of the build (a key of FLAVOURS) that is free-threaded or not."""
    return next(name for name, build in FLAVOURS.items() if build.free_threaded == free_threaded)


# How CPython's Windows build (PCbuild/pythoncore.vcxproj) turns
# PC/pyconfig.h.in into the free-threaded build's pyconfig.h.
GIL_DISABLED = ("/* #define Py_GIL_DISABLED 1 */", "#define Py_GIL_DISABLED 1")

# In the preprocessed headers, PyAPI_FUNC and PyAPI_DATA become dllimport,
# which mingw-w64 spells as an attribute; other attributes (noreturn,
# deprecated, format) may stand between it and the name, with parentheses of
# their own, and are dropped first.
DLLIMPORT = re.compile(r"__attribute__\(\(dllimport\)\)|__declspec\(dllimport\)")
ATTRIBUTE = re.compile(r"__attribute__\s*\(\((?:[^()]|\((?:[^()]|\([^()]*\))*\))*\)\)")
# After dllimport: a pointer to a function (data), a function, or data.
FUNCTION_POINTER = re.compile(r"^[^()]*\(\s*\*\s*(\w+)\s*\)\s*\(")
FUNCTION = re.compile(r"^[^()]*?(\w+)\s*\(")
DATA = re.compile(r"(\w+)\s*(?:\[[^\]]*\]\s*)?$")
LINE_MARKER = re.compile(r'^# \d+ "([^"]*)"')


def _declared_imports(include: Path) -> tuple[set[str], set[str]]:
    """The functions and the data the headers in INCLUDE declare as imported
    from the interpreter's DLL, for the configuration their pyconfig.h says
    (the C runtime's headers declare imports of their own, left out)."""
    preprocessed = subprocess.run(
        [TOOLCHAIN.zig_bin() / "zig-cc", "-E", f"-I{include}", "-x", "c", "-"],
        input="#include <Python.h>\n",
        stdout=subprocess.PIPE,
        text=True,
        check=True,
    ).stdout
    ours, in_python = [], False
    for line in preprocessed.splitlines():
        if marker_line := LINE_MARKER.match(line):
            in_python = Path(marker_line.group(1)).is_relative_to(include)
        elif in_python:
            ours.append(line)
    text = DLLIMPORT.sub("DLLIMPORT", " ".join(" ".join(ours).split()))
    functions, data = set(), set()
    for declaration in re.split(r"[;{}]", ATTRIBUTE.sub(" ", text)):
        _, imported, after = declaration.partition("DLLIMPORT")
        if not imported:
            continue
        if found := FUNCTION_POINTER.search(after):
            data.add(found.group(1))
        elif found := FUNCTION.search(after):
            functions.add(found.group(1))
        elif found := DATA.search(after.strip()):
            data.add(found.group(1))
    return functions, data


def pyconfig_h(source: Path, free_threaded: bool) -> str:
    """pyconfig.h as CPython's Windows build writes it from SOURCE's
    PC/pyconfig.h.in."""
    text = (source / "PC" / "pyconfig.h.in").read_text()
    if free_threaded:
        if text.count(GIL_DISABLED[0]) != 1:
            raise StepFailed("PC/pyconfig.h.in: no Py_GIL_DISABLED line to switch on")
        text = text.replace(*GIL_DISABLED)
    return text


def headers(flavour: str) -> Path:
    """HOME/FLAVOUR: include/ with CPython's headers and pyconfig.h for
    Windows, and lib/ with the interpreter's import library."""
    dll = FLAVOURS[flavour].dll
    tarball = cpython_tarball(cross_target.MINOR)
    prefix = HOME / flavour
    wanted = {"tarball": tarball.name, "dll": dll}
    if marker(prefix) == wanted:
        return prefix
    source = cross_target.patched_source(TAG, HOME, tarball, [])
    with locked(f"{TAG}-headers-{flavour}"):
        if marker(prefix) == wanted:
            return prefix
        shutil.rmtree(prefix, ignore_errors=True)
        include = prefix / "include"
        shutil.copytree(source / "Include", include)
        (include / "pyconfig.h").write_text(pyconfig_h(source, FLAVOURS[flavour].free_threaded))
        functions, data = _declared_imports(include)
        if not {"PyModuleDef_Init", "PyType_Type"} <= functions | data:
            raise StepFailed(f"{include}: found no declarations of the interpreter's API")
        lines = [f"LIBRARY {dll}.dll", "EXPORTS"]
        lines += [f"    {name}" for name in sorted(functions)]
        lines += [f"    {name} DATA" for name in sorted(data)]
        lib = prefix / "lib"
        lib.mkdir()
        (lib / f"{dll}.def").write_text("\n".join(lines) + "\n")
        dlltool = zig.wrappers(HOME / "bin", ZIG_TARGET, {"zig-dlltool": "dlltool"}) / "zig-dlltool"
        subprocess.run(
            [dlltool, "-m", "i386:x86-64", "-d", lib / f"{dll}.def", "-l", lib / f"{dll}.lib"],
            check=True,
        )
        log(TAG, f"{dll}.lib: {len(functions)} functions and {len(data)} data from the headers")
        mark_complete(prefix, **wanted)
    return prefix


def build(flavour: str) -> list[Path]:
    """Builds the modules for Windows with FLAVOUR's headers; returns their paths."""
    dll, soabi = FLAVOURS[flavour].dll, FLAVOURS[flavour].soabi
    prefix = headers(flavour)
    return cross_target.cmake_build(
        TAG,
        f"windows-x86_64/{flavour}",
        TOOLCHAIN.file,
        TOOLCHAIN.zig_bin(),
        prefix / "include",
        soabi,
        [f"-DPython_LIBRARY={prefix / 'lib' / f'{dll}.lib'}"],
        extension=".pyd",
    )


def _defines(flavour: str, werror: bool) -> list[str]:
    """What the project's build needs to know of the target besides the toolchain."""
    dll, soabi = FLAVOURS[flavour].dll, FLAVOURS[flavour].soabi
    prefix = headers(flavour)
    return [
        f"Python_INCLUDE_DIR={prefix / 'include'}",
        f"Python_LIBRARY={prefix / 'lib' / f'{dll}.lib'}",
        f"Python_SOABI={soabi}",
        f"ZNV_WERROR={'ON' if werror else 'OFF'}",
    ]


def wheel(flavour: str, source: Path, out: Path, werror: bool, logfile: Path) -> Path:
    """The module's win_amd64 wheel for FLAVOUR ("3.13", "3.13t"), built from
    SOURCE (the working tree or an sdist) into OUT; returns it."""
    soabi = FLAVOURS[flavour].soabi
    target = cross_target.WheelTarget(
        toolchain=TOOLCHAIN,
        defines=_defines(flavour, werror),
        ext_suffix=f".{soabi}.pyd",
        platform="win-amd64",
        python_tag=PYTHON_TAG,
        abi_tag=FLAVOURS[flavour].abi,
    )
    return cross_target.zig_wheel(TAG, f"windows-{flavour}", target, source, out, logfile)


def unit_tests(flavour: str, runner: list[str], build: Path, logfile: Path) -> Path:
    """The C++ unit tests for Windows with FLAVOUR's headers, built into
    BUILD; returns the host's ctest, which runs them through RUNNER."""
    gtest = cross_target.googletest(TAG, TOOLCHAIN, GOOGLETEST)
    defines = _defines(flavour, werror=True)
    return cross_target.unit_tests(TAG, TOOLCHAIN, gtest, defines, runner, build, logfile)


def builds() -> dict[str, partial[list[Path]]]:
    TOOLCHAIN.zig_bin()  # written before any build runs one
    return {f"windows-x86_64/{flavour}": partial(build, flavour) for flavour in FLAVOURS}


def check(label: str, module: Path) -> cross_target.Report:
    build = FLAVOURS[label.split("/")[1]]
    return windows_pe.check(module, build.dll, free_threaded=build.free_threaded)
