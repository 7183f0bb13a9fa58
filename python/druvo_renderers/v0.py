"""Classes of `druvo_renderers.v0`, re-exported from the native module."""

from druvo_renderers import _druvo_renderers as _native

__all__ = [
    _name
    for _name in getattr(_native, "__all__", [])
    if getattr(getattr(_native, _name), "__module__", None) == "druvo_renderers.v0"
]
globals().update({_name: getattr(_native, _name) for _name in __all__})


def _restore_renderer():
    """Rebuild a pickled DRUVOv0 `Renderer`.

    A pickled `Renderer` carries no state: it is restored on the o200k base chat
    tokenizer, whose chat block holds the special tokens the DRUVOv0 format uses.
    """
    from druvo_renderers.tokenizers import O200kBaseChatTokenizer

    return _native.Renderer(O200kBaseChatTokenizer())
