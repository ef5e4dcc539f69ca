"""Blocks that carry a title while they run, the process's (``titled``) or the
calling thread's (``thread_titled``).

The rule, whatever threads and tasks the blocks run in: while at least one
block runs, the title shown is that of the running block entered most
recently; once every block has ended, the title that was current before the
first of them began. A block never leaves behind the title of one that ended.
"""

from __future__ import annotations

import os
from _thread import RLock, _local, get_ident
from contextlib import ContextDecorator
from contextvars import ContextVar
from functools import partial, wraps

from _setzentrave import getthreadtitle, getzentrave, setthreadtitle, setzentrave

# Importing typing costs more than the rest of this module.
TYPE_CHECKING = False
if TYPE_CHECKING:
    # Private names: stubtest looks for public ones at run time too.
    from collections.abc import Callable as _Callable
    from typing import Any as _Any
    from typing import TypeVar as _TypeVar

    _F = _TypeVar("_F", bound=_Callable[..., _Any])
    _Block = list[_Any]  # [title, owner, thread, recorded]
    _Node = tuple[_Block, "_Node | None"]
    _Enter = _Callable[["_Titling"], None]
    _Leave = _Callable[["_Titling", object, object, object], None]

# Code flags: the kinds of function whose body runs after the call returned.
CO_GENERATOR = 0x20
CO_COROUTINE = 0x80
CO_ASYNC_GENERATOR = 0x200

# A running block: [title, owner, thread, recorded], a list rather than an
# instance of a class as it is made at each entering. Recorded: entered while
# another block of its owner ran on the same title, so that leaving must tell
# them apart (see _entered).
_TITLE, _OWNER, _THREAD, _RECORDED = 0, 1, 2, 3


class _Several(list):  # type: ignore[type-arg]
    """An owner's blocks running on one title, when there are several."""


def _settable_thread_name() -> str:
    name = getthreadtitle()
    # Bytes that are not UTF-8 come back as surrogates, which the setter
    # refuses: refused here, before the block, not when it ends.
    name.encode()
    return name


# The recorded blocks this thread or task entered and has not left, innermost
# first, as nested pairs (block, rest). Each asyncio task runs in a context of
# its own, so tasks that share an object (`async with busy:`) each leave the
# block they entered. Only a block entered while its owner has another one
# running is recorded: changing a context variable costs more than the rest
# of a block.
_entered: ContextVar[_Node | None] = ContextVar("setzentrave_entered", default=None)


def _own_block(opened: list[_Block]) -> _Block:
    """Of an owner's running blocks, the one this thread or task entered last:
    the latest recorded in this context, else the one that is not recorded
    (entered while no other of the owner's ran), else the latest."""
    node = _entered.get()
    while node is not None:
        for block in opened:
            if block is node[0]:
                return block
        node = node[1]
    for block in reversed(opened):
        if not block[_RECORDED]:
            return block
    return opened[-1]


def _forget(block: _Block) -> None:
    """Takes a recorded block off this context's records, if it is there."""
    node = _entered.get()
    skipped = []
    while node is not None and node[0] is not block:
        skipped.append(node[0])
        node = node[1]
    if node is not None:
        rest = node[1]
        for above in reversed(skipped):
            rest = (above, rest)
        _entered.set(rest)


def _remove(blocks: list[_Block], block: _Block) -> None:
    # By identity: two blocks of one object on one thread are equal lists.
    for i in range(len(blocks) - 1, -1, -1):
        if blocks[i] is block:
            del blocks[i]
            return


def _code_flags(func: object) -> int:
    while True:
        if isinstance(func, partial):
            func = func.func
        elif hasattr(func, "__func__"):  # a bound method
            func = func.__func__
        else:
            code = getattr(func, "__code__", None)
            return getattr(code, "co_flags", 0)


