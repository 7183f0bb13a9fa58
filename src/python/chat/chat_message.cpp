// Message, MessageList and MessageListIterator.
#include <fmt/format.h>

#include <utility>

#include "python/chat/chat_classes.h"
#include "python/chat/chat_descriptions.h"
#include "python/machinery/registry.h"

namespace druvo::python {
namespace {

// --- Message -------------------------------------------------------------------------

constexpr std::string_view kMessageParameters[] = {"content", "author", "channel", "channel_enum",
                                                   "message_metadata"};

// Wraps SharedContentCodec::from_python as a plain function so it can be passed to
// convert_argument like the other converters.
PyResult<chat::SharedContent> shared_message_content(PyObject* object) {
  return SharedContentCodec::from_python(object);
}

// Builds a Message from up to five arguments, bound by position or name in kMessageParameters
// order (content, author, channel, channel_enum, message_metadata). Fields that are not given keep
// chat::Message's defaults. Each conversion returns its error at once, and content is converted
// last, so a bad author is reported before a bad content.
PyResult<Owned> message_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr ArgumentSpec spec{"Message", "__new__", kMessageParameters, 0, 2};
  auto binding = bind_tuple_and_dict<5>(spec, args, kwargs);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto& bound = *binding;
  chat::Message message;
  auto author = convert_argument(bound[1], "author", extract_clone<chat::Author>);
  if (!author) return std::unexpected(std::move(author.error()));
  message.author = std::move(*author);
  // channel is skipped only when it is absent: a None passed here goes to text_from_python, while
  // channel_enum and message_metadata below also treat None as absent.
  if (bound[2] != nullptr) {
    auto channel = convert_argument(bound[2], "channel", text_from_python);
    if (!channel) return std::unexpected(std::move(channel.error()));
    message.channel = std::move(*channel);
  }
  if (bound[3] != nullptr && bound[3] != Py_None) {
    auto channel_enum = convert_argument(bound[3], "channel_enum", enum_from_python<chat::MessageChannel>);
    if (!channel_enum) return std::unexpected(std::move(channel_enum.error()));
    message.channel_enum = *channel_enum;
  }
  if (bound[4] != nullptr && bound[4] != Py_None) {
    auto metadata = convert_argument(bound[4], "message_metadata", extract_clone<chat::MessageMetadata>);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    message.message_metadata = std::move(*metadata);
  }
  auto content = convert_argument(bound[0], "content", shared_message_content);
  if (!content) return std::unexpected(std::move(content.error()));
  message.content = std::move(*content);
  // Goes through create_object_of_subtype, so a Python subclass of Message gets an instance of
  // that subclass holding this value.
  return create_object_of_subtype<ValueLayer<chat::Message>>(subtype, std::tuple<chat::Message>(std::move(message)));
}

// copy(content=None, author=None, ...): an absent argument and None keep the value.
PyResult<Owned> message_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr ArgumentSpec spec{"Message", "copy", kMessageParameters, 0, 0};
  auto binding = bind_fastcall<5>(spec, args, nargs, kwnames);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto& bound = *binding;
  auto borrowed = borrow_value<chat::Message>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  // given(i) treats both an absent argument and None as keeping the current value, so
  // copy(channel=None) keeps the channel, unlike __new__, which passes a None channel to
  // text_from_python.
  auto given = [&](std::size_t i) { return bound[i] != nullptr && bound[i] != Py_None; };
  // Starts from a copy of self's value, so self is left unchanged and the result is a new Message
  // holding the same shared content unless content is replaced.
  chat::Message message = borrowed->value();
  if (given(1)) {
    auto author = convert_argument(bound[1], "author", extract_clone<chat::Author>);
    if (!author) return std::unexpected(std::move(author.error()));
    message.author = std::move(*author);
  }
  if (given(2)) {
    auto channel = convert_argument(bound[2], "channel", text_from_python);
    if (!channel) return std::unexpected(std::move(channel.error()));
    message.channel = std::move(*channel);
  }
  if (given(3)) {
    auto channel_enum = convert_argument(bound[3], "channel_enum", enum_from_python<chat::MessageChannel>);
    if (!channel_enum) return std::unexpected(std::move(channel_enum.error()));
    message.channel_enum = *channel_enum;
  }
  if (given(4)) {
    auto metadata = convert_argument(bound[4], "message_metadata", extract_clone<chat::MessageMetadata>);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    message.message_metadata = std::move(*metadata);
  }
  // Content is again converted after every other argument, so the same error order holds as in
  // __new__.
  if (given(0)) {
    auto content = convert_argument(bound[0], "content", shared_message_content);
    if (!content) return std::unexpected(std::move(content.error()));
    message.content = std::move(*content);
  }
  return into_python(std::move(message));
}

