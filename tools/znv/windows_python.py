"""CPython 3.13 for Windows on x86-64, built here with Zig, for Wine to run
(tools/znv/wine.py): the interpreter the module's Windows build is tested on.

The sources and definitions are those of CPython's own Windows build, read
from its MSBuild projects (tools/znv/vcxproj.py): the core, python313.dll
(python313t.dll free-threaded), is what PCbuild/pythoncore.vcxproj compiles,
zlib built in as there (from Debian's zlib source); python.exe is
Programs/python.c; Lib/venv/scripts/nt/venvlauncher.exe is the launcher that
`venv` copies into a virtual environment as its python.exe; python3.dll,
which abi3 modules link against, forwards the stable ABI to the core as
PCbuild/python3dll.vcxproj's does (python3t.dll free-threaded, as PCbuild
names it and python.org's free-threaded install ships it, though pip puts no
abi3 wheel there). The modules a test run needs beyond the core are built
from their projects: the sockets, select, overlapped I/O, queues and
asyncio's C part into the core (as a frozen build's PC/config.c lists them),
the rest as DLLs/*.pyd; _ctypes has libffi, built from Debian's source,
linked in. The frozen modules are made with the host's 3.13, whose marshal
format and bytecode are the same as the target's. The few changes clang and
mingw-w64 need are the patches in tools/znv/patches/cpython-3.13-windows/,
each saying why.

The build is a generated build.ninja, run with the tools' ninja in
CACHE/windows/python/build/<flavour>: the whole of it takes about a minute
and a half on two cores, so no compiler cache is needed; once built, a new
patch recompiles only what it touches (tar keeps the sources' times). Each
flavour's prefix, CACHE/windows/python/<flavour>, is made once and remade
when the tarball, a patch or RECIPE changes.
"""

from __future__ import annotations

import hashlib
import os
import re
import shlex
import shutil
import subprocess
from collections.abc import Iterable, Sequence
from pathlib import Path

from . import vcxproj, wine, zig
from .apt import apt_install
from .cache import CACHE, LOGS, locked, mark_complete, marker
from .interpreters import provision as host_python
from .progress import StepFailed, log, run_step
from .sources import cpython_tarball, unpack_debian_source
from .windows import TOOLCHAIN, pyconfig_h

