// The DRUVOv0 classes of "druvo_renderers.v0": `Renderer`, built on the tokenizer object
// the caller passes and carrying the fixed audio and image encoders of the format;
// `Parser`, whose failures raise `ParseError`; and `ParseError` itself, a ValueError.
#include <Python.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/panic.h"
#include "formats/v0/renderer.h"
#include "media/image_tokenizers.h"
#include "python/chat/chat_classes.h"
#include "python/chat/chat_support.h"
#include "python/machinery/arguments.h"
#include "python/machinery/entry.h"
#include "python/machinery/lock.h"
#include "python/machinery/module_support.h"
#include "python/machinery/registry.h"
#include "python/renderers/audio_resampler.h"
#include "python/renderers/renderer_objects.h"
#include "python/renderers/renderer_presets.h"
#include "python/renderers/v0_classes.h"
#include "python/tokenizers/tokenizer_classes.h"

namespace druvo::python {

namespace {
constexpr const char* kV0Module = "druvo_renderers.v0";
using V0RendererLayer = RendererSubLayer<native_names::kV0Renderer>;
}  // namespace

constinit ClassDef v0_renderer_class{
    renderer_class_spec<V0RendererLayer>("Renderer", kV0Module, "Renderer(tokenizer)\n--\n\n")};
constinit ClassDef v0_parser_class{
    layered_class_spec<V0ParserLayer>("Parser", kV0Module, &parser_base_class, "", false, nullptr)};

// Makes the exception type lazily. A non-null atomic value is returned at once; otherwise the
// value is checked again under the mutex, so only one thread creates the type.
PyObject* v0_parse_error_type() {
  static std::atomic<PyObject*> made{nullptr};
  static std::mutex filling;
  if (PyObject* type = made.load(std::memory_order_acquire)) return type;
  // The lock is given up while waiting for another thread that is creating the class;
  // the creating thread takes it back only for the creation.
  {
    UnlockedScope unlocked;
    std::lock_guard guard(filling);
    if (made.load(std::memory_order_acquire) == nullptr) {
      // Takes the interpreter lock back just for the creation, since the C API calls below need
      // it.
      const PyGILState_STATE state = PyGILState_Ensure();
      PyObject* type = PyErr_NewExceptionWithDoc("druvo_renderers.v0.ParseError", nullptr, PyExc_ValueError, nullptr);
      // On failure the error is cleared and null is stored, so this call panics below; a later
      // call tries the creation again, because only a non-null value takes the quick path.
      if (type == nullptr) PyErr_Clear();
      // The release store pairs with the acquire loads, so a thread that sees the pointer also
      // sees the finished type.
      made.store(type, std::memory_order_release);
      PyGILState_Release(state);
    }
  }
  PyObject* type = made.load(std::memory_order_acquire);
  if (type == nullptr) panic("Failed to initialize new exception type.");
  return type;
}

PyError map_v0_parse_error(chat::ParseError error) {
  Owned message = make_str(error.message());
  // Calls ParseError(message); if that fails, or setting `kind` and `sampled_tokens` fails, that
  // error is returned in place of the ParseError.
  Owned exception = Owned::steal(PyObject_CallOneArg(v0_parse_error_type(), message.get()));
  if (!exception) return PyError::fetch();
  if (auto set = set_parse_error_attributes(exception.get(), std::move(error)); !set) return std::move(set.error());
  return PyError::from_exception(std::move(exception));
}

PyResult<Owned> make_v0_parser(chat::ChatParser state, ParseErrorMapper mapper) {
  // This is the factory stored in each DRUVOv0 renderer record, so every parser it makes is of the
  // v0 `Parser` class.
  return make_parser_object<V0ParserLayer>(v0_parser_class, std::move(state), mapper);
}

namespace {

using Args = PyObject* const*;

PyResult<Owned> v0_renderer_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view positional[] = {"tokenizer"};
  static constexpr ArgumentSpec spec{"Renderer", "__new__", positional, 0, 1};
  auto bound = bind_tuple_and_dict<1>(spec, args, kwargs);
  if (!bound) return std::unexpected(std::move(bound.error()));
  // The tokenizer object itself is kept in the record, and the renderer works on a handle taken
  // from it.
  auto tokenizer = convert_argument((*bound)[0], "tokenizer", extract_tokenizer_arg);
  if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));
  auto handle = tokenizer_handle(tokenizer->get());
  if (!handle) return std::unexpected(std::move(handle.error()));

  auto renderer = std::make_unique<formats::v0::V0Renderer>(std::move(*handle));
  // Each with_* call takes the renderer and returns it, so the audio and then the image tokenizer
  // are added in turn to the same pointer.
  renderer = formats::v0::V0Renderer::with_audio_tokenizer(std::move(renderer), make_v0_audio_tokenizer());
  renderer = formats::v0::V0Renderer::with_image_tokenizer(std::move(renderer),
                                                           std::make_shared<media::BlackPaddedImageTokenizer>());
  // Builds the record directly, not through the overload that fixes map_parse_error, so these
  // parsers raise the v0 ParseError.
  return create_renderer_object<V0RendererLayer>(
      subtype, make_py_renderer(std::move(renderer), std::move(*tokenizer), map_v0_parse_error, make_v0_parser));
}

