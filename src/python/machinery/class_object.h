#pragma once
// Class objects: every Python class of the module is a heap type built once per
// process, on first use, from a static class specification (ClassSpec), its class
// record and the method blocks registered for it at load time.
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "python/machinery/entry.h"
#include "python/machinery/error.h"
#include "python/machinery/registry.h"

namespace druvo::python {

// Makes the value of a class attribute (a new reference).
using ClassAttributeFunction = PyResult<Owned> (*)();

enum class ItemKind : std::uint8_t { Method, ClassAttribute, Getter, Setter };

// One method definition of a ClassItems list: a method (name, C function, flags, doc
// carrying the text signature), a class attribute (name, value function), or a
// property getter or setter (name, C function, doc).
struct ItemDef {
  ItemKind kind = ItemKind::Method;
  const char* name = nullptr;
  PyCFunction method = nullptr;
  int flags = 0;
  getter get = nullptr;
  setter set = nullptr;
  ClassAttributeFunction attribute = nullptr;
  const char* doc = nullptr;
};

// One type slot: an interpreter slot id and its C function.
struct SlotDef {
  int slot = 0;
  void* function = nullptr;
};

struct ClassItems {
  std::span<const ItemDef> items;
  std::span<const SlotDef> slots;
};

struct ClassDef;

// The static, read-only description of one class.
struct ClassSpec {
  const char* name;    // __name__ and __qualname__
  const char* module;  // __module__
  ClassDef* base;      // null for `object`
  const char* doc;     // "" for no doc; a text signature line, "--" and an empty line may lead
  Py_ssize_t basic_size;
  bool subclassable;
  destructor dealloc;
  const ClassItems* class_record;  // may be null
};

// The process-wide cell of one class: the class object once built (never released),
// whether its class attributes are filled, and the threads filling them right now.
class ClassObjectCell {
 public:
  constexpr ClassObjectCell() = default;
  ClassObjectCell(const ClassObjectCell&) = delete;
  ClassObjectCell& operator=(const ClassObjectCell&) = delete;

  bool complete() const noexcept { return complete_.load(std::memory_order_acquire); }
  PyTypeObject* type() const noexcept { return type_.load(std::memory_order_acquire); }

 private:
  friend struct ClassBuilder;

  std::atomic<PyTypeObject*> type_{nullptr};
  std::atomic<bool> complete_{false};
  bool attributes_claimed_ = false;  // guarded by the interpreter lock
  std::mutex filling_mutex_;
  std::vector<std::thread::id> filling_threads_;
};

// One per class, defined `constinit` at namespace scope so that method blocks in any
// source file can register with it while static initialisers run.
struct ClassDef {
  ClassSpec spec;
  ClassObjectCell cell{};
  MethodRegistry registry{};
};

namespace detail {
PyResult<PyTypeObject*> build_type_object(ClassDef& cls);
}

// The class object (borrowed; class objects live for the whole process), built on
// first use. Once complete this is a flag test and a pointer load.
inline PyResult<PyTypeObject*> type_object(ClassDef& cls) {
  if (cls.cell.complete()) return cls.cell.type();
  return detail::build_type_object(cls);
}

// The cold path of a failed type_object: restores the error, prints it as unraisable
// and stops the operation with "failed to create type object for `{}`".
[[noreturn]] void type_object_failed(PyError error, std::string_view class_name);

// The class object, or the stop of type_object_failed.
PyTypeObject* type_object_or_stop(ClassDef& cls);

// Method records and slots from bodies (see entry.h for the body signatures).
template <FastcallBody Body>
ItemDef fastcall_method(const char* name, const char* doc, int extra_flags = 0) {
  ItemDef def;
  def.kind = ItemKind::Method;
  def.name = name;
  def.method = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<Body>));
  def.flags = METH_FASTCALL | METH_KEYWORDS | extra_flags;
  def.doc = doc;
  return def;
}

template <NoargsBody Body>
ItemDef noargs_method(const char* name, const char* doc, int extra_flags = 0) {
  ItemDef def;
  def.kind = ItemKind::Method;
  def.name = name;
  def.method = entry<Body>;
  def.flags = METH_NOARGS | extra_flags;
  def.doc = doc;
  return def;
}

template <GetterBody Body>
ItemDef property_getter(const char* name, const char* doc) {
  ItemDef def;
  def.kind = ItemKind::Getter;
  def.name = name;
  def.get = entry<Body>;
  def.doc = doc;
  return def;
}

template <SetterBody Body>
ItemDef property_setter(const char* name, const char* doc) {
  ItemDef def;
  def.kind = ItemKind::Setter;
  def.name = name;
  def.set = entry<Body>;
  def.doc = doc;
  return def;
}

inline ItemDef class_attribute(const char* name, ClassAttributeFunction value) {
  ItemDef def;
  def.kind = ItemKind::ClassAttribute;
  def.name = name;
  def.attribute = value;
  return def;
}

// A slot whose function is the entry wrapper of `Body`.
template <auto Body>
SlotDef entry_slot(int slot) {
  return SlotDef{slot, reinterpret_cast<void*>(entry<Body>)};
}

}  // namespace druvo::python
