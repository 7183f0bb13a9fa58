#pragma once
// Annotation building blocks of the type-stub records, and the producers the records
// point at. A producer is an instantiation of one of the templates below, so records
// that need the same annotation share one function.
//
// Rules, by building block:
//   builtin_type("int")            builtins.int                 imports builtins
//   none_type()                    None
//   any_type()                     typing.Any                   imports typing
//   bare_type("dict")              dict  (untyped list, dict, tuple)
//   class_type("Message", m)       chat.Message (last part of m) imports m; source m;
//                                  one reference Message -> m
//   module_text(text, m)           the text as given            imports m; source m
//   optional_type(x)               typing.Optional[x]           x's imports + typing
//   sequence_type(x)               typing.Sequence[x]           x's imports + typing
//   list_type(x)                   builtins.list[x]             x's imports + builtins
//   tuple_type({a, b})             tuple[a, b]                  a's and b's imports
//   union_type(a, b)               a | b                        both imports, both references
//   omittable_type(x)              x | types.EllipsisType       x's imports + types
//   written_type(text, imports)    the text as given            the imports given
// The wrappers have no source module. They keep the inner's references and add one
// for an inner that has a source module, under a name cut from the inner's text: for
// the list, the text before its first "[" and of that the part after its last "."; for
// optional, sequence and tuple, the part after the last ".", and none when the text
// has no "." or begins with "typing." or "collections.".
#include <Python.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/stubs/stub_records.h"

namespace druvo::python::stubs {

inline constexpr std::string_view kChatModule = "druvo_renderers.chat";
inline constexpr std::string_view kRenderersModule = "druvo_renderers.renderers";
inline constexpr std::string_view kNativeModule = "druvo_renderers._druvo_renderers";
inline constexpr std::string_view kTokenizersModule = "druvo_renderers.tokenizers";

StubType builtin_type(std::string_view name);
StubType none_type();
StubType any_type();
StubType bare_type(std::string_view word);
StubType class_type(std::string_view name, std::string_view module);
StubType module_text(std::string_view text, std::string_view module);
StubType written_type(std::string_view text, std::initializer_list<std::string_view> imports);
StubType optional_type(StubType inner);
StubType sequence_type(StubType inner);
StubType list_type(StubType inner);
StubType tuple_type(std::vector<StubType> elements);
StubType union_type(StubType first, StubType second);
StubType omittable_type(StubType value);

// The stub texts of the unions that chat values hold, each registered with the short
// module name "chat" and naming the classes in the union's variant order.
StubType content_union_type_info();            // the nine content classes
StubType update_union_type_info();             // the three parse-update kinds
StubType streaming_content_part_stub_type();   // Text | Thinking
StubType span_union_type_info();               // the four token-span classes
StubType torch_tensor_stub_type();             // torch.Tensor, module torch

// One strong Python reference, released on scope exit; used only with the interpreter
// lock held.
class Ref {
 public:
  explicit Ref(PyObject* object) noexcept : object_(object) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(object_); }
  PyObject* get() const noexcept { return object_; }
  PyObject* release() noexcept {
    PyObject* object = object_;
    object_ = nullptr;
    return object;
  }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  PyObject* object_;
};

// --- Producers ----------------------------------------------------------------------

template <FixedString Name>
StubType builtin() {
  return builtin_type(Name.view());
}
inline StubType none() { return none_type(); }
inline StubType any() { return any_type(); }
template <FixedString Word>
StubType bare() {
  return bare_type(Word.view());
}
template <FixedString Name>
StubType chat_class() {
  return class_type(Name.view(), kChatModule);
}
template <FixedString Name, FixedString Module>
StubType class_in() {
  return class_type(Name.view(), Module.view());
}
template <FixedString Text, FixedString Module>
StubType text_in() {
  return module_text(Text.view(), Module.view());
}
template <FixedString Text>
StubType written() {
  return written_type(Text.view(), {});
}
template <FixedString Text, FixedString Import>
StubType written_importing() {
  return written_type(Text.view(), {Import.view()});
}
template <FixedString Text, FixedString First, FixedString Second>
StubType written_importing2() {
  return written_type(Text.view(), {First.view(), Second.view()});
}
template <TypeProducer Inner>
StubType optional_of() {
  return optional_type(Inner());
}
template <TypeProducer Inner>
StubType sequence_of() {
  return sequence_type(Inner());
}
template <TypeProducer Inner>
StubType list_of() {
  return list_type(Inner());
}
template <TypeProducer First, TypeProducer Second>
StubType tuple_of() {
  return tuple_type({First(), Second()});
}
template <TypeProducer Value>
StubType omittable_of() {
  return omittable_type(Value());
}

// --- Defaults -----------------------------------------------------------------------

// A default written out as text (None, "low" with its quotes, ...).
template <FixedString Text>
std::string written_default() {
  return std::string(Text.view());
}

// The text of a default value built as a Python object by `build` (a new reference,
// or null with an exception set), rendered as its repr() when that is a Python literal
// or evaluates back to an equal object, as float('nan') / float('inf') /
// float('-inf') for those floats, and as "..." otherwise. Takes the interpreter lock
// itself (starting an interpreter first when none runs in the process), so it may be
// called from any thread.
std::string render_default(PyObject* (*build)());
// The same rendering of an object the caller holds, with the interpreter lock held.
std::string render_default_object(PyObject* object);

template <PyObject* (*Build)()>
std::string rendered_default() {
  return render_default(Build);
}

PyObject* build_true();
PyObject* build_false();
PyObject* build_empty_str();
PyObject* build_empty_list();
// The not-given state of an argument that may be left out: Python's Ellipsis.
PyObject* build_not_given();
template <FixedString Text>
PyObject* build_str() {
  return PyUnicode_FromStringAndSize(Text.chars, static_cast<Py_ssize_t>(Text.view().size()));
}

// The module of a default's own type: the source module of that type's annotation.
template <TypeProducer DefaultType>
std::optional<std::string> default_type_module() {
  return DefaultType().source_module;
}

// --- Parameters ---------------------------------------------------------------------

constexpr ParameterStub required(std::string_view name, TypeProducer annotation,
                                 ParameterKind kind = ParameterKind::PositionalOrKeyword) {
  return ParameterStub{name, kind, annotation, nullptr, nullptr};
}

constexpr ParameterStub defaulted(std::string_view name, TypeProducer annotation, DefaultProducer default_text,
                                  ModuleProducer module,
                                  ParameterKind kind = ParameterKind::PositionalOrKeyword) {
  return ParameterStub{name, kind, annotation, default_text, module};
}

// A parameter that may be left out (the `copy` fields and a few constructor
// arguments): annotated `Value | types.EllipsisType`, defaulting to the not-given
// state, whose own type is the same union (no source module).
template <TypeProducer Value>
constexpr ParameterStub omittable(std::string_view name) {
  return ParameterStub{name, ParameterKind::PositionalOrKeyword, &omittable_of<Value>,
                       &rendered_default<&build_not_given>, &default_type_module<&omittable_of<Value>>};
}

// A parameter of an optional type defaulting to the absent value, written "None".
template <TypeProducer Inner>
constexpr ParameterStub optional_none(std::string_view name,
                                      ParameterKind kind = ParameterKind::PositionalOrKeyword) {
  return ParameterStub{name, kind, &optional_of<Inner>, &written_default<"None">,
                       &default_type_module<&optional_of<Inner>>};
}

}  // namespace druvo::python::stubs