// Getter for the content property: dereferences the shared content and converts it to its Python
// class on each read.
PyResult<Owned> message_content(PyObject* self, void*) {
  auto borrowed = borrow_value<chat::Message>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  return content_to_python(*borrowed->value().content);
}

// Pickle and copy support: gives the five fields in the order of __new__'s parameters, so the
// object can be rebuilt by passing this tuple to __new__ positionally. Every conversion finishes
// before packing; PyTuple_Pack takes its own references, so the Owned temporaries release theirs
// afterwards.
PyResult<Owned> message_getnewargs(PyObject* self, PyObject*) {
  auto borrowed = borrow_value<chat::Message>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  const chat::Message& message = borrowed->value();
  auto content = content_to_python(*message.content);
  if (!content) return std::unexpected(std::move(content.error()));
  auto author = into_python(message.author);
  if (!author) return std::unexpected(std::move(author.error()));
  auto channel_enum = OptionalMemberCodec<chat::MessageChannel>::to_python(message.channel_enum);
  if (!channel_enum) return std::unexpected(std::move(channel_enum.error()));
  auto metadata = OptionalRecordCodec<chat::MessageMetadata>::to_python(message.message_metadata);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  Owned channel = text_to_python(message.channel);
  return Owned::steal_or_stop(PyTuple_Pack(5, content->get(), author->get(), channel.get(), channel_enum->get(),
                                           metadata->get()));
}

// from_py(v): a Message (copied, content shared) or a bare content object, wrapped
// into the default message.
PyResult<Owned> message_from_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"v"};
  static constexpr ArgumentSpec spec{"Message", "from_py", positional, 0, 1};
  auto bound = bind_fastcall<1>(spec, args, nargs, kwnames);
  if (!bound) return std::unexpected(std::move(bound.error()));
  PyObject* v = (*bound)[0];
  // A Message is copied into a new object. If borrowing it fails, that error is not returned; the
  // call falls through to the content check below.
  if (is_instance<chat::Message>(v)) {
    if (auto borrowed = borrow_value<chat::Message>(v)) return into_python(chat::Message(borrowed->value()));
  }
  // content_if_matching yields nothing when v is no content class, and otherwise the conversion
  // result, whose error is returned as it is.
  if (auto content = content_if_matching(v)) {
    if (!*content) return std::unexpected(std::move(content->error()));
    chat::Message message;
    // The converted content becomes shared content; every other field keeps its default.
    message.content = chat::make_shared_content(std::move(**content));
    return into_python(std::move(message));
  }
  // Nothing matched: the TypeError shows the repr of the type's name, e.g. for an int, expected
  // Message or variant struct, got 'int'.
  auto name = type_name_object(v);
  if (!name) return std::unexpected(std::move(name.error()));
  auto shown = printable_repr(name->get());
  if (!shown) return std::unexpected(std::move(shown.error()));
  return std::unexpected(PyError::type_error(fmt::format("expected Message or variant struct, got {}", *shown)));
}

// The docstrings use the "signature\n--\n\n" header from which CPython derives __text_signature__.
// from_py is a static method; content is a read-only property.
const ItemDef message_block_item_defs[] = {
    fastcall_method<message_copy>(
        "copy", "copy($self, content=None, author=None, channel=None, channel_enum=None, message_metadata=None)\n--\n\n"),
    property_getter<message_content>("content", nullptr),
    noargs_method<message_getnewargs>("__getnewargs__", "__getnewargs__($self)\n--\n\n"),
    fastcall_method<message_from_py>("from_py", "from_py(v)\n--\n\n", METH_STATIC),
};
const SlotDef message_block_slots[] = {entry_slot<message_new>(Py_tp_new)};
const ClassItems message_block_items{message_block_item_defs, message_block_slots};

// --- MessageList ---------------------------------------------------------------------

PyResult<Py_ssize_t> message_list_length(PyObject* self) {
  auto borrowed = borrow_value<chat::MessageList>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  return static_cast<Py_ssize_t>(borrowed->value().messages.size());
}

