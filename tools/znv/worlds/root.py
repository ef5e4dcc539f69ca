"""The Debian sid root (tools.znv.root), entered by chroot in a private mount
namespace: "3.14" and "3.15", Debian's own builds."""

from __future__ import annotations

from .. import interpreters, root
from .world import Argv, Flavour, World


class Root(World):
    FLAVOURS = root.MINORS

    def provision(self, flavour: Flavour) -> None:
        root.provision(refresh=interpreters.refresh())

    def base_python(self, flavour: Flavour) -> list[str]:
        return root.python(flavour.minor)

    def enter(self, flavour: Flavour, argv: Argv) -> list[str]:
        return root.command(argv)


ROOT = Root()
