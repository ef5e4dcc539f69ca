"""The blocks under concurrency: whatever threads and asyncio tasks enter and
leave them in whatever order, the title shown is that of the running block
entered most recently, or once none runs the one from before them; coroutine
functions keep their title from first step to end. Signal handlers and fork()
change none of this."""

import json
import os
import platform
import signal

import pytest
from conftest import Child, child_env, run_python
from hypothesis import given, settings
from hypothesis import strategies as st
from process_view import thread_name
from test_properties import PROPERTIES

import setzentrave

# On aarch64, which the project's machines emulate (15 to 60 times slower),
# fewer interleavings and blocks keep the suite's time; the host flavours run
# them all.
EMULATED = platform.machine() == "aarch64"
INTERLEAVINGS = 15 if EMULATED else 60
BLOCKS_PER_THREAD = 500 if EMULATED else 3000
BLOCKS_UNDER_SIGNALS = 10_000 if EMULATED else 100_000
FORKS = 40 if EMULATED else 300
HUNG = 600 if EMULATED else 100  # seconds after which a test's interpreter counts as hung

# In the child: workers (threads, or asyncio tasks on one event loop's thread)
# that each make one step when told: enter a block (a new one, or the one
# object they all share), leave their innermost one, or set the title directly.
WORKERS = """
import asyncio, queue, threading
import setzentrave as s

def perform(stack, block, shared, setter, command, title):
    if command == "enter":
        stack.append(shared if title is None else block(title))
        return stack[-1].__enter__
    if command == "leave":
        return lambda: stack.pop().__exit__(None, None, None)
    return lambda: setter(title)

class Threads:
    def __init__(self, block, setter, count):
        self.done = queue.Queue()
        self.inboxes = [queue.Queue() for _ in range(count)]
        shared = block("shared")
        for inbox in self.inboxes:
            args = (inbox, block, shared, setter)
            threading.Thread(target=self.work, args=args, daemon=True).start()

    def work(self, inbox, block, shared, setter):
        stack = []
        while True:
            try:
                perform(stack, block, shared, setter, *inbox.get())()
            except Exception as error:
                self.done.put(error)
            else:
                self.done.put(None)

    def step(self, worker, command, title):
        self.inboxes[worker].put((command, title))
        error = self.done.get()
        if error is not None:
            raise error

class Tasks:
    def __init__(self, block, setter, count):
        self.loop = asyncio.new_event_loop()
        threading.Thread(target=self.loop.run_forever, daemon=True).start()
        self.native_id = self.call(self.start, block, setter, count)

    def call(self, function, *args):
        async def run():
            return await function(*args)
        return asyncio.run_coroutine_threadsafe(run(), self.loop).result()

    async def start(self, block, setter, count):
        self.inboxes = [asyncio.Queue() for _ in range(count)]
        self.done = asyncio.Queue()
        shared = block("shared")
        work = [self.work(inbox, block, shared, setter) for inbox in self.inboxes]
        self.tasks = [asyncio.create_task(w) for w in work]
        return threading.get_native_id()

    async def work(self, inbox, block, shared, setter):
        stack = []
        while True:
            command, title = await inbox.get()
            try:
                if command == "leave":
                    await stack.pop().__aexit__(None, None, None)
                elif command == "enter":
                    stack.append(shared if title is None else block(title))
                    await stack[-1].__aenter__()
                else:
                    setter(title)
            except Exception as error:
                await self.done.put(error)
            else:
                await self.done.put(None)

    async def tell(self, worker, command, title):
        await self.inboxes[worker].put((command, title))
        error = await self.done.get()
        if error is not None:
            raise error

    def step(self, worker, command, title):
        self.call(self.tell, worker, command, title)
"""
WORKER_COUNT = 4

# A step: (worker, action). A "leave" for a worker with no block open enters one.
STEPS = st.lists(
    st.tuples(
        st.integers(0, WORKER_COUNT - 1),
        st.sampled_from(["enter", "enter", "enter shared", "leave", "leave", "set"]),
    ),
    min_size=1,
    max_size=24,
)


