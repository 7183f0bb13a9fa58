/*
 * Gathers the registered stub records into plain C++ values, then turns them into nested Python
 * dicts and lists, and exposes the result through a capsule that holds a function table.
 * read_records first calls every producer of every record with no interpreter lock held, filling
 * the *Value structs. It then takes the lock and converts those values with the *_object builders.
 * All the builders share one convention: each returns a new reference or null, and put consumes
 * the value it stores. A failure anywhere drops every object built so far and yields null.
 * render_default_text passes a caller-given object on to the default-text renderer.
 */
#include "python/stubs/stub_access.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "python/stubs/stub_records.h"
#include "python/stubs/stub_types.h"

namespace druvo::python::stubs {
namespace {

// --- What the producers give, gathered without the interpreter lock -----------------------

struct MemberValue {
  std::string_view name;
  StubType annotation;
  std::string_view doc;
  std::optional<std::string> default_text;
};

// A parameter whose producers have already been called; default_text and default_type_module stay
// nullopt when the record has no producer for them.
struct ParameterValue {
  std::string_view name;
  ParameterKind kind;
  StubType annotation;
  std::optional<std::string> default_text;
  // Kept apart from default_type_module because a null producer and a producer that returns
  // nullopt both end up as None in the dict; only this flag tells them apart.
  bool has_default_type_module;
  std::optional<std::string> default_type_module;
};

struct MethodValue {
  std::string_view name;
  std::vector<ParameterValue> parameters;
  StubType result;
  std::string_view doc;
  MethodKind kind;
};

// Pairs the record pointer, which is read later under the lock for its plain fields, with the
// producer results; read_records fills bases after construction.
struct ClassValue {
  const ClassStubRecord* record;
  TypeIdentity identity;
  std::vector<MemberValue> getters;
  std::vector<MemberValue> setters;
  std::vector<StubType> bases;
};

struct MethodsValue {
  const MethodsStubRecord* record;
  TypeIdentity identity;
  std::vector<MemberValue> class_attributes;
  std::vector<MemberValue> getters;
  std::vector<MemberValue> setters;
  std::vector<MethodValue> methods;
};

struct EnumValue {
  const EnumStubRecord* record;
  TypeIdentity identity;
};

// Calls each member's annotation producer and, when it is present, its default producer, keeping
// the order of the span.
std::vector<MemberValue> gather(std::span<const MemberStub> members) {
  std::vector<MemberValue> out;
  for (const MemberStub& member : members) {
    out.push_back({member.name, member.annotation(), member.doc,
                   member.default_text ? std::optional(member.default_text()) : std::nullopt});
  }
  return out;
}

// Works like the member overload: one MethodValue per method, with its parameters in span order;
// name and doc are kept as views into the record's strings.
std::vector<MethodValue> gather(std::span<const MethodStub> methods) {
  std::vector<MethodValue> out;
  for (const MethodStub& method : methods) {
    MethodValue value{method.name, {}, method.result(), method.doc, method.kind};
    for (const ParameterStub& parameter : method.parameters) {
      value.parameters.push_back({
          parameter.name,
          parameter.kind,
          parameter.annotation(),
          parameter.default_text ? std::optional(parameter.default_text()) : std::nullopt,
          parameter.default_type_module != nullptr,
          parameter.default_type_module ? parameter.default_type_module() : std::nullopt,
      });
    }
    out.push_back(std::move(value));
  }
  return out;
}

// --- Python objects, built with the interpreter lock held ------------------------------------

PyObject* text(std::string_view value) {
  // The length is passed explicitly, so the view need not be null-terminated; bytes that are not
  // valid UTF-8 make this return null with an exception set.
  return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}

PyObject* optional_text(const std::optional<std::string>& value) { return value ? text(*value) : Py_NewRef(Py_None); }

PyObject* identity_object(TypeIdentity identity) {
  // Each half becomes exactly 16 zero-padded hex digits, so the 32-digit string parses as high *
  // 2^64 + low; for example, high 1 and low 0xff give 18446744073709551871.
  const std::string hex = fmt::format("{:016x}{:016x}", identity.high, identity.low);
  return PyLong_FromString(hex.c_str(), nullptr, 16);
}

// Stores a new reference under `key`, consuming it; false when it is null or the store
// fails.
bool put(PyObject* dict, const char* key, PyObject* value) {
  // The Ref takes the reference before the check, so the value is released whether the store
  // succeeds or fails; a null value from a failed builder short-circuits and leaves that builder's
  // exception set.
  Ref owned(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

// A new list of the objects `convert` makes from each item; null on failure.
template <class Items, class Convert>
PyObject* list_of_objects(const Items& items, Convert convert) {
  // Items are converted in order; on a failed conversion or append, the Ref drops the partial list
  // and its contents, and the exception from the failing call stays set.
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& item : items) {
    Ref object(convert(item));
    if (!object || PyList_Append(list.get(), object.get()) < 0) return nullptr;
  }
  return list.release();
}

// Builds a dict with the keys text, source_module, imports and type_refs; imports comes from a
// std::set and type_refs from a std::map, so both come out in sorted key order.
PyObject* type_object(const StubType& type) {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  Ref imports(PyList_New(0));
  Ref refs(PyDict_New());
  if (!imports || !refs) return nullptr;
  for (const std::string& module : type.imports) {
    Ref name(text(module));
    if (!name || PyList_Append(imports.get(), name.get()) < 0) return nullptr;
  }
  for (const auto& [name, module] : type.type_refs) {
    Ref value(text(module));
    if (!value || PyDict_SetItemString(refs.get(), name.c_str(), value.get()) < 0) return nullptr;
  }
  // Because put consumes its argument and the || chain stops at the first failure, no later value
  // is built once a store fails; imports and refs are released into put, so it owns them from then
  // on.
  if (!put(dict.get(), "text", text(type.text)) ||
      !put(dict.get(), "source_module", optional_text(type.source_module)) ||
      !put(dict.get(), "imports", imports.release()) || !put(dict.get(), "type_refs", refs.release())) {
    return nullptr;
  }
  return dict.release();
}

PyObject* member_object(const MemberValue& member) {
  Ref dict(PyDict_New());
  if (!dict || !put(dict.get(), "name", text(member.name)) ||
      !put(dict.get(), "annotation", type_object(member.annotation)) ||
      !put(dict.get(), "doc", text(member.doc)) || !put(dict.get(), "default", optional_text(member.default_text))) {
    return nullptr;
  }
  return dict.release();
}

const char* kind_name(ParameterKind kind) {
  switch (kind) {
    case ParameterKind::PositionalOnly:
      return "positional_only";
    case ParameterKind::PositionalOrKeyword:
      return "positional_or_keyword";
    case ParameterKind::KeywordOnly:
      return "keyword_only";
    case ParameterKind::VarPositional:
      return "var_positional";
    case ParameterKind::VarKeyword:
      break;
  }
  return "var_keyword";
}

// As with the parameter kinds, any value not matched by a case returns the last name, here "new";
// the parameter version likewise returns "var_keyword" for anything outside its first four cases.
const char* kind_name(MethodKind kind) {
  switch (kind) {
    case MethodKind::Instance:
      return "instance";
    case MethodKind::Static:
      return "static";
    case MethodKind::Class:
      return "class";
    case MethodKind::New:
      break;
  }
  return "new";
}

PyObject* parameter_object(const ParameterValue& parameter) {
  Ref dict(PyDict_New());
  if (!dict || !put(dict.get(), "name", text(parameter.name)) ||
      !put(dict.get(), "kind", text(kind_name(parameter.kind))) ||
      !put(dict.get(), "annotation", type_object(parameter.annotation)) ||
      !put(dict.get(), "default", optional_text(parameter.default_text)) ||
      !put(dict.get(), "has_default_type_module", PyBool_FromLong(parameter.has_default_type_module)) ||
      !put(dict.get(), "default_type_module", optional_text(parameter.default_type_module))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* method_object(const MethodValue& method) {
  Ref dict(PyDict_New());
  if (!dict || !put(dict.get(), "name", text(method.name)) ||
      !put(dict.get(), "parameters", list_of_objects(method.parameters, parameter_object)) ||
      !put(dict.get(), "result", type_object(method.result)) || !put(dict.get(), "doc", text(method.doc)) ||
      !put(dict.get(), "kind", text(kind_name(method.kind)))) {
    return nullptr;
  }
  return dict.release();
}

// Record module fields are optional views into record data rather than the optional strings that
// producers return; an absent module becomes None.
PyObject* optional_view(const std::optional<std::string_view>& value) {
  return value ? text(*value) : Py_NewRef(Py_None);
}

// The name, doc, module and five flags are read from the record itself here, under the lock; only
// the getters, setters, bases and identity come from the values gathered earlier.
PyObject* class_object(const ClassValue& value) {
  const ClassStubRecord& record = *value.record;
  Ref dict(PyDict_New());
  if (!dict || !put(dict.get(), "name", text(record.name)) ||
      !put(dict.get(), "module", optional_view(record.module)) || !put(dict.get(), "doc", text(record.doc)) ||
      !put(dict.get(), "getters", list_of_objects(value.getters, member_object)) ||
      !put(dict.get(), "setters", list_of_objects(value.setters, member_object)) ||
      !put(dict.get(), "bases", list_of_objects(value.bases, type_object)) ||
      !put(dict.get(), "identity", identity_object(value.identity)) ||
      !put(dict.get(), "equality", PyBool_FromLong(record.equality)) ||
      !put(dict.get(), "ordering", PyBool_FromLong(record.ordering)) ||
      !put(dict.get(), "hash", PyBool_FromLong(record.hash)) ||
      !put(dict.get(), "string", PyBool_FromLong(record.string)) ||
      !put(dict.get(), "subclassable", PyBool_FromLong(record.subclassable))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* methods_object(const MethodsValue& value) {
  const MethodsStubRecord& record = *value.record;
  Ref dict(PyDict_New());
  if (!dict || !put(dict.get(), "identity", identity_object(value.identity)) ||
      !put(dict.get(), "class_attributes", list_of_objects(value.class_attributes, member_object)) ||
      !put(dict.get(), "getters", list_of_objects(value.getters, member_object)) ||
      !put(dict.get(), "setters", list_of_objects(value.setters, member_object)) ||
      !put(dict.get(), "methods", list_of_objects(value.methods, method_object)) ||
      !put(dict.get(), "source_file", text(record.source_file)) ||
      !put(dict.get(), "line", PyLong_FromUnsignedLong(record.line)) ||
      !put(dict.get(), "column", PyLong_FromUnsignedLong(record.column))) {
    return nullptr;
  }
  return dict.release();
}

// Enum variants have no producers, so they are read straight from the record and become (name,
// doc) tuples.
PyObject* variant_object(const VariantStub& variant) {
  Ref pair(PyTuple_New(2));
  if (!pair) return nullptr;
  PyObject* name = text(variant.name);
  if (name == nullptr) return nullptr;
  // PyTuple_SET_ITEM steals the reference, so name is not wrapped in a Ref; if building doc then
  // fails, releasing the tuple also releases name.
  PyTuple_SET_ITEM(pair.get(), 0, name);
  PyObject* doc = text(variant.doc);
  if (doc == nullptr) return nullptr;
  PyTuple_SET_ITEM(pair.get(), 1, doc);
  return pair.release();
}

PyObject* enum_object(const EnumValue& value) {
  const EnumStubRecord& record = *value.record;
  Ref dict(PyDict_New());
  if (!dict || !put(dict.get(), "name", text(record.name)) ||
      !put(dict.get(), "module", optional_view(record.module)) || !put(dict.get(), "doc", text(record.doc)) ||
      !put(dict.get(), "variants", list_of_objects(record.variants, variant_object)) ||
      !put(dict.get(), "identity", identity_object(value.identity))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* read_records() {
  // Every producer runs here, before the lock is taken: the default texts that render a
  // Python value take it themselves.
  std::vector<ClassValue> classes;
  for (const ClassStubRecord* record : class_stub_records()) {
    // bases starts empty in the braces and is then filled by calling each base producer in span
    // order.
    ClassValue value{record, record->identity(), gather(record->getters), gather(record->setters), {}};
    for (TypeProducer base : record->bases) value.bases.push_back(base());
    classes.push_back(std::move(value));
  }
  std::vector<MethodsValue> blocks;
  for (const MethodsStubRecord* record : methods_stub_records()) {
    blocks.push_back({record, record->identity(), gather(record->class_attributes), gather(record->getters),
                      gather(record->setters), gather(record->methods)});
  }
  std::vector<EnumValue> enums;
  for (const EnumStubRecord* record : enum_stub_records()) enums.push_back({record, record->identity()});

  // PyGILState_Ensure works whether or not the calling thread already holds the lock, which is
  // what lets read_records be called either way.
  const PyGILState_STATE state = PyGILState_Ensure();
  PyObject* result = nullptr;
  if (Ref dict(PyDict_New()); dict && put(dict.get(), "classes", list_of_objects(classes, class_object)) &&
                              put(dict.get(), "methods", list_of_objects(blocks, methods_object)) &&
                              put(dict.get(), "enums", list_of_objects(enums, enum_object))) {
    result = dict.release();
  }
  // The lock is released on both paths; on failure result stays null, and the exception raised by
  // the failing builder remains set for the caller.
  PyGILState_Release(state);
  return result;
}

// Checks only for null; any other object goes to render_default_object, which returns its literal
// text or "..." when it cannot render it, and text turns that string into a new str.
PyObject* render_default_text(PyObject* object) {
  if (object == nullptr) {
    PyErr_SetString(PyExc_TypeError, "render_default needs an object");
    return nullptr;
  }
  return text(render_default_object(object));
}

// Version 1 of the table; the capsule points at this object, which has static storage, so the
// pointer stays valid while the module's code is loaded.
constexpr StubRegistryAccess kAccess{1, &read_records, &render_default_text};

}  // namespace

int add_stub_registry(PyObject* module) {
  // PyCapsule_New takes a non-const pointer, hence the cast; no destructor is given because the
  // capsule does not own the table.
  Ref capsule(PyCapsule_New(const_cast<StubRegistryAccess*>(&kAccess), kStubRegistryCapsuleName, nullptr));
  if (!capsule) return -1;
  // PyModule_AddObjectRef adds its own reference, so the Ref still releases the local one whether
  // the call succeeds or fails; the module attribute keeps the capsule alive.
  return PyModule_AddObjectRef(module, kStubRegistryAttribute, capsule.get());
}

}  // namespace druvo::python::stubs
