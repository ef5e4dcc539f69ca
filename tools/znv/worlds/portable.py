"""The host's 3.13 and 3.13t with the module built with the portable backend,
which every system but Linux and FreeBSD gets, in a build tree of its own
beside the flavour's; the tests are told (ZNV_TEST_BACKEND) to expect the
listing to stay as it was. Only tools/test covers them unless ZNV_FLAVOURS
names them."""

from __future__ import annotations

from .. import interpreters
from .world import Argv, Flavour, World

SUFFIX = "-portable"
DEFINE = "ZNV_PORTABLE=ON"
_ENV = [
    "ZNV_TEST_BACKEND=portable",
    f"CMAKE_ARGS=-D{DEFINE}",
    f"SKBUILD_BUILD_DIR=build/{{wheel_tag}}{SUFFIX}",
]


class Portable(World):
    FLAVOURS = ("3.13-portable", "3.13t-portable")
    BY_DEFAULT = False
    NATIVE = True
    CMAKE_DEFINES = (DEFINE,)

    def base_python(self, flavour: Flavour) -> list[str]:
        return [str(interpreters.provision(flavour.minor, flavour.free_threaded))]

    def enter(self, flavour: Flavour, argv: Argv) -> list[str]:
        return ["env", *_ENV, *[str(arg) for arg in argv]]


PORTABLE = Portable()
