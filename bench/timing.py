"""What the benchmarks share: the best of interleaved repeats."""


def best_of(timings, repeats):
    """The fastest of `repeats` runs of each timing, interleaved so that other
    work on a shared machine hits all alike."""
    best = {name: float("inf") for name in timings}
    for _ in range(repeats):
        for name, measure in timings.items():
            best[name] = min(best[name], measure())
    return best
