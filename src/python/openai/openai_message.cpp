// The OpenAIMessage class: keyword-only constructor, five writable properties, its
// repr, a read-only dict view (m[key], key in m, keys(), get()), the conversions to
// and from OpenAI-style dicts and single-content messages; the OpenAI-shaped methods
// of MessageList; and the conversion of the `messages` argument (extract_messages) with
// its sequence trials.
#include "python/openai/openai_message.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "python/chat/chat_classes.h"
#include "python/chat/chat_support.h"
#include "python/chat/sequence_argument.h"
#include "python/machinery/registry.h"
#include "python/openai/openai_convert.h"

namespace druvo::python {
namespace {

using chat::OpenAIMessage;

// The content argument and property: a sequence (not a str) of content objects, each
// copied, in order.
struct ContentListCodec {
  using Type = std::vector<chat::Content>;
  // Each item goes through content_from_python, which yields the chat::Content the field stores,
  // so ContentField can hold the result as it is.
  static PyResult<Type> from_python(PyObject* object) {
    return sequence_from_python<chat::Content>(object, content_from_python);
  }
  // The getter returns the Python list that content_vec_to_pylist builds from the stored vector.
  static PyResult<Owned> to_python(const Type& value) { return content_vec_to_pylist(value); }
};

using AuthorField = Field<"author", &OpenAIMessage::author, RecordCodec<chat::Author>>;
using ContentField = Field<"content", &OpenAIMessage::content, ContentListCodec>;
using ChannelField = Field<"channel", &OpenAIMessage::channel, TextCodec>;
using ToolCallIdField = Field<"tool_call_id", &OpenAIMessage::tool_call_id, OptionalTextCodec>;
using ToolNameField = Field<"tool_name", &OpenAIMessage::tool_name, OptionalTextCodec>;

// Each property is made of two ItemDefs registered under the field's c_name, with nullptr as the
// docstring; get_field and set_field do the conversion through the field's codec.
template <class F>
ItemDef getter_of() {
  return property_getter<get_field<OpenAIMessage, F>>(F::c_name, nullptr);
}
template <class F>
ItemDef setter_of() {
  return property_setter<set_field<OpenAIMessage, F>>(F::c_name, nullptr);
}

// Five fields with a getter and a setter each make ten entries. A field added to the Python
// surface needs both its getter_of and its setter_of here, or it is read-only or write-only.
const ItemDef openai_message_properties[] = {
    getter_of<AuthorField>(),     setter_of<AuthorField>(),     getter_of<ContentField>(),
    setter_of<ContentField>(),    getter_of<ChannelField>(),    setter_of<ChannelField>(),
    getter_of<ToolCallIdField>(), setter_of<ToolCallIdField>(), getter_of<ToolNameField>(),
    setter_of<ToolNameField>(),
};
// The record carries only the properties; the methods and slots of the class come from
// openai_message_block_items, which the MethodBlock further down attaches to the same registry.
const ClassItems openai_message_record{openai_message_properties, {}};

// --- Constructor and repr ------------------------------------------------------------

PyResult<Owned> openai_message_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  // Only author and content are marked required. The bound array below follows this order, so
  // bound[0] to bound[4] are author, content, channel, tool_call_id and tool_name.
  static constexpr KeywordOnlyParameter keywords[] = {
      {"author", true}, {"content", true}, {"channel", false}, {"tool_call_id", false}, {"tool_name", false}};
  // The only parameters declared are the keyword-only ones; no positional names are given.
  static constexpr ArgumentSpec spec{"OpenAIMessage", "__new__", {}, 0, 0, keywords};
  // A parameter the caller did not pass stays nullptr in its slot, which the checks below test.
  auto binding = bind_tuple_and_dict<5>(spec, args, kwargs);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto& bound = *binding;
  // Fields left unset below keep the defaults of a default-constructed OpenAIMessage.
  OpenAIMessage message;
  auto author = convert_field<AuthorField>(bound[0]);
  if (!author) return std::unexpected(std::move(author.error()));
  message.author = std::move(*author);
  auto content = convert_field<ContentField>(bound[1]);
  if (!content) return std::unexpected(std::move(content.error()));
  message.content = std::move(*content);
  // An absent or None channel is "main"; the optional texts stay absent.
  if (bound[2] != nullptr && bound[2] != Py_None) {
    auto channel = convert_field<ChannelField>(bound[2]);
    if (!channel) return std::unexpected(std::move(channel.error()));
    message.channel = std::move(*channel);
  }
  // Unlike channel, an explicit None is not skipped here: it is handed to OptionalTextCodec, which
  // decides what None becomes.
  if (bound[3] != nullptr) {
    auto tool_call_id = convert_field<ToolCallIdField>(bound[3]);
    if (!tool_call_id) return std::unexpected(std::move(tool_call_id.error()));
    message.tool_call_id = std::move(*tool_call_id);
  }
  if (bound[4] != nullptr) {
    auto tool_name = convert_field<ToolNameField>(bound[4]);
    if (!tool_name) return std::unexpected(std::move(tool_name.error()));
    message.tool_name = std::move(*tool_name);
  }
  // The object is created for the subtype being constructed, so a Python subclass of OpenAIMessage
  // gets an instance of its own type, holding the message moved into it.
  return create_object_of_subtype<ValueLayer<OpenAIMessage>>(subtype, std::tuple<OpenAIMessage>(std::move(message)));
}

// The repr gives the role text and a count of content parts, not their text. For example, a model
// turn with one text part and two tool calls shows content=[3 parts].
PyResult<Owned> openai_message_repr(PyObject* self) {
  auto borrowed = borrow_value<OpenAIMessage>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  const OpenAIMessage& message = borrowed->value();
  return make_str(fmt::format("OpenAIMessage(role=\"{}\", content=[{} parts])",
                              chat::openai_role_text(message.author), message.content.size()));
}

// --- Dict view -----------------------------------------------------------------------

PyResult<std::string> key_argument(PyObject* key) { return convert_argument(key, "key", text_from_python); }

// The key is converted before the object is borrowed, so a key that text_from_python refuses fails
// through convert_argument under the name "key".
PyResult<Owned> openai_message_getitem(PyObject* self, PyObject* key) {
  auto text = key_argument(key);
  if (!text) return std::unexpected(std::move(text.error()));
  auto borrowed = borrow_value<OpenAIMessage>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  // openai_dict_value answers for the dict that to_oss_dict would build, so m[key] and
  // to_oss_dict()[key] agree, KeyError included.
  return openai_dict_value(borrowed->value(), *text);
}

// Membership is tested against openai_dict_keys alone, so an optional key such as "tool_calls" is
// in m only when the message's dict would have it. No value is built here.
PyResult<int> openai_message_contains(PyObject* self, PyObject* key) {
  auto text = key_argument(key);
  if (!text) return std::unexpected(std::move(text.error()));
  auto borrowed = borrow_value<OpenAIMessage>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  const auto keys = openai_dict_keys(borrowed->value());
  // The comparison is between std::string and const char*, so it compares text, not pointers.
  return std::any_of(keys.begin(), keys.end(), [&](const char* k) { return *text == k; }) ? 1 : 0;
}

// A new list of str is built on each call, in the key order of openai_dict_keys, starting with
// "role" and "content".
PyResult<Owned> openai_message_keys(PyObject* self, PyObject*) {
  auto borrowed = borrow_value<OpenAIMessage>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  const auto keys = openai_dict_keys(borrowed->value());
  // PyList_New leaves every slot NULL, so the loop has to fill each one before the list is
  // returned. Each str is released into its slot, and the list then holds that reference.
  Owned list = Owned::steal_or_stop(PyList_New(static_cast<Py_ssize_t>(keys.size())));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make_str(keys[i]).release());
  }
  return list;
}

