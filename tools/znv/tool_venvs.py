"""The tools' own venvs in the cache, one for each tool that pip installs."""

from __future__ import annotations

import os
import subprocess
import sys
from collections.abc import Sequence
from pathlib import Path

from .cache import CACHE, locked, mark_complete, marker
from .progress import log


def tool_venv(name: str, requirements: Sequence[str], base: Path | None = None) -> Path:
    """A cached venv CACHE/tools/NAME holding REQUIREMENTS, made by the BASE
    interpreter (the tools' own by default); returns its python.

    Remade only when the requirements change, so a second run needs no network.
    """
    venv = CACHE / "tools" / name
    python = venv / "bin" / "python"
    wanted = "\n".join(requirements)
    if marker(venv).get("requirements", "").replace(";", "\n") == wanted and python.exists():
        return python
    with locked(f"tool-{name}"):
        if marker(venv).get("requirements", "").replace(";", "\n") == wanted and python.exists():
            return python
        log("tools", f"making the {name} tool venv: {' '.join(requirements)}")
        subprocess.run([base or sys.executable, "-m", "venv", "--clear", venv], check=True)
        pip: list[str | os.PathLike[str]]
        pip = [python, "-m", "pip", "install", "-q", "--disable-pip-version-check"]
        # The pip that the host's venv module bundles (23.2) fails to verify
        # the registry's certificate here; current pip uses the system's store.
        subprocess.run([*pip, "--retries", "1", "--upgrade", "pip"], check=True)
        subprocess.run([*pip, *requirements], check=True)
        mark_complete(venv, requirements=";".join(requirements))
    return python
