// _druvo_machinery_test: probe classes and functions built with the same machinery as
// _druvo_renderers (entry wrappers, argument binder, class objects, method registries,
// module add core), so that the Python tests can drive each of its paths: binder texts,
// stopped operations, the lock-depth counter and the deferred-release pool, property
// merging, class attributes, failing class builds and the execution slot.
#include <Python.h>

#include <array>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/panic.h"
#include "base/status.h"
#include "python/machinery/arguments.h"
#include "python/machinery/class_object.h"
#include "python/machinery/entry.h"
#include "python/machinery/module_support.h"
#include "python/machinery/status_error.h"
#include "python/testing/audio_probes.h"
#include "python/testing/renderer_probes.h"
#include "python/testing/chat_probes.h"
#include "python/testing/object_probes.h"
#include "python/testing/tokenizer_probes.h"

namespace druvo::python::testing {
namespace {

// The module path given to every probe `ClassSpec`, qualifying each probe class's name.
constexpr const char* kModule = "druvo_renderers._druvo_machinery_test";

using Args = PyObject* const*;

// The layout of every probe instance. `sizeof(ProbeObject)` is passed to each `ClassSpec`, so
// allocation reserves room for `value` after the object header.
struct ProbeObject {
  PyObject_HEAD
  std::int64_t value;
};

// Valid only for instances of the probe classes, all of which are declared with this size.
ProbeObject* as_probe(PyObject* self) { return reinterpret_cast<ProbeObject*>(self); }

// Instances of heap types hold a reference to their type. The type is read before `tp_free`
// releases `self`'s memory, and it is released afterwards, so it outlives the free call.
void probe_dealloc(PyObject* self) {
  run_unraisable([&] {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
  });
}

// The result of calls that have nothing to return.
PyResult<Owned> none() { return Owned::borrow(Py_None); }

// `PyLong_AsLongLong` returns -1 both for a real -1 and on failure, so the pending exception is
// what tells them apart. For example, `2**63` fails with `OverflowError`, and `"3"` fails with
// `TypeError`.
PyResult<std::int64_t> to_int64(PyObject* object) {
  const long long value = PyLong_AsLongLong(object);
  if (value == -1 && PyErr_Occurred() != nullptr) return std::unexpected(PyError::fetch());
  return static_cast<std::int64_t>(value);
}

// A null result from `tp_alloc` leaves an exception set, which is fetched into the error.
PyResult<Owned> new_probe(PyTypeObject* type, std::int64_t value) {
  Owned object = Owned::steal(type->tp_alloc(type, 0));
  if (!object) return std::unexpected(PyError::fetch());
  as_probe(object.get())->value = value;
  return object;
}

// Turns a parameter the caller did not bind (null) into `None`, so results can be packed into
// tuples.
Owned or_none(PyObject* object) { return Owned::borrow(object != nullptr ? object : Py_None); }

// ---------------------------------------------------------------------------------
// _ProbeBase: subclassable, no constructor, one registered method.

PyResult<Owned> base_method(PyObject*, PyObject*) { return make_str("base"); }

// The base class has no constructor slot and no item record. Its one method comes only from the
// registered block below.
const ItemDef base_items[] = {
    noargs_method<base_method>("base_method", "base_method($self)\n--\n\n"),
};
const ClassItems base_block{base_items, {}};

// The arguments are: name, module, base (none), doc, instance size, subclassable (true, since two
// classes derive from it), deallocator, and record (none).
constinit ClassDef probe_base_class{ClassSpec{
    "_ProbeBase", kModule, nullptr, "", sizeof(ProbeObject), true, probe_dealloc, nullptr}};
// Adds `base_block` to the base class's registry at static initialization. `constinit` on the
// `ClassDef` makes sure the registry exists before any dynamic initializer such as this one runs.
MethodBlock probe_base_registration{probe_base_class.registry, base_block};

// _EmptyRegistryProbe: derived from _ProbeBase, nothing registered.
constinit ClassDef empty_registry_class{ClassSpec{"_EmptyRegistryProbe", kModule, &probe_base_class,
                                                  "", sizeof(ProbeObject), false, probe_dealloc,
                                                  nullptr}};

// ---------------------------------------------------------------------------------
// _MachineryProbe: the class record holds the constructor, the `value` property, the
// subscript slot and two class attributes; two registered blocks hold the methods.

extern ClassDef machinery_probe_class;

// Counts every run of the two class-attribute producers of `_MachineryProbe`. Tests read it
// through `attribute_value_calls()` to see how often the attributes were built.
int attribute_value_calls = 0;

// `value` is the only parameter and is optional. When it is left unbound, `bound[0]` stays null
// and the probe starts at 0, so `_MachineryProbe()` has value 0 and `_MachineryProbe(value=7)` has
// value 7.
PyResult<Owned> probe_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view positional[] = {"value"};
  static constexpr ArgumentSpec spec{"_MachineryProbe", "__new__", positional, 0, 0};
  auto binding = bind_tuple_and_dict<1>(spec, args, kwargs);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto& bound = *binding;
  std::int64_t value = 0;
  if (bound[0] != nullptr) {
    auto converted = convert_argument(bound[0], "value", to_int64);
    if (!converted) return std::unexpected(std::move(converted.error()));
    value = *converted;
  }
  return new_probe(subtype, value);
}

PyResult<Owned> get_value(PyObject* self, void*) {
  return Owned::steal_or_stop(PyLong_FromLongLong(as_probe(self)->value));
}

// Any int that fits in 64 bits is stored. A failed conversion leaves the old value in place.
PyResult<void> set_value(PyObject* self, PyObject* value, void*) {
  auto converted = to_int64(value);
  if (!converted) return std::unexpected(std::move(converted.error()));
  as_probe(self)->value = *converted;
  return {};
}

// Has no setter, so `doubled` is read-only: with `value` 4 it reads 8.
PyResult<Owned> get_doubled(PyObject* self, void*) {
  return Owned::steal_or_stop(PyLong_FromLongLong(2 * as_probe(self)->value));
}

// Only indexes 0, 1 and 2 are accepted, and negative ones are not wrapped. `p[i]` is `value * (i +
// 1)`: with `value` 5, `p[2]` is 15 and `p[3]` raises `IndexError`.
PyResult<Owned> probe_subscript(PyObject* self, PyObject* key) {
  auto index = to_int64(key);
  if (!index) return std::unexpected(std::move(index.error()));
  if (*index < 0 || *index >= 3) {
    return std::unexpected(
        PyError::lazy(Owned::borrow(PyExc_IndexError), make_str("probe index out of range")));
  }
  return Owned::steal_or_stop(PyLong_FromLongLong(as_probe(self)->value * (*index + 1)));
}

// A class attribute that is an instance of the class itself: making it asks for the
// class object while its attributes are being filled.
PyResult<Owned> origin_attribute() {
  // Counts this run before asking for the class, so a failed lookup still counts.
  ++attribute_value_calls;
  // Runs while `_MachineryProbe`'s own attributes are being filled, so it asks for the class
  // object during the class's own build.
  auto type = type_object(machinery_probe_class);
  if (!type) return std::unexpected(std::move(type.error()));
  return new_probe(*type, 0);
}

PyResult<Owned> label_attribute() {
  ++attribute_value_calls;
  return make_str("probe");
}

// `value` is listed with both a getter and a setter and is merged into one property, whose doc is
// the getter's.
const ItemDef probe_record_items[] = {
    property_getter<get_value>("value", "The probe's number."),
    property_setter<set_value>("value", "ignored: the getter's doc wins"),
    property_getter<get_doubled>("doubled", "Twice the probe's number."),
    class_attribute("ORIGIN", origin_attribute),
    class_attribute("LABEL", label_attribute),
};
// The constructor and `p[key]` go through the same entry wrapping as the methods.
const SlotDef probe_record_slots[] = {
    entry_slot<probe_new>(Py_tp_new),
    entry_slot<probe_subscript>(Py_mp_subscript),
};
const ClassItems probe_record{probe_record_items, probe_record_slots};

// Derived from `_ProbeBase`, so it inherits `base_method`. It is not subclassable. Its methods
// come from the two registered blocks below, added to its record's items.
constinit ClassDef machinery_probe_class{ClassSpec{
    "_MachineryProbe", kModule, &probe_base_class,
    "_MachineryProbe(value=0)\n--\n\nA probe of the class machinery.", sizeof(ProbeObject), false,
    probe_dealloc, &probe_record}};

// Block one: argument binding, conversion notes, errors and stops.

PyResult<Owned> keywords(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  // Declared as `(a, b=None, *, c, d=None)`.
  static constexpr std::string_view positional[] = {"a", "b"};
  // `c` is a required keyword-only parameter and `d` is an optional one.
  static constexpr KeywordOnlyParameter keyword_only[] = {{"c", true}, {"d", false}};
  static constexpr ArgumentSpec spec{"_MachineryProbe", "keywords", positional, 0, 1, keyword_only};
  auto binding = bind_fastcall<4>(spec, args, nargs, kwnames);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto& bound = *binding;
  // The result keeps the declared parameter order with `None` for each unbound one. For example,
  // `keywords(1, c=3)` returns `(1, None, 3, None)`.
  Owned items[4] = {or_none(bound[0]), or_none(bound[1]), or_none(bound[2]), or_none(bound[3])};
  return Owned::steal_or_stop(
      PyTuple_Pack(4, items[0].get(), items[1].get(), items[2].get(), items[3].get()));
}

// Returns `number + 1`. Its failures show how a conversion error carries the parameter's name.
PyResult<Owned> convert(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"number"};
  static constexpr ArgumentSpec spec{"_MachineryProbe", "convert", positional, 0, 1};
  auto binding = bind_fastcall<1>(spec, args, nargs, kwnames);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto& bound = *binding;
  auto number = convert_argument(bound[0], "number", to_int64);
  if (!number) return std::unexpected(std::move(number.error()));
  return Owned::steal_or_stop(PyLong_FromLongLong(*number + 1));
}