TAG = "windows-python"
MINOR = "3.13"
HOME = CACHE / "windows" / "python"
PATCHES = Path(__file__).parent / "patches" / "cpython-3.13-windows"
# Bumped when the build below changes: every flavour is rebuilt then.
RECIPE = "3"
HOST_PACKAGES = ["patch", "xz-utils", *wine.HOST_PACKAGES]
# Built into the core: PC/config.c gets their entries, the core their
# sources, definitions and libraries.
BUILTIN = {
    "_socket": "_socket",
    "select": "select",
    "_overlapped": "_overlapped",
    "_queue": "_queue",
    "_asyncio": "_asyncio",
}
# Each a DLLs/NAME.pyd, from PCbuild/NAME.vcxproj.
PYDS = ("_multiprocessing", "unicodedata", "pyexpat", "_elementtree", "_decimal", "_ctypes")
# What libffi's build (configure.host, for x86_64-*-mingw*) compiles for
# Win64: the portable part and the x86 Win64 one, in the GNU assembler's
# syntax (win64_intel.S is MSVC's).
LIBFFI_SOURCES = (
    *("src/prep_cif.c", "src/types.c", "src/raw_api.c", "src/java_raw_api.c"),
    *("src/closures.c", "src/tramp.c", "src/x86/ffiw64.c", "src/x86/win64.S"),
)
# What PCbuild/libffi.props adds to _ctypes: libffi's headers, and its
# library, here linked in (static) instead of libffi-8.dll beside the
# module. FFI_STATIC_BUILD, as for any static libffi: ffi.h then declares
# nothing as imported from a DLL (which it would do only under MSVC).
LIBFFI_USERS = {"_ctypes": ("FFI_STATIC_BUILD",)}
# What MSVC's own definitions would do differently with clang: libmpdec's
# MASM variant is MSVC's intrinsics, its ASM one the GNU inline assembly.
REPLACED = {"MASM": "ASM"}
# Conditions of the projects that hold for a release build for x86-64 with
# zlib (IncludeExternals: the external sources are there).
HOLDS = {"$(IncludeExternals)", "'$(Platform)' == 'x64'"}
# What pyproject.props links every project with (ctypes reports COM errors
# through oleaut32).
PROPS_LIBRARIES = ("advapi32", "shell32", "ole32", "oleaut32")
# pathcch.lib of the Windows SDK is mingw-w64's API set import library.
LIBRARY_NAMES = {"pathcch": "api-ms-win-core-path-l1-1-0"}
# What the projects leave to python.props and pyproject.props; and mmap's
# way without structured exception handling (__try), which MSVC's C has and
# mingw-w64's does not.
COMMON_DEFINES = ("WIN32", "_WIN32", "_WIN64", "NDEBUG", "DONT_USE_SEH")
# libmpdec's header for MSVC, which _decimal's project puts first: the
# generic one, beside the sources, is for every other compiler.
MSVC_ONLY_INCLUDES = ("Modules/_decimal/windows",)
# -fwrapv: MSVC does not optimise on signed overflow, nor (aliasing) on
# types. The build's date, which Zig refuses by default, is in sys.version.
# int and long, which a few calls mix up through pointers, are both 32-bit
# on Windows.
CFLAGS = (
    *("-O2", "-fwrapv", "-fno-strict-aliasing"),
    *("-Wno-error=date-time", "-Wno-error=incompatible-pointer-types"),
)
# The main thread's stack, as python.vcxproj reserves it.
STACK = "2000000"
# Left out of Lib/: CPython's own tests, and what needs Tk.
LIB_IGNORED = ("test", "idlelib", "tkinter", "turtledemo", "__pycache__")
# PC/python3dll.c's lines, each an MSVC linker pragma that forwards one name
# of the stable ABI (a function, or data) to the core's DLL.
STABLE_ABI_EXPORT = re.compile(r"^EXPORT_(FUNC|DATA)\((\w+)\)$", re.MULTILINE)
# {py3dll}: the stable ABI's DLL, through which the core is reached.
SMOKE = (
    "import sys, zlib, unicodedata, _socket, select, _multiprocessing, _asyncio, ctypes;"
    " ctypes.windll.kernel32.GetCurrentProcessId();"
    " assert ctypes.WinDLL({py3dll!r}).Py_IsInitialized() == 1; print(sys.platform)"
)


def _names(free_threaded: bool) -> dict[str, str]:
    """The flavour's names, as python.props makes them."""
    t = "t" if free_threaded else ""
    return {
        "flavour": f"{MINOR}{t}",
        "dll": f"python{MINOR.replace('.', '')}{t}",
        "exe": f"python{MINOR}t" if free_threaded else "python",
        "launcher": f"venvlauncher{t}",
        "py3dll": f"python3{t}",
    }


def _key(tarball: Path) -> dict[str, str]:
    digest = hashlib.sha256()
    for patch in sorted(PATCHES.glob("*.patch")):
        digest.update(patch.name.encode() + b"\0" + patch.read_bytes())
    return {"tarball": tarball.name, "patches": digest.hexdigest()[:16], "recipe": RECIPE}


def _source(tarball: Path, key: dict[str, str], logfile: Path) -> Path:
    """The tarball's source, patched, its PC/config.c listing BUILTIN."""
    source = HOME / "source"
    if marker(source) == key:
        return source
    with locked(f"{TAG}-source"):
        if marker(source) == key:
            return source
        shutil.rmtree(source, ignore_errors=True)
        source.mkdir(parents=True)
        run_step(
            TAG,
            f"unpacking {tarball.name}",
            ["tar", "-xf", tarball, "-C", source, "--strip-components=1"],
            logfile,
        )
        for patch in sorted(PATCHES.glob("*.patch")):
            run_step(TAG, f"applying {patch.name}", ["patch", "-p1", "-i", patch], logfile, source)
        config = source / "PC" / "config.c"
        text = config.read_text()
        declared = "".join(f"extern PyObject* PyInit_{name}(void);\n" for name in BUILTIN)
        listed = "".join(f'    {{"{name}", PyInit_{name}}},\n' for name in BUILTIN)
        for marker_line, added in (
            ("/* -- ADDMODULE MARKER 1 -- */\n", declared),
            ("/* -- ADDMODULE MARKER 2 -- */\n", listed),
        ):
            if text.count(marker_line) != 1:
                raise StepFailed(f"{config}: no {marker_line.strip()}")
            text = text.replace(marker_line, marker_line + added)
        config.write_text(text)
        mark_complete(source, **key)
    return source


