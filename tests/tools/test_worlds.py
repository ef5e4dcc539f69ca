"""The worlds as the tools see them: each flavour is picked into one world,
and each world enters the commands it is given as that world must. Run once
from the host by tools/test, with the door's tests."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from znv import worlds
from znv.worlds import host, musl, portable, root, vm


@pytest.mark.parametrize(
    ("flavour", "world"),
    [
        ("3.13", host.HOST),
        ("3.13t", host.HOST),
        ("3.14t", host.HOST),
        ("3.13-portable", portable.PORTABLE),
        ("3.13t-portable", portable.PORTABLE),
        ("3.13-musl", musl.MUSL),
        ("3.14", root.ROOT),
        ("3.15", root.ROOT),
        ("3.13-aarch64", vm.VM),
        ("3.15-aarch64", vm.VM),
    ],
)
def test_a_flavour_lives_in_the_world_that_names_it_else_on_the_host(flavour, world):
    assert worlds.of(flavour) is world


def test_no_flavour_is_named_by_two_worlds():
    named = [flavour for world in worlds.WORLDS for flavour in world.FLAVOURS]
    assert len(named) == len(set(named))


def test_every_world_but_the_hosts_ends_the_command_with_the_argv_it_was_given():
    argv = ["python", "-c", "print('a b')"]
    assert host.HOST.enter("3.13", argv) == argv
    for world in worlds.WORLDS[1:]:
        flavour = world.FLAVOURS[0]
        entered = world.enter(flavour, argv)
        assert entered[-len(argv) :] == argv and len(entered) > len(argv), world


def test_the_portable_world_builds_with_the_portable_backend_and_tells_the_tests():
    entered = portable.PORTABLE.enter("3.13-portable", ["true"])
    assert "ZNV_TEST_BACKEND=portable" in entered
    assert "CMAKE_ARGS=-DZNV_PORTABLE=ON" in entered
    assert portable.PORTABLE.CMAKE_DEFINES == ("ZNV_PORTABLE=ON",)
    assert host.HOST.CMAKE_DEFINES == ("ZNV_PORTABLE=OFF",)
