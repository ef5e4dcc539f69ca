"""The portable backend, which every system but Linux and FreeBSD builds:
the title is kept and read back, the process listing and the environment stay
as the process was started, and the first title is the interpreter's own copy
of the command line. Run by tools/test's portable variants in place of the
listing's tests."""

import os
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import child_env
from setup_trace import NOT_SHOWN
from test_embedded import run_host

pytestmark = pytest.mark.portable

FAILED_SETUP = "failed to initialize setzentrave"
MORE_THAN_ONCE = "setup was called more than once!"


def proc_file(pid: int, name: str) -> bytes:
    with open(f"/proc/{pid}/{name}", "rb") as f:
        return f.read()


@pytest.mark.posix  # /proc/PID/environ
def test_a_thousand_titles_read_back_and_leave_the_listing_and_environment_as_they_were(
    child_factory,
):
    c = child_factory(env={"ZNV_A": "x" * 300, **child_env()})  # strings where a title would go
    c.exec("import _setzentrave as z")
    cmdline, environ, args = proc_file(c.pid, "cmdline"), proc_file(c.pid, "environ"), c.ps()
    c.exec(
        "titles = [('t%d é東😀 ' % i) * (i % 40) for i in range(1000)]\n"  # 0 bytes to past 255
        "wrong = []\n"
        "for title in titles:\n"
        "    z.setzentrave(title)\n"
        "    cut = title.encode()[:255].decode('utf-8', 'ignore')\n"
        "    if z.getzentrave() != cut: wrong.append(title)\n"
    )
    assert c.eval("wrong") == []
    assert c.eval("z.getzentrave()") == ("t999 é東😀 " * 39).encode()[:255].decode(
        "utf-8", "ignore"
    )
    assert proc_file(c.pid, "cmdline") == cmdline == c.listed("anything")
    assert proc_file(c.pid, "environ") == environ
    assert c.ps() == args


def test_the_first_title_is_the_command_line_and_the_trace_says_the_listing_is_not_shown(
    child_factory,
):
    c = child_factory("alpha", "", "omega", debug="1")
    c.exec("import _setzentrave as z")
    c.exec("z.setzentrave('renamed')")  # setup first, with the line once
    c.exec("z.getzentrave(); z.setzentrave('again')")
    assert c.trace() == [
        "module init",
        NOT_SHOWN,
        "reading argc/argv from Python main",
        "found 5 arguments",
        *[MORE_THAN_ONCE] * 2,
    ]
    fresh = child_factory("alpha", "", "omega")
    fresh.exec("import _setzentrave as z")
    assert fresh.eval("z.getzentrave()") == " ".join(fresh.argv)


@pytest.mark.posix  # a host built with python3-config
def test_an_embedding_host_gets_the_empty_first_title_traced(embedded_host):
    _, printed, trace = run_host(embedded_host)
    assert printed == [repr(""), repr("host at work")]
    assert trace == [
        "module init",
        NOT_SHOWN,
        "reading argc/argv from Python main",
        "no good news from Py_GetArgcArgv",
        "get_argc_argv failed",
        FAILED_SETUP,
        MORE_THAN_ONCE,
        FAILED_SETUP,
        MORE_THAN_ONCE,
        FAILED_SETUP,
    ]


@pytest.mark.posix  # arguments that are bytes
def test_an_argument_that_is_not_text_gives_the_empty_first_title(child_factory):
    c = child_factory("fine", os.fsdecode(b"\x1b[2J bad\xff"), debug="1")
    c.exec("import _setzentrave as z")
    assert c.eval("z.getzentrave()") == ""
    assert c.trace()[-5:] == [
        "found 4 arguments",
        "failed to encode argv[3]",
        "couldn't get a copy of argv[3]",
        "get_argc_argv failed",
        FAILED_SETUP,
    ]
    assert "\x1b" not in c.stderr()  # no argument reaches the trace
    c.exec("z.setzentrave('still working')")
    assert c.eval("z.getzentrave()") == "still working"


def test_the_check_the_wheels_of_other_systems_run_passes_here():
    check = Path(__file__).with_name("portable_check.py")
    done = subprocess.run(
        [sys.executable, str(check), "an argument"], capture_output=True, text=True, env=child_env()
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "portable check passed\n"
