// The tool classes: ToolArg, ToolMetadata, StructuredToolCall, InvokeTool, ToolSpecJson
// and ToolDeclareJson.
#include <string>
#include <variant>

#include "base/utf8.h"
#include "python/chat/chat_classes.h"
#include "python/chat/chat_descriptions.h"
#include "python/machinery/registry.h"
#include "python/machinery/status_error.h"

namespace druvo::python {
namespace {

// --- InvokeTool ----------------------------------------------------------------------

// The raw text of a str argument: str() of the object, surrogates passed through and
// every byte that is not valid UTF-8 replaced by U+FFFD.
PyResult<std::string> lenient_text(PyObject* object) {
  Owned text = Owned::steal(PyObject_Str(object));
  if (!text) return std::unexpected(PyError::fetch());
  Owned bytes = Owned::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "surrogatepass"));
  if (!bytes) return std::unexpected(PyError::fetch());
  return base::utf8_lossy(std::string_view(PyBytes_AS_STRING(bytes.get()),
                                           static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))));
}

PyResult<std::variant<chat::StructuredToolCall, std::string>> invoke_tool_content(PyObject* object) {
  using Source = std::variant<chat::StructuredToolCall, std::string>;
  // A StructuredToolCall or subclass instance is tested first and copied out of its object;
  // anything else must be a str.
  if (is_instance<chat::StructuredToolCall>(object)) {
    auto call = extract_clone<chat::StructuredToolCall>(object);
    if (!call) return std::unexpected(std::move(call.error()));
    return Source(std::move(*call));
  }
  // str subclasses pass PyUnicode_Check and take the lenient path, so lone surrogates are replaced
  // rather than rejected.
  if (PyUnicode_Check(object)) {
    auto text = lenient_text(object);
    if (!text) return std::unexpected(std::move(text.error()));
    return Source(std::move(*text));
  }
  // Other types, bytes included, get this TypeError; convert_argument attaches the 'content'
  // argument note.
  return std::unexpected(PyError::type_error("InvokeTool content must be StructuredToolCall or str"));
}

PyResult<Owned> invoke_tool_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view positional[] = {"content"};
  static constexpr ArgumentSpec spec{"InvokeTool", "__new__", positional, 0, 1};
  // The single parameter, content, is required and may come positionally or by keyword.
  auto bound = bind_tuple_and_dict<1>(spec, args, kwargs);
  if (!bound) return std::unexpected(std::move(bound.error()));
  auto source = convert_argument((*bound)[0], "content", invoke_tool_content);
  if (!source) return std::unexpected(std::move(source.error()));
  // The core builder decides the call from the content; its status error becomes a Python
  // exception through status_to_python_error.
  auto call = chat::invoke_tool_from_content(*source);
  if (!call) return std::unexpected(status_to_python_error(call.error()));
  // Building through subtype means Python subclasses of InvokeTool get this constructor too.
  return create_object_of_subtype<ValueLayer<chat::InvokeTool>>(subtype, std::tuple<chat::InvokeTool>(std::move(*call)));
}

const SlotDef invoke_tool_slots[] = {entry_slot<invoke_tool_new>(Py_tp_new)};
const ClassItems invoke_tool_block_items{{}, invoke_tool_slots};

// --- ToolSpecJson --------------------------------------------------------------------

PyResult<void> require_dict(PyObject* object) {
  if (PyDict_Check(object)) return {};
  return std::unexpected(not_an_instance(object, "dict"));
}

// The parameter schema as compact JSON text, through Python's json module (imported on
// every call): json.dumps(parameters, separators=(",", ":"), ensure_ascii=False).
PyResult<std::string> parameters_json_text(PyObject* parameters) {
  Owned json = Owned::steal(PyImport_ImportModule("json"));
  if (!json) return std::unexpected(PyError::fetch());
  Owned keywords = Owned::steal(Py_BuildValue("{s:(ss),s:O}", "separators", ",", ":", "ensure_ascii", Py_False));
  if (!keywords) return std::unexpected(PyError::fetch());
  Owned dumps = Owned::steal(PyObject_GetAttrString(json.get(), "dumps"));
  if (!dumps) return std::unexpected(PyError::fetch());
  Owned arguments = Owned::steal(PyTuple_Pack(1, parameters));
  if (!arguments) return std::unexpected(PyError::fetch());
  // json.dumps raises TypeError for values it cannot serialize, such as a set inside the dict;
  // that error is fetched and returned.
  Owned text = Owned::steal(PyObject_Call(dumps.get(), arguments.get(), keywords.get()));
  if (!text) return std::unexpected(PyError::fetch());
  // With ensure_ascii False the dumped str can still hold lone surrogates from the input, which
  // text_from_python rejects with UnicodeEncodeError.
  return text_from_python(text.get());
}

PyResult<Owned> tool_spec_json_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view positional[] = {"type_name", "name", "description", "parameters"};
  static constexpr ArgumentSpec spec{"ToolSpecJson", "__new__", positional, 0, 4};
  auto bound = bind_tuple_and_dict<4>(spec, args, kwargs);
  if (!bound) return std::unexpected(std::move(bound.error()));
  chat::ToolSpecJson value;
  // The pointers follow the order of the first three positional names, so one loop converts each
  // argument and names it correctly in errors.
  std::string* texts[] = {&value.type_name, &value.name, &value.description};
  for (std::size_t i = 0; i < 3; ++i) {
    auto text = convert_argument((*bound)[i], positional[i], text_from_python);
    if (!text) return std::unexpected(std::move(text.error()));
    *texts[i] = std::move(*text);
  }
  // The dict check runs before json.dumps, so a list is refused with a TypeError naming dict even
  // though json could dump it.
  if (auto checked = convert_argument((*bound)[3], "parameters", require_dict); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto parameters = parameters_json_text((*bound)[3]);
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  // Only the JSON text of the schema is kept, so later changes to the caller's dict do not reach
  // the object.
  value.parameters = std::move(*parameters);
  return create_object_of_subtype<ValueLayer<chat::ToolSpecJson>>(subtype, std::tuple<chat::ToolSpecJson>(std::move(value)));
}

const SlotDef tool_spec_json_slots[] = {entry_slot<tool_spec_json_new>(Py_tp_new)};
const ClassItems tool_spec_json_block_items{{}, tool_spec_json_slots};

}  // namespace

// constinit forces these class cells to be initialised statically, before any dynamic
// initialisation, so the method blocks below can name their registries.
constinit ClassDef tool_arg_class{ValueClass<ToolArgDescription>::spec()};
constinit ClassDef tool_metadata_class{ValueClass<ToolMetadataDescription>::spec()};
constinit ClassDef structured_tool_call_class{ValueClass<StructuredToolCallDescription>::spec()};
constinit ClassDef invoke_tool_class{ValueClass<InvokeToolDescription>::spec()};
constinit ClassDef tool_spec_json_class{ValueClass<ToolSpecJsonDescription>::spec()};
constinit ClassDef tool_declare_json_class{ValueClass<ToolDeclareJsonDescription>::spec()};

namespace {
// Attach the hand-written __new__ entries above to the InvokeTool and ToolSpecJson classes through
// their registries.
MethodBlock invoke_tool_block{invoke_tool_class.registry, invoke_tool_block_items};
MethodBlock tool_spec_json_block{tool_spec_json_class.registry, tool_spec_json_block_items};
}  // namespace

// Type check, shared borrow and copy, so the caller owns an InvokeTool independent of the Python
// object.
PyResult<chat::InvokeTool> invoke_tool_from_python(PyObject* object) { return extract_clone<chat::InvokeTool>(object); }

}  // namespace druvo::python
