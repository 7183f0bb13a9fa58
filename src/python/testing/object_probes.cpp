// Probe classes and functions of _druvo_machinery_test for object records: creation
// (also when allocation or the class build fails), the borrow flag, the creating-thread
// check of thread-bound layers, deallocation on any thread, enumeration members; and
// hooks that drive the parse-error conversion and the render-error texts.
#include "python/testing/object_probes.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/panic.h"
#include "chat/message.h"
#include "chat/parse.h"
#include "chat/render_error.h"
#include "python/machinery/arguments.h"
#include "python/machinery/class_object.h"
#include "python/machinery/module_support.h"
#include "python/machinery/objects.h"
#include "python/parse_errors/parse_errors.h"
#include "python/renderers/objects_native_names.h"

namespace druvo::python::testing {
namespace {

// Module name handed to every class spec in this file, so each probe class reports it as its
// module.
constexpr const char* kModule = "druvo_renderers._druvo_machinery_test";

using Args = PyObject* const*;

// How many probe values holding a payload have been released.
std::int64_t released_values = 0;

// A probe value: a Python payload (its reference count shows whether the value was
// released, and how often), a number, and a switch that makes its release stop.
struct Tracked {
  // The release counter looks only at this member: a value is counted when its payload still tests
  // true as the value is destroyed.
  Owned payload;
  std::int64_t number = 0;
  // Set only by arm_stop_on_release, under an exclusive borrow. The move constructor takes it and
  // clears it on the source, so only the value that finally holds it stops.
  bool stop_on_release = false;

