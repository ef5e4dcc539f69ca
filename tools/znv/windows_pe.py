"""What a Windows object of the module must be, read from its PE image with
LLVM's llvm-readobj.

The DLL cannot be loaded here, so these checks stand in for loading it: the
DLLs Windows' loader will be asked for and what is taken from each, the names
it exports, and the reference counting its interpreter calls reveal.
"""

from __future__ import annotations

import re
from collections.abc import Callable, Iterator
from pathlib import Path

from .cross_target import gil_flavour_problems, module_of, output

READOBJ = "llvm-readobj"
# The system's DLLs a module may need: the kernel's API and the Universal C
# Runtime's (api-ms-win-crt-*), which every Windows 10 has and Python itself
# uses. A C++ runtime or MinGW's own DLLs (libstdc++, libwinpthread) are not
# on a user's machine.
SYSTEM_DLLS = re.compile(r"(?i)(kernel32|api-ms-win-crt-[a-z]+-l1-1-0)\.dll")
# Named only since Windows 10 1607: bound at load, they would keep the module
# from loading on older systems, so they are looked up at run time.
LOOKED_UP_AT_RUN_TIME = {"SetThreadDescription", "GetThreadDescription"}


class Pe:
    def __init__(self, path: Path) -> None:
        self.module = module_of(path)
        self.header = output(READOBJ, "--file-headers", path)
        exports = output(READOBJ, "--coff-exports", path)
        self.exports = set(re.findall(r"^\s*Name: (\S+)$", exports, re.M))
        # DLL -> the names imported from it
        self.imports: dict[str, set[str]] = {}
        dll = ""
        for line in output(READOBJ, "--coff-imports", path).splitlines():
            line = line.strip()
            if line.startswith("Name: "):
                dll = line.removeprefix("Name: ")
                self.imports.setdefault(dll, set())
            elif line.startswith("Symbol: "):
                self.imports[dll].add(line.removeprefix("Symbol: ").split()[0])


def _machine(pe: Pe, dll: str, free_threaded: bool) -> list[str]:
    problems = []
    if not re.search(r"Machine: IMAGE_FILE_MACHINE_AMD64", pe.header):
        problems.append("is not for x86-64 (IMAGE_FILE_MACHINE_AMD64)")
    if "IMAGE_FILE_DLL" not in pe.header:
        problems.append("is not a DLL")
    return problems


def _libraries(pe: Pe, dll: str, free_threaded: bool) -> list[str]:
    problems = [
        f"needs {name}"
        for name in sorted(pe.imports)
        if name.lower() != f"{dll}.dll" and not SYSTEM_DLLS.fullmatch(name)
    ]
    if f"{dll}.dll" not in {name.lower() for name in pe.imports}:
        problems.append(f"does not import from {dll}.dll (imports from {sorted(pe.imports)})")
    return problems


def _exports(pe: Pe, dll: str, free_threaded: bool) -> list[str]:
    return pe.module.export_problems(pe.exports)


def _imports(pe: Pe, dll: str, free_threaded: bool) -> list[str]:
    problems = []
    for name, symbols in sorted(pe.imports.items()):
        if name.lower() == f"{dll}.dll":
            problems += [
                f"imports {symbol} from {name}, which is not the interpreter's API"
                for symbol in sorted(symbols)
                if not symbol.startswith(("Py", "_Py"))
            ]
        else:
            problems += [
                f"imports {symbol} from {name}, which Windows has only since 10 1607"
                for symbol in sorted(symbols & LOOKED_UP_AT_RUN_TIME)
            ]
    return problems


def _gil_flavour(pe: Pe, dll: str, free_threaded: bool) -> list[str]:
    from_interpreter = next(
        (symbols for name, symbols in pe.imports.items() if name.lower() == f"{dll}.dll"), set()
    )
    return gil_flavour_problems(from_interpreter, free_threaded)


# Each check's name, given the object's module, and the check.
CHECKS: list[tuple[Callable[[Pe], str], Callable[[Pe, str, bool], list[str]]]] = [
    (lambda pe: "an x86-64 DLL", _machine),
    (
        lambda pe: "needs its interpreter's DLL, KERNEL32 and the UCRT's and nothing else",
        _libraries,
    ),
    (lambda pe: pe.module.exports_check, _exports),
    (
        lambda pe: "imports only the interpreter's API from it, and no call Windows 8.1 lacks",
        _imports,
    ),
    (lambda pe: "built for its interpreter's GIL flavour", _gil_flavour),
]


def check(path: Path, dll: str, free_threaded: bool) -> Iterator[tuple[str, list[str]]]:
    """Each check's name and the problems it found in the DLL at PATH, built
    for the interpreter DLL (python313 or python313t)."""
    pe = Pe(path)
    for name, run in CHECKS:
        yield name(pe), run(pe, dll, free_threaded)
