"""The worlds the flavours live in, one module each, behind one interface.

A world is where a flavour's interpreter runs and how the tools reach it:
the host (host.py), the host with the module built with the portable backend
(portable.py), the host with Zig's compilers for musl first on PATH
(musl.py), the Debian sid root (root.py), an emulated aarch64 VM (vm.py).
Each is a World: the tools enter it, run in it, build for it and install
into it only through these methods, and never ask which world it is; parse()
makes a flavour's record, its world picked, once. A new world is one new
module here, naming its flavours (World.FLAVOURS), and its entry in WORLDS.
How a world is made (its interpreters, root, toolchain or VM) stays in the
module that makes it: tools.znv.interpreters, root, musl, vm and cross.
"""

from __future__ import annotations

import functools
import re

from ..progress import StepFailed
from . import host, musl, portable, root, vm, windows
from .world import Flavour, World

# Every world, in the order their flavours are named: the host's first (it
# holds every flavour no other world names), the VM's last.
WORLDS: tuple[World, ...] = (
    host.HOST,
    portable.PORTABLE,
    musl.MUSL,
    root.ROOT,
    windows.WINDOWS,
    vm.VM,
)

# 3.N, then t for a free-threaded build, then a suffix naming the world
# (-portable, -musl, -aarch64), which the host's and the root's go without.
GRAMMAR = re.compile(r"(?P<minor>3\.\d+)(?P<t>t?)(?P<world>-[a-z0-9]+)?")


class UnknownFlavour(StepFailed):
    """A name no world holds: the user's mistake, told in one line."""


@functools.cache
def parse(name: str) -> Flavour:
    """The record of flavour NAME: it lives in the world that names it, else,
    without a suffix, on the host."""
    match = GRAMMAR.fullmatch(name)
    world = next((world for world in WORLDS[1:] if name in world.FLAVOURS), None)
    if match and world is None and not match["world"]:
        world = host.HOST
    if not match or world is None:
        known = " ".join(f for world in WORLDS[1:] for f in world.FLAVOURS)
        raise UnknownFlavour(f"unknown flavour '{name}' (expected 3.N or 3.Nt, or one of {known})")
    return Flavour(name, match["minor"], bool(match["t"]), world)