// get(key, default=None): the value m[key] gives, or `default` when that fails with an
// ordinary exception (KeyError, a refused part or tool call, an error of json.loads).
// Other exceptions, such as KeyboardInterrupt, are raised.
PyResult<Owned> openai_message_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // "key" is the first parameter and "default" the second; an omitted default leaves its slot
  // nullptr.
  static constexpr std::string_view positional[] = {"key", "default"};
  static constexpr ArgumentSpec spec{"OpenAIMessage", "get", positional, 0, 1};
  auto bound = bind_fastcall<2>(spec, args, nargs, kwnames);
  if (!bound) return std::unexpected(std::move(bound.error()));
  auto text = key_argument((*bound)[0]);
  if (!text) return std::unexpected(std::move(text.error()));
  auto borrowed = borrow_value<OpenAIMessage>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  auto value = openai_dict_value(borrowed->value(), *text);
  // A value that converts comes back unchanged; only a failure goes on to the default.
  if (value) return value;
  // ordinary_exception returns an error only for an exception that is not ordinary, and that error
  // is raised. An ordinary one is dropped here and the default takes its place.
  if (auto dropped = ordinary_exception(std::move(value.error())); !dropped) {
    return std::unexpected(std::move(dropped.error()));
  }
  // With no default passed, the result is None, as with dict.get.
  return Owned::borrow((*bound)[1] != nullptr ? (*bound)[1] : Py_None);
}

