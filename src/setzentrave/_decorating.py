"""Decorating a function with a block (``titled`` or ``thread_titled``): each
call runs in a block of its own, and a coroutine function's coroutine runs in
one from its first step until it returns, raises or is cancelled. Imported by
the first decoration."""

from __future__ import annotations

import sys
from functools import partial, update_wrapper, wraps

TYPE_CHECKING = False
if TYPE_CHECKING:
    # Private names: stubtest (mypy 1.18's, which the free-threaded release
    # venvs get) looks for public ones at run time too.
    from collections.abc import Callable as _Callable
    from collections.abc import Coroutine as _Coroutine
    from typing import Any as _Any

    from . import _blocks

    _Block = _blocks.titled | _blocks.thread_titled

# Code flags: the kinds of function whose body runs after the call returned.
CO_GENERATOR = 0x20
CO_COROUTINE = 0x80
CO_ASYNC_GENERATOR = 0x200


def _code_flags(function: object) -> int:
    while True:
        if isinstance(function, partial):
            function = function.func
        elif hasattr(function, "__func__"):  # a bound method
            function = function.__func__
        else:
            code = getattr(function, "__code__", None)
            flags: int = getattr(code, "co_flags", 0)
            return flags


def _is_coroutine_function(function: object) -> bool:
    # Only inspect marks functions as coroutine functions: where it is not
    # imported, none is marked, and the code flags tell.
    inspect = sys.modules.get("inspect")
    if inspect is not None:
        is_coroutine_function: _Callable[[object], bool] = inspect.iscoroutinefunction
    else:

        def is_coroutine_function(f: object) -> bool:
            return bool(_code_flags(f) & CO_COROUTINE)

    if is_coroutine_function(function):
        return True
    # An object whose class has an `async def __call__`: the method itself is
    # looked at (None where there is none). Not narrowed by callable(), whose
    # made-up intersection types stubtest then looks for at run time.
    call = getattr(type(function), "__call__", None)  # noqa: B004
    return not isinstance(function, type) and is_coroutine_function(call)


async def _titled(block: _Block, coroutine: _Coroutine[_Any, _Any, _Any]) -> _Any:
    with type(block)(block.title):
        return await coroutine


def decorate(
    block: _Block, function: _Callable[..., _Any], decorated: type
) -> _Callable[..., _Any]:
    if _code_flags(function) & (CO_GENERATOR | CO_ASYNC_GENERATOR):
        raise TypeError(
            f"{type(block).__name__}() cannot decorate the generator function "
            f"{getattr(function, '__qualname__', function)!r}, whose body runs after each call "
            "has returned: use a 'with' block inside it"
        )
    if _is_coroutine_function(function):

        @wraps(function)
        async def titled_coroutine(*args: object, **kwargs: object) -> object:
            with type(block)(block.title):
                return await function(*args, **kwargs)

        return titled_coroutine
    wrapper: _Callable[..., _Any] = update_wrapper(decorated(block, function, _titled), function)
    return wrapper