PyResult<Owned> stop(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"kind"};
  static constexpr ArgumentSpec spec{"_MachineryProbe", "stop", positional, 0, 1};
  auto binding = bind_fastcall<1>(spec, args, nargs, kwnames);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto& bound = *binding;
  auto kind = convert_argument(bound[0], "kind", to_int64);
  if (!kind) return std::unexpected(std::move(kind.error()));
  // Kind 2 and any unlisted kind fall to `default` and throw the int 42, a value that is not a
  // `std::exception`.
  switch (*kind) {
    case 0: panic("probe stopped");
    case 1: throw std::runtime_error("probe runtime failure");
    case 3: throw std::bad_alloc();
    case 4: {
      // More than any allocator serves: the module's operator new throws.
      std::vector<char> bytes;
      bytes.reserve(std::size_t{1} << 62);
      return Owned::steal_or_stop(PyLong_FromSize_t(bytes.capacity()));
    }
    case 5: {
      // More than a vector can hold: std::length_error before any allocation.
      std::vector<std::uint64_t> words;
      words.reserve(std::size_t{1} << 62);
      return Owned::steal_or_stop(PyLong_FromSize_t(words.capacity()));
    }
    default: throw 42;
  }
}

// A plain `ValueError` returned through the error path, not thrown.
PyResult<Owned> fail(PyObject*, PyObject*) {
  return std::unexpected(PyError::value_error("probe failed"));
}