  // The payload Owned is moved in, so the value keeps whatever reference the caller's Owned
  // carried.
  Tracked(Owned held, std::int64_t n) : payload(std::move(held)), number(n) {}
  // std::exchange clears the source's switch. If a moved-from temporary kept it, its destruction
  // would panic too.
  Tracked(Tracked&& other) noexcept
      : payload(std::move(other.payload)),
        number(other.number),
        stop_on_release(std::exchange(other.stop_on_release, false)) {}
  // Values are moved into a record when it is created and are never move-assigned afterward.
  Tracked& operator=(Tracked&&) = delete;
  // Destructors are implicitly noexcept. noexcept(false) removes that, so the panic below is not
  // cut short by std::terminate at the destructor boundary.
  ~Tracked() noexcept(false) {
    // Counted before the stop check, so an armed value that holds a payload still raises
    // released_values by one before it stops.
    if (payload) ++released_values;
    if (stop_on_release) panic("probe value stopped while being released");
  }
};

// A one-layer chain with no base. Its AnyThread setting lets _ValueProbe objects be used and
// deallocated from any thread.
struct ValueLayer {
  using Base = void;
  using Value = Tracked;
  // Only the root layers declare a threading mode; the child layers below declare none.
  static constexpr Threading threading = Threading::AnyThread;
};

// A renderer-shaped chain: a thread-bound root and one subclass layer with a value.
struct BoundRootLayer {
  using Base = void;
  using Value = Tracked;
  // CreatingThread puts this chain under the creating-thread check, which bound_root_number and
  // bound_hold_exclusive exercise.
  static constexpr Threading threading = Threading::CreatingThread;
  // Takes the renderer's native name from native_names, so this probe chain mirrors a renderer's
  // root.
  static constexpr const char* native_name = native_names::kRenderer;
};
// A second layer with its own Tracked value. A record of this chain holds two values, root first,
// as bound_child_new builds them.
struct BoundChildLayer {
  using Base = BoundRootLayer;
  using Value = Tracked;
  // Takes a renderer subclass's native name, paired with the root above.
  static constexpr const char* native_name = native_names::kKimiK2;
};

// A parser-shaped chain: a thread-bound root and an empty subclass layer.
struct ParserRootLayer {
  using Base = void;
  using Value = Tracked;
  // A thread-bound root, like BoundRootLayer, but in the parser-shaped chain.
  static constexpr Threading threading = Threading::CreatingThread;
  // Takes the parser's native name from native_names.
  static constexpr const char* native_name = native_names::kParser;
};
// A layer with NoValue adds no data. Creation passes NoValue{} in its slot, and all state lives in
// the root's Tracked.
struct ParserChildLayer {
  using Base = ParserRootLayer;
  using Value = NoValue;
  // Takes a parser subclass's native name.
  static constexpr const char* native_name = native_names::kQwen3Parser;
};

// PyLong_AsLongLong signals failure as -1 with an error set, so a real -1 (no error pending)
// passes through. Out-of-range ints and non-integers fail with the fetched Python error.
PyResult<std::int64_t> to_int64(PyObject* object) {
  const long long value = PyLong_AsLongLong(object);
  if (value == -1 && PyErr_Occurred() != nullptr) return std::unexpected(PyError::fetch());
  return static_cast<std::int64_t>(value);
}

// The UTF-8 buffer belongs to the str object, so it is copied with its explicit size; embedded NUL
// characters survive. Non-str objects and strings that cannot encode to UTF-8 yield the fetched
// error.
PyResult<std::string> to_text(PyObject* object) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (utf8 == nullptr) return std::unexpected(PyError::fetch());
  return std::string(utf8, static_cast<std::size_t>(size));
}

// Takes over the new int through steal_or_stop, so callers get an Owned rather than a PyResult and
// have no error to check.
Owned number_object(std::int64_t number) { return Owned::steal_or_stop(PyLong_FromLongLong(number)); }

// An exception raised by fn is fetched into the PyResult. It then travels back through hold and
// the method wrappers like any other error.
PyResult<Owned> call_no_args(PyObject* fn) {
  PyObject* result = PyObject_CallNoArgs(fn);
  if (result == nullptr) return std::unexpected(PyError::fetch());
  return Owned::steal(result);
}

// Binds the single argument `fn` of the hold_* methods.
PyResult<PyObject*> bind_fn(std::string_view class_name, std::string_view function, Args args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  // The hold_* methods take exactly this one parameter, fn.
  static constexpr std::string_view positional[] = {"fn"};
  const ArgumentSpec spec{class_name, function, positional, 0, 1};
  // Binding fails with the Python argument error for a wrong count or unknown keyword; that error
  // is passed on unchanged.
  auto bound = bind_fastcall<1>(spec, args, nargs, kwnames);
  if (!bound) return std::unexpected(std::move(bound.error()));
  // The result is the caller's argument pointer itself; no new reference is taken.
  return (*bound)[0];
}

// Calls fn() while holding a borrow of the kind `Exclusive` on `self`.
template <class Layer, bool Exclusive>
PyResult<Owned> hold(PyObject* self, PyObject* fn) {
  // The borrow kind is chosen at compile time. In both branches `borrowed` stays in scope across
  // call_no_args, so fn runs, and may re-enter the object, while the borrow is held.
  if constexpr (Exclusive) {
    auto borrowed = borrow_exclusive<Layer>(self);
    if (!borrowed) return std::unexpected(std::move(borrowed.error()));
    return call_no_args(fn);
  } else {
    auto borrowed = borrow_shared<Layer>(self);
    if (!borrowed) return std::unexpected(std::move(borrowed.error()));
    return call_no_args(fn);
  }
}

// The raw flag, read without a borrow or a thread check.
template <class Layer>
PyResult<Owned> get_borrow_flag(PyObject* self, void*) {
  // No borrow is taken, so tests can read the flag from inside a fn passed to hold_shared or
  // hold_exclusive and see the borrow that is currently held.
  return number_object(borrow_flag_of<Layer>(self).load());
}

// ---------------------------------------------------------------------------------
// _ValueProbe(payload, number=0): a value class, usable from any thread.

extern ClassDef value_class;

// Builds an object of `subtype`, so Python subclasses of _ValueProbe get the Tracked value as
// well. number is optional and defaults to 0, e.g. _ValueProbe(x) gives number 0.
PyResult<Owned> value_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view positional[] = {"payload", "number"};
  static constexpr ArgumentSpec spec{"_ValueProbe", "__new__", positional, 0, 1};
  auto binding = bind_tuple_and_dict<2>(spec, args, kwargs);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto& bound = *binding;
  std::int64_t number = 0;
  // bound[1] stays null when number was not given, leaving the default 0.
  if (bound[1] != nullptr) {
    auto converted = convert_argument(bound[1], "number", to_int64);
    if (!converted) return std::unexpected(std::move(converted.error()));
    number = *converted;
  }
  // The braced list holds one value per layer; this chain has a single layer.
  return create_object_of_subtype<ValueLayer>(subtype, {Tracked(Owned::borrow(bound[0]), number)});
}

