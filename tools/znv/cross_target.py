"""What the builds for other systems share: CPython's headers configured for
the target from the cached 3.13 source, the module built through the project's
own CMakeLists.txt with Zig's compilers for the target, and the report of the
checks each system's module makes of the objects it cannot load here.
"""

from __future__ import annotations

import os
import shutil
import subprocess
from collections.abc import Callable, Iterable, Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING

from . import interpreters, zig
from .cache import CACHE, LOGS, REPO, locked, mark_complete, marker
from .progress import StepFailed, log, run_step
from .pyproject import build_requires
from .sources import unpack_debian_source
from .tool_venvs import tool_venv

if TYPE_CHECKING:  # the worlds import the builds for their machines, which import this
    from .worlds.world import Flavour

MINOR = "3.13"
# binutils reads ELF objects, LLVM's tools Mach-O and PE ones; configure
# needs make and the tarball xz.
HOST_PACKAGES = ["binutils", "llvm", "make", "xz-utils"]


@dataclass(frozen=True)
class Module:
    """What one of the shared objects the build makes must be, on every system."""

    name: str
    # Exactly what it exports: its entry point, and the extension's own C routines.
    exports: frozenset[str]
    # Whether it holds the system's backend, and so makes the system's calls
    # that show the title; the blocks reach the title through the extension.
    backend: bool

    def export_problems(self, exported: set[str]) -> list[str]:
        """What is wrong with an object of this module exporting EXPORTED:
        anything more or less than its own names."""
        problems = [f"exports {name}" for name in sorted(exported - self.exports)]
        problems += [f"does not export {name}" for name in sorted(self.exports - exported)]
        return problems

    @property
    def exports_check(self) -> str:
        return "exports exactly " + ", ".join(sorted(self.exports))


# Every shared object the project's CMake build makes, by the name it is
# imported as (the file's name up to the extension tag).
MODULES = {
    module.name: module
    for module in (
        Module(
            "_setzentrave",
            frozenset({"PyInit__setzentrave", "znv_strlcpy", "PyFile_FromString"}),
            backend=True,
        ),
        Module("_blocks", frozenset({"PyInit__blocks"}), backend=False),
    )
}


def module_of(path: Path) -> Module:
    """The module the shared object at PATH is an object of."""
    return MODULES[path.name.split(".", 1)[0]]


# Names only Linux's C library has: linked elsewhere, each would fail to bind.
LINUX_ONLY = {"prctl", "getauxval", "program_invocation_name", "program_invocation_short_name"}

# A configure run for a target cannot run a program there: what it would
# have found out.
CONFIG_SITE = "ac_cv_buggy_getaddrinfo=no\nac_cv_file__dev_ptmx=yes\nac_cv_file__dev_ptc=no\n"

# Each check: its name, and the problems it found (none: it passed).
Report = Iterable[tuple[str, list[str]]]


def output(*argv: str | Path) -> str:
    """What a program that reads an object prints about it."""
    return subprocess.run(
        [str(a) for a in argv], stdout=subprocess.PIPE, text=True, check=True
    ).stdout


# Free-threaded reference counting hands objects another thread owns to
# _Py_DecRefShared; with the GIL, a count that reaches zero calls _Py_Dealloc.
FREE_THREADED_ONLY = "_Py_DecRefShared"
GIL_ONLY = "_Py_Dealloc"


def gil_flavour_problems(imports: set[str], free_threaded: bool) -> list[str]:
    """What is wrong with an object importing IMPORTS for an interpreter of
    the given kind: the reference counting of the other kind."""
    kind, expected, unexpected = (
        ("free-threaded", FREE_THREADED_ONLY, GIL_ONLY)
        if free_threaded
        else ("GIL", GIL_ONLY, FREE_THREADED_ONLY)
    )
    problems = []
    if expected not in imports:
        problems.append(f"does not import {expected}, as a {kind} build does")
    if unexpected in imports:
        problems.append(f"imports {unexpected}, as only the other build does")
    return problems


def flavour_of(label: str) -> Flavour:
    """The flavour whose headers the build LABEL ("SYSTEM/FLAVOUR") used."""
    from .worlds import parse  # here, as above

    return parse(label.rsplit("/", 1)[1])