// Builds an error whose "class" is `int`, which is not an exception class, so the wrapper has to
// deal with a bad class while raising it.
PyResult<Owned> bad_error_class(PyObject*, PyObject*) {
  return std::unexpected(PyError::lazy(Owned::borrow(reinterpret_cast<PyObject*>(&PyLong_Type)),
                                       make_str("not raised")));
}

PyResult<Owned> status_error(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"code", "message"};
  static constexpr ArgumentSpec spec{"_MachineryProbe", "status_error", positional, 0, 2};
  auto binding = bind_fastcall<2>(spec, args, nargs, kwnames);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto& bound = *binding;
  auto code = convert_argument(bound[0], "code", to_int64);
  if (!code) return std::unexpected(std::move(code.error()));
  // Needs a `str`. For any other object the fetched error is tagged with the parameter name
  // `message`.
  const char* message = PyUnicode_AsUTF8(bound[1]);
  if (message == nullptr) return std::unexpected(with_parameter_note(PyError::fetch(), "message"));
  // The context frame is added so that the converted Python error carries a context entry as well
  // as the code and message.
  base::Status status(static_cast<base::CanonicalCode>(*code), message);
  status.add_context("while probing", std::source_location::current());
  return std::unexpected(status_to_python_error(status));
}

// An interpreter call that promised a new object returned null.
PyResult<Owned> null_object(PyObject*, PyObject*) {
  // The exception is set before the null is passed on, so `steal_or_stop` sees a null that comes
  // with a pending error.
  PyErr_SetString(PyExc_MemoryError, "simulated allocation failure");
  return Owned::steal_or_stop(nullptr);
}