// Takes a shared borrow, so reading number fails while an exclusive borrow is held, e.g. inside
// hold_exclusive's fn.
PyResult<Owned> value_get_number(PyObject* self, void*) {
  auto borrowed = borrow_shared<ValueLayer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  return number_object(borrowed->value().number);
}

// Converts before borrowing. Any Python code run by the conversion (such as __index__) therefore
// runs with no borrow held, and a bad value never touches the flag.
PyResult<void> value_set_number(PyObject* self, PyObject* value, void*) {
  auto converted = to_int64(value);
  if (!converted) return std::unexpected(std::move(converted.error()));
  // The exclusive borrow fails if any other borrow is live, e.g. during hold_shared's fn.
  auto borrowed = borrow_exclusive<ValueLayer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  borrowed->value().number = *converted;
  return {};
}

// Binds fn, then calls it under a shared borrow of the value layer.
PyResult<Owned> value_hold_shared(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  auto fn = bind_fn("_ValueProbe", "hold_shared", args, nargs, kwnames);
  if (!fn) return std::unexpected(std::move(fn.error()));
  return hold<ValueLayer, false>(self, *fn);
}

// Binds fn, then calls it under an exclusive borrow of the value layer.
PyResult<Owned> value_hold_exclusive(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  auto fn = bind_fn("_ValueProbe", "hold_exclusive", args, nargs, kwnames);
  if (!fn) return std::unexpected(std::move(fn.error()));
  return hold<ValueLayer, true>(self, *fn);
}

// Returns an error while the shared borrow is still in scope. Tests use this to see the flag after
// an error leaves a borrowed method.
PyResult<Owned> value_fail_while_borrowed(PyObject* self, PyObject*) {
  auto borrowed = borrow_shared<ValueLayer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  return std::unexpected(PyError::value_error("probe failed while borrowed"));
}

// An exclusive borrow is required, so arming fails while any other borrow is live. Once armed,
// destroying the value runs the stop in Tracked's destructor.
PyResult<Owned> value_arm_stop_on_release(PyObject* self, PyObject*) {
  auto borrowed = borrow_exclusive<ValueLayer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  borrowed->value().stop_on_release = true;
  return Owned::borrow(Py_None);
}

// number appears twice, once as getter and once as setter under the same name, forming one
// read-write property.
const ItemDef value_record_items[] = {
    property_getter<value_get_number>("number", "The probe's number."),
    property_setter<value_set_number>("number", nullptr),
    property_getter<get_borrow_flag<ValueLayer>>("borrow_flag", "The raw borrow flag."),
    fastcall_method<value_hold_shared>("hold_shared", "hold_shared($self, fn)\n--\n\n"),
    fastcall_method<value_hold_exclusive>("hold_exclusive", "hold_exclusive($self, fn)\n--\n\n"),
    noargs_method<value_fail_while_borrowed>("fail_while_borrowed", "fail_while_borrowed($self)\n--\n\n"),
    noargs_method<value_arm_stop_on_release>("arm_stop_on_release", "arm_stop_on_release($self)\n--\n\n"),
};
// The only slot is tp_new, wired to value_new, which makes _ValueProbe constructible from Python.
const SlotDef value_record_slots[] = {entry_slot<value_new>(Py_tp_new)};
// Pairs the items with the slots for the class spec below.
const ClassItems value_record{value_record_items, value_record_slots};

// A root class spec (base nullptr) built from the single-layer ValueLayer chain.
constinit ClassDef value_class{layered_class_spec<ValueLayer>(
    "_ValueProbe", kModule, nullptr, "_ValueProbe(payload, number=0)\n--\n\n", true, &value_record)};

