# Type stubs of druvo_renderers.parse_errors.
# Written by tools/stubgen.py from the type-stub records of the extension module. Do not
# edit: change the records (src/python/stubs/) or tools/stub_fragments/ and run `make stubs`.

import builtins
import typing

import typing_extensions

__all__ = [
    "ParseErrorKind",
    "StructureParseError",
    "MissingMessageHeaderError",
    "UnterminatedStructureError",
    "InternalStateError",
    "InvalidTokenInDuplexFrameError",
    "DuplexFrameTooLongError",
    "ContentParseError",
    "UnterminatedContentError",
    "JsonSyntaxError",
    "JsonIncompleteError",
    "ToolSchemaMissingFieldError",
    "ToolSchemaWrongTypeError",
    "ToolSchemaInvalidValueError",
    "Utf8ContentError",
    "InvalidXmlError",
    "UnknownContentTypeError",
    "UnknownSelfClosingTagError",
    "EmptyResponseError",
    "OtherParseError",
]


@typing_extensions.disjoint_base
class ParseErrorKind:
    def __reduce__(self) -> tuple[typing.Any, tuple[typing.Any, ...]]: ...


@typing_extensions.disjoint_base
class StructureParseError(ParseErrorKind):
    @property
    def metric_suffix(self) -> builtins.str: ...


@typing.final
class MissingMessageHeaderError(StructureParseError):
    @property
    def got_token(self) -> builtins.int: ...
    @property
    def got_debug(self) -> builtins.str: ...


@typing.final
class UnterminatedStructureError(StructureParseError):
    @property
    def detail(self) -> builtins.str: ...


@typing.final
class InternalStateError(StructureParseError):
    @property
    def detail(self) -> builtins.str: ...


@typing.final
class InvalidTokenInDuplexFrameError(StructureParseError):
    @property
    def got_token(self) -> builtins.int: ...
    @property
    def got_debug(self) -> builtins.str: ...
    @property
    def entered_via(self) -> builtins.str: ...


@typing.final
class DuplexFrameTooLongError(StructureParseError):
    @property
    def accumulated_tokens(self) -> builtins.int: ...
    @property
    def max_allowed(self) -> builtins.int: ...
    @property
    def entered_via(self) -> builtins.str: ...


@typing_extensions.disjoint_base
class ContentParseError(ParseErrorKind):
    @property
    def metric_suffix(self) -> builtins.str: ...


@typing.final
class UnterminatedContentError(ContentParseError):
    @property
    def detail(self) -> builtins.str: ...


@typing.final
class JsonSyntaxError(ContentParseError):
    @property
    def detail(self) -> builtins.str: ...


@typing.final
class JsonIncompleteError(ContentParseError):
    @property
    def detail(self) -> builtins.str: ...


@typing.final
class ToolSchemaMissingFieldError(ContentParseError):
    @property
    def field(self) -> builtins.str: ...


@typing.final
class ToolSchemaWrongTypeError(ContentParseError):
    @property
    def field(self) -> builtins.str: ...
    @property
    def expected(self) -> builtins.str: ...


@typing.final
class ToolSchemaInvalidValueError(ContentParseError):
    @property
    def field(self) -> builtins.str: ...
    @property
    def detail(self) -> builtins.str: ...


@typing.final
class Utf8ContentError(ContentParseError):
    @property
    def detail(self) -> builtins.str: ...


@typing.final
class InvalidXmlError(ContentParseError):
    @property
    def detail(self) -> builtins.str: ...


@typing.final
class UnknownContentTypeError(ContentParseError):
    @property
    def tag(self) -> builtins.str: ...


@typing.final
class UnknownSelfClosingTagError(ContentParseError):
    @property
    def tag(self) -> builtins.str: ...


@typing.final
class EmptyResponseError(ParseErrorKind):
    @property
    def metric_suffix(self) -> builtins.str: ...


@typing.final
class OtherParseError(ParseErrorKind):
    @property
    def detail(self) -> builtins.str: ...
    @property
    def metric_suffix(self) -> builtins.str: ...
