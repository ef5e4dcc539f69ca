"""Set the title a process shows in ps and top, read it back, and name threads.

The four functions are those of the extension module ``_setzentrave``, which
this package is built on, re-exported as they are. ``titled`` and
``thread_titled`` give the process or the calling thread a title for the
length of a block.
"""

from _setzentrave import getthreadtitle, getzentrave, setthreadtitle, setzentrave

from ._blocks import thread_titled, titled

__all__ = [
    "getthreadtitle",
    "getzentrave",
    "setthreadtitle",
    "setzentrave",
    "thread_titled",
    "titled",
]

# The version needs importlib.metadata, many times the package's own import:
# loaded when first asked for. Type checkers see a plain name; mypy knows
# TYPE_CHECKING without the typing module.
TYPE_CHECKING = False
if TYPE_CHECKING:
    __version__: str
else:

    def __getattr__(name):
        if name != "__version__":
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        from importlib.metadata import version

        value = globals()[name] = version("setzentrave")
        return value

    def __dir__():
        return sorted({*globals(), *__all__, "__version__"})