// Indexing with an int or a slice. An int is tried first, and negative values count from the end:
// with 3 messages, index -1 resolves to 2, and index -4 resolves to -1 and raises IndexError. Each
// returned item is a new Message copied from the list, so changing it leaves the list alone.
PyResult<Owned> message_list_item(PyObject* self, PyObject* index) {
  auto borrowed = borrow_value<chat::MessageList>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  const std::vector<chat::Message>& messages = borrowed->value().messages;
  const auto length = static_cast<long long>(messages.size());
  const long long position = PyLong_AsLongLong(index);
  // PyLong_AsLongLong signals failure only by -1 together with a set error, so a real index of -1
  // passes this test.
  if (!(position == -1 && PyErr_Occurred() != nullptr)) {
    const long long resolved = position < 0 ? position + length : position;
    // The IndexError is built lazily from its type; the lambda hands out a new reference to it.
    if (resolved < 0 || resolved >= length) return std::unexpected(PyError::lazy(
        +[] {
          Py_INCREF(PyExc_IndexError);
          return PyExc_IndexError;
        },
        "Index out of bounds"));
    return into_python(chat::Message(messages[static_cast<std::size_t>(resolved)]));
  }
  // An index that is no usable integer may still be a slice; an error that is not an
  // ordinary one (a KeyboardInterrupt from __index__) ends the call instead.
  if (auto dropped = drop_ordinary_error(); !dropped) return std::unexpected(std::move(dropped.error()));
  if (Py_TYPE(index) == &PySlice_Type) {
    Py_ssize_t start = 0;
    Py_ssize_t stop = 0;
    Py_ssize_t step = 0;
    // PySlice_Unpack reads start, stop and step, and fails on a zero step or on a bound that is
    // not an index.
    if (PySlice_Unpack(index, &start, &stop, &step) < 0) return std::unexpected(PyError::fetch());
    // The slice's own length decides how many messages are visited: stepping an index
    // past the list could overflow with a huge step. Each visited index start + k * step
    // lies inside the list, so neither it nor k * step can overflow.
    const Py_ssize_t count = PySlice_AdjustIndices(static_cast<Py_ssize_t>(length), &start, &stop, step);
    // PyList_New(count) creates empty slots; each is filled exactly once in the loop.
    Owned list = Owned::steal_or_stop(PyList_New(count));
    for (Py_ssize_t k = 0; k < count; ++k) {
      const Py_ssize_t i = start + k * step;
      auto item = into_python(chat::Message(messages[static_cast<std::size_t>(i)]));
      if (!item) return std::unexpected(std::move(item.error()));
      // PyList_SET_ITEM steals the reference released from item, so no decref follows.
      PyList_SET_ITEM(list.get(), k, item->release());
    }
    return list;
  }
  // Reached when index is neither a usable integer nor a slice.
  return std::unexpected(PyError::type_error("MessageList indices must be integers or slices"));
}

// Converter for convert_argument that clones the Message held by the object.
PyResult<chat::Message> message_argument(PyObject* object) { return extract_clone<chat::Message>(object); }

// The in operator. The item is first converted to a Message, so an object that is not one ends
// with the conversion error rather than False. Then each message is compared with == in list
// order, stopping at the first match.
PyResult<int> message_list_contains(PyObject* self, PyObject* item) {
  auto borrowed = borrow_value<chat::MessageList>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  auto message = convert_argument(item, "message", message_argument);
  if (!message) return std::unexpected(std::move(message.error()));
  for (const chat::Message& candidate : borrowed->value().messages) {
    if (candidate == *message) return 1;
  }
  return 0;
}

// Mutably borrows the list and appends one message with author Author{Model, std::nullopt},
// channel_enum Main and ModelEndSampling content; its other fields keep their defaults. Returns
// None.
PyResult<Owned> message_list_append_model_end_sampling(PyObject* self, PyObject*) {
  auto borrowed = borrow_value_mut<chat::MessageList>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  chat::Message message;
  message.author = chat::Author{chat::AuthorKind::Model, std::nullopt};
  message.channel_enum = chat::MessageChannel::Main;
  message.content = chat::make_shared_content(chat::ModelEndSampling{});
  borrowed->value().messages.push_back(std::move(message));
  return none_object();
}

// Static constructor: extract_messages converts the argument to a vector that becomes the new
// list's messages.
PyResult<Owned> message_list_from_messages(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"messages"};
  static constexpr ArgumentSpec spec{"MessageList", "from_messages", positional, 0, 1};
  auto bound = bind_fastcall<1>(spec, args, nargs, kwnames);
  if (!bound) return std::unexpected(std::move(bound.error()));
  auto messages = convert_argument((*bound)[0], "messages", extract_messages);
  if (!messages) return std::unexpected(std::move(messages.error()));
  return into_python(chat::MessageList{std::move(*messages)});
}

// --- MessageListIterator -------------------------------------------------------------

// The iterator's own copy of the messages and the position of the next one.
struct MessageCursor {
  // Copied from the list when iteration starts, so appending to the list afterwards does not
  // change what the iterator yields.
  std::vector<chat::Message> messages;
  // Index of the next message to yield; equal to messages.size() once exhausted.
  std::size_t position = 0;
};

// iter(list): copies the whole message vector into a new MessageListIterator object.
PyResult<Owned> message_list_iter(PyObject* self) {
  auto borrowed = borrow_value<chat::MessageList>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  MessageCursor cursor{borrowed->value().messages, 0};
  return create_class_object<ValueLayer<MessageCursor>>(message_list_iterator_class,
                                                        std::tuple<MessageCursor>(std::move(cursor)));
}