def _debian_source(package: str, logfile: Path) -> Path:
    """Debian's source of PACKAGE (zlib, compiled into the core; libffi,
    into _ctypes), unpacked once."""
    home = HOME / package
    if marker(home):
        return Path(marker(home)["source"])
    with locked(f"{TAG}-{package}"):
        if not marker(home):
            version, source = unpack_debian_source(TAG, package, home, logfile)
            mark_complete(home, version=version, source=str(source))
    return Path(marker(home)["source"])


def _libffi_headers(build: Path, libffi: Path) -> Path:
    """BUILD/libffi: ffi.h and fficonfig.h as libffi's configure would write
    them for x86_64-w64-mingw32 with clang (its tarball has no configure,
    only configure.ac)."""
    version = libffi.name.removeprefix("libffi-")
    ffi_h = (libffi / "include" / "ffi.h.in").read_text()
    for name, value in {
        "VERSION": version,
        # configure.host: Win64 on x86 (size_t of 8 bytes).
        "TARGET": "X86_WIN64",
        # mingw-w64's long double is the x87's 80 bits in 16 bytes, not
        # double as MSVC's is: a type of its own (ffiw64.c's FFI_GNUW64).
        "HAVE_LONG_DOUBLE": "1",
        # Apple's trampoline pages only.
        "FFI_EXEC_TRAMPOLINE_TABLE": "0",
    }.items():
        ffi_h = ffi_h.replace(f"@{name}@", value)
    if re.search(r"@\w+@", ffi_h):
        raise StepFailed(f"{libffi}/include/ffi.h.in: a value not known here")
    fficonfig_h = (
        # The C library's headers are standard ones, with memcpy.
        "#define STDC_HEADERS 1\n#define HAVE_MEMCPY 1\n"
        # As in ffi.h.
        "#define HAVE_LONG_DOUBLE 1\n"
        # Not defined: HAVE_ALLOCA_H (mingw-w64's alloca is in malloc.h,
        # which ffi_common.h knows); HAVE_AS_CFI_PSEUDO_OP (win64.S unwinds
        # through its SEH directives, DWARF's CFI is ELF's);
        # FFI_EXEC_STATIC_TRAMP (configure asks for it on Linux and Cygwin
        # only); and no symbol hidden: PE has no hidden visibility, so
        # FFI_HIDDEN is empty, as configure's AH_BOTTOM makes it then.
        "#ifdef LIBFFI_ASM\n#define FFI_HIDDEN(name)\n#else\n#define FFI_HIDDEN\n#endif\n"
    )
    include = build / "libffi"
    include.mkdir(parents=True, exist_ok=True)
    for name, text in (("ffi.h", ffi_h), ("fficonfig.h", fficonfig_h)):
        if not (include / name).exists() or (include / name).read_text() != text:
            (include / name).write_text(text)
    return include


