# Type stubs of druvo_renderers.renderers.
# Written by tools/stubgen.py from the type-stub records of the extension module. Do not
# edit: change the records (src/python/stubs/) or tools/stub_fragments/ and run `make stubs`.

import builtins
import typing

import typing_extensions

from druvo_renderers import _druvo_renderers

__all__ = [
    "KimiK2",
    "KimiK25",
    "GptOss",
    "Qwen3",
    "Qwen35",
    "Qwen38",
    "Nemotron3",
    "Glm52",
    "Glm53",
    "Glm53Flash",
    "DeepSeekV3",
    "DeepSeekR1",
    "DeepSeekV31",
    "DeepSeekV4",
    "DeepSeekV41",
]


@typing.final
class KimiK2(_druvo_renderers._RendererBase):
    def __new__(cls, strip_thinking_from_history: builtins.bool = True) -> typing_extensions.Self: ...
    @classmethod
    def preserve_thinking_history(cls) -> typing_extensions.Self: ...


@typing.final
class KimiK25(_druvo_renderers._RendererBase):
    def __new__(
        cls,
        support_thinking: builtins.bool = True,
        strip_thinking_from_history: builtins.bool = True,
    ) -> typing_extensions.Self: ...
    @classmethod
    def disable_thinking(cls) -> typing_extensions.Self: ...
    @classmethod
    def preserve_thinking_history(cls) -> typing_extensions.Self: ...


@typing.final
class GptOss(_druvo_renderers._RendererBase):
    def __new__(
        cls,
        reasoning_effort: typing.Literal["low", "medium", "high"] = "low",
        current_date: typing.Optional[builtins.str] = None,
        model_identity: typing.Optional[builtins.str] = None,
    ) -> typing_extensions.Self: ...
    @classmethod
    def low(
        cls,
        current_date: typing.Optional[builtins.str] = None,
        model_identity: typing.Optional[builtins.str] = None,
    ) -> typing_extensions.Self: ...
    @classmethod
    def medium(
        cls,
        current_date: typing.Optional[builtins.str] = None,
        model_identity: typing.Optional[builtins.str] = None,
    ) -> typing_extensions.Self: ...
    @classmethod
    def high(
        cls,
        current_date: typing.Optional[builtins.str] = None,
        model_identity: typing.Optional[builtins.str] = None,
    ) -> typing_extensions.Self: ...


@typing.final
class Qwen3(_druvo_renderers._RendererBase):
    @property
    def strip_thinking_from_history(self) -> builtins.bool: ...
    def __new__(
        cls,
        strip_thinking_from_history: builtins.bool = True,
        support_thinking: builtins.bool = True,
        prefix_empty_thinking: builtins.bool = False,
        vision: builtins.bool = False,
    ) -> typing_extensions.Self: ...
    @classmethod
    def disable_thinking(
        cls,
        strip_thinking_from_history: builtins.bool = True,
    ) -> typing_extensions.Self: ...
    @classmethod
    def instruct(cls, strip_thinking_from_history: builtins.bool = True) -> typing_extensions.Self: ...
    @classmethod
    def vision(cls, strip_thinking_from_history: builtins.bool = True) -> typing_extensions.Self: ...
    @classmethod
    def vision_instruct(cls, strip_thinking_from_history: builtins.bool = True) -> typing_extensions.Self: ...


@typing.final
class Qwen35(_druvo_renderers._RendererBase):
    @property
    def strip_thinking_from_history(self) -> builtins.bool: ...
    def __new__(
        cls,
        strip_thinking_from_history: builtins.bool = True,
        enable_thinking: builtins.bool = True,
    ) -> typing_extensions.Self: ...
    @classmethod
    def disable_thinking(
        cls,
        strip_thinking_from_history: builtins.bool = True,
    ) -> typing_extensions.Self: ...


@typing.final
class Qwen38(_druvo_renderers._RendererBase):
    def __new__(
        cls,
        reasoning_effort: typing.Literal["low", "medium", "xhigh"] = "xhigh",
        support_thinking: builtins.bool = True,
        strip_thinking_from_history: builtins.bool = False,
    ) -> typing_extensions.Self: ...
    @classmethod
    def low(cls, strip_thinking_from_history: builtins.bool = False) -> typing_extensions.Self: ...
    @classmethod
    def medium(cls, strip_thinking_from_history: builtins.bool = False) -> typing_extensions.Self: ...
    @classmethod
    def xhigh(cls, strip_thinking_from_history: builtins.bool = False) -> typing_extensions.Self: ...
    @classmethod
    def disable_thinking(
        cls,
        strip_thinking_from_history: builtins.bool = False,
    ) -> typing_extensions.Self: ...


