"""The tools' knowledge of the build's two shared objects, the extension
_setzentrave and the package's blocks, setzentrave._blocks: what each must
export on every system, what a wheel must hold of them, and how the
sanitized builds lay them out to be imported, and which of valgrind's
findings are theirs. Run once from the host by
tools/test, with the door's tests."""

import sys
import xml.etree.ElementTree as ET
import zipfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from znv import cross_target, memory, release, sanitizers
from znv.progress import StepFailed

SUFFIX = ".cpython-313-x86_64-linux-gnu.so"


@pytest.mark.parametrize(
    ("filename", "entry_point"),
    [
        ("_setzentrave.cpython-313.so", "PyInit__setzentrave"),
        ("_blocks.cpython-313t.so", "PyInit__blocks"),
        ("_blocks.cp313-win_amd64.pyd", "PyInit__blocks"),
        ("_setzentrave.cpython-313-darwin.so", "PyInit__setzentrave"),
    ],
)
def test_each_object_is_held_to_its_own_modules_exports(filename, entry_point):
    module = cross_target.module_of(Path("build/x") / filename)
    assert module.export_problems(set(module.exports)) == []
    assert entry_point in module.exports
    assert module.export_problems(set(module.exports) | {"_ZNSt3__14cout"}) == [
        "exports _ZNSt3__14cout"
    ]
    assert module.export_problems(set(module.exports) - {entry_point}) == [
        f"does not export {entry_point}"
    ]


def test_the_blocks_export_their_entry_point_alone_and_hold_no_backend():
    blocks, extension = cross_target.MODULES["_blocks"], cross_target.MODULES["_setzentrave"]
    assert blocks.exports == {"PyInit__blocks"} and not blocks.backend
    assert extension.exports_check == (
        "exports exactly PyFile_FromString, PyInit__setzentrave, znv_strlcpy"
    )
    # The extension's routines are its own: the blocks exporting one fails.
    assert blocks.export_problems({"PyInit__blocks", "znv_strlcpy"}) == ["exports znv_strlcpy"]


def wheel(tmp_path: Path, names: list[str]) -> Path:
    path = tmp_path / "setzentrave-0.1.0-cp313-cp313-manylinux_2_17_x86_64.whl"
    with zipfile.ZipFile(path, "w") as archive:
        for name in names:
            archive.writestr(name, b"")
    return path


COMPLETE = [
    f"_setzentrave{SUFFIX}",
    "_setzentrave-stubs/__init__.pyi",
    "setzentrave/__init__.py",
    f"setzentrave/_blocks{SUFFIX}",
    "setzentrave/_blocks.pyi",
]


def test_a_wheel_holding_both_objects_and_their_stubs_passes(tmp_path):
    assert release.wheel_problems(wheel(tmp_path, COMPLETE)) == []


@pytest.mark.parametrize(
    ("names", "problem"),
    [
        (
            [n for n in COMPLETE if not n.startswith("setzentrave/_blocks.cpython")],
            "holds no shared object for setzentrave/_blocks",
        ),
        (
            [n for n in COMPLETE if n != "setzentrave/_blocks.pyi"],
            "holds no setzentrave/_blocks.pyi",
        ),
        (
            [*COMPLETE[:3], "setzentrave/_blocks.cpython-313t-x86_64-linux-gnu.so", COMPLETE[4]],
            "its extension modules' tags differ",
        ),
        (
            [*COMPLETE, "setzentrave/_blocks.py"],
            None,  # pure Python beside the object is not an object
        ),
        (
            [*COMPLETE[:3], f"_blocks{SUFFIX}", COMPLETE[4]],
            "holds no shared object for setzentrave/_blocks",
        ),
    ],
)
def test_a_wheel_missing_a_piece_is_refused(tmp_path, names, problem):
    problems = release.wheel_problems(wheel(tmp_path, names))
    if problem is None:
        assert problems == []
    else:
        assert any(problem in found for found in problems), problems


def test_a_sanitized_build_is_laid_out_as_a_wheel_installs_it(tmp_path):
    source = tmp_path / "tree"
    (source / "src" / "setzentrave").mkdir(parents=True)
    for name in ("__init__.py", "_decorating.py", "_blocks.pyi", "py.typed"):
        (source / "src" / "setzentrave" / name).write_text("")
    build = tmp_path / "build"
    build.mkdir()
    for name in (f"_setzentrave{SUFFIX}", f"_blocks{SUFFIX}", "build.ninja"):
        (build / name).write_text("")
    site = sanitizers.importable(source, build)
    assert sorted(p.name for p in site.iterdir()) == [f"_setzentrave{SUFFIX}", "setzentrave"]
    package = site / "setzentrave"
    assert sorted(p.name for p in package.iterdir()) == sorted(
        ["__init__.py", "_decorating.py", "_blocks.pyi", "py.typed", f"_blocks{SUFFIX}"]
    )
    assert (package / f"_blocks{SUFFIX}").resolve() == build / f"_blocks{SUFFIX}"
    # Laid out again after a rebuild, from scratch.
    assert sanitizers.importable(source, build) == site
    (build / f"_blocks{SUFFIX}").unlink()
    with pytest.raises(StepFailed, match="0 shared objects of _blocks"):
        sanitizers.importable(source, build)


def stack(*frames: tuple[str, str]) -> list:
    """valgrind's frames, innermost first, as (function, object) pairs."""
    elements = []
    for fn, obj in frames:
        frame = ET.Element("frame")
        ET.SubElement(frame, "fn").text = fn
        ET.SubElement(frame, "obj").text = obj
        elements.append(frame)
    return elements


PYTHON = "/usr/lib/libpython3.13.so.1.0"
BLOCKS = f"/build/memcheck-3.13/_blocks{SUFFIX}"


def test_valgrind_counts_what_the_module_does_but_not_what_its_imports_allocate():
    # Allocated by the module's own code, or by the interpreter on its behalf.
    assert memory.in_the_module(stack(("malloc", "vgpreload"), ("titling_call", BLOCKS)))
    assert memory.in_the_module(
        stack(("malloc", "vgpreload"), ("PyUnicode_New", PYTHON), ("registry_enter", BLOCKS))
    )
    # Allocated while compiling a module the blocks import on first use.
    assert not memory.in_the_module(
        stack(
            ("malloc", "vgpreload"),
            ("_PyPegen_parse", PYTHON),
            ("import_find_and_load", PYTHON),
            ("PyImport_ImportModule", PYTHON),
            ("titling_call", BLOCKS),
        )
    )
    assert not memory.in_the_module(stack(("malloc", "vgpreload"), ("main", PYTHON)))
