"""What the installed shared objects offer the rest of the system."""

import subprocess
import sys
import sysconfig
from importlib import metadata
from pathlib import Path
from types import ModuleType

import _setzentrave
import pytest

from setzentrave import _blocks

# Each shared object the build makes, and exactly what it exports.
EXPORTED = {
    _setzentrave: {"PyInit__setzentrave", "znv_strlcpy", "PyFile_FromString"},
    _blocks: {"PyInit__blocks"},
}
SHARED_OBJECTS = pytest.mark.parametrize("module", EXPORTED, ids=lambda module: module.__name__)
# C++ runtime libraries: the objects throw nothing and ask nothing its type,
# so the linker must leave these out (and importing loads none).
CXX_RUNTIMES = ("libstdc++", "libc++", "libgcc_s")


def defined_dynamic_symbols(path: str) -> set[str]:
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True
    ).stdout
    return {line.split()[-1] for line in listing.splitlines() if line.strip()}


def needed_libraries(path: str) -> list[str]:
    dynamic = subprocess.run(
        ["readelf", "-d", "-W", path], capture_output=True, text=True, check=True
    ).stdout
    return [
        line.split("[", 1)[1].split("]", 1)[0]
        for line in dynamic.splitlines()
        if "(NEEDED)" in line
    ]


@pytest.mark.posix  # read as ELF objects: tools/build-cross reads Windows'
@SHARED_OBJECTS
def test_only_the_named_symbols_are_exported(module: ModuleType):
    assert module.__file__ is not None
    assert defined_dynamic_symbols(module.__file__) == EXPORTED[module]


@pytest.mark.posix  # read as ELF objects: tools/build-cross reads Windows'
@SHARED_OBJECTS
def test_the_shared_object_needs_no_cxx_runtime(module: ModuleType):
    assert module.__file__ is not None
    needed = needed_libraries(module.__file__)
    assert not [name for name in needed if name.startswith(CXX_RUNTIMES)], needed


def test_the_shared_objects_carry_the_interpreters_extension_suffix():
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    assert Path(_setzentrave.__file__).name == "_setzentrave" + suffix
    assert _blocks.__file__ is not None
    assert Path(_blocks.__file__).parts[-2:] == ("setzentrave", "_blocks" + suffix)


def test_the_installed_wheel_carries_the_interpreters_tag():
    try:
        wheel = metadata.distribution("setzentrave").read_text("WHEEL")
    except metadata.PackageNotFoundError:
        pytest.skip("the module is not installed from a wheel here")
    assert wheel is not None, "the installed distribution has no WHEEL file"
    abi = f"cp{sys.version_info.major}{sys.version_info.minor}"
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        abi += "t"
    tags = [line.split(": ", 1)[1] for line in wheel.splitlines() if line.startswith("Tag: ")]
    assert tags and all(tag.split("-")[1] == abi for tag in tags), tags


def test_the_modules_run_without_the_gil():
    # The package imports both shared objects: either could switch the GIL on.
    code = "import sys, setzentrave; print(sys._is_gil_enabled())"
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        pytest.skip("a GIL build always has the GIL")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.stdout.strip() == "False", done.stderr


def test_the_type_stub_ships_as_a_stub_only_package():
    try:
        dist = metadata.distribution("setzentrave")
    except metadata.PackageNotFoundError:
        pytest.skip("the module is not installed here, only built")
    installed = {str(path) for path in dist.files or []}
    assert "_setzentrave-stubs/__init__.pyi" in installed
    assert "_setzentrave.pyi" not in installed
    # The blocks' extension module is typed by its stub beside it in the package.
    assert "setzentrave/_blocks.pyi" in installed
    stub = dist.locate_file("_setzentrave-stubs/__init__.pyi")
    assert "def setzentrave(title: str) -> None" in stub.read_text(encoding="utf-8")
