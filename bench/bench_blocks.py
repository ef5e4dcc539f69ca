"""Prints what a block costs against the bare calls it stands for (one thread,
no other block running), and what leaving the oldest of many running blocks
costs as their number grows, each as a ratio with its target:

    with titled(t)        at most 1.3 times setzentrave(t); setzentrave(before)
    @titled(t) f()        at most 1.3 times setzentrave(t); f(); setzentrave(before)
    async with titled(t)  at most 1.5 times that pair, in the same coroutine loop
    leaving the oldest of 10,000 running blocks: at most 3 times the oldest of 100

and, with no target, nested blocks against two pairs and thread_titled
against setthreadtitle's pair. Times: loops of each run back to back, the
median of the pairs' ratios, which a shared machine's load moves less than
a ratio of two bests. With --instructions, the ratio of the instructions
they run (callgrind.py), which that load does not move. Leaving the oldest
is timed 10 leaves at a time, each block entered again (now the newest)
after them; its instructions are those of leaves with no entering between.
A missed target is printed, not an error.

    python bench/bench_blocks.py [--loops N] [--repeats N]
    python bench/bench_blocks.py --instructions [--loops N]
"""

import argparse
import asyncio
import os
import statistics
import sys
import time

import _setzentrave as z
import callgrind
from timing import no_argument_loop

from setzentrave import thread_titled, titled

TITLE, INNER = "bench: block", "bench: inner"


def with_loop(kind, loops):
    block = kind(TITLE)
    iterations = range(loops)
    start = time.perf_counter()
    for _ in iterations:
        with block:
            pass
    return time.perf_counter() - start


def pair_loop(read, write, loops):
    title, before, iterations = TITLE, read(), range(loops)
    start = time.perf_counter()
    for _ in iterations:
        write(title)
        write(before)
    return time.perf_counter() - start


def nested_loop(loops):
    block, inner, iterations = titled(TITLE), titled(INNER), range(loops)
    start = time.perf_counter()
    for _ in iterations:
        with block:
            with inner:
                pass
    return time.perf_counter() - start


def nested_pairs_loop(loops):
    write, title, inner, before = z.setzentrave, TITLE, INNER, z.getzentrave()
    iterations = range(loops)
    start = time.perf_counter()
    for _ in iterations:
        write(title)
        write(inner)
        write(title)
        write(before)
    return time.perf_counter() - start


def decorated_loop(loops):
    return no_argument_loop(titled(TITLE)(lambda: None), loops)


def pair_call_loop(loops):
    write, title, before, call = z.setzentrave, TITLE, z.getzentrave(), lambda: None
    iterations = range(loops)
    start = time.perf_counter()
    for _ in iterations:
        write(title)
        call()
        write(before)
    return time.perf_counter() - start


async def async_with_loop(loops):
    block, iterations = titled(TITLE), range(loops)
    start = time.perf_counter()
    for _ in iterations:
        async with block:
            pass
    return time.perf_counter() - start


async def async_pair_loop(loops):
    write, title, before, iterations = z.setzentrave, TITLE, z.getzentrave(), range(loops)
    start = time.perf_counter()
    for _ in iterations:
        write(title)
        write(before)
    return time.perf_counter() - start


def in_coroutine(loop):
    return lambda loops: asyncio.run(loop(loops))


# Each case: the block's loop, the bare calls' loop, the target for their ratio.
CASES = {
    "with titled": (
        lambda loops: with_loop(titled, loops),
        lambda loops: pair_loop(z.getzentrave, z.setzentrave, loops),
        1.3,
    ),
    "@titled call": (decorated_loop, pair_call_loop, 1.3),
    "async with titled": (in_coroutine(async_with_loop), in_coroutine(async_pair_loop), 1.5),
    "nested titled": (nested_loop, nested_pairs_loop, None),
    "with thread_titled": (
        lambda loops: with_loop(thread_titled, loops),
        lambda loops: pair_loop(z.getthreadtitle, z.setthreadtitle, loops),
        None,
    ),
}

# Leaving the oldest of MANY running blocks against the oldest of FEW.
MANY, FEW, LEAVE_TARGET = 10_000, 100, 3.0
BATCH = 10  # leaves timed as one span, which spreads the clock's own cost


