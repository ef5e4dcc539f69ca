"""The project's test command: for every flavour, set up its interpreter and
venv, run the Python tests (pytest) and the C++ unit tests (ctest) in that
flavour's world, and print a summary. Every flavour runs even if another
fails; the exit status is non-zero if anything failed, a pytest run that
collected no test included, and so is a test that did not run (skipped, or
expected to fail) unless ALLOWED_SKIPS names it for that flavour, with why."""

from __future__ import annotations

import json
import os
import subprocess
import threading
import time
from collections.abc import Callable, Sequence
from concurrent.futures import Future
from fnmatch import fnmatch

from . import flavours
from .cache import REPO
from .progress import banner
from .tool_venvs import tool_venv
from .venvs import BUILD_ENV
from .worlds import parse
from .worlds.world import Flavour

STEPS = ("set-up", "pytest", "skips", "ctest")

# The only tests that may not run, each with why. A key is (flavours,
# blank-separated: "gil" for every build with the GIL, "free-threaded" for
# every one without, or a name or fnmatch pattern of names; one that starts
# with "!" leaves the flavours it names out; test: a pytest node id or an
# fnmatch pattern of them). Any other skip, on any flavour, fails tools/test.
# A new flavour that skips for the same reason joins the entry's flavours
# (a new GIL build joins "gil" by itself).
ALLOWED_SKIPS: dict[tuple[str, str], str] = {
    (
        "gil",
        "tests/test_build.py::test_the_modules_run_without_the_gil",
    ): "a GIL build always has the GIL",
    (
        "gil",
        "tests/test_title_readers.py::test_a_child_forked_while_a_title_was_stored_reads_titles",
    ): "with a GIL, a child forked while a writer holds it would wait for the GIL itself",
    (
        "gil",
        "tests/test_title_readers.py::test_a_reader_against_a_writer_gets_only_whole_titles",
    ): "with a GIL, a reader and a writer never run at the same time",
    (
        "gil !3.13-portable",
        "tests/test_fork.py::test_a_child_forked_while_another_thread_holds_the_title_lock_*",
    ): "with a GIL, the thread stopped inside the title lock holds the GIL too: nothing can fork",
}
# What the words of ALLOWED_SKIPS that are not names ask of a flavour's record.
KINDS: dict[str, Callable[[Flavour], bool]] = {
    "gil": lambda f: not f.free_threaded,
    "free-threaded": lambda f: f.free_threaded,
}


def names_flavour(word: str, flavour: Flavour) -> bool:
    """Whether WORD of ALLOWED_SKIPS (not "!...") names FLAVOUR."""
    kind = KINDS.get(word)
    return kind(flavour) if kind else fnmatch(flavour.name, word)


def in_venv(flavour: str) -> dict[str, str]:
    """The environment with FLAVOUR's venv activated, so cmake, ctest, ninja and
    python are the venv's own."""
    venv = parse(flavour).venv
    return dict(
        os.environ,
        **BUILD_ENV,
        VIRTUAL_ENV=str(venv),
        PATH=f"{parse(flavour).venv_python.parent}:{os.environ.get('PATH', '/usr/bin:/bin')}",
    )


def _ok(flavour: str, argv: Sequence[str | os.PathLike[str]]) -> bool:
    done = subprocess.run(flavours.command(flavour, argv), cwd=REPO, env=in_venv(flavour))
    return done.returncode == 0


def run_pytest(flavour: str, args: Sequence[str]) -> tuple[bool, bool]:
    """Whether the flavour's tests passed, and whether every test that did not
    run is allowed to skip there."""
    banner(f"{flavour}: pytest")
    skips = REPO / "build" / f"skips-{flavour}.jsonl"
    skips.parent.mkdir(parents=True, exist_ok=True)
    skips.unlink(missing_ok=True)
    python = parse(flavour).venv_python
    # Any non-zero status fails, 5 (no tests collected) included.
    done = subprocess.run(
        flavours.command(
            flavour,
            [python, "-m", "pytest", "tests", "-q", *flavours.pytest_workers(flavour), *args],
        ),
        cwd=REPO,
        env=dict(in_venv(flavour), ZNV_SKIP_LOG=str(skips)),
    )
    if not skips.exists():
        print(f"{flavour}: pytest wrote no {skips.name}: which tests skipped is unknown")
        return done.returncode == 0, False
    # Under pytest-xdist a skip is written by the worker and the controller.
    found = [json.loads(line) for line in skips.read_text().splitlines()]
    once = list({skip["test"]: skip for skip in found}.values())
    return done.returncode == 0, skips_allowed(flavour, once)


