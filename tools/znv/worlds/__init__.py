"""The worlds the flavours live in, one module each, behind one interface.

A world is where a flavour's interpreter runs and how the tools reach it:
the host (host.py), the host with the module built with the portable backend
(portable.py), the host with Zig's compilers for musl first on PATH
(musl.py), the Debian sid root (root.py), an emulated aarch64 VM (vm.py).
Each is a World: the tools enter it, run in it, build for it and install
into it only through these methods, and never ask which world it is; of()
picks a flavour's world once. A new world is one new module here, and its
entry in WORLDS. How a world is made (its interpreters, root, toolchain or
VM) stays in the module that makes it: tools.znv.interpreters, root, musl,
vm and cross.
"""

from __future__ import annotations

from . import host, musl, portable, root, vm
from .world import World

# Every world, in the order their flavours are named: the host's first (it
# holds every flavour no other world names), the VM's last.
WORLDS: tuple[World, ...] = (host.HOST, portable.PORTABLE, musl.MUSL, root.ROOT, vm.VM)


def of(flavour: str) -> World:
    """The world FLAVOUR lives in: the one that names it, else the host."""
    return next((world for world in WORLDS[1:] if flavour in world.FLAVOURS), host.HOST)