// A value class that can never be built.
PyResult<Owned> never_attribute() { return std::unexpected(PyError::value_error("never buildable")); }
// NEVER's producer always returns an error. This class therefore drives the creation path where
// the class build fails, reached through make_unbuildable_value.
const ItemDef unbuildable_items[] = {class_attribute("NEVER", never_attribute)};
// The slot list is empty, so this class has no Python constructor.
const ClassItems unbuildable_record{unbuildable_items, {}};
// This class is absent from add_object_probes' list, so it is reached only through
// make_unbuildable_value.
constinit ClassDef unbuildable_value_class{layered_class_spec<ValueLayer>(
    "_UnbuildableValueProbe", kModule, nullptr, "", false, &unbuildable_record)};

// ---------------------------------------------------------------------------------
// _BoundProbe (root, no constructor) and _BoundChildProbe(root_payload, child_payload).

PyResult<Owned> bound_root_number(PyObject* self, PyObject*) {
  // The shared borrow of the thread-bound root is where the creating-thread check applies to this
  // method.
  auto borrowed = borrow_shared<BoundRootLayer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  return number_object(borrowed->value().number);
}

// Binds fn, then runs it under an exclusive borrow of the thread-bound root.
PyResult<Owned> bound_hold_exclusive(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  auto fn = bind_fn("_BoundProbe", "hold_exclusive", args, nargs, kwnames);
  if (!fn) return std::unexpected(std::move(fn.error()));
  return hold<BoundRootLayer, true>(self, *fn);
}

// The root has no slots and so no tp_new; its objects come from _BoundChildProbe.
const ItemDef bound_root_items[] = {
    noargs_method<bound_root_number>("root_number", "root_number($self)\n--\n\n"),
    fastcall_method<bound_hold_exclusive>("hold_exclusive", "hold_exclusive($self, fn)\n--\n\n"),
    property_getter<get_borrow_flag<BoundRootLayer>>("borrow_flag", "The raw borrow flag."),
};
// No slots are given, so _BoundProbe cannot be constructed directly.
const ClassItems bound_root_record{bound_root_items, {}};
// A root spec: base nullptr, the thread-bound BoundRootLayer chain.
constinit ClassDef bound_root_class{layered_class_spec<BoundRootLayer>("_BoundProbe", kModule, nullptr, "", true,
                                                                       &bound_root_record)};

// Both payloads are required. The root value gets number 1 and the child value number 2, listed
// root first.
PyResult<Owned> bound_child_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view positional[] = {"root_payload", "child_payload"};
  static constexpr ArgumentSpec spec{"_BoundChildProbe", "__new__", positional, 0, 2};
  auto binding = bind_tuple_and_dict<2>(spec, args, kwargs);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto& bound = *binding;
  return create_object_of_subtype<BoundChildLayer>(
      subtype, {Tracked(Owned::borrow(bound[0]), 1), Tracked(Owned::borrow(bound[1]), 2)});
}

// A method of the subclass: checks the subclass layer, then the root layer.
PyResult<Owned> bound_child_number(PyObject* self, PyObject*) {
  auto borrowed = borrow_shared<BoundChildLayer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  // Combines both layers' values. With the numbers set at creation, 2 + 10 * 1 gives 12; a
  // different result means the layers were mixed up.
  return number_object(borrowed->value().number + 10 * borrowed->value<BoundRootLayer>().number);
}

const ItemDef bound_child_items[] = {
    noargs_method<bound_child_number>("child_number", "child_number($self)\n--\n\n"),
};
// The subclass's own tp_new is bound_child_new.
const SlotDef bound_child_slots[] = {entry_slot<bound_child_new>(Py_tp_new)};
// Pairs the child's items with its slots.
const ClassItems bound_child_record{bound_child_items, bound_child_slots};
// Names bound_root_class as base, making _BoundChildProbe a Python subclass of _BoundProbe.
constinit ClassDef bound_child_class{layered_class_spec<BoundChildLayer>(
    "_BoundChildProbe", kModule, &bound_root_class, "_BoundChildProbe(root_payload, child_payload)\n--\n\n",
    false, &bound_child_record)};

