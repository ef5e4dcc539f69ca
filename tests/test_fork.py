"""fork(): a child has a title of its own, apart from its parent's, and its
title calls never wait for a thread that did not come along."""

import os
import signal
import sysconfig

import pytest
from conftest import run_python
from test_embedded import run_host

# Forks a child that names itself and then waits to be told to go, so that
# both can be looked at from outside meanwhile.
FORK_AND_RENAME = """
import os
go_read, go_write = os.pipe()
ready_read, ready_write = os.pipe()
pid = os.fork()
if pid == 0:
    inherited = z.getzentrave()
    z.setzentrave("forked child: ünïcode")
    os.write(ready_write, repr([inherited, z.getzentrave()]).encode())
    os.read(go_read, 1)
    os._exit(0)
seen_in_child = eval(os.read(ready_read, 1000))
"""


def test_a_forked_child_sets_its_own_title_and_the_parents_stays(child):
    child.exec("z.setzentrave('the parent')")
    child.exec(FORK_AND_RENAME)
    forked = child.eval("pid")
    try:
        assert child.eval("seen_in_child") == ["the parent", "forked child: ünïcode"]
        with open(f"/proc/{forked}/cmdline", "rb") as f:
            assert f.read() == child.listed("forked child: ünïcode")  # argv as the parent's
        assert child.cmdline() == child.listed("the parent")
        assert child.eval("z.getzentrave()") == "the parent"
        child.exec("z.setzentrave('the parent again')")
        with open(f"/proc/{forked}/cmdline", "rb") as f:
            assert f.read() == child.listed("forked child: ünïcode")  # argv as the parent's
    finally:
        child.exec("os.write(go_write, b'x'); os.waitpid(pid, 0)")
    assert child.cmdline() == child.listed("the parent again")


# Forks again and again while other threads keep the title lock busy. Each
# forked child makes title calls under an alarm: a call that waited for a lock
# held by a thread that did not come along would be killed by SIGALRM.
FORK_UNDER_LOAD = """
import os, signal, threading, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
stop = threading.Event()
def busy(i):
    while not stop.is_set():
        z.setzentrave("busy %d " % i + "é" * (i * 30))
        z.getzentrave()
threads = [threading.Thread(target=busy, args=(i,)) for i in range(8)]
for t in threads: t.start()
statuses = []
for _ in range(FORKS):
    pid = os.fork()
    if pid == 0:
        signal.alarm(10)
        z.getzentrave()
        z.setzentrave("forked child")
        os._exit(0 if z.getzentrave() == "forked child" else 1)
    statuses.append(os.waitpid(pid, 0)[1])
stop.set()
for t in threads: t.join()
"""


def test_a_child_forked_while_threads_set_titles_does_not_wait(child):
    # Free-threaded, a lock handed to a waiting thread just before the fork
    # stayed held in about one child in 400; with a GIL the title lock never
    # has a waiter, and fewer forks show that nothing else waits either.
    forks = 300 if sysconfig.get_config_var("Py_GIL_DISABLED") else 50
    child.exec("z.setzentrave('first')")
    child.exec(FORK_UNDER_LOAD.replace("FORKS", str(forks)))
    statuses = child.eval("statuses")
    assert len(statuses) == forks
    hung = [s for s in statuses if os.WIFSIGNALED(s) and os.WTERMSIG(s) == signal.SIGALRM]
    assert hung == []
    assert all(os.WIFEXITED(s) and os.WEXITSTATUS(s) == 0 for s in statuses), statuses


# Run by an embedded host with no arguments, so that setup reads /proc through
# io.open: an audit hook holds the first call there, inside setup, while the
# main thread forks. The forked child reports what its title calls gave.
FORK_DURING_SETUP = """
import os, sys, signal, threading, warnings, _setzentrave as z
warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
print(os.getpid())
entered, release = threading.Event(), threading.Event()
def hook(event, args):
    if (event == "open" and str(args[0]).endswith("/cmdline")
            and threading.current_thread() is not threading.main_thread()):
        entered.set()
        release.wait()
sys.addaudithook(hook)
first = threading.Thread(target=z.getzentrave)
first.start()
entered.wait()
report_read, report_write = os.pipe()
pid = os.fork()
if pid == 0:
    signal.alarm(10)
    found = [z.getzentrave()]
    z.setzentrave("forked child")
    found.append(z.getzentrave())
    with open("/proc/self/cmdline", "rb") as f:
        found.append(f.read().decode())
    os.write(report_write, repr(found).encode())
    os._exit(0)
os.close(report_write)
status = os.waitpid(pid, 0)[1]
print(repr(os.read(report_read, 1000).decode()))
print(repr(status))
release.set()
first.join()
print(repr(z.getzentrave()))
"""