@pytest.fixture(
    scope="module",
    params=[("titled", "Threads"), ("titled", "Tasks"), ("thread_titled", "Tasks")],
    ids=lambda p: f"{p[0]} on {p[1].lower()}",
)
def workers(request):
    block, kind = request.param
    setter = "s.setzentrave" if block == "titled" else "s.setthreadtitle"
    c = Child(env=child_env())
    c.exec(WORKERS)
    c.exec(f"workers = {kind}(s.{block}, {setter}, {WORKER_COUNT})")
    if block == "titled":
        c.exec("s.setzentrave('base')")

        def shown() -> str:
            title = c.eval("s.getzentrave()")
            assert c.cmdline() == c.listed(title)
            return title
    else:
        tid = c.eval("workers.native_id")
        c.exec("workers.step(0, 'set', 'base')")

        def shown() -> str:
            return thread_name(c.pid, tid)

    yield c, shown
    c.close()


@settings(PROPERTIES, max_examples=INTERLEAVINGS)
@given(steps=STEPS)
def test_any_interleaving_shows_the_latest_running_block(workers, steps):
    child, shown = workers
    base = shown()
    running: list[list] = []  # [title] of each running block, in entering order
    stacks: list[list] = [[] for _ in range(WORKER_COUNT)]

    def step(worker, action, title):
        nonlocal base
        if action == "leave" and not stacks[worker]:
            action = "enter"
        command = action.split()[0]
        sent = None if action == "enter shared" else title
        child.exec(f"workers.step({worker}, {command!r}, {sent!r})")
        if command == "enter":
            stacks[worker].append([sent or "shared"])
            running.append(stacks[worker][-1])
        elif command == "leave":
            left = stacks[worker].pop()
            running[:] = [block for block in running if block is not left]
        elif running:  # a direct call retitles the block shown
            running[-1][0] = title
        else:
            base = title
        assert shown() == (running[-1][0] if running else base), (worker, action)

    for number, (worker, action) in enumerate(steps):
        step(worker, action, f"t{number}")
    for worker in range(WORKER_COUNT):
        while stacks[worker]:
            step(worker, "leave", "")
    assert shown() == base


CORO = """
import asyncio, inspect
seen = []
def look():
    seen.append(s.getzentrave())
s.setzentrave("idle")

@s.titled("job: resize")
async def resize(size: int, *, fast: bool = False) -> int:
    "Resize the image."
    look()
    await asyncio.sleep(0)
    look()
    if size < 0:
        raise ValueError(size)
    return size * 2
"""


def test_a_decorated_coroutine_function_is_titled_from_first_step_to_return_or_raise(child):
    child.exec("import setzentrave as s")
    child.exec(CORO)
    assert child.eval(
        "inspect.iscoroutinefunction(resize), resize.__name__, resize.__doc__,"
        " str(inspect.signature(resize))"
    ) == [True, "resize", "Resize the image.", "(size: int, *, fast: bool = False) -> int"]
    child.exec("pending = resize(1)\nlook()\npending.close()")  # made, never run
    assert child.eval("asyncio.run(resize(3))") == 6
    child.exec("""
try:
    asyncio.run(resize(-1))
except ValueError as caught:
    error = repr(caught)
""")
    assert child.eval("error") == "ValueError(-1)"
    assert child.eval("seen") == ["idle", *["job: resize"] * 4]
    assert child.ps() == child.shown("idle")


CANCEL = """
async def main():
    gate = asyncio.Event()

    @s.titled("job: A")
    async def a():
        await gate.wait()

    async def b():
        async with s.titled("job: B"):
            await gate.wait()

    tasks = [asyncio.create_task(a()), asyncio.create_task(b())]
    await asyncio.sleep(0)
    look()
    tasks[{first}].cancel()
    await asyncio.sleep(0)
    look()
    tasks[{second}].cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    look()
    return [t.cancelled() for t in tasks]
"""