class _Ninja:
    """The build.ninja of one flavour, written as the projects are read."""

    def __init__(self, build: Path, source: Path, zlib: Path, free_threaded: bool):
        self.build, self.source, self.names = build, source, _names(free_threaded)
        self.variables = {
            "PySourcePath": f"{source}/",
            "zlibDir": str(zlib),
            "GeneratedFrozenModulesDir": f"{build / 'gen'}/",
            "SysWinVer": self.names["flavour"],
            "PyVPath": r"..\\..",
            "PyDebugExt": "",
            "mpdecimalDir": str(source / "Modules" / "_decimal"),
            "PyExeName": self.names["exe"],
        }
        includes = ["Include", "Include/internal", "Include/internal/mimalloc", "PC"]
        self.includes = [build / "pyconfig", *(source / name for name in includes)]
        self.defines = [*COMMON_DEFINES, f'PY3_DLLNAME=L"{self.names["py3dll"]}"']
        self.lines: list[str] = []
        self.headers: list[Path] = []

    def project(self, name: str) -> vcxproj.Project:
        return vcxproj.read(self.source / "PCbuild" / f"{name}.vcxproj", self.variables, HOLDS)

    def freeze(self, python: Path) -> None:
        script = self.source / "Programs" / "_freeze_module.py"
        project = self.source / "PCbuild" / "_freeze_module.vcxproj"
        for name, module, header in vcxproj.frozen_modules(project, self.variables):
            self.lines.append(f"build {header}: freeze {module} | {script}\n  name = {name}")
            self.headers.append(header)
        self.lines.insert(
            0,
            f"rule freeze\n  command = {python} {script} $name $in $out\n"
            "  description = freeze $name",
        )

    def objects(
        self,
        units: Iterable[vcxproj.Unit],
        defines: Sequence[str],
        includes: Sequence[Path],
        label: str,
    ) -> list[Path]:
        found = []
        for unit in units:
            # Named by the path under the source (zlib's beside it): two
            # sources of one project may share a name.
            path = Path(os.path.relpath(os.path.normpath(unit.source), self.source))
            obj = (self.build / "obj" / label / str(path).replace("../", "")).with_suffix(".o")
            # A project's own directories come after the system's: libmpdec's
            # io.h is no stand-in for the C runtime's <io.h>.
            flags = [f"-I{path}" for path in self.includes]
            every_include = (*unit.includes, *includes)
            flags += [f"-idirafter{path}" for path in every_include if not _msvc_only(path)]
            every = [*unit.defines, *defines, *self.defines]
            flags += [f"-D{REPLACED.get(define, define)}" for define in every]
            self.lines.append(
                f"build {obj}: cc {unit.source} || {' '.join(map(str, self.headers))}\n"
                f"  flags = {shlex.join(flags)}"
            )
            found.append(obj)
        return found

    def link(
        self,
        out: Path,
        rule: str,
        inputs: Sequence[Path],
        libraries: Iterable[str],
        flags: Sequence[str] = (),
    ) -> None:
        every = dict.fromkeys([*libraries, *PROPS_LIBRARIES])
        libs = [f"-l{LIBRARY_NAMES.get(n.lower(), n.lower())}" for n in every]
        inputs_text = " ".join(map(str, inputs))
        self.lines.append(
            f"build {out}: {rule} {inputs_text}\n  flags = {shlex.join([*flags, *libs])}"
        )

    def write(self, cc: Path) -> Path:
        rules = (
            f"rule cc\n  command = {cc} {shlex.join(CFLAGS)} $flags -MD -MF $out.d -c $in -o $out\n"
            "  depfile = $out.d\n  deps = gcc\n  description = cc $in\n"
            f"rule dll\n  command = {cc} -shared -o $out $in $flags\n  description = link $out\n"
            f"rule exe\n  command = {cc} -municode -o $out $in $flags\n  description = link $out\n"
        )
        path = self.build / "build.ninja"
        text = rules + "\n".join(self.lines) + "\n"
        if not path.exists() or path.read_text() != text:
            path.write_text(text)
        return path


def _def_file(path: Path, exports: Sequence[str]) -> Path:
    """PATH, a module-definition file that exports EXPORTS: how the linker
    of mingw-w64 takes MSVC's /EXPORT options."""
    text = "EXPORTS\n" + "".join(f"    {line}\n" for line in exports)
    path.parent.mkdir(parents=True, exist_ok=True)
    if not path.exists() or path.read_text() != text:
        path.write_text(text)
    return path


