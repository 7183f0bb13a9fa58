/*
 * Defines four Python enumeration classes for the chat module from one template. EnumInfo gives
 * each enum its class name and its member names in id order, and EnumRecordOf turns these into
 * class attributes, the name and value properties, the static constructors and the slots. Class
 * attributes, from_id, from_str and member_object all return objects through cached_member.
 * cached_member makes one object per member on first use and keeps it in g_cells for the rest of
 * the process. Members compare and hash as their integer ids, and they pickle as a call to the
 * class's from_id.
 */
#include "python/chat/chat_enums.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/panic.h"
#include "python/chat/chat_support.h"
#include "python/machinery/arguments.h"
#include "python/machinery/lock.h"
#include "python/machinery/objects.h"
#include "python/machinery/registry.h"
#include "python/machinery/status_error.h"

namespace druvo::python {

// --- Class descriptions --------------------------------------------------------------

template <class E>
struct EnumInfo;

// In each specialization the names, views and lowered arrays share one order, where index i is
// member id i. member_object and enum_from_python cast between the C++ enumerator and that index,
// so this order must match the enumerators' numeric values. kMemberCount is taken from
// names.size().
template <>
struct EnumInfo<chat::AuthorKind> {
  static constexpr const char* class_name = "AuthorKind";
  static constexpr std::string_view enum_expected = "enum AuthorKind";
  static constexpr std::array<const char*, 4> names = {"User", "Model", "Tool", "System"};
  static constexpr std::array<std::string_view, 4> views = {"User", "Model", "Tool", "System"};
  // Only these lower-cased forms are searched by from_str, so a name matches regardless of case.
  static constexpr std::array<std::string_view, 4> lowered = {"user", "model", "tool", "system"};
  static ClassDef& def() { return author_kind_class; }
};

template <>
struct EnumInfo<chat::MessageChannel> {
  static constexpr const char* class_name = "MessageChannel";
  static constexpr std::string_view enum_expected = "enum MessageChannel";
  static constexpr std::array<const char*, 5> names = {"Main", "Analysis", "Final", "Commentary", "ToolArtifact"};
  static constexpr std::array<std::string_view, 5> views = {"Main", "Analysis", "Final", "Commentary",
                                                            "ToolArtifact"};
  // "toolartifact" is the lower case of ToolArtifact: from_str("TOOLARTIFACT") finds member 4, but
  // "tool_artifact" finds nothing.
  static constexpr std::array<std::string_view, 5> lowered = {"main", "analysis", "final", "commentary",
                                                              "toolartifact"};
  static ClassDef& def() { return message_channel_class; }
};

template <>
struct EnumInfo<chat::ImageFormat> {
  static constexpr const char* class_name = "ImageFormat";
  static constexpr std::string_view enum_expected = "enum ImageFormat";
  static constexpr std::array<const char*, 3> names = {"Png", "Jpeg", "Webp"};
  static constexpr std::array<std::string_view, 3> views = {"Png", "Jpeg", "Webp"};
  static constexpr std::array<std::string_view, 3> lowered = {"png", "jpeg", "webp"};
  static ClassDef& def() { return image_format_class; }
};

template <>
struct EnumInfo<chat::AudioFormat> {
  static constexpr const char* class_name = "AudioFormat";
  static constexpr std::string_view enum_expected = "enum AudioFormat";
  static constexpr std::array<const char*, 5> names = {"Wav", "Mp3", "Flac", "Dmel", "Mel"};
  static constexpr std::array<std::string_view, 5> views = {"Wav", "Mp3", "Flac", "Dmel", "Mel"};
  static constexpr std::array<std::string_view, 5> lowered = {"wav", "mp3", "flac", "dmel", "mel"};
  static ClassDef& def() { return audio_format_class; }
};

namespace {

// Number of members. It bounds every id, sizes the cell array and sizes the variants tuple.
template <class E>
constexpr std::size_t kMemberCount = EnumInfo<E>::names.size();

// --- The member cache ----------------------------------------------------------------

struct MemberCell {
  // Stays null until the first successful fill. Once set, it is never replaced, so readers may use
  // it without taking the mutex.
  std::atomic<PyObject*> object{nullptr};  // one strong reference, never released
  // Serializes threads filling this cell, so at most one object is stored per member.
  std::mutex filling;
};

// One zero-initialized cell per member for each enum type.
template <class E>
std::array<MemberCell, kMemberCount<E>> g_cells;

// On the fast path, an acquire load finds the stored object. Otherwise the interpreter lock is
// released, the cell mutex is taken, the cell is checked again, and only then is the member
// created under PyGILState_Ensure. The object is published with a release store that pairs with
// the acquire loads.
template <class E>
PyResult<Owned> cached_member(std::uint32_t id) {
  // An out-of-range id ends the process instead of raising. Callers pass either a C++ enumerator
  // value or an id already checked by enum_from_id.
  if (id >= kMemberCount<E>) panic(fmt::format("{} member id {} out of range", EnumInfo<E>::class_name, id));
  PyTypeObject* type = type_object_or_stop(EnumInfo<E>::def());
  MemberCell& cell = g_cells<E>[id];
  if (PyObject* object = cell.object.load(std::memory_order_acquire)) return Owned::borrow(object);

  // The lock is given up while waiting for a thread that is filling the cell (it needs
  // the lock to allocate); the filler takes it back for the allocation.
  std::optional<PyError> failure;
  {
    UnlockedScope unlocked;
    // Skips the mutex when another thread filled the cell between the fast-path load and the
    // unlock.
    if (cell.object.load(std::memory_order_acquire) == nullptr) {
      std::lock_guard filling(cell.filling);
      // A thread that waited on the mutex sees the winner's object here and does not create a
      // second one.
      if (cell.object.load(std::memory_order_acquire) == nullptr) {
        const PyGILState_STATE state = PyGILState_Ensure();
        auto made = create_enum_member(type, id);
        if (made) {
          // The cell takes over the reference, so the object lives as long as the process.
          cell.object.store(made->release(), std::memory_order_release);
        } else {
          // The cell stays null on failure, so a later call tries again.
          failure.emplace(std::move(made.error()));
        }
        PyGILState_Release(state);
      }
    }
  }
  // Returned only after UnlockedScope has ended, so the caller holds the interpreter lock again
  // when the error surfaces.
  if (failure) return std::unexpected(std::move(*failure));
  // The cell cannot be null here: this thread or an earlier filler stored it before the checks
  // passed.
  return Owned::borrow(cell.object.load(std::memory_order_acquire));
}

// One instance per (enum, id) pair, so each class attribute's getter needs no argument. enum_items
// binds them by name.
template <class E, std::uint32_t Id>
PyResult<Owned> member_attribute() {
  return cached_member<E>(Id);
}

// --- Slots ---------------------------------------------------------------------------

template <class E>
PyResult<Owned> enum_repr(PyObject* self) {
  // Example: the AuthorKind member with id 2 gives "AuthorKind.Tool".
  const std::uint32_t id = enum_member_id(self);
  return make_str(fmt::format("{}.{}", EnumInfo<E>::class_name, EnumInfo<E>::names[id]));
}

// int() of a member is its id, e.g. int(ImageFormat.Webp) is 2.
PyResult<Owned> enum_int(PyObject* self) { return u64_to_python(enum_member_id(self)); }

// Members hash like the ids they compare equal to (the hash of a small non-negative int
// is the int itself), so a member and its id find each other in sets and dicts.
PyResult<Py_hash_t> enum_hash(PyObject* self) { return static_cast<Py_hash_t>(enum_member_id(self)); }

// Only == and != are answered; ordering operators get NotImplemented. Example:
// MessageChannel.Final == 2 is True. MessageChannel.Final == "Final" yields NotImplemented here,
// so Python falls back to identity and gives False.
template <class E>
PyResult<Owned> enum_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) return Owned::borrow(Py_NotImplemented);
  const std::int64_t id = enum_member_id(self);
  std::int64_t other_id = 0;
  PyTypeObject* type = type_object_or_stop(EnumInfo<E>::def());
  if (Py_TYPE(other) == type || PyType_IsSubtype(Py_TYPE(other), type)) {
    other_id = enum_member_id(other);
  } else {
    const long value = PyLong_AsLong(other);
    if (value == -1 && PyErr_Occurred() != nullptr) {
      // Not an integer: the comparison is not answered. A KeyboardInterrupt from the
      // other operand's __index__ is raised, not taken for an answer.
      if (auto dropped = drop_ordinary_error(); !dropped) return std::unexpected(std::move(dropped.error()));
      return Owned::borrow(Py_NotImplemented);
    }
    // Integers beyond int32 cannot equal any id, so the comparison is left unanswered rather than
    // compared after narrowing.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
      return Owned::borrow(Py_NotImplemented);
    }
    other_id = value;
  }
  // For Py_NE the result is inverted: equal ids give False.
  return bool_to_python((id == other_id) == (op == Py_EQ));
}

