"""The virtual environment .venv/<flavour>/ of each flavour, in the repository:
the test dependency group, and the module installed from the working tree.

A venv is reused while its interpreter and the dependency group are unchanged
(its stamp says what it was made from). The module is reinstalled whenever a
file it is built from changed, without build isolation, so scikit-build-core's
build directory per interpreter keeps rebuilds incremental.
"""

from __future__ import annotations

import hashlib
import json
import os
import subprocess
import sys
from collections.abc import Sequence

from . import pyproject
from .cache import REPO, locked
from .progress import log
from .worlds.world import Flavour

STAMP_RECIPE = "2"  # bump when the way venvs are made changes
TAG = "venv"
# Files the module is built from: a change to any of them means a reinstall.
MODULE_INPUTS = ("src", "CMakeLists.txt", "cmake", "pyproject.toml")
# pip reads dependency groups from 25.1 on.
PIP = "pip>=25.1"
# The project's own builds fail on any warning.
BUILD_ENV = {
    "SKBUILD_CMAKE_DEFINE": "ZNV_WERROR=ON",
    "PIP_DISABLE_PIP_VERSION_CHECK": "1",
    "PIP_NO_INPUT": "1",
}


def _output(argv: Sequence[str]) -> str:
    return subprocess.run(
        argv,
        capture_output=True,
        text=True,
        check=True,
    ).stdout.strip()


def _stamp(base: Sequence[str], version: str) -> str:
    group = json.dumps(pyproject.read().get("dependency-groups", {}).get("test", []))
    return (
        f"recipe {STAMP_RECIPE}\npython {' '.join(base)}\nversion {version}\n"
        f"test group {hashlib.sha256(group.encode()).hexdigest()}\n"
    )


def _module_stamp() -> str:
    digest = hashlib.sha256()
    for name in MODULE_INPUTS:
        path = REPO / name
        for file in sorted(path.rglob("*")) if path.is_dir() else [path]:
            if file.is_file():
                info = file.stat()
                entry = f"{file.relative_to(REPO)} {info.st_size} {info.st_mtime_ns}\n"
                digest.update(entry.encode())
    return digest.hexdigest()


def _run(argv: Sequence[str | os.PathLike[str]]) -> None:
    # Standard output belongs to whatever the caller runs next (tools/python).
    subprocess.run(argv, env=dict(os.environ, **BUILD_ENV), check=True, stdout=sys.stderr)


def ensure(record: Flavour) -> None:
    """Make or reuse .venv/FLAVOUR from the base interpreter of its world
    (which fills it), and install the module when its sources changed."""
    flavour, world = record.name, record.world
    venv, python = record.venv, record.venv_python
    base = world.base_python(record)
    with locked(f"venv-{hashlib.sha256(str(REPO).encode()).hexdigest()[:12]}-{flavour}"):
        show = world.enter(record, [*base, "-c", "import sys; print(sys.version)"])
        stamp = _stamp(base, world.python_version(record) or _output(show))
        stamp_file = venv / ".znv-stamp"
        fresh = (
            not (python.is_symlink() or python.exists())
            or not stamp_file.exists()
            or stamp_file.read_text() != stamp
        )
        if fresh:
            log(TAG, f"{flavour}: creating .venv/{flavour} with {' '.join(base)}")
            make: list[str | os.PathLike[str]] = [*base, "-m", "venv", "--clear"]
            make += [*world.VENV_OPTIONS, venv]
            _run(world.enter(record, make))
            world.install(record, venv, [PIP], _run)
            # hypothesis's newest release may come only as a source needing Rust.
            group = f"{REPO / 'pyproject.toml'}:test"
            world.install(record, venv, ["--only-binary", "hypothesis", "--group", group], _run)
            (venv / ".znv-module").unlink(missing_ok=True)
            stamp_file.write_text(stamp)
        module_stamp_file = venv / ".znv-module"
        module_stamp = _module_stamp()
        if module_stamp_file.exists() and module_stamp_file.read_text() == module_stamp:
            return
        log(TAG, f"{flavour}: installing the module from the working tree")
        module_stamp_file.unlink(missing_ok=True)
        world.install_module(record, venv, _run)
        module_stamp_file.write_text(module_stamp)
