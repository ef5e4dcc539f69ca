"""A tool's progress: its lines on standard error, its headings, and the long
steps it runs with their output in a log."""

from __future__ import annotations

import os
import subprocess
import sys
import time
from collections.abc import Sequence
from pathlib import Path

_START = time.monotonic()


def log(tag: str, message: str) -> None:
    """One progress line on standard error, with the time since the tool began."""
    elapsed = int(time.monotonic() - _START)
    print(f"[{tag} {elapsed // 60}:{elapsed % 60:02d}] {message}", file=sys.stderr, flush=True)


def banner(text: str) -> None:
    """A heading in a tool's output, between the steps it runs."""
    print(f"\n==== {text} ====", flush=True)


class StepFailed(Exception):
    """A step failed for a reason it has told (a build, a download, a check,
    a flavour no world holds): the tools show its message alone. Anything
    else a tool raises is a bug in the tools, and shows its traceback."""


def run_step(
    tag: str,
    name: str,
    argv: Sequence[str | os.PathLike[str]],
    logfile: Path,
    cwd: Path | None = None,
    env: dict[str, str] | None = None,
) -> None:
    """Run a long build step with its output in LOGFILE, reporting every 30 s.

    On failure the log's last lines are shown and StepFailed is raised.
    """
    logfile.parent.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    log(tag, f"{name} ...")
    with open(logfile, "a") as out:
        out.write(f"=== {name}: {' '.join(map(str, argv))}\n")
        out.flush()
        child = subprocess.Popen(argv, cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT)
        while True:
            try:
                rc = child.wait(timeout=30)
                break
            except subprocess.TimeoutExpired:
                log(
                    tag, f"{name}: {int(time.monotonic() - started)} s, last: {_last_line(logfile)}"
                )
    if rc != 0:
        tail = logfile.read_text(errors="replace").splitlines()[-40:]
        log(tag, f"{name} FAILED (exit {rc}); last lines of {logfile}:")
        print("\n".join(tail), file=sys.stderr)
        raise StepFailed(f"{name} failed (exit {rc}), see {logfile}")
    log(tag, f"{name} done in {int(time.monotonic() - started)} s")


def _last_line(logfile: Path) -> str:
    with open(logfile, "rb") as handle:
        handle.seek(max(0, logfile.stat().st_size - 400))
        lines = handle.read().decode(errors="replace").strip().splitlines()
    return lines[-1][:80] if lines else ""
