"""What the tools read of the project's pyproject.toml, below everything that
needs it: the worlds, the venvs and the builds."""

from __future__ import annotations

import tomllib
from typing import Any

from .cache import REPO


def read() -> dict[str, Any]:
    with open(REPO / "pyproject.toml", "rb") as handle:
        return tomllib.load(handle)


def build_requires() -> list[str]:
    """The build backend the module's builds need (pyproject's build-system)."""
    requires: list[str] = read().get("build-system", {}).get("requires", [])
    return requires
