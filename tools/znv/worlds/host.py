"""The host: its own CPython builds (tools.znv.interpreters) run as they are.
It holds every flavour no other world names: "3.13", "3.13t", the newest
free-threaded "3.Nt" and any other the interpreters module can build."""

from __future__ import annotations

from .. import interpreters
from .world import Flavour, World


class Host(World):
    NATIVE = True

    def names(self) -> list[str]:
        return interpreters.default_flavours()

    def base_python(self, flavour: Flavour) -> list[str]:
        return [str(interpreters.provision(flavour.minor, flavour.free_threaded))]


HOST = Host()