def _registry(
    lock: RLock | None,
    read: _Callable[[], str],
    write: _Callable[[str], None],
    open: dict[_Titling, _Block] | None,
) -> tuple[_Enter, _Leave, _Callable[[], None]]:
    """The blocks running on one title (the process's, or one thread's): the
    functions that enter them, leave them, and mend them in a forked child.
    The state lives in this closure's cells, the cheapest place for a block to
    reach it from.

    The getter raises if the current title could not be set again; the setter
    sets it. The lock is held while the blocks and the title change together:
    None for a thread's, which only its thread changes. It is reentrant: a
    signal handler or finalizer that runs a block in the middle of an update
    must not wait for itself; each update is ordered so that such a block
    finds the list and the title agreeing.

    Each owner's running blocks (the block, or _Several of them, oldest first)
    are kept in `open`, or, when that is None, in the owner's own slot: cheaper
    than a dict, but safe only under the lock, as one object may be entered on
    several threads at once, each with a registry of its own.
    """
    blocks: list[_Block] = []  # in the order entered: the last one's title is shown
    before = ""  # the title from before the first of the blocks
    # The title last given to the setter for the last block; None while it is
    # being changed or after a change failed, when nothing is inferred.
    shown: str | None = None

    def keep(owner: _Titling, opened: _Block | None) -> None:
        if open is None:
            owner._opened = opened
        elif opened is None:
            open.pop(owner, None)
        else:
            open[owner] = opened

    def enter(self: _Titling) -> None:
        nonlocal before, shown
        if lock is not None:
            lock.acquire()
        try:
            now = read()  # refused here if it could not be set back
            was_shown = shown
            if not blocks:
                # Set before the setter runs: if it refuses, `before` is still
                # the current title, and no block reads it until the next one.
                before = now
            elif was_shown is not None and now != was_shown:
                # Set directly since the last block began or ended: that
                # retitled the block being shown, for as long as it runs.
                blocks[-1][_TITLE] = now
            shown = None
            title = self._title
            try:
                write(title)
            except BaseException:
                shown = was_shown  # refused: nothing changed
                raise
            block = [title, self, get_ident(), False]
            blocks.append(block)
            shown = title
            if open is None:
                opened = self._opened
                if opened is None:
                    self._opened = block
                    return
            else:
                opened = open.setdefault(self, block)
                if opened is block:
                    return
            # The owner runs already: this block is told apart by the
            # records of the thread or task entering it.
            block[_RECORDED] = True
            if opened.__class__ is not _Several:
                opened = _Several((opened,))
                keep(self, opened)
            opened.append(block)
            _entered.set((block, _entered.get()))
        finally:
            if lock is not None:
                lock.release()

    def leave(self: _Titling, exc_type: object, exc: object, tb: object) -> None:
        nonlocal shown
        if lock is not None:
            lock.acquire()
        try:
            if open is None:
                opened = self._opened
                self._opened = None
            else:
                opened = open.pop(self, None)
            if opened is None:
                raise RuntimeError(
                    f"{type(self).__name__}({self._title!r}) left where it was not entered"
                )
            if opened.__class__ is not _Several:
                block = opened
            else:
                block = _own_block(opened)
                _remove(opened, block)
                if opened:
                    keep(self, opened)
                if block[_RECORDED]:
                    _forget(block)
            if blocks[-1] is not block:
                _remove(blocks, block)  # a later block's title stays shown
            else:
                # Shown: the title goes to the block entered before it, or to
                # the one from before them all. Set before the block leaves
                # the list, so that a block run meanwhile by a signal handler
                # finds a title to set back that is not this one.
                shown = None
                try:
                    write(blocks[-2][_TITLE] if len(blocks) > 1 else before)
                finally:
                    blocks.pop()
                if blocks:
                    shown = blocks[-1][_TITLE]
        finally:
            if lock is not None:
                lock.release()

    def forked() -> None:
        # Only the thread that forked runs on in the child: the other threads'
        # blocks never end there, and the lock may have been held by one of
        # them. Their blocks are dropped; the title goes to what is left.
        nonlocal lock, shown
        lock = RLock()
        me = get_ident()
        if all(block[_THREAD] == me for block in blocks):
            return
        top = blocks[-1]
        for block in blocks:
            keep(block[_OWNER], None)
        blocks[:] = [block for block in blocks if block[_THREAD] == me]
        left: dict[_Titling, _Block] = {}
        for block in blocks:
            left.setdefault(block[_OWNER], _Several()).append(block)
        for owner, opened in left.items():
            keep(owner, opened)
        if not blocks or blocks[-1] is not top:
            shown = None
            write(blocks[-1][_TITLE] if blocks else before)
            if blocks:
                shown = blocks[-1][_TITLE]

    return enter, leave, forked