// --- Conversions ---------------------------------------------------------------------

// One positional argument `name` of a static method.
template <std::size_t N>
PyResult<PyObject*> single_argument(const char* function, const std::string_view (&names)[N], PyObject* const* args,
                                    Py_ssize_t nargs, PyObject* kwnames, std::string_view class_name) {
  // The name array fixes N, and the binding below has exactly one slot, so any other size is
  // refused at compile time.
  static_assert(N == 1);
  const ArgumentSpec spec{class_name, function, names, 0, 1};
  auto bound = bind_fastcall<1>(spec, args, nargs, kwnames);
  if (!bound) return std::unexpected(std::move(bound.error()));
  // The result is the bare argument pointer taken from the binding, not an Owned.
  return (*bound)[0];
}

// These name arrays are shared by the static methods through single_argument: "msg" for
// from_oss_dict and "messages" for the rest.
constexpr std::string_view kMsgParameter[] = {"msg"};
constexpr std::string_view kMessagesParameter[] = {"messages"};

// PyDict_Check admits dict subclasses too. This is the check that openai_message_from_dict leaves
// to its caller.
PyResult<Owned> dict_argument(PyObject* object) {
  if (!PyDict_Check(object)) return std::unexpected(not_an_instance(object, "dict"));
  return Owned::borrow(object);
}

// A list or a list subclass is required, because list_items_as_dicts reads items through the
// PyList_GET_* macros, which work only on lists.
PyResult<Owned> list_argument(PyObject* object) {
  if (!PyList_Check(object)) return std::unexpected(not_an_instance(object, "list"));
  return Owned::borrow(object);
}

// Every item is checked as a dict before any message is read. For example, [{"role": "user"}, 5]
// fails on the 5 before the first dict is converted. The first conversion error then ends the
// call, and no partial list is returned.
PyResult<std::vector<OpenAIMessage>> read_message_dicts(PyObject* list) {
  auto dicts = list_items_as_dicts(list);
  if (!dicts) return std::unexpected(std::move(dicts.error()));
  std::vector<OpenAIMessage> messages;
  messages.reserve(dicts->size());
  for (const Owned& dict : *dicts) {
    auto message = openai_message_from_dict(dict.get());
    if (!message) return std::unexpected(std::move(message.error()));
    messages.push_back(std::move(*message));
  }
  return messages;
}

// A msg that is not a dict fails with the type-check error naming dict. A valid dict comes back as
// one new OpenAIMessage object.
PyResult<Owned> openai_from_oss_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto argument = single_argument("from_oss_dict", kMsgParameter, args, nargs, kwnames, "OpenAIMessage");
  if (!argument) return std::unexpected(std::move(argument.error()));
  auto dict = convert_argument(*argument, "msg", dict_argument);
  if (!dict) return std::unexpected(std::move(dict.error()));
  auto message = openai_message_from_dict(dict->get());
  if (!message) return std::unexpected(std::move(message.error()));
  return into_python(std::move(*message));
}

// The result has one OpenAIMessage per dict, in list order; a dict with role "tool_declare"
// becomes a system message like the others.
PyResult<Owned> openai_from_oss_messages(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto argument = single_argument("from_oss_messages", kMessagesParameter, args, nargs, kwnames, "OpenAIMessage");
  if (!argument) return std::unexpected(std::move(argument.error()));
  auto list = convert_argument(*argument, "messages", list_argument);
  if (!list) return std::unexpected(std::move(list.error()));
  auto messages = read_message_dicts(list->get());
  if (!messages) return std::unexpected(std::move(messages.error()));
  // list_to_python builds the Python list of OpenAIMessage objects from the converted vector.
  return list_to_python<OpenAIMessage>(*messages);
}

PyResult<Owned> openai_to_oss_dict(PyObject* self, PyObject*) {
  auto borrowed = borrow_value<OpenAIMessage>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  return openai_message_to_dict(borrowed->value());
}

