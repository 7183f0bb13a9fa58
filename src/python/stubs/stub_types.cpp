#include "python/stubs/stub_types.h"

#include <cmath>
#include <mutex>
#include <utility>

namespace druvo::python::stubs {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string_view after_last_dot(std::string_view text) {
  const std::size_t dot = text.rfind('.');
  return dot == std::string_view::npos ? text : text.substr(dot + 1);
}

// The reference name that the list wrapper adds for an inner with a source module.
std::optional<std::string> list_reference_name(std::string_view inner) {
  const std::size_t bracket = inner.find('[');
  return std::string(after_last_dot(bracket == std::string_view::npos ? inner : inner.substr(0, bracket)));
}

// The reference name that the optional, sequence and tuple wrappers add.
std::optional<std::string> element_reference_name(std::string_view inner) {
  if (inner.find('.') == std::string_view::npos || starts_with(inner, "typing.") ||
      starts_with(inner, "collections.")) {
    return std::nullopt;
  }
  return std::string(after_last_dot(inner));
}

// Carries the inner's imports and references over into a wrapper, adding the one
// reference for an inner that has a source module.
void take_inner(StubType& wrapper, const StubType& inner, std::optional<std::string> (*reference_name)(std::string_view)) {
  wrapper.imports.insert(inner.imports.begin(), inner.imports.end());
  for (const auto& [name, module] : inner.type_refs) wrapper.type_refs.emplace(name, module);
  if (inner.source_module) {
    if (auto name = reference_name(inner.text)) wrapper.type_refs.emplace(std::move(*name), *inner.source_module);
  }
}

StubType wrap(std::string_view prefix, StubType inner, std::string_view import,
              std::optional<std::string> (*reference_name)(std::string_view)) {
  StubType out;
  out.text.reserve(prefix.size() + inner.text.size() + 1);
  out.text.append(prefix).append(inner.text).push_back(']');
  out.imports.emplace(import);
  take_inner(out, inner, reference_name);
  return out;
}

}  // namespace

StubType builtin_type(std::string_view name) {
  StubType out;
  out.text.append("builtins.").append(name);
  out.imports.emplace("builtins");
  return out;
}

StubType none_type() { return StubType{"None", std::nullopt, {}, {}}; }

StubType any_type() { return StubType{"typing.Any", std::nullopt, {"typing"}, {}}; }

StubType bare_type(std::string_view word) { return StubType{std::string(word), std::nullopt, {}, {}}; }

StubType class_type(std::string_view name, std::string_view module) {
  StubType out;
  out.text.append(after_last_dot(module)).append(".").append(name);
  out.source_module = std::string(module);
  out.imports.emplace(module);
  out.type_refs.emplace(std::string(name), std::string(module));
  return out;
}

StubType module_text(std::string_view text, std::string_view module) {
  return StubType{std::string(text), std::string(module), {std::string(module)}, {}};
}

StubType written_type(std::string_view text, std::initializer_list<std::string_view> imports) {
  StubType out{std::string(text), std::nullopt, {}, {}};
  for (std::string_view module : imports) out.imports.emplace(module);
  return out;
}

StubType optional_type(StubType inner) {
  return wrap("typing.Optional[", std::move(inner), "typing", element_reference_name);
}

StubType sequence_type(StubType inner) {
  return wrap("typing.Sequence[", std::move(inner), "typing", element_reference_name);
}

StubType list_type(StubType inner) { return wrap("builtins.list[", std::move(inner), "builtins", list_reference_name); }

StubType tuple_type(std::vector<StubType> elements) {
  StubType out;
  out.text = "tuple[";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out.text.append(", ");
    out.text.append(elements[i].text);
    take_inner(out, elements[i], element_reference_name);
  }
  out.text.push_back(']');
  return out;
}

StubType union_type(StubType first, StubType second) {
  StubType out;
  out.text = std::move(first.text);
  out.text.append(" | ").append(second.text);
  out.imports = std::move(first.imports);
  out.imports.insert(second.imports.begin(), second.imports.end());
  out.type_refs = std::move(first.type_refs);
  for (auto& [name, module] : second.type_refs) out.type_refs.emplace(name, module);
  return out;
}

StubType omittable_type(StubType value) {
  return union_type(std::move(value), module_text("types.EllipsisType", "types"));
}

StubType content_union_type_info() {
  return module_text(
      "Text | AudioPointer | ImagePointer | ModelEndSampling | Thinking | ToolError | InvokeTool | "
      "ToolDeclareJson | ThinkingEffort",
      "chat");
}

// The stub names the classes whose objects the constructor takes for the three update
// kinds (a new message header, appended content, a complete message): those are the
// names a type checker can resolve.
StubType update_union_type_info() { return module_text("StreamingMessageHeader | StreamingContent | Message", "chat"); }