// ---------------------------------------------------------------------------------
// _ParserProbe (root, no constructor) and _ParserChildProbe(payload), an empty layer.

PyResult<Owned> parser_feed(PyObject* self, PyObject*) {
  // Takes an exclusive borrow of the root layer. It is reached through _ParserChildProbe objects,
  // since the root has no constructor.
  auto borrowed = borrow_exclusive<ParserRootLayer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  // Starts from the 0 set at creation, so the first call returns 1 and the second 2.
  borrowed->value().number += 1;
  return number_object(borrowed->value().number);
}

const ItemDef parser_root_items[] = {
    noargs_method<parser_feed>("feed", "feed($self)\n--\n\n"),
};
// No slots are given, so _ParserProbe has no constructor.
const ClassItems parser_root_record{parser_root_items, {}};
// A root spec for the thread-bound parser-shaped chain.
constinit ClassDef parser_root_class{layered_class_spec<ParserRootLayer>("_ParserProbe", kModule, nullptr, "",
                                                                         true, &parser_root_record)};

PyResult<Owned> parser_child_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view positional[] = {"payload"};
  static constexpr ArgumentSpec spec{"_ParserChildProbe", "__new__", positional, 0, 1};
  auto binding = bind_tuple_and_dict<1>(spec, args, kwargs);
  if (!binding) return std::unexpected(std::move(binding.error()));
  // The root layer gets a Tracked value with number 0; the empty child layer gets NoValue{}.
  return create_object_of_subtype<ParserChildLayer>(subtype, {Tracked(Owned::borrow((*binding)[0]), 0), NoValue{}});
}

// The child's tp_new is parser_child_new.
const SlotDef parser_child_slots[] = {entry_slot<parser_child_new>(Py_tp_new)};
// No items: the child's only addition is its constructor.
const ClassItems parser_child_record{{}, parser_child_slots};
// Names parser_root_class as base, so feed is inherited.
constinit ClassDef parser_child_class{layered_class_spec<ParserChildLayer>(
    "_ParserChildProbe", kModule, &parser_root_class, "_ParserChildProbe(payload)\n--\n\n", false,
    &parser_child_record)};

// ---------------------------------------------------------------------------------
// _EnumProbe: members hold their id only.

PyResult<Owned> enum_value(PyObject* self, void*) { return number_object(enum_member_id(self)); }

// value reads the stored member id through enum_member_id.
const ItemDef enum_items[] = {property_getter<enum_value>("value", "The member id.")};
// Pairs the enum items with an empty slot list.
const ClassItems enum_record{enum_items, {}};
// The spec gets no slots, so members come only from the enum_member function.
constinit ClassDef enum_class{enum_class_spec("_EnumProbe", kModule, "", &enum_record)};

// ---------------------------------------------------------------------------------
// Module functions.

PyResult<Owned> make_value(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  // Both parameters are required here, unlike the optional number of _ValueProbe(...).
  static constexpr std::string_view positional[] = {"payload", "number"};
  static constexpr ArgumentSpec spec{"", "make_value", positional, 0, 2};
  auto binding = bind_fastcall<2>(spec, args, nargs, kwnames);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto& bound = *binding;
  auto number = convert_argument(bound[1], "number", to_int64);
  if (!number) return std::unexpected(std::move(number.error()));
  // create_class_object uses value_class itself, so the result is always exactly _ValueProbe and
  // never a subclass.
  return create_class_object<ValueLayer>(value_class, {Tracked(Owned::borrow(bound[0]), *number)});
}