@pytest.mark.listing  # setup held in its read of /proc, or the first title in uname()
def test_a_child_forked_while_another_thread_runs_setup_does_not_wait(embedded_host):
    _, printed, trace = run_host(embedded_host, FORK_DURING_SETUP)
    found, status, parent_title = (eval(line) for line in printed)
    assert status == 0  # not killed by the alarm
    # Setup begun by a thread the child lacks counts as failed there.
    assert eval(found) == ["", "forked child", "forked child\0"]
    assert parent_title == str(embedded_host)  # the parent's setup went on
    # The child's three calls, each after its setup that never ends; none in the parent.
    assert trace.count("failed to initialize setzentrave") == 3


# The first call forks from inside setup, from the audit hook: the child goes
# on with the setup it inherited and finishes it, as the parent does. The
# child reads the parent's /proc file (setup took the pid before the fork),
# so the parent waits there until the child is done.
FORK_FROM_INSIDE_SETUP = """
import os, sys, signal, _setzentrave as z
print(os.getpid())
forked, statuses = [], []
report_read, report_write = os.pipe()
def hook(event, args):
    if event == "open" and str(args[0]).endswith("/cmdline") and not forked:
        forked.append(os.fork())
        if forked[0] == 0:
            signal.alarm(10)
            os.dup2(os.open(os.devnull, os.O_WRONLY), 2)  # its trace would mix with the parent's
        else:
            statuses.append(os.waitpid(forked[0], 0)[1])
sys.addaudithook(hook)
title = z.getzentrave()
if forked[0] == 0:
    z.setzentrave("forked child")
    os.write(report_write, repr([title, z.getzentrave()]).encode())
    os._exit(0)
os.close(report_write)
print(repr(os.read(report_read, 1000).decode()))
print(repr(statuses[0]))
print(repr(title))
"""


@pytest.mark.listing  # setup held in its read of /proc, or the first title in uname()
def test_a_child_forked_from_inside_setup_finishes_it(embedded_host):
    _, printed, _ = run_host(embedded_host, FORK_FROM_INSIDE_SETUP)
    found, status, parent_title = (eval(line) for line in printed)
    assert status == 0
    assert eval(found) == [str(embedded_host), "forked child"]
    assert parent_title == str(embedded_host)


# A thread's first title stops inside the uname() the preloaded shim holds,
# with the title lock held and the first-title preparation half done; then
# the main thread forks straight through the C library (os.fork() would wait
# for the stopped thread first). The child must neither wait for the lock
# nor be left with the half-done change: its title is empty until it sets
# one, and then that one shows.
FORK_WHILE_THE_TITLE_LOCK_IS_HELD = r"""
import ctypes, os, signal, threading, warnings, _setzentrave as z
warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
entered_read, entered_write = os.pipe()
release_read, release_write = os.pipe()
os.environ["ZNV_TEST_HOLD_UNAME"] = f"{entered_write},{release_read}"
first = threading.Thread(target=z.setzentrave, args=("the parent",))
first.start()
os.read(entered_read, 1)
report_read, report_write = os.pipe()
pid = ctypes.CDLL(None).fork()
if pid == 0:
    signal.alarm(10)
    found = [z.getzentrave()]
    z.setzentrave("forked child")
    with open("/proc/self/cmdline", "rb") as f:
        found += [z.getzentrave(), f.read()]
    os.write(report_write, repr(found).encode())
    os._exit(0)
os.close(report_write)
status = os.waitpid(pid, 0)[1]
report = os.read(report_read, 1000).decode()
os.write(release_write, b"x")
first.join()
print(status)
print(report)
print(repr(z.getzentrave()))
"""


@pytest.mark.listing  # setup held in its read of /proc, or the first title in uname()
def test_a_child_forked_while_another_thread_holds_the_title_lock_does_not_wait(hold_shim):
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        pytest.skip(
            "with a GIL, the stopped thread holds it too, and no Python code runs until it goes on"
        )
    done = run_python(FORK_WHILE_THE_TITLE_LOCK_IS_HELD, LD_PRELOAD=str(hold_shim))
    assert done.returncode == 0, done.stderr
    status, report, parent_title = done.stdout.splitlines()
    assert int(status) == 0  # not killed by the alarm
    # The first title, stored but not yet shown, was cut off: the child's is empty.
    assert eval(report) == ["", "forked child", b"forked child\0"]
    assert eval(parent_title) == "the parent"


IMPORT_TWICE = """
try:
    import _setzentrave
except MemoryError:
    print("the first import failed")
import _setzentrave as z
z.setzentrave("registered")
print(z.getzentrave())
"""


def test_an_import_whose_fork_handler_cannot_be_registered_fails_and_the_next_retries(
    alloc_failure_shim,
):
    done = run_python(
        IMPORT_TWICE, debug="1", LD_PRELOAD=str(alloc_failure_shim), ZNV_TEST_FAIL_ALLOC="atfork"
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["the first import failed", "registered"]
    assert "[ZNV]: can't register the fork handler" in done.stderr.splitlines()