def build_python() -> str:
    """The host's 3.13 interpreter: a cross configure runs the build's own."""
    return str(interpreters.provision(MINOR))


def builder() -> Path:
    """The host's 3.13 in a tool venv with pip, the build backend and wheel's
    retagging: it builds the wheels for other machines and fetches theirs."""
    base = interpreters.provision(MINOR)
    return tool_venv("cross-builder", ["pip>=25.1", "wheel", *build_requires()], base)


@dataclass(frozen=True)
class Toolchain:
    """How CMake builds for another machine: a toolchain file of cmake/, and
    Zig's target, whose wrappers (zig.cmake_wrappers()) are kept in HOME/bin."""

    file: Path
    home: Path
    zig_target: str

    def zig_bin(self) -> Path:
        """The directory of the Zig wrappers, written when first asked for."""
        return zig.cmake_wrappers(self.home, self.zig_target)

    def configure(self, source: Path | str, tree: Path, *defines: str) -> list[str | Path]:
        """CMake's configure step of a build of SOURCE into TREE."""
        tools = zig.tools()
        return [
            *(tools / "cmake", "-S", source, "-B", tree, "-G", "Ninja"),
            f"-DCMAKE_MAKE_PROGRAM={tools / 'ninja'}",
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DCMAKE_TOOLCHAIN_FILE={self.file}",
            f"-DZNV_ZIG_BIN={self.zig_bin()}",
            *(f"-D{define}" for define in defines),
        ]


@dataclass(frozen=True)
class WheelTarget:
    """What a wheel for another machine is built for: the toolchain, what the
    build needs to know of the target (CMake definitions), the extension's
    file suffix, the platform the wheel is tagged for (sysconfig's spelling,
    "linux-aarch64", "win-amd64"), its interpreter's tag ("cp313") and the
    ABI's ("cp313t" for the free-threaded build)."""

    toolchain: Toolchain
    defines: Sequence[str]
    ext_suffix: str
    platform: str
    python_tag: str
    abi_tag: str


def zig_wheel(
    tag: str, label: str, target: WheelTarget, source: Path, out: Path, logfile: Path
) -> Path:
    """The module's wheel for TARGET, built from SOURCE (the working tree or
    an sdist) into OUT; returns it. The backend is told the target's platform
    and extension suffix, and to pass none of the host interpreter's paths to
    CMake; the wheel, tagged for the builder's interpreter, is then retagged
    for the target's (its contents are the target's already)."""
    env = dict(
        os.environ,
        SKBUILD_BUILD_DIR=f"build/wheel-{label}",
        SKBUILD_CMAKE_TOOLCHAIN_FILE=str(target.toolchain.file),
        SKBUILD_CMAKE_PYTHON_HINTS="false",
        SKBUILD_CMAKE_DEFINE=";".join(
            [f"ZNV_ZIG_BIN={target.toolchain.zig_bin()}", *target.defines]
        ),
        SETUPTOOLS_EXT_SUFFIX=target.ext_suffix,
        _PYTHON_HOST_PLATFORM=target.platform,
        PIP_DISABLE_PIP_VERSION_CHECK="1",
    )
    shutil.rmtree(out, ignore_errors=True)
    build: list[str | os.PathLike[str]] = [builder(), "-m", "pip", "wheel", "-q"]
    build += ["--no-deps", "--no-build-isolation"]
    run_step(tag, f"the module's {label} wheel", [*build, "-w", out, source], logfile, env=env)
    (built,) = out.glob("*.whl")
    tags = f"{target.python_tag}-{target.abi_tag}-{target.platform.replace('-', '_')}"
    if not built.name.endswith(f"-{tags}.whl"):
        retag: list[str | os.PathLike[str]] = [builder(), "-m", "wheel", "tags", "--remove"]
        retag += [f"--python-tag={target.python_tag}", f"--abi-tag={target.abi_tag}", built]
        run_step(tag, f"the module's {label} wheel: tagged {tags}", retag, logfile)
        (built,) = out.glob("*.whl")
    return built