// Makes a _ValueProbe object of `cls`, a class derived from it.
PyResult<Owned> make_value_of(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  // Both cls and payload are required; the value's number is 0.
  static constexpr std::string_view positional[] = {"cls", "payload"};
  static constexpr ArgumentSpec spec{"", "make_value_of", positional, 0, 2};
  auto binding = bind_fastcall<2>(spec, args, nargs, kwnames);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto& bound = *binding;
  // Fetches the built _ValueProbe type to compare against.
  PyTypeObject* base = type_object_or_stop(value_class);
  // PyType_Check runs first, so the cast is applied only to a type object. PyType_IsSubtype also
  // accepts _ValueProbe itself.
  if (!PyType_Check(bound[0]) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(bound[0]), base)) {
    return std::unexpected(PyError::type_error("cls must be _ValueProbe or a class derived from it"));
  }
  return create_object_of_subtype<ValueLayer>(reinterpret_cast<PyTypeObject*>(bound[0]),
                                              {Tracked(Owned::borrow(bound[1]), 0)});
}

// The payload is wrapped in a Tracked value before the build error appears. This lets tests check
// released_values after a failed creation.
PyResult<Owned> make_unbuildable_value(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"payload"};
  static constexpr ArgumentSpec spec{"", "make_unbuildable_value", positional, 0, 1};
  auto binding = bind_fastcall<1>(spec, args, nargs, kwnames);
  if (!binding) return std::unexpected(std::move(binding.error()));
  return create_class_object<ValueLayer>(unbuildable_value_class, {Tracked(Owned::borrow((*binding)[0]), 0)});
}

// The counter is never reset, so tests compare readings taken before and after.
PyResult<Owned> released_count(PyObject*, PyObject*) { return number_object(released_values); }

PyResult<Owned> enum_member(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"id"};
  static constexpr ArgumentSpec spec{"", "enum_member", positional, 0, 1};
  auto binding = bind_fastcall<1>(spec, args, nargs, kwnames);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto id = convert_argument((*binding)[0], "id", to_int64);
  if (!id) return std::unexpected(std::move(id.error()));
  // The id is narrowed to 32 bits with wraparound: -1 becomes 4294967295 and 4294967296 becomes 0.
  return create_enum_member(type_object_or_stop(enum_class), static_cast<std::uint32_t>(*id));
}

