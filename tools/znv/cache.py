"""The cache outside the repository: where it is, its locks and its
completion markers.

Everything expensive (interpreters, roots, toolchains, configured headers) is
built once into ``CACHE`` and reused: a step writes its completion marker
last, so an interrupted step is redone and a finished one is never repeated.
"""

from __future__ import annotations

import contextlib
import fcntl
import os
from collections.abc import Iterator
from pathlib import Path

from .progress import log

REPO = Path(__file__).resolve().parents[2]
CACHE = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "setzentrave"
LOGS = CACHE / "logs"


@contextlib.contextmanager
def locked(name: str) -> Iterator[None]:
    """Hold the cache lock NAME: one run at a time builds any one thing."""
    CACHE.mkdir(parents=True, exist_ok=True)
    with open(CACHE / f".{name}.lock", "w") as handle:
        try:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            log("cache", f"waiting for another run that holds '{name}'")
            fcntl.flock(handle, fcntl.LOCK_EX)
        yield


def marker(directory: Path) -> dict[str, str]:
    """The key=value completion marker of a cached directory ({} if unfinished)."""
    try:
        text = (directory / ".znv-complete").read_text()
    except FileNotFoundError:
        return {}
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


def mark_complete(directory: Path, **values: str) -> None:
    """Write the completion marker last, once everything in DIRECTORY is in place."""
    body = "".join(f"{key}={value}\n" for key, value in values.items())
    (directory / ".znv-complete").write_text(body)
