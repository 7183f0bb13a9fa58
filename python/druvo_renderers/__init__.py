"""Chat rendering, parsing and tokenization for large language models.

The package imports `torch` before its native module: the native module binds
libtorch's stable C interface from the library that `import torch` has loaded, and
raises RuntimeError when it finds none. The native module works only in the main
interpreter and refuses any other with ImportError.
"""


def _in_main_interpreter() -> bool:
    try:
        import _interpreters as interpreters  # Python 3.13 and later
    except ImportError:
        try:
            import _xxsubinterpreters as interpreters  # Python 3.11 and 3.12
        except ImportError:
            return True
    return interpreters.get_current() == interpreters.get_main()


# torch is not imported into a sub-interpreter (it does not support them): there the
# native module's own ImportError is what the import raises.
if _in_main_interpreter():
    import torch  # noqa: F401  (must come before the native module)
del _in_main_interpreter

from druvo_renderers import _druvo_renderers  # noqa: E402,F401
from druvo_renderers._druvo_renderers import *  # noqa: E402,F401,F403

__all__ = list(getattr(_druvo_renderers, "__all__", []))