def allowed_because(flavour: str, test: str) -> str | None:
    record = parse(flavour)
    for (flavours_, pattern), why in ALLOWED_SKIPS.items():
        words = flavours_.split()
        named = any(names_flavour(w, record) for w in words if not w.startswith("!"))
        left_out = any(names_flavour(w[1:], record) for w in words if w.startswith("!"))
        if fnmatch(test, pattern) and named and not left_out:
            return why
    return None


def skips_allowed(flavour: str, found: Sequence[dict[str, str]]) -> bool:
    unlisted = 0
    for skip in found:
        why = allowed_because(flavour, skip["test"])
        if why is None:
            unlisted += 1
            why = "SKIP NOT ALLOWED: " + skip["why"].removeprefix("Skipped: ")
        print(f"{flavour}: skipped {skip['test']}: {why}")
    if unlisted:
        print(
            f"{flavour}: {unlisted} skip(s) not in ALLOWED_SKIPS (tools/znv/testing.py): "
            "mend the test or its world, or list the skip there with why",
            flush=True,
        )
    return not unlisted


def run_ctest(flavour: str) -> bool:
    """The unit tests, built for the flavour's world and run there (World.unit_tests())."""
    banner(f"{flavour}: C++ unit tests")
    build = REPO / "build" / f"cpp-{flavour}"
    ctest = ["--test-dir", str(build), "--output-on-failure", "--no-tests=error"]
    record = parse(flavour)
    return record.world.unit_tests(record, build, ctest, lambda argv: _ok(flavour, argv))


def test_flavour(flavour: str, args: Sequence[str], set_up: Future[None]) -> dict[str, str]:
    """FLAVOUR's steps, once its set-up (under way) is done."""
    banner(f"{flavour}: set-up")
    result = dict.fromkeys(STEPS, "skipped")
    try:
        set_up.result()
        result["set-up"] = "ok"
    except Exception as error:
        print(f"{flavour}: set-up FAILED: {error}", flush=True)
        result["set-up"] = "FAIL"
    # After a failed set-up the venv may hold an old build of the module:
    # run no pytest on it. The unit tests need only the venv (its cmake, in
    # the worlds that build them themselves).
    if result["set-up"] == "ok":
        passed, skips_ok = run_pytest(flavour, args)
        result["pytest"] = "ok" if passed else "FAIL"
        result["skips"] = "ok" if skips_ok else "FAIL"
    if os.path.lexists(parse(flavour).venv_python):  # a guest's may link to the guest's python
        result["ctest"] = "ok" if run_ctest(flavour) else "FAIL"
    return result


def run_tool_tests(results: dict[str, dict[str, str]]) -> str:
    """The tools' own tests (tests/tools: the door into the VM), once from the
    host, with the first flavour whose door they test that was set up;
    "skipped" without one."""
    vms = [f for f in results if parse(f).world.DOOR_TESTED]
    ready = [f for f in vms if results[f]["set-up"] == "ok"]
    if not ready:
        return "FAIL" if vms else "skipped"
    banner(f"the tools' own tests (with {ready[0]})")
    python = tool_venv("tool-tests", ["pytest>=8"])
    done = subprocess.run(
        [python, "-m", "pytest", "tests/tools", "-q", "-p", "no:cacheprovider"],
        cwd=REPO,
        env=dict(os.environ, ZNV_TOOL_TESTS="1", ZNV_DOOR_FLAVOUR=ready[0]),
    )
    return "ok" if done.returncode == 0 else "FAIL"


def provision_ahead(names: Sequence[str]) -> None:
    """Make the flavours' worlds in order, while the first ones are tested:
    making one is mostly single-threaded (configure scripts, downloads), and a
    flavour's set-up waits for its world on the cache's locks."""
    for flavour in names:
        try:
            parse(flavour).world.provision(parse(flavour))
        except Exception:  # the flavour's own set-up tries again and says why
            pass


def main(args: Sequence[str]) -> int:
    started = time.monotonic()
    names = flavours.names(portable=True)
    print(f"tools/test: flavours {' '.join(names)}", flush=True)
    ahead = threading.Thread(target=provision_ahead, args=(names,), daemon=True)
    ahead.start()
    results = {
        flavour: test_flavour(flavour, args, set_up)
        for flavour, set_up in flavours.in_turn(names, flavours.setup)
    }
    ahead.join()
    tools = run_tool_tests(results)
    banner(f"summary ({int(time.monotonic() - started)} s)")
    print(f"{'flavour':<15} " + " ".join(f"{step:<8}" for step in STEPS))
    for flavour, result in results.items():
        print(f"{flavour:<15} " + " ".join(f"{result[step]:<8}" for step in STEPS))
    print(f"the tools' own tests: {tools}")
    failed = any(value != "ok" for result in results.values() for value in result.values())
    failed |= tools == "FAIL"
    print("tools/test: FAILED" if failed else "tools/test: all flavours passed", flush=True)
    return 1 if failed else 0
