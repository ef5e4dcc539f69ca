"""The interface every world offers (see tools.znv.worlds), with what every
world that runs its own pip shares, and the record of a flavour that its
methods are given."""

from __future__ import annotations

import contextlib
import os
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path

from .. import pyproject
from ..cache import REPO

Argv = Sequence[str | os.PathLike[str]]
# Runs an argv that the world has entered already, as the caller's step
# (tools/release logs it, a venv's set-up does not); raises if it fails.
Run = Callable[[Argv], None]
# Every flavour's venv is here, at .venv/NAME (Flavour.venv).
VENVS = REPO / ".venv"


@dataclass(frozen=True)
class Flavour:
    """A flavour as the tools ask about it, parsed once from its name
    (tools.znv.worlds.parse), so that no module reads facts out of the name
    itself. The name stays what users write and see: ZNV_FLAVOURS, tools/python
    FLAVOUR, .venv/NAME, log lines."""

    # "3.13t-portable": the version, "t" for a free-threaded build, and a
    # suffix naming the world, where it is not the host's or the root's.
    name: str
    # "3.13": the version of CPython, which headers, tags and roots go by.
    minor: str
    # Built without the GIL (--disable-gil).
    free_threaded: bool
    # Where it lives, and how the tools reach it.
    world: World

    def __str__(self) -> str:
        return self.name

    @property
    def venv(self) -> Path:
        """Its venv, with the module installed from the working tree (tools.znv.venvs)."""
        return VENVS / self.name

    @property
    def venv_python(self) -> Path:
        """Its venv's interpreter (World.venv_python())."""
        return self.world.venv_python(self.venv)


class World:
    """A world's interface, with what every world that runs its own pip
    shares. The class attributes are the facts the tools plan by."""

    # The names of the flavours that live here (tools.znv.worlds.parse gives
    # each its record); the host's are asked for (Host.names()).
    FLAVOURS: tuple[str, ...] = ()
    # Whether tools cover its flavours when ZNV_FLAVOURS does not name them
    # (tools/test and tools/python --list --portable cover all).
    BY_DEFAULT = True
    # Emulated: slow, and taking both of the host's CPUs while it runs, so
    # that nothing is prepared beside it, and what does not depend on the
    # machine is shown by the host's flavours instead.
    EMULATED = False
    # Its interpreter is the host's own build, run as it is: the host's
    # sanitizer runtimes and valgrind can be put under it (tools/check-memory).
    NATIVE = False
    # The tools' own tests (tests/tools) test its door.
    DOOR_TESTED = False
    # pytest-xdist's -n: its CPUs.
    PYTEST_WORKERS = "auto"
    # CMake definitions of its build of the unit tests (enter() gives its
    # builds of the module theirs).
    CMAKE_DEFINES: tuple[str, ...] = ("ZNV_PORTABLE=OFF",)
    # Options of `python -m venv` for its venvs.
    VENV_OPTIONS: tuple[str, ...] = ()
    # Why tools/bench does not measure its flavours' costs; None: it does.
    UNMEASURED: str | None = None
    # The mypy the release checks the types with there.
    MYPY = "mypy"

    def names(self) -> list[str]:
        return list(self.FLAVOURS)

    def provision(self, flavour: Flavour) -> None:
        """Make the world and FLAVOUR's base interpreter (not its venv);
        seconds when they are made. Where the world is the host, making the
        interpreter is all."""
        self.base_python(flavour)

    def base_python(self, flavour: Flavour) -> list[str]:
        """FLAVOUR's base interpreter (not the venv), as an argv prefix for
        enter(); made first if needed where that is quick."""
        raise NotImplementedError

    def enter(self, flavour: Flavour, argv: Argv) -> list[str]:
        """ARGV as run in the world (which must be provisioned). The
        environment passes through; the repository is at the same path."""
        return [str(arg) for arg in argv]

    def kept(self, flavour: Flavour) -> contextlib.AbstractContextManager[None]:
        """Within it, the world stays up between commands; where it is always
        up, there is nothing to keep."""
        return contextlib.nullcontext()

    def python_version(self, flavour: Flavour) -> str | None:
        """What stands for FLAVOUR's sys.version when it is known without
        running the interpreter; None: ask it."""
        return None

    def host_path(self, shown: str) -> Path:
        """The host's path of a path as the world's programs print it (the
        repository is at the same path on both sides)."""
        return Path(shown)

    def venv_python(self, venv: Path) -> Path:
        """The interpreter of VENV, a venv made in the world (python -m venv
        puts it in bin/ on POSIX systems, Scripts/ on Windows)."""
        return venv / "bin" / "python"

    def pip(self, flavour: Flavour, venv: Path, verb: str, args: Argv) -> list[str]:
        """`pip VERB ARGS` (install or download) for the world's VENV."""
        return self.enter(flavour, [self.venv_python(venv), "-m", "pip", verb, "-q", *args])

    def install(self, flavour: Flavour, venv: Path, args: Argv, run: Run) -> None:
        """`pip install ARGS` into the world's VENV, RUN as the caller's step."""
        run(self.pip(flavour, venv, "install", args))

    def install_module(self, flavour: Flavour, venv: Path, run: Run) -> None:
        """The module from the working tree into VENV, built in the world by
        the venv's own build backend, cmake and ninja."""
        requires = pyproject.build_requires()
        if requires:
            # Cheap when already satisfied: pip does not even ask PyPI then.
            self.install(flavour, venv, requires, run)
        self.install(flavour, venv, ["--no-build-isolation", REPO], run)

    def build_wheel(
        self, flavour: Flavour, sdist: Path, out: Path, logfile: Path, run: Run
    ) -> Path:
        """FLAVOUR's wheel built from SDIST into OUT as a user builds it;
        returns it. The flavour's venv carries the build backend, cmake and
        ninja already."""
        build: list[str | os.PathLike[str]] = [flavour.venv_python, "-m", "pip", "wheel"]
        build += ["--no-deps", "--no-build-isolation", "-w", out, sdist]
        run(self.enter(flavour, build))
        (built,) = out.glob("*.whl")
        return built

    def repair_wheel(
        self, flavour: Flavour, built: Path, into: Path, auditwheel: Path, run: Run
    ) -> None:
        """The wheel BUILT, made into the one users get, in INTO: on Linux,
        repaired by auditwheel (AUDITWHEEL: the python of its venv) to the
        tag its symbols allow, RUN as the release's step. A world whose
        wheels need no repair puts BUILT there as it is."""
        run([auditwheel.parent / "auditwheel", "repair", "-w", into, built])

    def unit_tests(
        self, flavour: Flavour, build: Path, ctest: Sequence[str], ok: Callable[[Argv], bool]
    ) -> bool:
        """Whether the C++ unit tests, configured and built into BUILD with
        the world's compiler, pass when run by ctest with CTEST arguments;
        OK runs an argv in the world (with the venv's cmake and ctest) and
        tells whether it succeeded."""
        python = flavour.venv_python
        configure = ["cmake", "-S", str(REPO), "-B", str(build), "-G", "Ninja"]
        configure += [f"-DPython_EXECUTABLE={python}", "-DZNV_BUILD_TESTS=ON", "-DZNV_WERROR=ON"]
        configure += [f"-D{define}" for define in self.CMAKE_DEFINES]
        return ok(configure) and ok(["cmake", "--build", str(build)]) and ok(["ctest", *ctest])