// A native parse-error kind from its group ("structure", "content", "empty", "other"),
// its variant index and its fields: the texts and the numbers in declaration order. A
// text given to UnterminatedContent becomes the unfinished message it carries.
PyResult<chat::ParseErrorKind> build_kind(PyObject* group_object, PyObject* index_object, PyObject* texts_object,
                                          PyObject* numbers_object) {
  // The group is read as text; a non-str group yields the conversion error.
  auto group = convert_argument(group_object, "group", to_text);
  if (!group) return std::unexpected(std::move(group.error()));
  auto index = convert_argument(index_object, "index", to_int64);
  if (!index) return std::unexpected(std::move(index.error()));
  std::vector<std::string> texts;
  std::vector<std::uint64_t> numbers;
  // texts is null when omitted. PySequence_Fast accepts any sequence, so the string "ab" gives the
  // two texts "a" and "b".
  if (texts_object != nullptr) {
    Owned sequence = Owned::steal(PySequence_Fast(texts_object, "texts must be a sequence"));
    if (!sequence) return std::unexpected(with_parameter_note(PyError::fetch(), "texts"));
    // Each item must be a str; the first failure stops the build with its error.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence.get()); ++i) {
      auto text = convert_argument(PySequence_Fast_GET_ITEM(sequence.get(), i), "texts", to_text);
      if (!text) return std::unexpected(std::move(text.error()));
      texts.push_back(std::move(*text));
    }
  }
  // numbers is null when omitted and is handled like texts.
  if (numbers_object != nullptr) {
    Owned sequence = Owned::steal(PySequence_Fast(numbers_object, "numbers must be a sequence"));
    if (!sequence) return std::unexpected(with_parameter_note(PyError::fetch(), "numbers"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence.get()); ++i) {
      auto number = convert_argument(PySequence_Fast_GET_ITEM(sequence.get(), i), "numbers", to_int64);
      if (!number) return std::unexpected(std::move(number.error()));
      // Values are bound to int64 by to_int64, then cast to unsigned: -1 becomes
      // 18446744073709551615.
      numbers.push_back(static_cast<std::uint64_t>(*number));
    }
  }
  // Missing positions default to empty text or 0. For example, ("structure", 4) with no fields
  // gives DuplexFrameTooLong{"", 0, 0}.
  auto text = [&](std::size_t i) { return i < texts.size() ? texts[i] : std::string(); };
  auto number = [&](std::size_t i) -> std::uint64_t { return i < numbers.size() ? numbers[i] : 0; };
  // Tokens share the numbers list: ("structure", 3) reads texts[0], texts[1] and numbers[0].
  auto token = [&](std::size_t i) { return static_cast<chat::TokenId>(number(i)); };
  if (*group == "structure") {
    // The index picks the variant. An index with no case falls out of the switch to the final
    // error.
    switch (*index) {
      case 0: return chat::StructureParseError{chat::MissingMessageHeader{token(0), text(0)}};
      case 1: return chat::StructureParseError{chat::UnterminatedStructure{}};
      case 2: return chat::StructureParseError{chat::InternalState{text(0)}};
      case 3: return chat::StructureParseError{chat::InvalidTokenInDuplexFrame{text(0), text(1), token(0)}};
      case 4: return chat::StructureParseError{chat::DuplexFrameTooLong{text(0), number(0), number(1)}};
      default: break;
    }
  } else if (*group == "content") {
    switch (*index) {
      case 0: {
        // A message is attached only when texts is non-empty; even [""] attaches a Model message
        // with empty text.
        chat::UnterminatedContent unterminated;
        if (!texts.empty()) {
          chat::Message message;
          message.author.kind = chat::AuthorKind::Model;
          message.content = chat::make_shared_content(chat::Text{text(0)});
          unterminated.message = std::move(message);
        }
        return chat::ContentParseError{std::move(unterminated)};
      }
      case 1: return chat::ContentParseError{chat::JsonSyntax{text(0)}};
      case 2: return chat::ContentParseError{chat::JsonIncomplete{text(0)}};
      case 3: return chat::ContentParseError{chat::ToolSchemaMissingField{text(0)}};
      case 4: return chat::ContentParseError{chat::ToolSchemaWrongType{text(0), text(1)}};
      case 5: return chat::ContentParseError{chat::ToolSchemaInvalidValue{text(0), text(1)}};
      case 6: return chat::ContentParseError{chat::Utf8Content{text(0)}};
      case 7: return chat::ContentParseError{chat::InvalidXml{text(0)}};
      case 8: return chat::ContentParseError{chat::UnknownContentType{text(0)}};
      case 9: return chat::ContentParseError{chat::UnknownSelfClosingTag{text(0)}};
      default: break;
    }
  } else if (*group == "empty") {
    // The index and fields are ignored here, though index must still be a valid int.
    return chat::EmptyResponse{};
  } else if (*group == "other") {
    // Only texts[0] is used; the index is ignored.
    return chat::OtherParseError{text(0)};
  }
  // Reached for an unknown group or an index that no case matched.
  return std::unexpected(PyError::value_error("no such parse-error kind"));
}

// Builds the native kind, then converts it with parse_error_to_python. Only group and index are
// required.
PyResult<Owned> parse_error_kind(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"group", "index", "texts", "numbers"};
  static constexpr ArgumentSpec spec{"", "parse_error_kind", positional, 0, 2};
  auto binding = bind_fastcall<4>(spec, args, nargs, kwnames);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto& bound = *binding;
  auto kind = build_kind(bound[0], bound[1], bound[2], bound[3]);
  if (!kind) return std::unexpected(std::move(kind.error()));
  // The conversion uses the module's own parse-error classes, added by add_object_probes.
  return parse_error_to_python(std::move(*kind));
}