// --- Methods and properties ----------------------------------------------------------

template <class E>
PyResult<Owned> enum_name(PyObject* self, void*) {
  return make_str(EnumInfo<E>::names[enum_member_id(self)]);
}

PyResult<Owned> enum_value(PyObject* self, void*) { return u64_to_python(enum_member_id(self)); }

// Pickles as (from_id, (id,)), where from_id is looked up through the chat module. Unpickling
// therefore returns the cached member.
template <class E>
PyResult<Owned> enum_reduce(PyObject* self, PyObject*) {
  auto from_id = chat_module_attribute(EnumInfo<E>::class_name, "from_id");
  if (!from_id) return std::unexpected(std::move(from_id.error()));
  Owned id = u64_to_python(enum_member_id(self));
  return Owned::steal_or_stop(Py_BuildValue("(O(O))", from_id->get(), id.get()));
}

// Errors from PyLong_AsLong, such as a non-integer or a value too big for long, are fetched and
// returned. Values that fit in long but not in int32 give integer_out_of_range.
PyResult<std::int32_t> i32_from_python(PyObject* object) {
  const long value = PyLong_AsLong(object);
  if (value == -1 && PyErr_Occurred() != nullptr) return std::unexpected(PyError::fetch());
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(integer_out_of_range());
  }
  return static_cast<std::int32_t>(value);
}