// An error whose class producer stops while the wrapper reports it.
PyResult<Owned> stop_while_reporting(PyObject*, PyObject*) {
  // The unary `+` turns the captureless lambda into the plain function pointer that
  // `ExceptionTypeProducer` is.
  ExceptionTypeProducer stopping = +[]() -> PyObject* { panic("producer stopped"); };
  return std::unexpected(PyError::lazy(stopping, "unused"));
}

const ItemDef probe_block_one_items[] = {
    fastcall_method<keywords>("keywords", "keywords($self, a, b=None, *, c, d=None)\n--\n\n"),
    fastcall_method<convert>("convert", "convert($self, number)\n--\n\n"),
    fastcall_method<stop>("stop", "stop($self, kind)\n--\n\n"),
    noargs_method<fail>("fail", "fail($self)\n--\n\n"),
    noargs_method<bad_error_class>("bad_error_class", "bad_error_class($self)\n--\n\n"),
    fastcall_method<status_error>("status_error", "status_error($self, code, message)\n--\n\n"),
    noargs_method<null_object>("null_object", "null_object($self)\n--\n\n"),
    noargs_method<stop_while_reporting>("stop_while_reporting",
                                        "stop_while_reporting($self)\n--\n\n"),
};
const ClassItems probe_block_one{probe_block_one_items, {}};
// Static registration of the first block into `_MachineryProbe`'s registry, like
// `probe_base_registration`.
MethodBlock probe_block_one_registration{machinery_probe_class.registry, probe_block_one};

// Block two: the lock-depth counter and the deferred-release pool.

PyResult<Owned> depth_object() { return Owned::steal_or_stop(PyLong_FromLongLong(lock_depth())); }

PyResult<Owned> lock_depth_method(PyObject*, PyObject*) { return depth_object(); }

PyResult<Owned> call(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"fn", "depth"};
  static constexpr ArgumentSpec spec{"_MachineryProbe", "call", positional, 0, 1};
  auto binding = bind_fastcall<2>(spec, args, nargs, kwnames);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto& bound = *binding;
  // The depth is saved before any change and restored after the call on both success and failure,
  // so an exception from `fn` does not leave the counter altered.
  const LockDepth saved = lock_depth();
  if (bound[1] != nullptr) {
    auto depth = convert_argument(bound[1], "depth", to_int64);
    if (!depth) return std::unexpected(std::move(depth.error()));
    set_lock_depth(*depth);
  }
  // The outcome, including a fetched exception, is captured before the depth is restored.
  PyObject* result = PyObject_CallNoArgs(bound[0]);
  PyResult<Owned> outcome = result != nullptr ? PyResult<Owned>(Owned::steal(result))
                                              : PyResult<Owned>(std::unexpected(PyError::fetch()));
  set_lock_depth(saved);
  return outcome;
}

// Releases one new reference to `obj` while the counter is 0, so that it goes to the
// pool; returns the pool's size right after.
PyResult<Owned> defer_release(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"obj"};
  static constexpr ArgumentSpec spec{"_MachineryProbe", "defer_release", positional, 0, 1};
  auto binding = bind_fastcall<1>(spec, args, nargs, kwnames);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto& bound = *binding;
  // The incref creates the reference that the release consumes, so the caller's own reference to
  // `obj` is unaffected.
  Py_INCREF(bound[0]);
  const LockDepth saved = lock_depth();
  set_lock_depth(0);
  release_reference(bound[0]);
  set_lock_depth(saved);
  return Owned::steal_or_stop(PyLong_FromSize_t(deferred_release_count()));
}

