"""tools/python FLAVOUR [ARGS...]: run FLAVOUR's interpreter, its venv with the
module installed from the working tree, setting it up first when needed.
tools/python --list [--portable] [--measured]: print the ready flavours, one a
line (with --portable, the portable backend's variants too; with --measured,
only those tools/bench measures, saying why of the others)."""

from __future__ import annotations

import os
import sys
from collections.abc import Sequence

from . import flavours


def main(args: Sequence[str]) -> int:
    if not args or args[0] in ("-h", "--help"):
        print(__doc__, file=sys.stderr)
        return 0 if args else 2
    if args[0] == "--list":
        options = args[1:]
        ready = flavours.ready(portable="--portable" in options, measured="--measured" in options)
        print("\n".join(ready))
        return 0
    flavour, rest = args[0], list(args[1:])
    try:
        flavours.setup(flavour)
    except Exception as error:
        print(f"tools/python: {flavour} is not ready: {error}", file=sys.stderr)
        return 1
    argv = [*flavours.python(flavour), *rest]
    os.execvp(argv[0], argv)