@pytest.mark.parametrize("first, second", [(0, 1), (1, 0)])
def test_cancelling_a_task_inside_a_block_ends_its_block(child, first, second):
    child.exec("import setzentrave as s")
    child.exec(CORO)
    child.exec(CANCEL.format(first=first, second=second))
    assert child.eval("asyncio.run(main())") == [True, True]
    assert child.eval("seen") == ["job: B", "job: B" if first == 0 else "job: A", "idle"]
    assert child.cmdline() == child.listed("idle")


FORK = """
import os, threading
import setzentrave as s
s.setzentrave("master")
inside, leave = threading.Event(), threading.Event()
def other():
    with s.titled("master: other thread's job"):
        inside.set()
        leave.wait()
thread = threading.Thread(target=other)
thread.start()
inside.wait()
with s.titled("master: forking"):
    pid = os.fork()
    if pid == 0:
        seen = [s.getzentrave()]
    else:
        leave.set()
        thread.join()
        os.waitpid(pid, 0)
if pid == 0:
    seen.append(s.getzentrave())
    os.write(1, repr(seen).encode())  # the child's answer, before the parent's
    os._exit(0)
"""


@pytest.mark.posix
def test_a_forked_child_keeps_only_the_forking_threads_blocks():
    done = run_python(FORK)
    assert done.returncode == 0, done.stderr
    assert done.stdout == repr(["master: forking", "master"])


@pytest.mark.parametrize("block", [setzentrave.titled, setzentrave.thread_titled])
def test_generator_functions_are_refused_when_decorated(block):
    def numbers():
        yield 1

    async def ticks():
        yield 1

    for function in (numbers, ticks):
        with pytest.raises(TypeError, match="use a 'with' block inside"):
            block("job")(function)


STORM = f"""
import random, threading
s.setzentrave("base")
shared = s.titled("shared")
def work(seed):
    rng = random.Random(seed)
    for i in range({BLOCKS_PER_THREAD}):
        with shared if rng.random() < 0.3 else s.titled(f"job {{seed}}.{{i}}"):
            if rng.random() < 0.5:
                with s.titled(f"inner {{seed}}.{{i}}"):
                    pass
threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
for t in threads: t.start()
for t in threads: t.join()
"""


def test_blocks_on_many_threads_at_once_end_on_the_title_from_before(child):
    child.exec("import setzentrave as s")
    child.exec(STORM)
    assert child.eval("s.getzentrave()") == "base"
    assert child.cmdline() == child.listed("base")


@pytest.mark.parametrize("name", ["titled", "thread_titled"])
def test_a_block_without_a_title_is_refused_naming_its_class(name):
    with pytest.raises(TypeError, match=rf"^{name}\b"):
        getattr(setzentrave, name)()


CALLABLES = """
async def body(size):
    look(); await asyncio.sleep(0); look()
    return size * 2
@inspect.markcoroutinefunction
def marked(size): return body(size)
class Job:
    async def __call__(self, size):
        return await body(size)
"""


@pytest.mark.parametrize("decorated", ["marked", "Job()"])
def test_a_callable_that_returns_a_coroutine_is_titled_while_it_runs(child, decorated):
    child.exec("import setzentrave as s")
    child.exec(CORO)
    child.exec(CALLABLES)
    child.exec(f"job = s.titled('job: resize')({decorated})")
    assert child.eval("asyncio.run(job(3))") == 6
    assert child.eval("seen") == ["job: resize"] * 2
    # Frameworks await what they see as a coroutine function, and run the rest
    # in a thread.
    assert child.eval("inspect.iscoroutinefunction(job)") is True
    assert child.ps() == child.shown("idle")


NO_FORK = """
import asyncio, os
if hasattr(os, "register_at_fork"):
    del os.register_at_fork  # as on Windows, which has no fork
import setzentrave as s
s.setzentrave("before")
seen = []
look = lambda: seen.append(s.getzentrave())
with s.titled("with"): look()
async def main():
    async with s.titled("async with"): look()
asyncio.run(main())
s.titled("decorated")(look)()
with s.thread_titled("thread"): seen.append(s.getthreadtitle())
look()
print(seen)
"""


