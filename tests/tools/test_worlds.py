"""The worlds as the tools see them: each flavour's name is parsed once into
its record, its world picked, and each world enters the commands it is given
as that world must. Run once
from the host by tools/test, with the door's tests."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from znv import testing, wine, worlds
from znv.progress import StepFailed
from znv.worlds import UnknownFlavour, host, musl, portable, root, vm, windows
from znv.worlds.world import Flavour


@pytest.mark.parametrize(
    ("name", "minor", "free_threaded", "world"),
    [
        ("3.13", "3.13", False, host.HOST),
        ("3.13t", "3.13", True, host.HOST),
        ("3.14t", "3.14", True, host.HOST),
        ("3.13-portable", "3.13", False, portable.PORTABLE),
        ("3.13t-portable", "3.13", True, portable.PORTABLE),
        ("3.13-musl", "3.13", False, musl.MUSL),
        ("3.14", "3.14", False, root.ROOT),
        ("3.15", "3.15", False, root.ROOT),
        ("3.13-aarch64", "3.13", False, vm.VM),
        ("3.15-aarch64", "3.15", False, vm.VM),
        ("3.13t-windows", "3.13", True, windows.WINDOWS),
    ],
)
def test_a_flavour_lives_in_the_world_that_names_it_else_on_the_host(
    name, minor, free_threaded, world
):
    assert worlds.parse(name) == Flavour(name, minor, free_threaded, world)
    assert str(worlds.parse(name)) == name


@pytest.mark.parametrize("name", ["3.13x", "3.13-aarch65", "3.12t-musl", "python3.13", "3.13-"])
def test_a_name_no_world_holds_is_the_users_mistake_in_one_line(name):
    with pytest.raises(UnknownFlavour, match=f"unknown flavour '{name}'"):
        worlds.parse(name)


def test_every_named_flavour_parses_into_its_own_world():
    for world in worlds.WORLDS[1:]:
        assert all(worlds.parse(name).world is world for name in world.FLAVOURS), world


@pytest.mark.parametrize(
    ("flavour", "test", "allowed"),
    [
        ("3.13", "tests/test_build.py::test_the_modules_run_without_the_gil", True),
        # A GIL flavour no entry names joins "gil" by its record alone.
        ("3.13-aarch64", "tests/test_build.py::test_the_modules_run_without_the_gil", True),
        ("3.13t", "tests/test_build.py::test_the_modules_run_without_the_gil", False),
        ("3.13t-portable", "tests/test_build.py::test_the_modules_run_without_the_gil", False),
        (
            "3.14",
            "tests/test_fork.py::test_a_child_forked_while_another_thread_holds_the_title_lock_x",
            True,
        ),
        # "!3.13-portable" leaves that GIL flavour out.
        (
            "3.13-portable",
            "tests/test_fork.py::test_a_child_forked_while_another_thread_holds_the_title_lock_x",
            False,
        ),
        ("3.13", "tests/test_fork.py::test_another", False),
    ],
)
def test_allowed_skips_ask_the_record_whether_a_build_has_the_gil(flavour, test, allowed):
    assert (testing.allowed_because(flavour, test) is not None) == allowed


def test_no_flavour_is_named_by_two_worlds():
    named = [flavour for world in worlds.WORLDS for flavour in world.FLAVOURS]
    assert len(named) == len(set(named))


def test_every_world_but_the_hosts_ends_the_command_with_the_argv_it_was_given():
    argv = ["python", "-c", "print('a b')"]
    assert host.HOST.enter(worlds.parse("3.13"), argv) == argv
    for world in worlds.WORLDS[1:]:
        flavour = worlds.parse(world.FLAVOURS[0])
        entered = world.enter(flavour, argv)
        assert entered[-len(argv) :] == argv and len(entered) > len(argv), world


def test_the_portable_world_builds_with_the_portable_backend_and_tells_the_tests():
    entered = portable.PORTABLE.enter(worlds.parse("3.13-portable"), ["true"])
    assert "ZNV_TEST_BACKEND=portable" in entered
    assert "CMAKE_ARGS=-DZNV_PORTABLE=ON" in entered
    assert portable.PORTABLE.CMAKE_DEFINES == ("ZNV_PORTABLE=ON",)
    assert host.HOST.CMAKE_DEFINES == ("ZNV_PORTABLE=OFF",)


def test_a_worlds_venv_interpreter_and_wheel_repair_are_its_own_answers(tmp_path):
    record = worlds.parse("3.13t-portable")
    assert record.venv_python == record.venv / "bin" / "python"
    assert record.venv.name == "3.13t-portable"
    ran: list[list[str]] = []
    for flavour in ("3.13", "3.13-musl"):
        record = worlds.parse(flavour)
        auditwheel = tmp_path / "bin" / "python"
        run = lambda argv: ran.append([str(arg) for arg in argv])  # noqa: E731
        record.world.repair_wheel(record, tmp_path / "x.whl", tmp_path / "dist", auditwheel, run)
    glibc, musl_repair = ran
    assert glibc == [
        str(tmp_path / "bin/auditwheel"),
        "repair",
        "-w",
        str(tmp_path / "dist"),
        str(tmp_path / "x.whl"),
    ]
    assert "--plat" in musl_repair and musl_repair[-3:] == glibc[-3:]


@pytest.mark.parametrize(
    ("shown", "host_path"),
    [(r"Z:\work\main\x.pyd", "/work/main/x.pyd"), ("z:/root/a b", "/root/a b"), ("C:\\x", None)],
)
def test_a_path_a_windows_program_prints_is_the_hosts_on_wines_drive_z_alone(shown, host_path):
    if host_path is None:
        with pytest.raises(StepFailed):
            wine.host_path(shown)
    else:
        assert wine.host_path(shown) == Path(host_path)
