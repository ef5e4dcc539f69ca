"""Every interpreter flavour the project is tested on, and the one door into each.

A flavour is a CPython build, named by users and tools alike ("3.13t-portable")
and known to the tools by its record (tools.znv.worlds.parse), and lives in
one world: the host, the host with
the portable backend, the host with musl, the Debian sid root or an emulated
aarch64 VM (tools.znv.worlds, which says which flavours each holds).
Each has its venv at .venv/<flavour>/ in the repository, with the module
installed from the working tree; inside the root and the VM the repository
is at the same path, so that path means the same on all sides (but runs only
through command()).

ZNV_FLAVOURS="3.13 3.14" (or comma separated) limits every tool to some flavours.
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from typing import TypeVar

from . import venvs
from .progress import log
from .worlds import WORLDS, parse

T = TypeVar("T")


def names(portable: bool = False) -> list[str]:
    """The flavours a tool covers: ZNV_FLAVOURS, else every default flavour,
    and with PORTABLE the portable variants after the host's."""
    chosen = os.environ.get("ZNV_FLAVOURS", "").replace(",", " ").split()
    if chosen:
        return chosen  # without asking which newest free-threaded build there is
    return [f for world in WORLDS if portable or world.BY_DEFAULT for f in world.names()]


def setup(flavour: str) -> None:
    """Provision FLAVOUR's interpreter and venv, and install the module from the
    working tree if it changed; raises if any of that fails. Seconds when
    everything is in place."""
    record = parse(flavour)
    record.world.provision(record)
    venvs.ensure(record)


def ready(portable: bool = False, measured: bool = False) -> list[str]:
    """The flavours that are ready (see names()), provisioning them first when
    needed; with MEASURED, only those whose costs tools/bench can measure."""
    done = []
    for flavour in names(portable):
        unmeasured = parse(flavour).world.UNMEASURED
        if measured and unmeasured:
            log("flavours", f"{flavour}: not measured: {unmeasured}")
            continue
        try:
            setup(flavour)
            done.append(flavour)
        except Exception as error:  # one flavour's failure leaves the others usable
            log("flavours", f"{flavour}: not ready: {error}")
    return done


def in_turn(
    flavours: Sequence[str], prepare: Callable[[str], T]
) -> Iterator[tuple[str, Future[T]]]:
    """Each of FLAVOURS in order, with PREPARE(flavour) under way or done, and
    its world kept (World.kept()) until the next is asked for. PREPARE (making
    a venv: pip, on one CPU or waiting on the index) runs for the flavours
    of worlds that are not emulated two at a time from the start; for an
    emulated one, only in its turn, so that nothing runs beside an emulated
    suite: its two virtual CPUs take both of the host's, and making the next
    VM ready beside one saved nothing that could be shown."""
    with ThreadPoolExecutor(2) as pool:
        futures = {f: pool.submit(prepare, f) for f in flavours if not parse(f).world.EMULATED}
        for flavour in flavours:
            with contextlib.ExitStack() as kept_world:
                if flavour not in futures:
                    try:
                        kept_world.enter_context(parse(flavour).world.kept(parse(flavour)))
                        futures[flavour] = pool.submit(prepare, flavour)
                    except Exception as error:  # a VM that cannot boot fails its flavour only
                        futures[flavour] = Future()
                        futures[flavour].set_exception(error)
                yield flavour, futures[flavour]


def command(flavour: str, argv: Sequence[str | os.PathLike[str]]) -> list[str]:
    """ARGV as run in FLAVOUR's world (World.enter())."""
    record = parse(flavour)
    return record.world.enter(record, argv)


def pytest_workers(flavour: str) -> list[str]:
    """pytest arguments that spread the suite over FLAVOUR's CPUs (pytest-xdist)."""
    return ["-n", parse(flavour).world.PYTEST_WORKERS]


def python(flavour: str) -> list[str]:
    """The argv prefix that runs FLAVOUR's venv interpreter (command() applied)."""
    return command(flavour, [parse(flavour).venv_python])


def base_python(flavour: str) -> list[str]:
    """FLAVOUR's base interpreter (not the venv), as an argv prefix for command()."""
    record = parse(flavour)
    return record.world.base_python(record)


def main(args: Sequence[str]) -> int:
    """tools/make-venvs [FLAVOUR...]: set up each flavour (default: all)."""
    failed = []
    for flavour in args or names():
        try:
            setup(flavour)
            log("venv", f"{flavour}: ready: .venv/{flavour}/bin/python")
        except Exception as error:  # every flavour gets its turn
            log("venv", f"{flavour}: FAILED: {error}")
            failed.append(flavour)
    if failed:
        log("venv", f"failed: {' '.join(failed)}")
    return 1 if failed else 0