def googletest(tag: str, toolchain: Toolchain, prefix: Path) -> Path:
    """GoogleTest built with TOOLCHAIN from Debian's source into PREFIX, once."""
    if marker(prefix):
        return prefix
    with locked("-".join(prefix.relative_to(CACHE).parts)):
        if marker(prefix):
            return prefix
        logfile = LOGS / ("-".join(prefix.relative_to(CACHE).parts) + ".log")
        logfile.unlink(missing_ok=True)
        work = prefix.parent / "googletest-work"
        version, source = unpack_debian_source(tag, "googletest", work, logfile)
        shutil.rmtree(prefix, ignore_errors=True)
        cmake, tree = zig.tools() / "cmake", source / "build"
        configure = toolchain.configure(source, tree, f"CMAKE_INSTALL_PREFIX={prefix}")
        configure += ["-DCMAKE_INSTALL_LIBDIR=lib", "-DBUILD_GMOCK=OFF"]
        run_step(tag, "googletest: configure", configure, logfile)
        run_step(tag, "googletest: build", [cmake, "--build", tree], logfile)
        run_step(tag, "googletest: install", [cmake, "--install", tree], logfile)
        shutil.rmtree(work)
        mark_complete(prefix, version=version)
    return prefix


def unit_tests(
    tag: str,
    toolchain: Toolchain,
    gtest: Path,
    defines: Sequence[str],
    runner: Sequence[str],
    build: Path,
    logfile: Path,
) -> Path:
    """The C++ unit tests configured with DEFINES and built into BUILD with
    TOOLCHAIN against the GoogleTest in GTEST; returns the host's ctest,
    which runs them on the target through RUNNER (an argv prefix: the
    build's emulator)."""
    defines = [*defines, "ZNV_BUILD_TESTS=ON", f"GTest_DIR={gtest}/lib/cmake/GTest"]
    emulator = f"CMAKE_CROSSCOMPILING_EMULATOR={';'.join(runner)}"
    cmake = zig.tools() / "cmake"
    run_step(
        tag, "unit tests: configure", toolchain.configure(REPO, build, *defines, emulator), logfile
    )
    run_step(tag, "unit tests: build", [cmake, "--build", build], logfile)
    return zig.tools() / "ctest"


def patched_source(
    tag: str, home: Path, tarball: Path, host_tables: Sequence[tuple[str, str]]
) -> Path:
    """The tarball's source, unpacked into HOME/cpython, with each line added to
    configure after its anchor. CPython 3.13's configure stops a cross build
    for a host missing from its two host tables ("cross build not supported
    for ..."); one line in each makes the target a known host."""
    source = home / "cpython"
    if marker(source).get("tarball") == tarball.name:
        return source
    with locked(f"{tag}-source"):
        if marker(source).get("tarball") == tarball.name:
            return source
        shutil.rmtree(source, ignore_errors=True)
        source.mkdir(parents=True)
        run_step(
            tag,
            f"unpacking {tarball.name}",
            ["tar", "-xf", tarball, "-C", source, "--strip-components=1"],
            LOGS / f"{tag}-source.log",
        )
        configure = source / "configure"
        text = configure.read_text()
        for anchor, line in host_tables:
            if text.count(anchor) != 1:
                raise StepFailed(f"{configure}: host table not found: {anchor!r}")
            text = text.replace(anchor, anchor + line)
        configure.write_text(text)
        mark_complete(source, tarball=tarball.name)
    return source