def test_blocks_work_where_the_system_has_no_fork():
    done = run_python(NO_FORK)
    assert done.returncode == 0, done.stderr
    assert done.stdout == repr(["with", "async with", "decorated", "thread", "before"]) + "\n"


# A handler runs every 100 µs while the main thread runs blocks: it runs a
# block of its own, or raises as a time limit does (then only within the try,
# which catches it). A hang ends the child, and so the test.
SIGNALS = """
import faulthandler, signal
faulthandler.dump_traceback_later({hung}, exit=True)
class Deadline(Exception): pass
def work(): pass
armed = in_body = False
inside = 0
def handler(signum, frame):
    global armed, inside
    inside += in_body
    if not {raises}:
        with block("handler"): pass
    elif armed:
        armed = False
        raise Deadline
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 1e-4, 1e-4)
done = 0
while done < {count}:
    try:
        armed = True
        with block("job"):
            in_body = True
            work()
            in_body = False
        armed = False
        done += 1
    except Deadline:
        in_body = False
signal.setitimer(signal.ITIMER_REAL, 0)
faulthandler.cancel_dump_traceback_later()
"""


@pytest.mark.posix
@pytest.mark.parametrize("raises", [False, True], ids=["handler runs blocks", "handler raises"])
@pytest.mark.parametrize("kind", ["titled", "thread_titled"])
def test_blocks_and_signal_handlers_end_on_the_title_from_before(child, kind, raises):
    calls = "getzentrave, s.setzentrave" if kind == "titled" else "getthreadtitle, s.setthreadtitle"
    child.exec(f"import setzentrave as s\nblock, read, set = s.{kind}, s.{calls}\nset('before')")
    child.exec(SIGNALS.format(raises=raises, count=BLOCKS_UNDER_SIGNALS, hung=HUNG))
    assert child.eval("inside") > 0  # the handler did run inside blocks
    assert child.eval("read()") == "before"
    if kind == "titled":
        assert child.cmdline() == child.listed("before")
    else:  # the main thread's name
        assert thread_name(child.pid, child.pid) == "before"


# The forking thread forks every other time inside a block of its own. Each
# child, under an alarm, leaves that block, runs one of its own and writes the
# title it then shows. The first fork comes while the other thread's first
# block may still be loading the blocks.
FORK_WHILE_BLOCKS_RUN = """
import json, os, signal, threading, time, warnings
import setzentrave as s
warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
s.setzentrave("master")
stop = threading.Event()
def other():
    while not stop.is_set():
        with s.titled("master: other thread's job"):
            time.sleep(0)  # lets the forking thread run while this block runs
def fork():
    pid = os.fork()
    if pid == 0:
        signal.alarm(10)
    return pid
threading.Thread(target=other).start()
report_read, report_write = os.pipe()
statuses = []
for i in range(FORKS):
    if i % 2:
        with s.titled("master: forking"):
            pid = fork()
    else:
        pid = fork()
    if pid == 0:
        with s.titled("child"): pass
        os.write(report_write, (s.getzentrave() + "\\n").encode())
        os._exit(0)
    statuses.append(os.waitpid(pid, 0)[1])
stop.set()
os.close(report_write)
with os.fdopen(report_read) as report:
    print(json.dumps([statuses, report.read().splitlines()]))
"""


@pytest.mark.posix
def test_children_forked_while_another_thread_runs_blocks_show_only_their_own():
    done = run_python(FORK_WHILE_BLOCKS_RUN.replace("FORKS", str(FORKS)), timeout=HUNG)
    assert done.returncode == 0, done.stderr
    statuses, titles = json.loads(done.stdout)
    hung = [s for s in statuses if os.WIFSIGNALED(s) and os.WTERMSIG(s) == signal.SIGALRM]
    wrong = [title for title in titles if title != "master"]
    assert (len(hung), len(wrong), len(statuses)) == (0, 0, FORKS), wrong[:1]