def _stable_abi_dll(ninja: _Ninja) -> None:
    """python3.dll (python3t.dll), what PCbuild/python3dll.vcxproj links
    from PC/python3dll.c: no code and no entry point (NoEntryPoint), only
    forwarders of the stable ABI's names to the core's DLL, and its import
    library. PC/python3dll.c's pragmas become a module-definition file's
    forwarders. zig cc hands a link to lld only when it has an object, so an
    empty one is linked too."""
    names, build = ninja.names, ninja.build
    text = (ninja.source / "PC" / "python3dll.c").read_text()
    exports = [
        f"{name} = {names['dll']}.{name}" + (" DATA" if kind == "DATA" else "")
        for kind, name in STABLE_ABI_EXPORT.findall(text)
    ]
    if not exports:
        raise StepFailed("PC/python3dll.c: no stable ABI's names found")
    obj = build / "obj" / "python3dll"
    definitions = _def_file(obj / f"{names['py3dll']}.def", exports)
    empty = obj / "empty.c"
    if not empty.exists():
        empty.write_text("")
    dll, implib = build / f"{names['py3dll']}.dll", build / f"{names['py3dll']}.lib"
    flags = ["-nostdlib", "-Wl,--no-entry", f"-Wl,--out-implib,{implib}"]
    ninja.lines.append(f"build {obj / 'empty.o'}: cc {empty}\n  flags =")
    ninja.lines.append(
        f"build {dll} | {implib}: dll {obj / 'empty.o'} {definitions}\n"
        f"  flags = {shlex.join(flags)}"
    )


def _msvc_only(include: Path) -> bool:
    return os.path.normpath(include).endswith(MSVC_ONLY_INCLUDES)


def _build_file(build: Path, source: Path, zlib: Path, libffi: Path, free_threaded: bool) -> Path:
    """BUILD/build.ninja: the core, python.exe, the venv launcher and PYDS."""
    ninja = _Ninja(build, source, zlib, free_threaded)
    names = ninja.names
    ninja.freeze(host_python(MINOR))
    core = ninja.project("pythoncore")
    objects = ninja.objects(core.units, core.defines, core.includes, "core")
    libraries = list(core.libraries)
    for name, project_name in BUILTIN.items():
        project = ninja.project(project_name)
        objects += ninja.objects(
            project.units,
            [*core.defines, *project.defines],
            [*core.includes, *project.includes],
            f"builtin/{name}",
        )
        libraries += project.libraries
    dll, implib = build / f"{names['dll']}.dll", build / f"{names['dll']}.lib"
    ninja.link(dll, "dll", objects, libraries, [f"-Wl,--out-implib,{implib}"])
    ninja.lines.append(f"build {implib}: phony {dll}")
    _stable_abi_dll(ninja)
    python = ninja.project("python")
    main = ninja.objects(python.units, python.defines, python.includes, "python")
    ninja.link(
        build / f"{names['exe']}.exe",
        "exe",
        [*main, implib],
        python.libraries,
        [f"-Wl,--stack,{STACK}"],
    )
    launcher = ninja.project("venvlauncher")
    main = ninja.objects(launcher.units, launcher.defines, launcher.includes, "launcher")
    ninja.link(build / f"{names['launcher']}.exe", "exe", main, launcher.libraries)
    ffi_includes = [_libffi_headers(build, libffi), libffi / "include", libffi / "src" / "x86"]
    ffi_units = [vcxproj.Unit(libffi / name, (), ()) for name in LIBFFI_SOURCES]
    ffi = ninja.objects(ffi_units, (), ffi_includes, "libffi")
    for name in PYDS:
        project = ninja.project(name)
        defines, includes, inputs = [*project.defines], [*project.includes], [implib]
        if name in LIBFFI_USERS:
            defines += LIBFFI_USERS[name]
            includes += ffi_includes
            inputs += ffi
        if project.exports:
            inputs.append(_def_file(build / "obj" / "pyd" / f"{name}.def", project.exports))
        objs = ninja.objects(project.units, defines, includes, f"pyd/{name}")
        ninja.link(build / "DLLs" / f"{name}.pyd", "dll", [*objs, *inputs], project.libraries)
    return ninja.write(TOOLCHAIN.zig_bin() / "zig-cc")