def leave_oldest_loop(running, loops):
    """Seconds for LOOPS leaves of the oldest of RUNNING blocks: BATCH of the
    oldest left in a row, timed, then entered again (the newest now)."""
    blocks = [titled(TITLE) for _ in range(running)]
    for block in blocks:
        block.__enter__()
    spent, left = 0.0, 0
    while left < loops:
        batch = [blocks[(left + i) % running] for i in range(BATCH)]
        start = time.perf_counter()
        for block in batch:
            block.__exit__(None, None, None)
        spent += time.perf_counter() - start
        for block in batch:
            block.__enter__()
        left += BATCH
    oldest = left % running
    for block in reversed(blocks[oldest:] + blocks[:oldest]):  # newest first
        block.__exit__(None, None, None)
    return spent / left * loops


def leave_oldest(entered, count):
    """Runs in the counted interpreter: ENTERED blocks entered, then the COUNT
    oldest left; the process ends there, with nothing else to free."""
    blocks = [titled(TITLE) for _ in range(entered)]
    for block in blocks:
        block.__enter__()
    for block in blocks[:count]:
        block.__exit__(None, None, None)
    sys.stdout.flush()
    os._exit(0)


def one_loop(case, variant, loops):
    """Runs in the counted interpreter: LOOPS turns of CASE, the block or the
    bare calls, after a few that settle the interpreter's specialisations."""
    block, bare, _ = CASES[case]
    loop = bare if variant == "bare" else block
    loop(1000)
    loop(loops)


def verdict(ratio, target):
    return "" if target is None else f"≤ {target:<4} {'met' if ratio <= target else 'MISSED'}"


def row(name, ours, reference, ratio, target):
    print(f"{name:24}{ours:>10.0f}{reference:>10.0f}{ratio:>8.2f}   {verdict(ratio, target)}")


def print_instructions(loops):
    print(f"Python {sys.version.split()[0]}, instructions a turn (callgrind, {loops} turns)")
    print(f"{'':24}{'block':>10}{'bare':>10}{'ratio':>8}   target")
    for case, (_, _, target) in CASES.items():
        block, bare = (
            callgrind.per_turn(__file__, ["--loop", case, variant], loops)
            for variant in ("block", "bare")
        )
        row(case, block, bare, block / bare, target)
    # Of N + 2 COUNT blocks, the COUNT oldest left and the 2 COUNT oldest:
    # the difference is the later COUNT leaves, with N + COUNT to N + 1 running.
    count = BATCH
    many, few = (
        callgrind.per_turn(__file__, ["--leave", str(n + 2 * count)], count) for n in (MANY, FEW)
    )
    print(f"\n{'leave the oldest of':24}{MANY:>10}{FEW:>10}")
    row("", many, few, many / few, LEAVE_TARGET)


def paired(ours, reference, loops, repeats):
    """The best nanoseconds a turn of each, and the median of the ratios of
    their loops run back to back: a shared machine's load, which moves from
    one second to the next, then weighs on both loops of a pair alike."""
    ours(1000)
    reference(1000)
    pairs = [(ours(loops), reference(loops)) for _ in range(repeats)]
    ratio = statistics.median(a / b for a, b in pairs)
    return min(a for a, _ in pairs) / loops * 1e9, min(b for _, b in pairs) / loops * 1e9, ratio


def print_times(loops, repeats):
    print(f"Python {sys.version.split()[0]}, {loops} turns a loop, {repeats} pairs of loops")
    print(f"{'ns a turn, best':24}{'block':>10}{'bare':>10}{'ratio':>8}   target")
    for case, (block, bare, target) in CASES.items():
        ns, bare_ns, ratio = paired(block, bare, loops, repeats)
        row(case, ns, bare_ns, ratio, target)
    leaves = max(BATCH, loops // 10)
    many, few = (lambda loops, n=n: leave_oldest_loop(n, loops) for n in (MANY, FEW))
    print(f"\n{'leave the oldest of':24}{MANY:>10}{FEW:>10}   ({leaves} leaves a loop)")
    many_ns, few_ns, ratio = paired(many, few, leaves, repeats)
    row("", many_ns, few_ns, ratio, LEAVE_TARGET)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--loops", type=int, default=10_000, help="turns in each loop of a pair")
    parser.add_argument("--repeats", type=int, default=41)
    parser.add_argument("--instructions", action="store_true")
    parser.add_argument("--loop", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("--leave", nargs=2, type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()

    z.setzentrave("bench: idle")  # the first title finds the area; not part of the cost
    if args.loop:
        case, variant, count = args.loop
        one_loop(case, variant, int(count))
    elif args.leave:
        leave_oldest(*args.leave)
    elif args.instructions:
        print_instructions(args.loops)
    else:
        print_times(args.loops, args.repeats)


if __name__ == "__main__":
    main()