// If a conversion fails partway, the list is dropped with its later slots still NULL; list
// deallocation accepts NULL slots, so nothing has to be filled first.
PyResult<Owned> dicts_of(const std::vector<OpenAIMessage>& messages) {
  Owned list = Owned::steal_or_stop(PyList_New(static_cast<Py_ssize_t>(messages.size())));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto dict = openai_message_to_dict(messages[i]);
    if (!dict) return std::unexpected(std::move(dict.error()));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict->release());
  }
  return list;
}

PyResult<Owned> openai_to_oss_messages(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto argument = single_argument("to_oss_messages", kMessagesParameter, args, nargs, kwnames, "OpenAIMessage");
  if (!argument) return std::unexpected(std::move(argument.error()));
  // The whole argument is converted to OpenAIMessage values first, so no dict is built when any
  // item is refused.
  auto messages = convert_argument(*argument, "messages", list_from_python<OpenAIMessage>);
  if (!messages) return std::unexpected(std::move(messages.error()));
  return dicts_of(*messages);
}

PyResult<Owned> openai_to_messages(PyObject* self, PyObject*) {
  auto borrowed = borrow_value<OpenAIMessage>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  // The flattening itself is chat::to_messages; this wrapper only borrows the value and converts
  // the resulting vector to a list.
  return list_to_python<chat::Message>(chat::to_messages(borrowed->value()));
}

PyResult<Owned> openai_from_messages(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto argument = single_argument("from_messages", kMessagesParameter, args, nargs, kwnames, "OpenAIMessage");
  if (!argument) return std::unexpected(std::move(argument.error()));
  auto messages = convert_argument(*argument, "messages", list_from_python<chat::Message>);
  if (!messages) return std::unexpected(std::move(messages.error()));
  // Grouping is done by chat::from_messages on the converted vector; the result is a list of new
  // OpenAIMessage objects.
  return list_to_python<OpenAIMessage>(chat::from_messages(*messages));
}

// Each docstring opens with "name(signature)\n--\n\n", the form CPython reads as
// __text_signature__, so inspect can show the parameters.
const ItemDef openai_message_block_item_defs[] = {
    fastcall_method<openai_message_get>("get", "get($self, key, default=None)\n--\n\n"),
    noargs_method<openai_message_keys>("keys", "keys($self)\n--\n\n"),
    fastcall_method<openai_from_oss_dict>(
        "from_oss_dict", "from_oss_dict(msg)\n--\n\nCreate an `OpenAIMessage` from one OpenAI-style message dict.",
        METH_STATIC),
    fastcall_method<openai_from_oss_messages>(
        "from_oss_messages",
        "from_oss_messages(messages)\n--\n\nCreate `OpenAIMessage`s from a list of OpenAI-style message dicts.",
        METH_STATIC),
    noargs_method<openai_to_oss_dict>(
        "to_oss_dict", "to_oss_dict($self)\n--\n\nConvert this `OpenAIMessage` to an OpenAI-style message dict."),
    fastcall_method<openai_to_oss_messages>(
        "to_oss_messages",
        "to_oss_messages(messages)\n--\n\nConvert a list of `OpenAIMessage`s to OpenAI-style message dicts.",
        METH_STATIC),
    noargs_method<openai_to_messages>(
        "to_messages",
        "to_messages($self)\n--\n\n"
        "Flatten this `OpenAIMessage` into single-`Content` `Message`s for the renderer.\n"
        "One `Message` per content part; model turns get a trailing `ModelEndSampling`.\n"
        "The flattening is public so that native binding components (the DRUVOv0 `Renderer` among them) can use it "
        "without going through Python."),
    fastcall_method<openai_from_messages>(
        "from_messages",
        "from_messages(messages)\n--\n\n"
        "Group single-`Content` `Message`s (e.g. from the parser) back into\n"
        "`OpenAIMessage`s. `ModelEndSampling` boundary tokens delimit turns.",
        METH_STATIC),
};
// These four slots, together with the methods above, make the dict view: m[key] goes through
// Py_mp_subscript, and "key in m" goes through Py_sq_contains.
const SlotDef openai_message_block_slots[] = {
    entry_slot<openai_message_new>(Py_tp_new),
    entry_slot<openai_message_repr>(Py_tp_repr),
    entry_slot<openai_message_getitem>(Py_mp_subscript),
    entry_slot<openai_message_contains>(Py_sq_contains),
};
const ClassItems openai_message_block_items{openai_message_block_item_defs, openai_message_block_slots};

