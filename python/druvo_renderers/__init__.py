"""Chat rendering, parsing and tokenization for large language models.

`torch` must be imported before this package: the native module binds libtorch's
stable C interface from the library already loaded in the process.
"""

from druvo_renderers import _druvo_renderers  # noqa: F401
from druvo_renderers._druvo_renderers import *  # noqa: F401,F403

__all__ = list(getattr(_druvo_renderers, "__all__", []))