// Releases one new reference to `obj` with the interpreter lock released; returns the
// pool's size seen inside the unlocked scope.
PyResult<Owned> release_unlocked(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"obj"};
  static constexpr ArgumentSpec spec{"_MachineryProbe", "release_unlocked", positional, 0, 1};
  auto binding = bind_fastcall<1>(spec, args, nargs, kwnames);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto& bound = *binding;
  // As in `defer_release`, this adds the extra reference that the release consumes.
  Py_INCREF(bound[0]);
  std::size_t pending = 0;
  {
    UnlockedScope unlocked;
    release_reference(bound[0]);
    // Read inside the scope, before the lock is held again, so the count reflects the state
    // without the lock.
    pending = deferred_release_count();
  }
  return Owned::steal_or_stop(PyLong_FromSize_t(pending));
}

// Reports the pool's current size, so tests can see whether earlier deferred releases are still
// pending.
PyResult<Owned> pending_releases(PyObject*, PyObject*) {
  return Owned::steal_or_stop(PyLong_FromSize_t(deferred_release_count()));
}

// Every item in this block is static, so each can be called on the class as well as on an
// instance.
const ItemDef probe_block_two_items[] = {
    noargs_method<lock_depth_method>("lock_depth", "lock_depth()\n--\n\n", METH_STATIC),
    fastcall_method<call>("call", "call(fn, depth=None)\n--\n\n", METH_STATIC),
    fastcall_method<defer_release>("defer_release", "defer_release(obj)\n--\n\n", METH_STATIC),
    fastcall_method<release_unlocked>("release_unlocked", "release_unlocked(obj)\n--\n\n",
                                      METH_STATIC),
    noargs_method<pending_releases>("pending_releases", "pending_releases()\n--\n\n", METH_STATIC),
};
const ClassItems probe_block_two{probe_block_two_items, {}};
MethodBlock probe_block_two_registration{machinery_probe_class.registry, probe_block_two};

// ---------------------------------------------------------------------------------
// Classes whose build fails: _FailingAttributeProbe fails on its first build only;
// _UnbuildableProbe always fails.

int failing_attribute_calls = 0;

// The post-increment makes only the very first call see 0 and fail; every later call returns
// `"ready"`. The counter is never reset, so only the first build in the process fails.
PyResult<Owned> failing_once_attribute() {
  if (failing_attribute_calls++ == 0) {
    return std::unexpected(PyError::value_error("attribute value failed"));
  }
  return make_str("ready");
}

const ItemDef failing_items[] = {class_attribute("BROKEN", failing_once_attribute)};
const ClassItems failing_record{failing_items, {}};
constinit ClassDef failing_attribute_class{ClassSpec{"_FailingAttributeProbe", kModule, nullptr, "",
                                                     sizeof(ProbeObject), false, probe_dealloc,
                                                     &failing_record}};

// Fails on every call, so `_UnbuildableProbe` never gets a class object.
PyResult<Owned> always_failing_attribute() {
  return std::unexpected(PyError::value_error("never buildable"));
}

const ItemDef unbuildable_items[] = {class_attribute("NEVER", always_failing_attribute)};
const ClassItems unbuildable_record{unbuildable_items, {}};
// Marked subclassable so that `_UnbuildableChild` can name it as its base.
constinit ClassDef unbuildable_class{ClassSpec{"_UnbuildableProbe", kModule, nullptr, "",
                                               sizeof(ProbeObject), true, probe_dealloc,
                                               &unbuildable_record}};
// Derived from a class that cannot be built: building it stops.
constinit ClassDef unbuildable_child_class{ClassSpec{"_UnbuildableChild", kModule,
                                                     &unbuildable_class, "", sizeof(ProbeObject),
                                                     false, probe_dealloc, nullptr}};

// ---------------------------------------------------------------------------------
// Module functions.