// Takes a single "id" argument, narrows it to int32, validates it with enum_from_id, and returns
// the cached member. Example: ImageFormat.from_id(7) raises ValueError "No enum matching 7".
template <class E>
PyResult<Owned> enum_from_id_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"id"};
  static constexpr ArgumentSpec spec{EnumInfo<E>::class_name, "from_id", positional, 0, 1};
  auto bound = bind_fastcall<1>(spec, args, nargs, kwnames);
  if (!bound) return std::unexpected(std::move(bound.error()));
  auto id = convert_argument((*bound)[0], "id", i32_from_python);
  if (!id) return std::unexpected(std::move(id.error()));
  auto member = enum_from_id<E>(*id);
  if (!member) return std::unexpected(std::move(member.error()));
  return cached_member<E>(static_cast<std::uint32_t>(*member));
}

// The text of `name` and its full Unicode lower-case form, both as UTF-8.
PyResult<std::pair<std::string, std::string>> name_and_lowered(PyObject* name) {
  auto text = text_from_python(name);
  if (!text) return std::unexpected(std::move(text.error()));
  // Calls str.lower through the type with name as its argument. This uses str's own method, so a
  // str subclass's lower override is not consulted.
  Owned lowered = Owned::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower", "O", name));
  if (!lowered) return std::unexpected(PyError::fetch());
  auto lowered_text = text_from_python(lowered.get());
  if (!lowered_text) return std::unexpected(std::move(lowered_text.error()));
  return std::pair(std::move(*text), std::move(*lowered_text));
}

// Case-insensitive lookup by name: from_str("JPEG") returns ImageFormat.Jpeg. On no match, the
// status is turned into a Python error whose message quotes the name as given.
template <class E>
PyResult<Owned> enum_from_str_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"name"};
  static constexpr ArgumentSpec spec{EnumInfo<E>::class_name, "from_str", positional, 0, 1};
  auto bound = bind_fastcall<1>(spec, args, nargs, kwnames);
  if (!bound) return std::unexpected(std::move(bound.error()));
  auto texts = convert_argument((*bound)[0], "name", name_and_lowered);
  if (!texts) return std::unexpected(std::move(texts.error()));
  auto member = enum_from_name<E>(texts->first, texts->second);
  if (!member) return std::unexpected(status_to_python_error(member.error()));
  return cached_member<E>(static_cast<std::uint32_t>(*member));
}

// Returns every member in id order. Each entry is a new object from create_enum_member rather than
// the cached one, yet it still compares equal to the cached member through its id.
template <class E>
PyResult<Owned> enum_variants(PyObject*, PyObject*) {
  PyTypeObject* type = type_object_or_stop(EnumInfo<E>::def());
  Owned tuple = Owned::steal_or_stop(PyTuple_New(static_cast<Py_ssize_t>(kMemberCount<E>)));
  for (std::uint32_t id = 0; id < kMemberCount<E>; ++id) {
    auto member = create_enum_member(type, id);
    if (!member) return std::unexpected(std::move(member.error()));
    // PyTuple_SET_ITEM takes over the released reference; id is always within the tuple's size.
    PyTuple_SET_ITEM(tuple.get(), id, member->release());
  }
  return tuple;
}

// --- Class records -------------------------------------------------------------------

template <class E, std::size_t... I>
std::array<ItemDef, sizeof...(I) + 6> enum_items(std::index_sequence<I...>) {
  return {
      class_attribute(EnumInfo<E>::names[I], &member_attribute<E, static_cast<std::uint32_t>(I)>)...,
      property_getter<enum_name<E>>("name", nullptr),
      property_getter<enum_value>("value", nullptr),
      noargs_method<enum_reduce<E>>("__reduce__", "__reduce__($self)\n--\n\n"),
      fastcall_method<enum_from_id_method<E>>("from_id", "from_id(id)\n--\n\n", METH_STATIC),
      fastcall_method<enum_from_str_method<E>>("from_str", "from_str(name)\n--\n\n", METH_STATIC),
      noargs_method<enum_variants<E>>("variants", "variants()\n--\n\n", METH_STATIC),
  };
}

