"""Counts instructions with valgrind's callgrind, which counts the same on
every run where timings on a shared machine do not: the same loop is run N
and 2N times, each in a fresh interpreter under valgrind, and the difference
divided by N is one turn's count, start-up and import left out."""

import os
import re
import subprocess
import sys
import tempfile


def instructions(script: str, args: list[str]) -> int:
    """The instructions a fresh interpreter runs for `python SCRIPT ARGS`."""
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "callgrind.out")
        subprocess.run(
            [
                "valgrind",
                "--tool=callgrind",
                f"--callgrind-out-file={out}",
                sys.executable,
                script,
                *args,
            ],
            check=True,
            capture_output=True,
            # The same hashes every run; no trace to write.
            env={k: v for k, v in os.environ.items() if k != "ZNV_DEBUG"} | {"PYTHONHASHSEED": "0"},
        )
        with open(out) as f:
            found = re.search(r"^summary: (\d+)", f.read(), re.MULTILINE)
    if found is None:
        sys.exit(f"no summary in callgrind's output for {script} {' '.join(args)}")
    return int(found.group(1))


def per_turn(script: str, args: list[str], turns: int) -> float:
    """Instructions a turn of the loop `python SCRIPT ARGS TURNS` runs."""
    twice = instructions(script, [*args, str(2 * turns)])
    return (twice - instructions(script, [*args, str(turns)])) / turns
