"""What a macOS object of the module must be, read from its Mach-O image with
LLVM's llvm-objdump and llvm-nm.

The bundle cannot be loaded here, so these checks stand in for loading it: the
libraries dyld will be asked for, where each name it imports is to be found,
the names it exports, and the reference counting its interpreter calls reveal.
"""

from __future__ import annotations

import re
from collections.abc import Callable, Iterator
from pathlib import Path

from .cross_target import LINUX_ONLY, gil_flavour_problems, module_of, output

# macOS's C library and everything else a module may need of the system.
LIBSYSTEM = "/usr/lib/libSystem.B.dylib"
# An import bound to no library: dyld looks it up in what is loaded already.
LOOKED_UP = "looked up at load"
# The header symbols Zig's linker exports from every dylib it makes (Apple's
# ld64 makes the module a bundle, which exports neither): the linker's, not
# the module's.
LINKER_EXPORTS = {"_mh_dylib_header", "__dso_handle"}
# The cpu type llvm-objdump names for each architecture.
CPU_TYPES = {"x86_64": "X86_64", "arm64": "ARM64"}


class MachO:
    def __init__(self, path: Path) -> None:
        self.module = module_of(path)
        self.header = output("llvm-objdump", "--macho", "--private-header", path)
        # A dylib names itself first among the libraries it lists.
        own = output("llvm-objdump", "--macho", "--dylib-id", path).splitlines()[1:]
        used = output("llvm-objdump", "--macho", "--dylibs-used", path).splitlines()[1:]
        self.libraries = [
            name
            for name in (line.split(" (")[0].strip() for line in used)
            if name and name not in own
        ]
        # What dyld finds in it; C names carry a leading underscore in Mach-O.
        trie = output("llvm-objdump", "--macho", "--exports-trie", path)
        self.exports = {name[1:] for name in re.findall(r"^0x[0-9A-Fa-f]+\s+(\S+)", trie, re.M)}
        # name -> where dyld finds it: a library's name, or "dynamically
        # looked up" in what is loaded already (the interpreter).
        self.imports: dict[str, str] = {}
        for line in output("llvm-nm", "-m", "--undefined-only", path).splitlines():
            found = re.search(r"external _(\S+)(?: \(from ([^)]*)\))?", line)
            if found:
                self.imports[found.group(1)] = found.group(2) or LOOKED_UP


def _machine(macho: MachO, architecture: str, free_threaded: bool) -> list[str]:
    fields = macho.header.split()
    problems = []
    if "MH_MAGIC_64" not in fields:
        problems.append("is not a 64-bit Mach-O image")
    if CPU_TYPES[architecture] not in fields:
        problems.append(f"is not for {architecture}")
    if "BUNDLE" not in fields and "DYLIB" not in fields:
        problems.append("is neither a bundle nor a dynamic library")
    return problems


def _libraries(macho: MachO, architecture: str, free_threaded: bool) -> list[str]:
    problems = [f"needs {name}" for name in macho.libraries if name != LIBSYSTEM]
    if LIBSYSTEM not in macho.libraries:
        problems.append(f"does not need {LIBSYSTEM} (needs {macho.libraries})")
    return problems


def _exports(macho: MachO, architecture: str, free_threaded: bool) -> list[str]:
    return macho.module.export_problems(macho.exports - LINKER_EXPORTS)


def _imports(macho: MachO, architecture: str, free_threaded: bool) -> list[str]:
    problems = []
    for name, source in sorted(macho.imports.items()):
        interpreter = name.startswith(("Py", "_Py"))
        if source == LOOKED_UP and not interpreter:
            reason = ", which only Linux has" if name in LINUX_ONLY else ""
            problems.append(f"looks {name} up in the interpreter{reason}")
        elif source != LOOKED_UP and interpreter:
            problems.append(f"binds {name} to {source}, not to the interpreter that loads it")
        elif source not in (LOOKED_UP, "libSystem"):
            problems.append(f"imports {name} from {source}")
    return problems


def _gil_flavour(macho: MachO, architecture: str, free_threaded: bool) -> list[str]:
    return gil_flavour_problems(set(macho.imports), free_threaded)


# Each check's name, given the object's module, and the check.
CHECKS: list[tuple[Callable[[MachO], str], Callable[[MachO, str, bool], list[str]]]] = [
    (lambda macho: "a loadable 64-bit Mach-O image for its architecture", _machine),
    (lambda macho: "needs libSystem and nothing else", _libraries),
    (lambda macho: macho.module.exports_check, _exports),
    (
        lambda macho: "takes the interpreter's API from the interpreter, the rest from libSystem",
        _imports,
    ),
    (lambda macho: "built for its interpreter's GIL flavour", _gil_flavour),
]


def check(path: Path, architecture: str, free_threaded: bool) -> Iterator[tuple[str, list[str]]]:
    """Each check's name and the problems it found in the bundle at PATH."""
    macho = MachO(path)
    for name, run in CHECKS:
        yield name(macho), run(macho, architecture, free_threaded)