def _install(build: Path, source: Path, prefix: Path, free_threaded: bool) -> None:
    """The layout of a Windows install: python.exe and the core's DLL at the
    top, Lib/, DLLs/, include/ and libs/ (for building extensions)."""
    names = _names(free_threaded)
    shutil.rmtree(prefix, ignore_errors=True)
    prefix.mkdir(parents=True)
    shutil.copy2(build / f"{names['dll']}.dll", prefix)
    shutil.copy2(build / f"{names['py3dll']}.dll", prefix)
    shutil.copy2(build / f"{names['exe']}.exe", prefix)
    if free_threaded:
        # What venv's launcher runs is python3.13t.exe; what callers name
        # is python.exe, as in the GIL flavour.
        shutil.copy2(build / f"{names['exe']}.exe", prefix / "python.exe")
    shutil.copytree(
        build / "DLLs", prefix / "DLLs", ignore=shutil.ignore_patterns("*.pdb", "*.lib")
    )
    shutil.copytree(source / "Lib", prefix / "Lib", ignore=shutil.ignore_patterns(*LIB_IGNORED))
    shutil.copy2(build / f"{names['launcher']}.exe", prefix / "Lib" / "venv" / "scripts" / "nt")
    shutil.copytree(source / "Include", prefix / "include")
    shutil.copy2(build / "pyconfig" / "pyconfig.h", prefix / "include")
    (prefix / "libs").mkdir()
    shutil.copy2(build / f"{names['dll']}.lib", prefix / "libs")
    shutil.copy2(build / f"{names['py3dll']}.lib", prefix / "libs")


def _pyconfig(build: Path, source: Path, free_threaded: bool) -> None:
    """BUILD/pyconfig/pyconfig.h, rewritten only when it changes (ninja
    would recompile everything)."""
    text = pyconfig_h(source, free_threaded)
    path = build / "pyconfig" / "pyconfig.h"
    path.parent.mkdir(parents=True, exist_ok=True)
    if not path.exists() or path.read_text() != text:
        path.write_text(text)


def provision(free_threaded: bool) -> Path:
    """The prefix of CPython 3.13 for Windows (free-threaded or not), built
    when missing or out of date; holds python.exe."""
    names = _names(free_threaded)
    prefix = HOME / names["flavour"]
    tarball = cpython_tarball(MINOR)
    key = _key(tarball)
    if marker(prefix) == key:
        return prefix
    with locked(f"{TAG}-{names['flavour']}"):
        if marker(prefix) == key:
            return prefix
        logfile = LOGS / f"{TAG}-{names['flavour']}.log"
        logfile.unlink(missing_ok=True)
        log(TAG, f"building {names['flavour']} for Windows from {tarball.name} (log: {logfile})")
        apt_install(TAG, HOST_PACKAGES)
        source = _source(tarball, key, logfile)
        zlib = _debian_source("zlib", logfile)
        libffi = _debian_source("libffi", logfile)
        build = HOME / "build" / names["flavour"]
        (build / "DLLs").mkdir(parents=True, exist_ok=True)
        _pyconfig(build, source, free_threaded)
        build_file = _build_file(build, source, zlib, libffi, free_threaded)
        ninja: list[str | os.PathLike[str]] = [zig.tools() / "ninja", "-f", build_file]
        ninja.append(f"-j{os.cpu_count() or 1}")
        run_step(TAG, f"building {names['flavour']}", ninja, logfile, cwd=build)
        _install(build, source, prefix, free_threaded)
        _smoke(prefix, names["py3dll"], logfile)
        mark_complete(prefix, **key)
        log(TAG, f"built {prefix / 'python.exe'}")
    return prefix


def _smoke(prefix: Path, py3dll: str, logfile: Path) -> None:
    """The new interpreter runs under Wine and has the modules a test run
    needs, and its stable ABI's DLL loads and forwards to it."""
    argv = wine.command([prefix / "python.exe", "-c", SMOKE.format(py3dll=py3dll)])
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    with open(logfile, "a") as out:
        out.write(f"=== smoke check: {shlex.join(argv)}\n{done.stdout}")
    if done.returncode or done.stdout.strip().splitlines()[-1:] != ["win32"]:
        raise StepFailed(f"the Windows interpreter in {prefix} fails its check: {done.stdout}")
