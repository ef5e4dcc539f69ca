"""What an installed wheel must do where the test suite cannot look (it reads
/proc and runs ps): cibuildwheel's test on macOS and Windows. Run by the
portable variants' suite as well. Exits non-zero, saying why, on a fault."""

import sys
import threading

import setzentrave as s

# The interpreter's own arguments, joined and cut before a character.
started_as = " ".join(sys.orig_argv).encode()[:255].decode("utf-8", "ignore")
assert s.getzentrave() == started_as, (s.getzentrave(), started_as)

for title in ["worker 3: idle", "%s %d", "", "é" * 200, "x" * 300]:
    s.setzentrave(title)
    cut = title.encode()[:255].decode("utf-8", "ignore")
    assert s.getzentrave() == cut, (title, s.getzentrave())
with s.titled("in a block"):
    assert s.getzentrave() == "in a block"
assert s.getzentrave() == "x" * 255

# Systems whose threads have names keep 15 bytes of one, cut before a character.
NAMED = sys.platform in ("darwin", "win32", "linux")
names: dict[str, str] = {}


def name_me(name: str) -> None:
    s.setthreadtitle(name)
    names[name] = s.getthreadtitle()


for name in ["worker-thread-number-1", "ééééééééé", "short"]:
    thread = threading.Thread(target=name_me, args=(name,))
    thread.start()
    thread.join()
    cut = name.encode()[:15].decode("utf-8", "ignore")
    assert names[name] == (cut if NAMED else ""), (name, names[name])
print("portable check passed")