// --- MessageList ---------------------------------------------------------------------

PyResult<Owned> message_list_from_oss_messages(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames) {
  // "MessageList" is passed as the class name, so argument errors name
  // MessageList.from_oss_messages rather than the OpenAIMessage method.
  auto argument = single_argument("from_oss_messages", kMessagesParameter, args, nargs, kwnames, "MessageList");
  if (!argument) return std::unexpected(std::move(argument.error()));
  auto list = convert_argument(*argument, "messages", list_argument);
  if (!list) return std::unexpected(std::move(list.error()));
  // All dicts are read into turns before any flattening, so a bad dict anywhere leaves no partial
  // MessageList.
  auto turns = read_message_dicts(list->get());
  if (!turns) return std::unexpected(std::move(turns.error()));
  chat::MessageList flat;
  // The turns are flattened in order into one vector, so the messages of the first dict come
  // before those of the second.
  for (const OpenAIMessage& turn : *turns) chat::append_flattened(turn, flat.messages);
  return into_python(std::move(flat));
}

// The turns are grouped while the list is borrowed and written after the borrow ends,
// since writing calls into Python.
PyResult<Owned> message_list_to_oss_messages(PyObject* self, PyObject*) {
  std::vector<OpenAIMessage> turns;
  {
    auto borrowed = borrow_value<chat::MessageList>(self);
    if (!borrowed) return std::unexpected(std::move(borrowed.error()));
    // After the braces close, turns holds values independent of the borrowed list.
    turns = chat::from_messages(borrowed->value().messages);
  }
  return dicts_of(turns);
}

// These two methods are attached to MessageList, not to OpenAIMessage, through
// message_list_openai_block.
const ItemDef message_list_openai_item_defs[] = {
    fastcall_method<message_list_from_oss_messages>(
        "from_oss_messages",
        "from_oss_messages(messages)\n--\n\n"
        "Build a `MessageList` from OpenAI/velmar_cookbook message dicts.\n\n"
        "Convenience for `OpenAIMessage.from_oss_messages(...)` + `to_messages()`: it\n"
        "produces the flattened single-`Content` messages the renderer consumes. One\n"
        "dict may map to several messages (multi-part content, or text + tool calls).",
        METH_STATIC),
    noargs_method<message_list_to_oss_messages>(
        "to_oss_messages",
        "to_oss_messages($self)\n--\n\n"
        "Emit OpenAI/velmar_cookbook message dicts for this list.\n\n"
        "Inverse of `from_oss_messages`: groups the single-`Content` messages back\n"
        "into `OpenAIMessage` turns and serializes each."),
};
const ClassItems message_list_openai_items{message_list_openai_item_defs, {}};

// --- Sequence trials -----------------------------------------------------------------

// Hands each item of a sequence (not a str, not a dict) to `take`, borrowed, in order;
// false when the object is of another form (an item not an instance of T's class or
// not borrowable ends the walk, and what `take` kept is then to be discarded).
template <class T, class Take>
PyResult<bool> take_sequence_items(PyObject* object, Take&& take) {
  // A str is excluded explicitly because it passes PySequence_Check. A dict fails that check on
  // its own, which is how the "not a dict" rule holds.
  if (PyUnicode_Check(object) || PySequence_Check(object) == 0) return false;
  // If getting the iterator fails, the loop is skipped and the pending error is handled by the
  // PyErr_Occurred check below.
  Owned iterator = Owned::steal(PyObject_GetIter(object));
  if (iterator) {
    // PyIter_Next returns NULL both at the end and on an error; the check after the loop tells the
    // two apart.
    while (Owned item = Owned::steal(PyIter_Next(iterator.get()))) {
      // The first item of another class ends the walk with false, even after earlier items have
      // been taken.
      if (!is_instance<T>(item.get())) return false;
      auto borrowed = borrow_value<T>(item.get());
      if (!borrowed) return false;
      take(borrowed->value());
    }
  }
  // This also catches an error raised by PyObject_GetIter.
  if (PyErr_Occurred() != nullptr) {
    // An ordinary exception is dropped and the object counts as another form; any other exception
    // is returned so that it propagates.
    auto dropped = ordinary_exception(PyError::fetch());
    if (!dropped) return std::unexpected(std::move(dropped.error()));
    return false;
  }
  // An empty sequence reaches this point with nothing taken, so it passes the trial with an empty
  // result.
  return true;
}

