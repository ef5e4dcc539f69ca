"""Prints what importing the package costs in a fresh interpreter, and what
taking the blocks (`setzentrave.titled`) then adds: the median over fresh runs
of `python -X importtime -c CODE`, summing the cumulative microseconds of the
imports CODE starts itself (those `-c pass` does not make), so that it counts
whatever modules the package is made of. Those times move with a shared
machine's load; with --instructions, the instructions a fresh interpreter
runs for CODE less those it runs for `pass` (callgrind.py) instead.

    python bench/import_time.py [--runs N]
    python bench/import_time.py --instructions
"""

import argparse
import statistics
import subprocess
import sys

import callgrind


def imported(code):
    """{module: cumulative µs} of the outermost imports of `python -c CODE`."""
    done = subprocess.run(
        [sys.executable, "-X", "importtime", "-c", code], capture_output=True, text=True, check=True
    )
    found = {}
    for line in done.stderr.splitlines():
        if line.startswith("import time:") and "|" in line:
            _, cumulative, name = line.split("|")
            if cumulative.strip().isdigit() and not name.startswith("  "):
                found[name.strip()] = int(cumulative)
    return found


def own_us(code, runs):
    at_start = imported("pass").keys()
    return statistics.median(
        sum(us for name, us in imported(code).items() if name not in at_start) for _ in range(runs)
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=21)
    parser.add_argument("--instructions", action="store_true")
    args = parser.parse_args()
    codes = ("import setzentrave", "import setzentrave; setzentrave.titled")
    if args.instructions:
        unit, at_start = "instructions (callgrind)", callgrind.instructions("-c", ["pass"])
        package, blocks = (callgrind.instructions("-c", [code]) - at_start for code in codes)
    else:
        unit = f"median µs of {args.runs} fresh interpreters (-X importtime)"
        package, blocks = (own_us(code, args.runs) for code in codes)
    print(f"Python {sys.version.split()[0]}, {unit}")
    for name, cost in zip(
        (*codes, "  what the blocks add"), (package, blocks, blocks - package), strict=True
    ):
        print(f"{name:40}{cost:>10.0f}")


if __name__ == "__main__":
    main()
