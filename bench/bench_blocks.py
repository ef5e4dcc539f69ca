"""Prints what a block's enter and exit cost on the sequential path (one thread,
no other block running, blocks nested at most in order), as the ratio to the
blocks that only set back what they began with (kept below as their
baseline, measured in the same run): the median of the ratios of loops of
each run back to back. The target is 2 at most. With --instructions, the
ratio of the instructions they run instead (callgrind.py), which a shared
machine's load does not move.

    python bench/bench_blocks.py [--loops N] [--repeats N]
    python bench/bench_blocks.py --instructions [--loops N]
"""

import argparse
import asyncio
import statistics
import sys
import time
from contextlib import ContextDecorator

import _setzentrave as z
import callgrind
from timing import no_argument_loop

from setzentrave import thread_titled, titled


# The baseline: the blocks before they kept a registry of the running ones.
class RestoringBaseline(ContextDecorator):
    def __init__(self, title):
        self._title = title
        self._started_with = []

    def _read(self):
        raise NotImplementedError

    def _write(self, title):
        raise NotImplementedError

    def __enter__(self):
        before = self._read()
        self._write(self._title)
        self._started_with.append(before)

    def __exit__(self, *exc_info):
        self._write(self._started_with.pop())

    def _recreate_cm(self):
        return type(self)(self._title)

    # Not in the baseline: the same protocol as ours, for "async with".
    async def __aenter__(self):
        self.__enter__()

    async def __aexit__(self, *exc_info):
        self.__exit__(*exc_info)


class TitledBaseline(RestoringBaseline):
    def _read(self):
        return z.getzentrave()

    def _write(self, title):
        z.setzentrave(title)


class ThreadTitledBaseline(RestoringBaseline):
    def _read(self):
        name = z.getthreadtitle()
        name.encode()
        return name

    def _write(self, title):
        z.setthreadtitle(title)


def with_loop(block, loops):
    iterations = range(loops)
    start = time.perf_counter()
    for _ in iterations:
        with block:
            pass
    return time.perf_counter() - start


def nested_loop(block, loops):
    inner = type(block)("bench: inner")
    iterations = range(loops)
    start = time.perf_counter()
    for _ in iterations:
        with block:
            with inner:
                pass
    return time.perf_counter() - start


def decorated_loop(block, loops):
    return no_argument_loop(block(lambda: None), loops)


def async_with_loop(block, loops):
    async def run():
        iterations = range(loops)
        start = time.perf_counter()
        for _ in iterations:
            async with block:
                pass
        return time.perf_counter() - start

    return asyncio.run(run())


CASES = {
    "with titled": (titled, TitledBaseline, with_loop),
    "nested titled": (titled, TitledBaseline, nested_loop),
    "@titled call": (titled, TitledBaseline, decorated_loop),
    "with thread_titled": (thread_titled, ThreadTitledBaseline, with_loop),
    "async with titled": (titled, TitledBaseline, async_with_loop),
}


def one_loop(case, variant, loops):
    """Runs in the counted interpreter: LOOPS blocks of CASE, ours or the
    baseline, after a few that settle the interpreter's specialisations."""
    ours, baseline, loop = CASES[case]
    block = (ours if variant == "ours" else baseline)("bench: block")
    loop(block, 1000)
    loop(block, loops)


def print_instructions(loops):
    print(f"Python {sys.version.split()[0]}, instructions a block (callgrind, {loops} blocks)")
    print(f"{'enter + exit':22}{'ours':>8}{'baseline':>10}{'÷ baseline':>12}")
    for case in CASES:
        ours, base = (
            callgrind.per_turn(__file__, ["--loop", case, variant], loops)
            for variant in ("ours", "baseline")
        )
        print(f"{case:22}{ours:>8.0f}{base:>10.0f}{ours / base:>12.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--loops", type=int, help="10,000 (each loop of a pair)")
    parser.add_argument("--repeats", type=int, default=41)
    parser.add_argument("--instructions", action="store_true")
    parser.add_argument("--loop", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    loops = args.loops or 10_000

    z.setzentrave("bench: idle")  # the first title finds the area; not part of the cost
    if args.loop:
        case, variant, count = args.loop
        one_loop(case, variant, int(count))
        return
    if args.instructions:
        print_instructions(loops)
        return

    print(f"Python {sys.version.split()[0]}, {loops} blocks a loop, {args.repeats} pairs of loops")
    print(f"{'enter + exit, best':22}{'ns':>8}{'baseline ns':>13}{'÷ baseline':>12}")
    for case, (ours, baseline, loop) in CASES.items():
        made = ours("bench: block"), baseline("bench: block")
        ns, base_ns, ratio = paired(*made, loop, loops, args.repeats)
        print(f"{case:22}{ns:>8.0f}{base_ns:>13.0f}{ratio:>12.2f}")


def paired(ours, baseline, loop, loops, repeats):
    """The best nanoseconds a block of each, and the median of the ratios of
    loops run back to back: a shared machine's load, which moves from one
    second to the next, then weighs on both loops of a pair alike."""
    loop(ours, 1000)
    loop(baseline, 1000)
    pairs = [(loop(ours, loops), loop(baseline, loops)) for _ in range(repeats)]
    ratio = statistics.median(a / b for a, b in pairs)
    return min(a for a, _ in pairs) / loops * 1e9, min(b for _, b in pairs) / loops * 1e9, ratio


if __name__ == "__main__":
    main()
