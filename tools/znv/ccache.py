"""The compiler cache (ccache) that every CMake build of the tools compiles
through."""

from __future__ import annotations

import os

from .apt import apt_install
from .cache import CACHE

COMPILER_CACHE = CACHE / "ccache"

# CMake takes a compiler launcher from these on a build tree's first
# configure: a fresh clone's builds, the release's from the sdist and the
# checks' instrumented ones alike.
COMPILER_CACHE_ENV = {
    "CMAKE_C_COMPILER_LAUNCHER": "ccache",
    "CMAKE_CXX_COMPILER_LAUNCHER": "ccache",
    "CCACHE_DIR": str(COMPILER_CACHE),
    # Paths are hashed relative to the build tree, so that builds in a new
    # clone, or in an sdist unpacked anew for each wheel, share the objects;
    # the compilers are told apart by what they say they are (Zig's wrappers
    # are scripts whose text outlives a new Zig).
    "CCACHE_BASEDIR": "/",
    "CCACHE_NOHASHDIR": "1",
    "CCACHE_COMPILERCHECK": "%compiler% --version",
    "CCACHE_MAXSIZE": "2G",
}


def use_compiler_cache() -> None:
    """Have every CMake build this process starts compile through ccache:
    the same sources are compiled for every flavour's venv, unit tests and
    wheel, and again in each new clone. A cached object is reused only for the
    same preprocessed source, flags and compiler; warnings come back with it."""
    apt_install("ccache", ["ccache"])
    os.environ.update(COMPILER_CACHE_ENV)
