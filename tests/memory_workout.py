"""A short run through everything the module does, for the memory checkers in
tools/check-memory (valgrind, the leak sanitizer): setup, process titles of
every shape, thread titles from several threads, and every way a call can be
refused; then the package's blocks (setzentrave._blocks) nested, shared by
threads, decorating functions and coroutines, refusing titles, and one left
running for the interpreter's end to clear. Prints "workout done" when it got
through."""

import asyncio
import threading

import _setzentrave as z

import setzentrave as s

TITLES = [
    "",
    "a",
    "worker: idle",
    "x" * 255,
    "y" * 256,
    "z" * 5000,
    "ü" * 200,
    "\U0001f600" * 70,
    "100% done %s %n",
    "tab\there",
]

# The first call runs setup: the command line is found and becomes the title.
first = z.getzentrave()
assert isinstance(first, str)

for _ in range(20):
    for title in TITLES:
        z.setzentrave(title)
        assert z.getzentrave().encode() == title.encode()[: len(z.getzentrave().encode())]
z.setzentrave(title="by keyword")
assert z.getzentrave() == "by keyword"

REFUSED = [
    lambda: z.setzentrave(None),  # type: ignore[arg-type]
    lambda: z.setzentrave(b"bytes"),  # type: ignore[arg-type]
    lambda: z.setzentrave("nul\0inside"),
    lambda: z.setzentrave("lone \ud800 surrogate"),
    lambda: z.setzentrave(),  # type: ignore[call-arg]
    lambda: z.setzentrave("a", "b"),  # type: ignore[call-arg]
    lambda: z.setzentrave(name="x"),  # type: ignore[call-arg]
    lambda: z.setthreadtitle(None),  # type: ignore[arg-type]
    lambda: z.setthreadtitle("nul\0inside"),
    lambda: z.setthreadtitle("\udcff"),
    lambda: z.getzentrave("extra"),  # type: ignore[call-arg]
    lambda: z.getthreadtitle("extra"),  # type: ignore[call-arg]
]
for call in REFUSED:
    try:
        call()
    except (TypeError, ValueError, UnicodeError):
        pass
    else:
        raise AssertionError("a call that should be refused was accepted")
assert z.getzentrave() == "by keyword"


def worker(number: int) -> None:
    for i in range(200):
        z.setthreadtitle(f"w{number}-{i}-ééé")
        z.getthreadtitle()
        z.setzentrave(f"worker {number} step {i} " + "é" * (i % 130))
        z.getzentrave()


threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()

z.setthreadtitle("main-thread-with-a-long-name")
assert z.getthreadtitle() == "main-thread-wit"

z.setzentrave("before the blocks")
shared = s.titled("shared " + "é" * 100)


def blocks(number: int) -> None:
    for i in range(100):
        with shared, s.thread_titled(f"b{number}-{i}"):
            with s.titled(f"block {number}.{i}"):
                z.setzentrave(f"retitled {number}.{i}")
            z.setthreadtitle(f"renamed {number}")


threads = [threading.Thread(target=blocks, args=(n,)) for n in range(4)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
assert z.getzentrave() == "before the blocks"


@s.titled("decorated")
def decorated(value: int) -> int:
    assert z.getzentrave() == "decorated"
    return value


@s.thread_titled("coroutine")
async def coroutine(value: int) -> int:
    await asyncio.sleep(0)
    async with s.titled("async block"):
        await asyncio.sleep(0)
    return value


assert decorated(3) == 3
assert asyncio.run(coroutine(4)) == 4
for wrong in (42, "nul\0inside", "lone \ud800 surrogate"):
    for kind in (s.titled, s.thread_titled):
        try:
            with kind(wrong):  # type: ignore[arg-type]
                raise AssertionError("a block entered on a title the setter refuses")
        except (TypeError, ValueError, UnicodeError):
            pass
assert z.getzentrave() == "before the blocks"

# Blocks the interpreter's end must clear: the module's state goes with them.
s.titled("running at the end").__enter__()
s.thread_titled("running at the end").__enter__()
print("workout done", flush=True)