StubType streaming_content_part_stub_type() { return module_text("Text | Thinking", "chat"); }

StubType span_union_type_info() {
  return module_text("EncodedTextTokenSpan | ImageAssetPointerTokenSpan | DmelTokenSpan | PaddingTokenSpan", "chat");
}

StubType torch_tensor_stub_type() { return module_text("torch.Tensor", "torch"); }

// --- Default texts --------------------------------------------------------------------

namespace {

constexpr std::string_view kUnrenderable = "...";

// Starts an interpreter once per process when none runs yet (without its signal
// handlers), and gives up the lock that starting it leaves with this thread.
void ensure_interpreter() {
  static std::once_flag started;
  std::call_once(started, [] {
    if (!Py_IsInitialized()) {
      Py_InitializeEx(0);
      PyEval_SaveThread();
    }
  });
}

// An int, str, float or complex (subclasses included), None, or a list, tuple or dict
// of such values; -1 when the check itself fails (nesting too deep).
int literal_like(PyObject* object) {
  if (object == Py_None || PyLong_Check(object) || PyUnicode_Check(object) || PyFloat_Check(object) ||
      PyComplex_Check(object)) {
    return 1;
  }
  const bool list = PyList_Check(object);
  const bool tuple = PyTuple_Check(object);
  const bool dict = PyDict_Check(object);
  if (!list && !tuple && !dict) return 0;
  if (Py_EnterRecursiveCall(" while checking a stub default")) return -1;
  int result = 1;
  if (dict) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (result == 1 && PyDict_Next(object, &position, &key, &value)) {
      result = literal_like(key);
      if (result == 1) result = literal_like(value);
    }
  } else {
    const Py_ssize_t size = list ? PyList_GET_SIZE(object) : PyTuple_GET_SIZE(object);
    for (Py_ssize_t i = 0; i < size && result == 1; ++i) {
      result = literal_like(list ? PyList_GET_ITEM(object, i) : PyTuple_GET_ITEM(object, i));
    }
  }
  Py_LeaveRecursiveCall();
  return result;
}

// Whether evaluating `text` in a namespace that binds only the object's class (under
// its __name__, builtins remaining available) gives an object equal to `object`; -1
// when a step fails.
int evaluates_back(PyObject* object, const char* text) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  Ref name(PyObject_GetAttrString(type, "__name__"));
  if (!name) return -1;
  Ref namespace_dict(PyDict_New());
  if (!namespace_dict || PyDict_SetItem(namespace_dict.get(), name.get(), type) < 0) return -1;
  Ref evaluated(PyRun_String(text, Py_eval_input, namespace_dict.get(), namespace_dict.get()));
  if (!evaluated) return -1;
  return PyObject_RichCompareBool(evaluated.get(), object, Py_EQ);
}

std::string render_held(PyObject* object) {
  if (PyFloat_Check(object)) {
    const double value = PyFloat_AS_DOUBLE(object);
    if (std::isnan(value)) return "float('nan')";
    if (std::isinf(value)) return value > 0 ? "float('inf')" : "float('-inf')";
  }
  Ref repr(PyObject_Repr(object));
  if (!repr) return std::string(kUnrenderable);
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(repr.get(), &size);
  if (text == nullptr) return std::string(kUnrenderable);
  int usable = literal_like(object);
  if (usable == 0) usable = evaluates_back(object, text);
  if (usable != 1) return std::string(kUnrenderable);
  return std::string(text, static_cast<std::size_t>(size));
}

// Runs `render` with the interpreter lock held, keeping any exception the caller had
// pending and clearing every error the rendering raises.
template <class Render>
std::string with_lock(Render&& render) {
  ensure_interpreter();
  const PyGILState_STATE state = PyGILState_Ensure();
  PyObject* pending_type = nullptr;
  PyObject* pending_value = nullptr;
  PyObject* pending_traceback = nullptr;
  PyErr_Fetch(&pending_type, &pending_value, &pending_traceback);
  std::string text = render();
  PyErr_Clear();
  PyErr_Restore(pending_type, pending_value, pending_traceback);
  PyGILState_Release(state);
  return text;
}

}  // namespace

std::string render_default(PyObject* (*build)()) {
  return with_lock([build] {
    Ref object(build());
    return object ? render_held(object.get()) : std::string(kUnrenderable);
  });
}

std::string render_default_object(PyObject* object) {
  return with_lock([object] { return render_held(object); });
}

PyObject* build_true() { return Py_NewRef(Py_True); }
PyObject* build_false() { return Py_NewRef(Py_False); }
PyObject* build_empty_str() { return PyUnicode_FromStringAndSize("", 0); }
PyObject* build_empty_list() { return PyList_New(0); }
PyObject* build_not_given() { return Py_NewRef(Py_Ellipsis); }

}  // namespace druvo::python::stubs
