"""Blocks that carry a title while they run, the process's or the calling thread's."""

from collections.abc import Callable
from types import TracebackType
from typing import Any, TypeVar

from typing_extensions import disjoint_base

_F = TypeVar("_F", bound=Callable[..., Any])

@disjoint_base
class titled:
    """titled(title) -- Title the process for the length of a block."""

    def __init__(self, title: str) -> None: ...
    @property
    def title(self) -> str:
        """The title of the blocks."""
    def __enter__(self) -> None: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None: ...
    async def __aenter__(self) -> None: ...
    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None: ...
    def __call__(self, function: _F) -> _F: ...

@disjoint_base
class thread_titled:
    """thread_titled(title) -- Name the calling thread for the length of a block."""

    def __init__(self, title: str) -> None: ...
    @property
    def title(self) -> str:
        """The title of the blocks."""
    def __enter__(self) -> None: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None: ...
    async def __aenter__(self) -> None: ...
    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None: ...
    def __call__(self, function: _F) -> _F: ...