@typing.final
class Nemotron3(_druvo_renderers._RendererBase):
    def __new__(
        cls,
        strip_thinking_from_history: builtins.bool = True,
        ultra: builtins.bool = False,
        reasoning_effort: typing.Literal["low", "medium"] | None = None,
        support_thinking: builtins.bool = True,
    ) -> typing_extensions.Self: ...
    @classmethod
    def low(cls) -> typing_extensions.Self: ...
    @classmethod
    def disable_thinking(cls) -> typing_extensions.Self: ...
    @classmethod
    def preserve_thinking_history(cls) -> typing_extensions.Self: ...
    @classmethod
    def ultra(cls) -> typing_extensions.Self: ...
    @classmethod
    def ultra_disable_thinking(cls) -> typing_extensions.Self: ...
    @classmethod
    def ultra_medium(cls) -> typing_extensions.Self: ...
    @classmethod
    def ultra_preserve_thinking_history(cls) -> typing_extensions.Self: ...


@typing.final
class Glm52(_druvo_renderers._RendererBase):
    def __new__(
        cls,
        reasoning_effort: typing.Literal["high", "max"] = "max",
        clear_thinking: builtins.bool = True,
    ) -> typing_extensions.Self: ...
    @classmethod
    def high(cls, clear_thinking: builtins.bool = True) -> typing_extensions.Self: ...
    @classmethod
    def preserve_thinking_history(cls) -> typing_extensions.Self: ...


@typing.final
class Glm53(_druvo_renderers._RendererBase):
    def __new__(
        cls,
        reasoning_effort: typing.Literal["low", "high", "max"] = "max",
        clear_thinking: builtins.bool = True,
    ) -> typing_extensions.Self: ...
    @classmethod
    def high(cls, clear_thinking: builtins.bool = True) -> typing_extensions.Self: ...
    @classmethod
    def preserve_thinking_history(cls) -> typing_extensions.Self: ...
    @classmethod
    def low(cls, clear_thinking: builtins.bool = True) -> typing_extensions.Self: ...


@typing.final
class Glm53Flash(_druvo_renderers._RendererBase):
    def __new__(
        cls,
        reasoning_effort: typing.Literal["low", "high", "max"] = "max",
        clear_thinking: builtins.bool = True,
    ) -> typing_extensions.Self: ...
    @classmethod
    def high(cls, clear_thinking: builtins.bool = True) -> typing_extensions.Self: ...
    @classmethod
    def preserve_thinking_history(cls) -> typing_extensions.Self: ...
    @classmethod
    def low(cls, clear_thinking: builtins.bool = True) -> typing_extensions.Self: ...


@typing.final
class DeepSeekV3(_druvo_renderers._RendererBase):
    def __new__(cls) -> typing_extensions.Self: ...


@typing.final
class DeepSeekR1(_druvo_renderers._RendererBase):
    def __new__(cls) -> typing_extensions.Self: ...


@typing.final
class DeepSeekV31(_druvo_renderers._RendererBase):
    def __new__(cls, thinking: builtins.bool = False) -> typing_extensions.Self: ...
    @classmethod
    def thinking(cls) -> typing_extensions.Self: ...


@typing.final
class DeepSeekV4(_druvo_renderers._RendererBase):
    def __new__(
        cls,
        reasoning_effort: typing.Optional[builtins.str] = None,
        reasoning_effort_profile: builtins.str = 'official',
        thinking_mode: typing.Literal["thinking", "chat"] = "thinking",
    ) -> typing_extensions.Self: ...
    @classmethod
    def chat(cls) -> typing_extensions.Self: ...


@typing.final
class DeepSeekV41(_druvo_renderers._RendererBase):
    def __new__(
        cls,
        reasoning_effort: typing.Literal["low", "high", "max"] | int | None = None,
        thinking_mode: typing.Literal["thinking", "chat"] = "thinking",
    ) -> typing_extensions.Self: ...
    @classmethod
    def chat(cls) -> typing_extensions.Self: ...
