"""Counts the instructions of the module's own work in a call, with callgrind
(callgrind.py): a call's count, start-up and import left out. The floor's
count (floor.cpp: the same calling convention, nothing done) is subtracted,
leaving what the module adds.

    python bench/bench_instructions.py [--calls N]
"""

import argparse
import sys
import sysconfig

import _setzentrave as z
import callgrind
import floor

TITLE = "bench: serving requests on port 8080"
# Each call measured: the module's function and the floor's.
CALLS = {"setzentrave(x)": ("setzentrave", "set"), "getzentrave()": ("getzentrave", "get")}
TAKE_THE_TITLE = ("setzentrave", "set")


def loop(call: str, count: int) -> None:
    """Runs in the counted interpreter: the first title, then COUNT calls of
    CALL, a function of the module or of the floor."""
    floor_module = floor.load()
    z.setzentrave(TITLE)
    floor_module.prepare(TITLE)
    function = getattr(z if hasattr(z, call) else floor_module, call)
    if call in TAKE_THE_TITLE:
        for _ in range(count):
            function(TITLE)
    else:
        for _ in range(count):
            function()


def per_call(call: str, calls: int) -> float:
    return callgrind.per_turn(__file__, ["--loop", call], calls)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=10_000)
    parser.add_argument("--loop", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.loop:
        loop(args.loop[0], int(args.loop[1]))
        return

    floor.built()  # not inside the counted runs
    free_threaded = " free-threaded" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""
    print(
        f"Python {sys.version.split()[0]}{free_threaded}, instructions a call "
        f"(callgrind, {args.calls} and {2 * args.calls} calls)"
    )
    print(f"{'':20}{'call':>8}{'floor':>8}{'own':>8}")
    for name, (ours, under) in CALLS.items():
        total, base = per_call(ours, args.calls), per_call(under, args.calls)
        print(f"{name:20}{total:>8.0f}{base:>8.0f}{total - base:>8.0f}")


if __name__ == "__main__":
    main()
