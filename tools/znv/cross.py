"""What the host builds and installs for the VM's flavours ("3.13-aarch64",
"3.14-aarch64", "3.15-aarch64") at the host's speed: the emulated guest
compiles and installs many times slower, and every file it writes into the
repository crosses 9p. The guest only runs.

Zig (tools.znv.zig) compiles for aarch64 against glibc 2.17's symbol versions
(what manylinux_2_17 wheels may use) and the guest interpreter's own headers,
with its C++ runtime linked in: the module's wheel, GoogleTest and the unit
tests. The host's 3.13 runs the build backend and pip, told the guest's
platform, interpreter and extension tag; bytecode, which does not depend on
the machine, is compiled by an interpreter of the guest's version at the
host's speed (vm.fast_python).
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import tempfile
from collections.abc import Sequence
from pathlib import Path

from . import cross_target, vm
from .cache import CACHE, REPO, mark_complete, marker

TAG = "cross"
TARGET = "aarch64-linux-gnu.2.17"
HOME = CACHE / "cross" / "aarch64"
GOOGLETEST = HOME / "googletest"
TOOLCHAIN = cross_target.Toolchain(REPO / "cmake" / "linux-aarch64.cmake", HOME, TARGET)


def _tag(minor: str) -> str:
    return "cp" + minor.replace(".", "")


def _soabi(minor: str) -> str:
    return f"cpython-{_tag(minor)[2:]}-aarch64-linux-gnu"


def _headers(minor: str) -> Path:
    """The guest's Python headers, with its pyconfig.h in place of Debian's
    multiarch switch (which would need the guest's whole /usr/include)."""
    headers = HOME / f"python{minor}"
    made_from = vm.python_version(minor)
    if marker(headers).get("root") == made_from:
        return headers
    shutil.rmtree(headers, ignore_errors=True)
    include = vm.guest_root(minor) / "usr/include"
    shutil.copytree(include / f"python{minor}", headers)
    shutil.copy(include / f"aarch64-linux-gnu/python{minor}/pyconfig.h", headers / "pyconfig.h")
    mark_complete(headers, root=made_from)
    return headers


def _module_defines(minor: str, werror: bool) -> list[str]:
    """What the project's build needs to know of the target besides the toolchain."""
    return [
        f"Python_INCLUDE_DIR={_headers(minor)}",
        f"Python_SOABI={_soabi(minor)}",
        f"ZNV_WERROR={'ON' if werror else 'OFF'}",
    ]


def wheel(minor: str, source: Path, out: Path, werror: bool, logfile: Path) -> Path:
    """The module's wheel for the guest's python MINOR, built from SOURCE into
    OUT; returns it."""
    vm.provision(minor)
    target = cross_target.WheelTarget(
        toolchain=TOOLCHAIN,
        defines=_module_defines(minor, werror),
        ext_suffix=f".{_soabi(minor)}.so",
        platform="linux-aarch64",
        python_tag=_tag(minor),
        abi_tag=_tag(minor),
    )
    return cross_target.zig_wheel(TAG, vm.name(minor), target, source, out, logfile)


def _platforms(minor: str) -> list[str]:
    """The wheel platforms the guest takes: manylinux up to its glibc's
    version (the newest symbol version its libc defines); pip does not go
    down from the newest by itself when told the platform."""
    libc = (vm.guest_root(minor) / "usr/lib/aarch64-linux-gnu/libc.so.6").read_bytes()
    newest = max(int(glibc) for glibc in re.findall(rb"GLIBC_2\.(\d+)", libc))
    manylinux = [f"manylinux_2_{glibc}_aarch64" for glibc in range(newest, 16, -1)]
    return [*manylinux, "manylinux2014_aarch64", "linux_aarch64"]


def pip(
    minor: str, verb: str, args: Sequence[str | os.PathLike[str]]
) -> list[str | os.PathLike[str]]:
    """`pip VERB ARGS` (install or download) run on the host for python MINOR's
    guest: wheels only, chosen for its platform and interpreter."""
    argv: list[str | os.PathLike[str]] = [cross_target.builder(), "-m", "pip", verb, "-q"]
    argv += ["--disable-pip-version-check", *(f"--platform={p}" for p in _platforms(minor))]
    argv += ["--implementation", "cp", "--python-version", minor, *args]
    return [*argv, "--only-binary", ":all:"]  # last: it must win over any narrower one


def pip_install(minor: str, venv: Path, args: Sequence[str | os.PathLike[str]]) -> None:
    """`pip install ARGS` into the guest VENV of python MINOR, run on the host. pip
    installs into a directory of its own (--target into the venv would keep
    what is there), and what it made is moved in; scripts go where the venv's
    own pip would put them, naming the venv's interpreter. The bytecode is
    compiled in place, for the paths the guest imports from."""
    site = venv / "lib" / f"python{minor}" / "site-packages"
    with tempfile.TemporaryDirectory(dir=venv) as scratch:
        target = Path(scratch) / "site-packages"
        install = pip(minor, "install", ["--no-compile", "--target", target, *args])
        subprocess.run(install, check=True, stdout=subprocess.DEVNULL)
        scripts = target / "bin"
        if scripts.is_dir():
            for script in scripts.iterdir():
                _copy_script(script, venv / "bin" / script.name, venv / "bin" / "python")
            shutil.rmtree(scripts)
        _move_into(target, site)
    compileall = [*vm.fast_python(minor), "-m", "compileall", "-q", "-j0", str(site)]
    subprocess.run(compileall, check=True, stdout=subprocess.DEVNULL)


def _copy_script(script: Path, to: Path, python: Path) -> None:
    data = script.read_bytes()
    first, newline, rest = data.partition(b"\n")
    if first.startswith(b"#!") and b"python" in first:
        data = b"#!" + bytes(python) + newline + rest
    to.unlink(missing_ok=True)
    to.write_bytes(data)
    to.chmod(0o755)


def _move_into(new: Path, site: Path) -> None:
    """Move what pip installed into NEW to SITE, in place of what it replaces:
    files and directories of the same name, and older metadata of the same
    distribution. Top-level modules share one bytecode directory: merged."""
    for entry in new.iterdir():
        if entry.name.endswith(".dist-info"):
            for old in site.glob(f"{entry.name.split('-', 1)[0]}-*.dist-info"):
                shutil.rmtree(old)
        if entry.name == "__pycache__" and (site / entry.name).is_dir():
            _move_into(entry, site / entry.name)
        else:
            _replace(entry, site / entry.name)


def _replace(entry: Path, to: Path) -> None:
    if to.is_dir() and not to.is_symlink():
        shutil.rmtree(to)
    else:
        to.unlink(missing_ok=True)
    entry.rename(to)


def unit_tests(minor: str, build: Path, logfile: Path) -> Path:
    """The C++ unit tests configured and built into BUILD; returns the host's
    ctest, which runs them in the guest of python MINOR through the door (the build's
    emulator), sparing the guest an emulated ctest."""
    gtest = cross_target.googletest(TAG, TOOLCHAIN, GOOGLETEST)
    defines = _module_defines(minor, werror=True)
    runner = vm.command(minor, [])
    return cross_target.unit_tests(TAG, TOOLCHAIN, gtest, defines, runner, build, logfile)
