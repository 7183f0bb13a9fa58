"""Classes of `druvo_renderers.parse_errors`, re-exported from the native module."""

from druvo_renderers import _druvo_renderers as _native

__all__ = [
    _name
    for _name in getattr(_native, "__all__", [])
    if getattr(getattr(_native, _name), "__module__", None) == "druvo_renderers.parse_errors"
]
globals().update({_name: getattr(_native, _name) for _name in __all__})
