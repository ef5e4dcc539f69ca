"""Titles are read without the title lock, against a sequence count that
writers keep odd while they store: a read that overlapped a write is thrown
away, and a child forked while another thread was storing must still read
titles."""

import sysconfig

import pytest
from conftest import PORTABLE, run_python

FORKS = 200
READS = 2_000_000

# One thread alternates two long titles of different lengths, the other
# reads: a copy of one overlapped by a store of the other holds both letters
# (sequenced_title_test.cpp tries every overlap, on one thread). Both loops
# run in C, so that the threads spend much of their time copying titles. The
# reader goes on until it has seen the title change between two of its reads
# CHANGES times, which takes the two threads running at once, or has made
# argv[1] reads.
ALTERNATING = r"""
import collections, itertools, operator, sys, threading, _setzentrave as z
LONG, SHORT = "l" * 255, "s" * 200
STORES = [SHORT, LONG] * 500
CHANGES = 300
z.setzentrave(LONG)
done = False
def alternate():
    while not done:
        collections.deque(map(z.setzentrave, STORES), 0)
writer = threading.Thread(target=alternate)
writer.start()
read, changes = collections.Counter(), 0
for _ in range(int(sys.argv[1]) // 1000):
    titles = list(itertools.starmap(z.getzentrave, itertools.repeat((), 1000)))
    read.update(titles)
    changes += sum(map(operator.ne, titles, titles[1:]))
    if changes >= CHANGES:
        break
done = True
writer.join()
torn = {title: n for title, n in read.items() if title not in (LONG, SHORT)}
print(sum(torn.values()), changes, sum(read.values()), repr(list(torn)[:2]))
"""


def free_threaded_only(why: str) -> None:
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        pytest.skip(why)


def test_a_reader_against_a_writer_gets_only_whole_titles():
    free_threaded_only("with a GIL, a reader and a writer never run at the same time")
    done = run_python(ALTERNATING, str(READS), timeout=300)
    assert done.returncode == 0, done.stderr
    torn, changes, reads, examples = done.stdout.split(maxsplit=3)
    assert torn == "0", f"{torn} torn titles in {reads} reads, {changes} changes: {examples}"


FORK_WHILE_STORING = r"""
import collections, ctypes, os, signal, sys, threading, time, _setzentrave as z
# fork() straight from the C library, as C code in the process may call it:
# os.fork() would first stop every other thread at a point outside the module.
c_fork = ctypes.CDLL(None, use_errno=True).fork
z.setzentrave("start")
stop = False

STORES = ["w" * (i % 200) for i in range(1000)]

def store():  # in C, so that the threads spend most of their time writing titles
    while not stop:
        collections.deque(map(z.setzentrave, STORES), 0)

writers = [threading.Thread(target=store) for _ in range(2)]
for writer in writers:
    writer.start()
failed = 0
for _ in range(int(sys.argv[1])):
    pid = c_fork()
    if pid == 0:
        title = z.getzentrave()
        with open("/proc/self/cmdline", "rb") as f:  # never a title half written
            shown = sys.argv[2] == "portable" or f.read() == title.encode() + b"\0"
        os._exit(0 if shown and (title == "start" or set(title) <= {"w"}) else 1)
    for _ in range(500):  # a child stuck waiting for a writer it lacks ends after 5 s
        ended, status = os.waitpid(pid, os.WNOHANG)
        if ended:
            break
        time.sleep(0.01)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        status = -1
    failed += status != 0
stop = True
for writer in writers:
    writer.join()
print(failed)
"""


def test_a_child_forked_while_a_title_was_stored_reads_titles():
    free_threaded_only(
        "with a GIL, a writer holds it while it stores, and a child of a plain "
        "fork() would wait for the GIL itself"
    )
    backend = "portable" if PORTABLE else "listing"
    done = run_python(FORK_WHILE_STORING, str(FORKS), backend, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "0", f"children that failed: {done.stdout}"
