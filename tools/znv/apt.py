"""The host's Debian packages that the tools need, installed when missing."""

from __future__ import annotations

import os
import subprocess
import sys
from collections.abc import Sequence

from .cache import locked
from .progress import log


def _missing(packages: Sequence[str]) -> list[str]:
    query = ["dpkg-query", "-W", "-f=${Package} ${Status}\n", *packages]
    listed = subprocess.run(query, capture_output=True, text=True).stdout.splitlines()
    installed = {line.split()[0] for line in listed if line.endswith(" install ok installed")}
    return [p for p in packages if p not in installed]


_apt_updated = False


def apt_install(tag: str, packages: Sequence[str]) -> None:
    """Install the host's Debian PACKAGES that are missing (one apt run)."""
    global _apt_updated
    missing = _missing(packages)
    if not missing:
        return
    log(tag, f"installing Debian packages: {' '.join(missing)}")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    with locked("apt"):
        if not _apt_updated:
            subprocess.run(["apt-get", "update", "-q"], stdout=sys.stderr, env=env, check=False)
            _apt_updated = True
        install = [
            "apt-get",
            "install",
            "-y",
            "-q",
            "--no-install-recommends",
            "-o",
            "DPkg::Lock::Timeout=600",
            *missing,
        ]
        subprocess.run(install, stdout=sys.stderr, env=env, check=True)