// The length of a list or tuple, as a bounded capacity hint (capacity_hint); nothing for
// anything else.
template <class T>
std::size_t size_hint(PyObject* object) {
  // The length is read at call time and bounded by capacity_hint; it serves only to reserve, and
  // the walk itself decides the final count.
  if (PyList_Check(object)) return capacity_hint(PyList_GET_SIZE(object), sizeof(T), true);
  if (PyTuple_Check(object)) return capacity_hint(PyTuple_GET_SIZE(object), sizeof(T), true);
  return 0;
}

}  // namespace

// The class's properties come from openai_message_record; its methods and slots are added by
// openai_message_block below.
constinit ClassDef openai_message_class{layered_class_spec<ValueLayer<chat::OpenAIMessage>>(
    "OpenAIMessage", kChatModule, nullptr,
    "OpenAIMessage(*, author, content, channel=None, tool_call_id=None, tool_name=None)\n--\n\n"
    "Multi-content-part, OpenAI-shaped message. Use it at the OpenAI/velmar_cookbook\n"
    "edge; use `Message`/`MessageList` for rendering, storage, and the druvo-v0\n"
    "renderer/parser.",
    false, &openai_message_record)};

namespace {
// Each MethodBlock adds an item set to a class registry: this one to OpenAIMessage, the next one
// adding the two OSS methods to MessageList.
MethodBlock openai_message_block{openai_message_class.registry, openai_message_block_items};
MethodBlock message_list_openai_block{message_list_class.registry, message_list_openai_items};

// A trial's outcome: the messages, nothing when the object is not of the trial's form,
// or an error that must reach the caller. A trial discards what it meets on the way
// (a failed sequence check, an item of another class, a refused borrow, an ordinary
// exception raised while iterating) but lets every exception that is not an Exception
// subclass (KeyboardInterrupt, SystemExit, the fatal-error exception) through.
using MessagesTrial = PyResult<std::optional<std::vector<chat::Message>>>;

// A sequence of OpenAIMessage objects, each copied and flattened, in order: each turn
// is flattened straight from the object it is borrowed from.
MessagesTrial messages_from_openai_sequence(PyObject* object) {
  // Nothing is reserved here, because one turn can flatten into several messages.
  std::vector<chat::Message> messages;
  auto taken = take_sequence_items<chat::OpenAIMessage>(
      object, [&](const chat::OpenAIMessage& turn) { chat::append_flattened(turn, messages); });
  if (!taken) return std::unexpected(std::move(taken.error()));
  // When the walk returns false, whatever was flattened before the stop is discarded with the
  // vector.
  if (!*taken) return std::nullopt;
  return messages;
}

// A sequence of Message objects, each copied (content shared), in order.
MessagesTrial messages_from_message_sequence(PyObject* object) {
  std::vector<chat::Message> messages;
  // Only a list or tuple gives a hint; for other sequences this reserves nothing.
  messages.reserve(size_hint<chat::Message>(object));
  auto taken =
      take_sequence_items<chat::Message>(object, [&](const chat::Message& message) { messages.push_back(message); });
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (!*taken) return std::nullopt;
  return messages;
}

}  // namespace

// Declared with the chat classes (MessageList.from_messages takes it too); it lives here,
// beside the OpenAIMessage class whose sequences it tries first.
PyResult<std::vector<chat::Message>> extract_messages(PyObject* object) {
  // A MessageList's messages are copied out. If the borrow fails, the object goes on to the
  // sequence trials instead of failing.
  if (is_instance<chat::MessageList>(object)) {
    if (auto borrowed = borrow_value<chat::MessageList>(object)) return borrowed->value().messages;
  }
  // The order of the trials matters. A list of Message objects fails the first trial at its first
  // item and then passes the second. An empty list passes the first trial and yields no messages.
  // A list mixing OpenAIMessage and Message objects fails both trials.
  for (auto trial : {messages_from_openai_sequence, messages_from_message_sequence}) {
    auto messages = trial(object);
    if (!messages) return std::unexpected(std::move(messages.error()));
    // The first trial that recognises the object decides the result; the second trial is not run
    // after it.
    if (*messages) return std::move(**messages);
  }
  // The ValueError is raised only when no form fits; errors that are not ordinary have already
  // been returned by the trials.
  return std::unexpected(
      PyError::value_error("Expected MessageList, a sequence of Message, or a sequence of OpenAIMessage"));
}

}  // namespace druvo::python
