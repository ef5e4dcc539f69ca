"""Thread titles are the system's thread names, each thread's own: on Linux the
kernel's, shown in /proc/PID/task/TID/comm and ps -L (the main thread's is the
process's short name); on Windows the thread's description."""

import subprocess

import pytest
from conftest import WINDOWS
from process_view import thread_name

NAMERS = """
import threading
names = {}
release = threading.Event()
start = threading.Barrier(%(count)d)
def namer(title):
    start.wait()  # all name themselves at the same moment
    z.setthreadtitle(title)
    names[threading.get_native_id()] = (title, z.getthreadtitle())
    release.wait()
threads = [threading.Thread(target=namer, args=("worker-%%d" %% i,)) for i in range(%(count)d)]
for t in threads: t.start()
while len(names) < %(count)d: pass
"""


def ps_threads(pid: int) -> dict[int, str]:
    out = subprocess.run(
        ["ps", "-L", "-o", "tid=,comm=", "-p", str(pid)], capture_output=True, text=True, check=True
    ).stdout
    return {int(tid): name for tid, name in (line.split(None, 1) for line in out.splitlines())}


def test_threads_named_at_once_each_show_their_own(child):
    count = 8
    child.exec(NAMERS % {"count": count})
    names = {int(tid): pair for tid, pair in child.eval("names").items()}
    assert len(names) == count
    listed = {} if WINDOWS else ps_threads(child.pid)  # no ps there
    for tid, (title, read_back) in names.items():
        assert read_back == title
        assert thread_name(child.pid, tid) == title
        assert listed.get(tid, title) == title
    main_name = thread_name(child.pid)
    assert main_name not in {title for title, _ in names.values()}
    child.exec("release.set()\nfor t in threads: t.join()")


@pytest.mark.posix  # the process's short name
def test_main_thread_title_is_the_short_name(child):
    cmdline = child.cmdline()
    child.exec("z.setthreadtitle('znv-main')")
    assert thread_name(child.pid) == "znv-main"
    assert child.ps("comm") == "znv-main"
    assert child.eval("z.getthreadtitle()") == "znv-main"
    found = subprocess.run(["pgrep", "-x", "znv-main"], capture_output=True, text=True)
    assert str(child.pid) in found.stdout.split()
    assert child.cmdline() == cmdline  # the process title is another thing


def test_long_titles_are_cut_before_a_character(child):
    cases = {
        "exactly15_bytes": "exactly15_bytes",
        "sixteen_bytes_16": "sixteen_bytes_1",
        "é" * 9: "é" * 7,  # 18 bytes: the cut at 15 falls inside the eighth
        "abcdefghijklmn€": "abcdefghijklmn",  # '€' would take bytes 15 to 17
        "a😀b": "a😀b",
    }
    for title, kept in cases.items():
        child.exec(f"z.setthreadtitle({title!r})")
        assert child.eval("z.getthreadtitle()") == kept
        assert thread_name(child.pid) == kept


def test_thread_title_from_another_thread_leaves_main_alone(child):
    before = thread_name(child.pid)
    child.exec(
        "import threading\n"
        "t = threading.Thread(target=z.setthreadtitle, args=('side',)); t.start(); t.join()"
    )
    assert thread_name(child.pid) == before


@pytest.mark.posix  # named through prctl()
def test_a_name_that_is_not_utf8_reads_back_escaped(child):
    # Named by other code, or cut by the kernel inside a character: the
    # getter answers with the bytes escaped instead of failing.
    child.exec(
        "import ctypes\nctypes.CDLL(None).prctl(15, ctypes.c_char_p(b'pool-\\xc3-\\xff'), 0, 0, 0)"
    )
    assert child.eval("z.getthreadtitle()") == "pool-\udcc3-\udcff"
    assert child.eval("z.getthreadtitle().encode('utf-8', 'surrogateescape')") == repr(
        b"pool-\xc3-\xff"
    )