def configured_headers(
    tag: str,
    home: Path,
    flavour: str,
    source: Path,
    tarball: Path,
    host: str,
    options: Sequence[str],
    bindir: Path,
    env: Mapping[str, str] = {},
) -> Path:
    """The prefix HOME/FLAVOUR holding CPython's headers, as configure (run for
    HOST with OPTIONS and Zig's compilers in BINDIR) made them for the target."""
    prefix = home / flavour
    wanted = {"tarball": tarball.name, "host": host, "options": " ".join(options)}
    if marker(prefix) == wanted:
        return prefix
    # One lock per prefix: the targets of one system configure side by side.
    with locked("-".join(prefix.relative_to(CACHE).parts) + "-headers"):
        if marker(prefix) == wanted:
            return prefix
        work = home / "configure" / flavour
        shutil.rmtree(prefix, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir(parents=True)
        (work / "config.site").write_text(CONFIG_SITE)
        full_env = dict(
            os.environ,
            CONFIG_SITE=str(work / "config.site"),
            CC=str(bindir / "zig-cc"),
            CXX=str(bindir / "zig-c++"),
            AR=str(bindir / "zig-ar"),
            RANLIB=str(bindir / "zig-ranlib"),
            **env,
        )
        build_triple = subprocess.run(
            [source / "config.guess"], stdout=subprocess.PIPE, text=True, check=True
        ).stdout.strip()
        logfile = LOGS / ("-".join(prefix.relative_to(CACHE).parts) + "-headers.log")
        logfile.unlink(missing_ok=True)
        configure: list[str | os.PathLike[str]] = [
            source / "configure",
            f"--build={build_triple}",
            f"--host={host}",
            f"--with-build-python={build_python()}",
            f"--prefix={prefix}",
            *options,
        ]
        run_step(
            tag,
            f"configuring {tarball.name} ({flavour})",
            configure,
            logfile,
            cwd=work,
            env=full_env,
        )
        run_step(
            tag,
            f"installing the {flavour} headers",
            ["make", "inclinstall"],
            logfile,
            cwd=work,
            env=full_env,
        )
        shutil.rmtree(work)
        mark_complete(prefix, **wanted)
    return prefix


def cmake_build(
    tag: str,
    label: str,
    toolchain: Path,
    bindir: Path,
    include: Path,
    soabi: str,
    defines: Sequence[str] = (),
    extension: str = ".so",
) -> list[Path]:
    """Configures and builds the modules in build/LABEL/ with TOOLCHAIN and
    Zig's compilers in BINDIR against the headers in INCLUDE, warnings as
    errors; returns the object of each of MODULES."""
    tools = zig.tools()
    tree = REPO / "build" / label
    logfile = LOGS / f"{label.replace('/', '-')}-build.log"
    logfile.unlink(missing_ok=True)
    env = dict(os.environ, PATH=f"{tools}{os.pathsep}{os.environ.get('PATH', '')}")
    configure: list[str | os.PathLike[str]] = [
        tools / "cmake",
        "-S",
        REPO,
        "-B",
        tree,
        "-G",
        "Ninja",
        "-DCMAKE_BUILD_TYPE=Release",
        f"-DCMAKE_TOOLCHAIN_FILE={toolchain}",
        f"-DCMAKE_MAKE_PROGRAM={tools / 'ninja'}",
        f"-DZNV_ZIG_BIN={bindir}",
        f"-DPython_INCLUDE_DIR={include}",
        f"-DPython_SOABI={soabi}",
        "-DZNV_WERROR=ON",
        *defines,
    ]
    run_step(tag, f"configuring the {label} build", configure, logfile, env=env)
    run_step(
        tag, f"building the {label} module", [tools / "cmake", "--build", tree], logfile, env=env
    )
    modules = [tree / f"{name}.{soabi}{extension}" for name in MODULES]
    missing = [str(module) for module in modules if not module.exists()]
    if missing:
        raise StepFailed(f"the build made no {' '.join(missing)}")
    return modules


def build_and_check(
    tag: str,
    builds: Mapping[str, Callable[[], list[Path]]],
    check: Callable[[str, Path], Report],
) -> int:
    """Runs each build (label -> a function returning the paths of the objects
    it made, one of each of MODULES) side by side, since a configure keeps one
    CPU busy, then CHECK(label, object) on each object; prints one line per
    check and the count. Returns the exit status."""
    passed = failed = 0
    with ThreadPoolExecutor(max(1, len(builds))) as pool:
        futures = {label: pool.submit(build) for label, build in builds.items()}
    for label, future in futures.items():
        try:
            modules = future.result()
        except (StepFailed, subprocess.CalledProcessError) as error:
            failed += 1
            print(f"FAIL {label}: build: {error}")
            continue
        for module in modules:
            log(tag, f"built {module.relative_to(REPO)}")
            which = f"{label} {module_of(module).name}"
            for name, problems in check(label, module):
                if problems:
                    failed += 1
                    print(f"FAIL {which}: {name}")
                    for problem in problems:
                        print(f"     {problem}")
                else:
                    passed += 1
                    print(f"ok   {which}: {name}")
    print(f"{tag}: {passed} passed, {failed} failed")
    return 1 if failed else 0