// The display text of a parse failure of the given kind and sampled tokens.
PyResult<Owned> parse_error_display(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"group", "index", "texts", "numbers", "sampled"};
  static constexpr ArgumentSpec spec{"", "parse_error_display", positional, 0, 2};
  auto binding = bind_fastcall<5>(spec, args, nargs, kwnames);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto& bound = *binding;
  auto kind = build_kind(bound[0], bound[1], bound[2], bound[3]);
  if (!kind) return std::unexpected(std::move(kind.error()));
  chat::ParseError error{std::move(*kind), {}};
  if (bound[4] != nullptr) {
    auto count = convert_argument(bound[4], "sampled", to_int64);
    if (!count) return std::unexpected(std::move(count.error()));
    // sampled gives a count, not the tokens themselves: sampled=3 yields tokens 0, 1 and 2. Zero
    // or a negative count yields none.
    for (std::int64_t i = 0; i < *count; ++i) error.sampled_tokens.push_back(static_cast<chat::TokenId>(i));
  }
  return make_str(error.display());
}

// Raises the Python error of a render failure of the given tag and text.
PyResult<Owned> raise_render_error(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"tag", "text"};
  static constexpr ArgumentSpec spec{"", "raise_render_error", positional, 0, 2};
  auto binding = bind_fastcall<2>(spec, args, nargs, kwnames);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto& bound = *binding;
  auto tag = convert_argument(bound[0], "tag", to_int64);
  if (!tag) return std::unexpected(std::move(tag.error()));
  auto text = convert_argument(bound[1], "text", to_text);
  if (!text) return std::unexpected(std::move(text.error()));
  // The tag picks the RenderError factory; for example, tag 3 builds a JSON render error carrying
  // `text`.
  switch (*tag) {
    case 0: return std::unexpected(render_error_to_python(chat::RenderError::unsupported_content_type(*text)));
    case 1: return std::unexpected(render_error_to_python(chat::RenderError::unsupported_media_type(*text)));
    case 2: return std::unexpected(render_error_to_python(chat::RenderError::encoding(*text)));
    case 3: return std::unexpected(render_error_to_python(chat::RenderError::json(*text)));
    case 4: return std::unexpected(render_error_to_python(chat::RenderError::media(*text)));
    case 5: return std::unexpected(render_error_to_python(chat::RenderError::other(*text)));
    default: return std::unexpected(PyError::value_error("no such render-error tag"));
  }
}

// Wraps a NoargsBody in entry<Body> with the no-argument calling convention, for module functions
// that take no parameters.
template <NoargsBody Body>
PyMethodDef noargs_function(const char* name, const char* doc) {
  return PyMethodDef{name, entry<Body>, METH_NOARGS | METH_STATIC, doc};
}

// The module-level probe functions. parse_error_kind and parse_error_display document texts and
// numbers as optional, matching the null checks in build_kind.
PyMethodDef object_functions[] = {
    module_function<make_value>("make_value", "make_value(payload, number)\n--\n\n"),
    module_function<make_value_of>("make_value_of", "make_value_of(cls, payload)\n--\n\n"),
    module_function<make_unbuildable_value>("make_unbuildable_value", "make_unbuildable_value(payload)\n--\n\n"),
    noargs_function<released_count>("released_values", "released_values()\n--\n\n"),
    module_function<enum_member>("enum_member", "enum_member(id)\n--\n\n"),
    module_function<parse_error_kind>("parse_error_kind",
                                      "parse_error_kind(group, index, texts=(), numbers=())\n--\n\n"),
    module_function<parse_error_display>(
        "parse_error_display", "parse_error_display(group, index, texts=(), numbers=(), sampled=0)\n--\n\n"),
    module_function<raise_render_error>("raise_render_error", "raise_render_error(tag, text)\n--\n\n"),
};

}  // namespace

// Each step returns its error at once and skips the rest. Classes are added first, each root
// listed before its child, then the functions, then the parse-error classes.
PyResult<void> add_object_probes(PyObject* module) {
  if (auto added = add_classes(module, {&value_class, &bound_root_class, &bound_child_class, &parser_root_class,
                                        &parser_child_class, &enum_class});
      !added) {
    return added;
  }
  // Reached only after every class was added.
  if (auto added = add_functions(module, object_functions); !added) return added;
  // The module's own copies of the parse-error classes, which parse_error_kind makes.
  return register_parse_error_classes(module);
}

}  // namespace druvo::python::testing