PyResult<Owned> class_result(PyResult<PyTypeObject*> type) {
  // Passes a build failure through as the error; otherwise returns the class as an object.
  if (!type) return std::unexpected(std::move(type.error()));
  return Owned::borrow(reinterpret_cast<PyObject*>(*type));
}

PyResult<Owned> probe_class(PyObject*, PyObject*) {
  return class_result(type_object(machinery_probe_class));
}
PyResult<Owned> failing_class(PyObject*, PyObject*) {
  return class_result(type_object(failing_attribute_class));
}
PyResult<Owned> unbuildable(PyObject*, PyObject*) {
  return class_result(type_object(unbuildable_class));
}
PyResult<Owned> unbuildable_or_stop(PyObject*, PyObject*) {
  // Has no error path: a failed build stops inside `type_object_or_stop` instead of returning an
  // error.
  return Owned::borrow(reinterpret_cast<PyObject*>(type_object_or_stop(unbuildable_class)));
}
PyResult<Owned> unbuildable_child(PyObject*, PyObject*) {
  return class_result(type_object(unbuildable_child_class));
}
PyResult<Owned> empty_registry(PyObject*, PyObject*) {
  return class_result(type_object(empty_registry_class));
}

// Reads the counter that `origin_attribute` and `label_attribute` increase.
PyResult<Owned> attribute_calls(PyObject*, PyObject*) {
  return Owned::steal_or_stop(PyLong_FromLong(attribute_value_calls));
}

PyResult<Owned> fatal_type(PyObject*, PyObject*) { return Owned::borrow(fatal_error_type()); }

// Declared ahead because `run_exec` hands it to `run_module_exec` before its definition.
PyResult<void> probe_init(PyObject* module);

// Runs the module's own init on any module a test passes in. A negative result from
// `run_module_exec` comes with an exception set, which is fetched.
PyResult<Owned> run_exec(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"module"};
  static constexpr ArgumentSpec spec{"", "run_module_exec", positional, 0, 1};
  auto binding = bind_fastcall<1>(spec, args, nargs, kwnames);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto& bound = *binding;
  if (run_module_exec(bound[0], probe_init) < 0) return std::unexpected(PyError::fetch());
  return none();
}

PyResult<Owned> add_object(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"module", "name", "value"};
  static constexpr ArgumentSpec spec{"", "module_add_object", positional, 0, 3};
  auto binding = bind_fastcall<3>(spec, args, nargs, kwnames);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto& bound = *binding;
  // Passes the three objects straight to the module add core, so tests can drive its checks with
  // any name and value.
  if (auto added = module_add_object(bound[0], bound[1], bound[2]); !added) {
    return std::unexpected(std::move(added.error()));
  }
  return none();
}

PyResult<Owned> add_unbuildable(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"module", "by_name"};
  static constexpr ArgumentSpec spec{"", "add_unbuildable", positional, 0, 2};
  auto binding = bind_fastcall<2>(spec, args, nargs, kwnames);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto& bound = *binding;
  // `PyObject_IsTrue` returns -1 when truth testing raises, so that case becomes an error rather
  // than being read as true.
  const int by_name = PyObject_IsTrue(bound[1]);
  if (by_name < 0) return std::unexpected(PyError::fetch());
  // Adds the class that can never be built, either by its name or through `add_class`, so tests
  // see how each path reports the failed build.
  auto added = by_name ? add_class_by_name(bound[0], unbuildable_class)
                       : add_class(bound[0], unbuildable_class);
  if (!added) return std::unexpected(std::move(added.error()));
  return none();
}

// All three parameters are required and may be given by position or keyword.
PyResult<Owned> three(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"a", "b", "c"};
  static constexpr ArgumentSpec spec{"", "three", positional, 0, 3};
  auto binding = bind_fastcall<3>(spec, args, nargs, kwnames);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto& bound = *binding;
  return Owned::steal_or_stop(PyTuple_Pack(3, bound[0], bound[1], bound[2]));
}