// The borrow only checks that self holds a MessageCursor; the iterator then returns itself with a
// new reference, as the iterator protocol requires.
PyResult<Owned> message_iterator_iter(PyObject* self) {
  auto borrowed = borrow_value<MessageCursor>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  return Owned::borrow(self);
}

// The next message as a new object; at the end, no object and no exception.
PyResult<Owned> message_iterator_next(PyObject* self) {
  auto borrowed = borrow_value_mut<MessageCursor>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  MessageCursor& cursor = borrowed->value();
  // For tp_iternext, a null result with no error set means exhaustion, so the interpreter ends the
  // loop or raises StopIteration itself.
  if (cursor.position >= cursor.messages.size()) return Owned();
  // The position advances before into_python runs, so a failed conversion still moves past this
  // message.
  chat::Message message = cursor.messages[cursor.position];
  ++cursor.position;
  return into_python(std::move(message));
}

// to_json gives the same value as the class's getstate, the JSON state of the list.
PyResult<Owned> message_list_to_json(PyObject* self, PyObject*) {
  return ValueClass<MessageListDescription>::getstate(self, nullptr);
}

const ItemDef message_list_block_item_defs[] = {
    noargs_method<message_list_to_json>("to_json", "to_json($self)\n--\n\n"),
    noargs_method<message_list_append_model_end_sampling>("append_model_end_sampling",
                                                          "append_model_end_sampling($self)\n--\n\n"),
    fastcall_method<message_list_from_messages>("from_messages", "from_messages(messages)\n--\n\n", METH_STATIC),
};
// Mapping length and subscript give len() and [], tp_iter gives iteration, and sq_contains gives
// the in operator.
const SlotDef message_list_block_slots[] = {
    entry_slot<message_list_length>(Py_mp_length),
    entry_slot<message_list_item>(Py_mp_subscript),
    entry_slot<message_list_iter>(Py_tp_iter),
    entry_slot<message_list_contains>(Py_sq_contains),
};
const ClassItems message_list_block_items{message_list_block_item_defs, message_list_block_slots};

const SlotDef message_iterator_slots[] = {
    entry_slot<message_iterator_iter>(Py_tp_iter),
    entry_slot<message_iterator_next>(Py_tp_iternext),
};
// The iterator class has no methods of its own, only the two iterator slots.
const ClassItems message_iterator_record{{}, message_iterator_slots};

}  // namespace

// constinit forces constant initialization, which completes before any dynamic initializer runs,
// so the MethodBlocks below find these class definitions and their registries already set up.
constinit ClassDef message_class{ValueClass<MessageDescription>::spec()};
constinit ClassDef message_list_class{ValueClass<MessageListDescription>::spec()};
// The iterator class is built straight from its layer type and the slot record above, not from a
// value description.
constinit ClassDef message_list_iterator_class{layered_class_spec<ValueLayer<MessageCursor>>(
    "MessageListIterator", kChatModule, nullptr, "Iterator for MessageList to support Python iteration protocol.",
    false, &message_iterator_record)};

namespace {
// Ties the Message and MessageList items and slots defined above to their classes' registries.
MethodBlock message_block{message_class.registry, message_block_items};
MethodBlock message_list_block{message_list_class.registry, message_list_block_items};
}  // namespace

// A MessageList is refused as not a Sequence even though it supports len and indexing; any other
// object goes through the generic list conversion with Message elements.
PyResult<std::vector<chat::Message>> MessagesCodec::from_python(PyObject* object) {
  if (is_instance<chat::MessageList>(object)) return std::unexpected(not_an_instance(object, "Sequence"));
  return list_from_python<chat::Message>(object);
}

// This and the other codec directions delegate to the generic list helpers for Message elements.
PyResult<Owned> MessagesCodec::to_python(const std::vector<chat::Message>& value) {
  return list_to_python<chat::Message>(value);
}

void MessagesCodec::write_json(std::string& out, const std::vector<chat::Message>& value) {
  write_list_json<chat::Message>(out, value);
}

JsonRead<std::vector<chat::Message>> MessagesCodec::read_json(const base::JsonValue& value) {
  return read_list_json<chat::Message>(value);
}

void MessagesCodec::write_msgpack(base::MsgpackWriter& out, const std::vector<chat::Message>& value) {
  write_list_msgpack<chat::Message>(out, value);
}

MsgpackRead<std::vector<chat::Message>> MessagesCodec::read_msgpack(base::MsgpackReader& reader) {
  return read_list_msgpack<chat::Message>(reader);
}

// Takes the message by value and moves it into the new Python object.
PyResult<Owned> message_into_python(chat::Message message) { return into_python(std::move(message)); }

}  // namespace druvo::python
