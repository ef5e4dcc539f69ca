"""The host with Zig's compilers for musl first on PATH, and CPython built
for musl (tools.znv.musl): the flavour "3.13-musl"."""

from __future__ import annotations

from pathlib import Path

from .. import musl
from .world import Argv, Flavour, Run, World


class Musl(World):
    FLAVOURS = musl.FLAVOURS

    def provision(self, flavour: Flavour) -> None:
        musl.provision()

    def base_python(self, flavour: Flavour) -> list[str]:
        return [str(musl.provision())]

    def enter(self, flavour: Flavour, argv: Argv) -> list[str]:
        return musl.command(argv)

    def repair_wheel(
        self, flavour: Flavour, built: Path, into: Path, auditwheel: Path, run: Run
    ) -> None:
        run([*musl.auditwheel_repair(auditwheel), "-w", into, built])


MUSL = Musl()