class _Titling(ContextDecorator):
    # _opened: the owner's running blocks, when its registry keeps them on it
    # (the process's does).
    __slots__ = ("_opened", "_title")

    def __init__(self, title: str) -> None:
        self._title = title
        self._opened: _Block | None = None

    # Each kind of block enters and leaves its own registry.
    def __enter__(self) -> None:
        raise NotImplementedError

    def __exit__(self, exc_type: object, exc: object, tb: object) -> None:
        raise NotImplementedError

    async def __aenter__(self) -> None:
        self.__enter__()

    async def __aexit__(self, exc_type: object, exc: object, tb: object) -> None:
        self.__exit__(exc_type, exc, tb)

    def __call__(self, func: _F) -> _F:
        flags = _code_flags(func)
        if flags & (CO_GENERATOR | CO_ASYNC_GENERATOR):
            raise TypeError(
                f"{type(self).__name__}() cannot decorate the generator function "
                f"{getattr(func, '__qualname__', func)!r}, whose body runs after each call "
                "has returned: use a 'with' block inside it"
            )
        if flags & CO_COROUTINE:

            @wraps(func)
            async def titled_coroutine(*args: object, **kwargs: object) -> object:
                with self._recreate_cm():
                    return await func(*args, **kwargs)

            return titled_coroutine  # type: ignore[return-value]
        return super().__call__(func)

    def _recreate_cm(self) -> _Titling:
        # Each call of a decorated function is a block of its own.
        return type(self)(self._title)


_process_enter, _process_leave, _process_forked = _registry(RLock(), getzentrave, setzentrave, None)


class _ThreadRegistries(_local):
    """Each thread's registry, made when the thread first asks for it."""

    def __init__(self) -> None:
        self.enter, self.leave, _ = _registry(None, _settable_thread_name, setthreadtitle, {})


_threads = _ThreadRegistries()


class titled(_Titling):
    """titled(title) -- Title the process for the length of a block.

    As ``with titled(title):``, ``async with titled(title):`` or the decorator
    ``@titled(title)`` (on an ``async def`` function, from the coroutine's first
    step until it returns, raises or is cancelled). While blocks run, on any
    threads and tasks, the process shows the title of the one entered most
    recently that still runs; once all have ended, the title from before the
    first of them. Nested blocks in one thread or task restore in order, and an
    exception leaving a block goes on unchanged.

    ``setzentrave`` called while blocks run retitles the block being shown, for
    as long as it runs. A title ``setzentrave`` refuses raises its exception on
    entering, before the block or the decorated function runs, and leaves the
    title as it was; so does a current title that cannot be read as text (a
    command line that is not UTF-8), which could not be set back. Generator
    functions are refused: use a ``with`` block inside them.
    """

    if TYPE_CHECKING:

        def __enter__(self) -> None: ...

        def __exit__(self, exc_type: object, exc: object, tb: object) -> None: ...

    else:
        # The process registry's own functions, with no call in between.
        __enter__ = _process_enter
        __exit__ = _process_leave


class thread_titled(_Titling):
    """thread_titled(name) -- Name the calling thread for the length of a block.

    As ``with thread_titled(name):``, ``async with thread_titled(name):`` or the
    decorator ``@thread_titled(name)``, which treats coroutine and generator
    functions as ``titled`` does. Each thread follows the rule of
    ``titled`` for its own blocks (the asyncio tasks of an event loop share its
    thread): while they run, the thread bears the name of the one entered most
    recently that still runs; once all have ended, the name it had before the
    first. ``setthreadtitle`` called while they run renames the block being
    shown. A name ``setthreadtitle`` refuses raises its exception on entering
    and leaves the name as it was; so does a current name that is not UTF-8
    (given by other code), which could not be set back.
    """

    def __enter__(self) -> None:
        _threads.enter(self)

    def __exit__(self, exc_type: object, exc: object, tb: object) -> None:
        _threads.leave(self, exc_type, exc, tb)


os.register_at_fork(after_in_child=_process_forked)
