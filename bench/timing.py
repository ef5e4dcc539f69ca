"""What the benchmarks share: timed loops of calls, and the best of interleaved
repeats."""

import time


def one_argument_loop(function, argument, loops):
    """Seconds for `loops` calls function(argument)."""
    iterations = range(loops)
    start = time.perf_counter()
    for _ in iterations:
        function(argument)
    return time.perf_counter() - start


def no_argument_loop(function, loops):
    """Seconds for `loops` calls function()."""
    iterations = range(loops)
    start = time.perf_counter()
    for _ in iterations:
        function()
    return time.perf_counter() - start


def best_of(timings, repeats):
    """The fastest of `repeats` runs of each timing, interleaved so that other
    work on a shared machine hits all alike."""
    best = {name: float("inf") for name in timings}
    for _ in range(repeats):
        for name, measure in timings.items():
            best[name] = min(best[name], measure())
    return best