// Holds one item table and one slot table per enum type, shared by its ClassDef.
template <class E>
struct EnumRecordOf {
  static inline const auto items = enum_items<E>(std::make_index_sequence<kMemberCount<E>>{});
  static inline const SlotDef slots[] = {
      entry_slot<enum_repr<E>>(Py_tp_repr),
      entry_slot<enum_int>(Py_nb_int),
      entry_slot<enum_richcompare<E>>(Py_tp_richcompare),
      entry_slot<enum_hash>(Py_tp_hash),
  };
  // record refers to items and slots, which is what the ClassDef below stores.
  static constinit inline const ClassItems record{items, slots};
};

}  // namespace

// Each ClassDef places its class in kChatModule with its record. EnumInfo::def returns these, and
// type_object_or_stop resolves the live type from them.
constinit ClassDef author_kind_class{
    enum_class_spec("AuthorKind", kChatModule, "", &EnumRecordOf<chat::AuthorKind>::record)};
constinit ClassDef message_channel_class{
    enum_class_spec("MessageChannel", kChatModule, "", &EnumRecordOf<chat::MessageChannel>::record)};
constinit ClassDef image_format_class{
    enum_class_spec("ImageFormat", kChatModule, "", &EnumRecordOf<chat::ImageFormat>::record)};
constinit ClassDef audio_format_class{
    enum_class_spec("AudioFormat", kChatModule, "", &EnumRecordOf<chat::AudioFormat>::record)};

// Uses the enumerator's numeric value as the id and returns the cached object.
PyResult<Owned> member_object(chat::AuthorKind member) {
  return cached_member<chat::AuthorKind>(static_cast<std::uint32_t>(member));
}
PyResult<Owned> member_object(chat::MessageChannel member) {
  return cached_member<chat::MessageChannel>(static_cast<std::uint32_t>(member));
}
PyResult<Owned> member_object(chat::ImageFormat member) {
  return cached_member<chat::ImageFormat>(static_cast<std::uint32_t>(member));
}
PyResult<Owned> member_object(chat::AudioFormat member) {
  return cached_member<chat::AudioFormat>(static_cast<std::uint32_t>(member));
}

// Accepts instances of the class or of a subclass. Anything else, including a plain int equal to
// an id, gives the not_an_instance error, even though == would accept that int.
template <class E>
PyResult<E> enum_from_python(PyObject* object) {
  PyTypeObject* type = type_object_or_stop(EnumInfo<E>::def());
  if (Py_TYPE(object) != type && !PyType_IsSubtype(Py_TYPE(object), type)) {
    return std::unexpected(not_an_instance(object, EnumInfo<E>::class_name));
  }
  return static_cast<E>(enum_member_id(object));
}

// Example for ImageFormat: -1 and 3 fail, while 2 gives Webp.
template <class E>
PyResult<E> enum_from_id(std::int32_t id) {
  if (id < 0 || static_cast<std::size_t>(id) >= kMemberCount<E>) {
    return std::unexpected(PyError::value_error(fmt::format("No enum matching {}", id)));
  }
  return static_cast<E>(id);
}

// Matches against lowered only; name is used just in the error message. The first matching index
// in id order wins.
template <class E>
std::expected<E, base::Status> enum_from_name(std::string_view name, std::string_view lowered) {
  const auto& candidates = EnumInfo<E>::lowered;
  for (std::size_t id = 0; id < candidates.size(); ++id) {
    if (candidates[id] == lowered) return static_cast<E>(id);
  }
  return std::unexpected(base::Status(base::CanonicalCode::InvalidArgument,
                                      fmt::format("No value in enum with name matching {}", name)));
}

// Same order as names, so index i names member id i.
template <class E>
std::span<const std::string_view> member_names() {
  return EnumInfo<E>::views;
}

template <class E>
std::string_view member_enum_expected() {
  return EnumInfo<E>::enum_expected;
}

// Explicit instantiations let other files call the header's templates for these four enums. A new
// enum also needs an EnumInfo, a ClassDef, a member_object overload and a line here.
#define DRUVO_ENUM_INSTANCES(E)                                     \
  template std::string_view member_enum_expected<E>();              \
  template std::span<const std::string_view> member_names<E>();     \
  template PyResult<E> enum_from_python<E>(PyObject*);              \
  template PyResult<E> enum_from_id<E>(std::int32_t);               \
  template std::expected<E, base::Status> enum_from_name<E>(std::string_view, std::string_view);
DRUVO_ENUM_INSTANCES(chat::AuthorKind)
DRUVO_ENUM_INSTANCES(chat::MessageChannel)
DRUVO_ENUM_INSTANCES(chat::ImageFormat)
DRUVO_ENUM_INSTANCES(chat::AudioFormat)
#undef DRUVO_ENUM_INSTANCES

}  // namespace druvo::python