PyResult<Owned> v0_render_for_completion_with_effort(PyObject* self, Args args, Py_ssize_t nargs,
                                                     PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"messages", "effort"};
  static constexpr ArgumentSpec spec{"Renderer", "render_for_completion_with_effort", positional, 0, 2};
  auto bound = bind_fastcall<2>(spec, args, nargs, kwnames);
  if (!bound) return std::unexpected(std::move(bound.error()));
  auto borrowed = borrow_shared<V0RendererLayer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  auto messages = convert_argument((*bound)[0], "messages", extract_messages);
  if (!messages) return std::unexpected(std::move(messages.error()));
  auto effort = convert_argument((*bound)[1], "effort", f64_from_python);
  if (!effort) return std::unexpected(std::move(effort.error()));

  // The lambda captures nothing, so it converts to the PromptRender function pointer;
  // render_completion passes it the record's renderer, the messages and `effort`.
  auto completion = render_completion(
      borrowed->value<RendererLayer>(), *messages,
      [](const render::ChatRenderer& renderer, std::span<const chat::Message> m, double e) {
        return renderer.render_for_completion_with_effort(m, e);
      },
      *effort);
  if (!completion) return std::unexpected(std::move(completion.error()));
  // The parser comes from the record's factory; the result is returned only when it is an instance
  // of the v0 `Parser` class.
  if (PyObject_TypeCheck(completion->parser.get(), type_object_or_stop(v0_parser_class)) == 0) {
    return std::unexpected(with_parameter_note(not_an_instance(completion->parser.get(), "Parser"), "Parser"));
  }
  return make_completion_result(std::move(*completion));
}

PyResult<Owned> v0_renderer_reduce(PyObject* self, PyObject*) {
  // The borrow checks `self` before anything else is done.
  auto borrowed = borrow_shared<V0RendererLayer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  Owned module = Owned::steal(PyImport_ImportModule(kV0Module));
  if (!module) return std::unexpected(PyError::fetch());
  // `_restore_renderer` is looked up on the module each time a renderer is pickled, and it is
  // called with no arguments, so no tokenizer is stored in the pickle.
  Owned restore = Owned::steal(PyObject_GetAttrString(module.get(), "_restore_renderer"));
  if (!restore) return std::unexpected(PyError::fetch());
  Owned empty = Owned::steal_or_stop(PyTuple_New(0));
  return Owned::steal_or_stop(PyTuple_Pack(2, restore.get(), empty.get()));
}

const ItemDef v0_renderer_items[] = {
    fastcall_method<v0_render_for_completion_with_effort>(
        "render_for_completion_with_effort",
        "render_for_completion_with_effort($self, messages, effort)\n--\n\n"
        "Render an inference prompt with a system-authored `ThinkingEffort` message\n(`effort` a float in `[0, "
        "1]`) inserted before the first non-system message;\nthe messages must not already contain a "
        "`ThinkingEffort`."),
    noargs_method<v0_renderer_reduce>("__reduce__", kReduceDoc),
};
// Renderer construction goes through this tp_new slot, which runs v0_renderer_new.
const SlotDef v0_renderer_slots[] = {entry_slot<v0_renderer_new>(Py_tp_new)};
const ClassItems v0_renderer_block{v0_renderer_items, v0_renderer_slots};
MethodBlock v0_renderer_registration{v0_renderer_class.registry, v0_renderer_block};

}  // namespace

PyResult<void> add_v0_classes(PyObject* module) {
  // The additions run in order and stop at the first failure; adding ParseError creates the type
  // if no earlier call has made it.
  if (auto added = add_class(module, v0_renderer_class); !added) return added;
  if (auto added = add_class_by_name(module, v0_parser_class); !added) return added;
  return module_add(module, "ParseError", Owned::borrow(v0_parse_error_type()));
}

}  // namespace druvo::python