PyResult<Owned> positional_only(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"x", "y", "z"};
  // `x` and `y` are positional-only and all three are required, matching `positional_only(x, y, /,
  // z)`.
  static constexpr ArgumentSpec spec{"", "positional_only", positional, 2, 3};
  auto binding = bind_fastcall<3>(spec, args, nargs, kwnames);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto& bound = *binding;
  return Owned::steal_or_stop(PyTuple_Pack(3, bound[0], bound[1], bound[2]));
}

PyResult<Owned> no_parameters(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  // No parameters at all, so any positional or keyword argument is rejected by the binder.
  static constexpr ArgumentSpec spec{"", "no_parameters", {}, 0, 0};
  auto binding = bind_fastcall<0>(spec, args, nargs, kwnames);
  if (!binding) return std::unexpected(std::move(binding.error()));
  return none();
}

// Functions without parameters, marked static like the fast-call ones.
template <NoargsBody Body>
PyMethodDef noargs_function(const char* name, const char* doc) {
  return PyMethodDef{name, entry<Body>, METH_NOARGS | METH_STATIC, doc};
}

// The class getters here are the only way tests reach the failing, unbuildable and empty-registry
// classes, since `probe_init` does not add those to the module.
PyMethodDef module_functions[] = {
    module_function<run_exec>("run_module_exec", "run_module_exec(module)\n--\n\n"),
    module_function<add_object>("module_add_object",
                                "module_add_object(module, name, value)\n--\n\n"),
    module_function<add_unbuildable>("add_unbuildable", "add_unbuildable(module, by_name)\n--\n\n"),
    module_function<three>("three", "three(a, b, c)\n--\n\n"),
    module_function<positional_only>("positional_only", "positional_only(x, y, /, z)\n--\n\n"),
    module_function<no_parameters>("no_parameters", "no_parameters()\n--\n\n"),
    noargs_function<probe_class>("probe_class", "probe_class()\n--\n\n"),
    noargs_function<failing_class>("failing_class", "failing_class()\n--\n\n"),
    noargs_function<unbuildable>("unbuildable_class", "unbuildable_class()\n--\n\n"),
    noargs_function<unbuildable_or_stop>("unbuildable_class_or_stop",
                                         "unbuildable_class_or_stop()\n--\n\n"),
    noargs_function<unbuildable_child>("unbuildable_child_class", "unbuildable_child_class()\n--\n\n"),
    noargs_function<empty_registry>("empty_registry_class", "empty_registry_class()\n--\n\n"),
    noargs_function<attribute_calls>("attribute_value_calls", "attribute_value_calls()\n--\n\n"),
    noargs_function<fatal_type>("fatal_error_type", "fatal_error_type()\n--\n\n"),
};

// The steps run in order and stop at the first failure, returning that error. The classes are
// added before the probe groups and the plain functions last.
PyResult<void> probe_init(PyObject* module) {
  if (auto added = add_class_by_name(module, probe_base_class); !added) return added;
  if (auto added = add_classes(module, {&machinery_probe_class}); !added) return added;
  if (auto added = add_object_probes(module); !added) return added;
  if (auto added = add_chat_probes(module); !added) return added;
  if (auto added = add_tokenizer_probes(module); !added) return added;
  if (auto added = add_audio_probes(module); !added) return added;
  if (auto added = add_renderer_probes(module); !added) return added;
  return add_functions(module, module_functions);
}

// The exec slot entry point: the same init that `run_module_exec` exposes to tests.
int probe_exec(PyObject* module) { return run_module_exec(module, probe_init); }

// `{0, nullptr}` ends the slot list.
PyModuleDef_Slot probe_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&probe_exec)},
    {0, nullptr},
};

// `m_size` is 0, so the module keeps no per-module state. It is set up through the exec slot
// rather than in `PyInit`.
PyModuleDef probe_module_def = {
    PyModuleDef_HEAD_INIT,
    "_druvo_machinery_test",
    "Probe classes and functions that exercise the extension's class machinery.",
    0,
    nullptr,
    probe_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace druvo::python::testing

// The function name must be `PyInit_` followed by the module's name for the import to find it.
// Default visibility exports it even when other symbols are hidden. It returns the definition, and
// the exec slot does the work later.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__druvo_machinery_test() {
  return PyModuleDef_Init(&druvo::python::testing::probe_module_def);
}
