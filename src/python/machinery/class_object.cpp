/*
 * Builds a Python class object from a ClassDef on first request and then fills in its class
 * attributes. build_type_object calls create, which gathers slots, methods and getter/setter pairs
 * from the class record and the registered item blocks, makes the type with PyType_FromSpec and
 * publishes it in the cell by compare-exchange; fill_class_attributes then computes every class
 * attribute, sets them once and marks the cell complete. A thread that re-enters for the same
 * class gets the type without its attributes. Failures become RuntimeErrors chained to their
 * cause, which type_object_or_stop turns into a panic.
 */
#include "python/machinery/class_object.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/panic.h"

namespace druvo::python {

namespace {

// A property assembled from a getter and/or a setter of the same name.
struct Property {
  const char* name = nullptr;
  const ItemDef* getter = nullptr;
  const ItemDef* setter = nullptr;
};

// What a class object keeps pointing at for its whole life: the type name, the method
// table and the getset table. Deliberately never freed (class objects are never
// released).
struct TypeStorage {
  std::string qualified_name;
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getsets;
};

// The setter of a property that has a setter: deleting the attribute is refused.
int property_set(PyObject* self, PyObject* value, void* closure) {
  // A null value means deletion; refusing it here means the ItemDef setter never receives null.
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "property has no deleter");
    return -1;
  }
  return static_cast<const ItemDef*>(closure)->set(self, value, nullptr);
}

// Index access through the sequence protocol, for classes with a mapping subscript.
PyObject* sequence_item(PyObject* object, Py_ssize_t index) {
  // Lets code that goes through the sequence protocol, such as PySequence_GetItem, reach the
  // class's Py_mp_subscript with an int key.
  PyObject* key = PyLong_FromSsize_t(index);
  if (key == nullptr) return nullptr;
  PyObject* item = PyObject_GetItem(object, key);
  Py_DECREF(key);
  return item;
}

// The class record first, then the registered blocks (newest registration first).
template <class F>
void for_each_items(const ClassDef& cls, F&& visit) {
  if (cls.spec.class_record != nullptr) visit(*cls.spec.class_record);
  for (const ClassItems* items : RegistryRange(cls.registry)) visit(*items);
}

}  // namespace

struct ClassBuilder {
  static PyResult<PyTypeObject*> create(ClassDef& cls);
  static PyResult<void> fill_class_attributes(ClassDef& cls, PyTypeObject* type);
};

PyResult<PyTypeObject*> ClassBuilder::create(ClassDef& cls) {
  const ClassSpec& spec = cls.spec;

  // The base is object unless the spec names one; an incomplete base is built first, and a base
  // that fails to build ends in type_object_failed, which panics.
  PyTypeObject* base = &PyBaseObject_Type;
  if (spec.base != nullptr) {
    if (spec.base->cell.complete()) {
      base = spec.base->cell.type();
    } else {
      auto built = type_object(*spec.base);
      if (!built) type_object_failed(std::move(built.error()), spec.base->spec.name);
      base = *built;
    }
  }

  auto storage = std::make_unique<TypeStorage>();
  std::vector<PyType_Slot> slots;
  if (spec.doc != nullptr && spec.doc[0] != '\0') {
    slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  }

  bool has_new = false;
  bool has_subscript = false;
  std::vector<Property> properties;
  for_each_items(cls, [&](const ClassItems& items) {
    for (const SlotDef& slot : items.slots) {
      slots.push_back({slot.slot, slot.function});
      // has_new decides instantiation below: a class with no Py_tp_new in any block gets
      // Py_TPFLAGS_DISALLOW_INSTANTIATION.
      has_new = has_new || slot.slot == Py_tp_new;
      has_subscript = has_subscript || slot.slot == Py_mp_subscript;
    }
    for (const ItemDef& item : items.items) {
      switch (item.kind) {
        case ItemKind::Method:
          storage->methods.push_back({item.name, item.method, item.flags, item.doc});
          break;
        case ItemKind::Getter:
        case ItemKind::Setter: {
          // Getters and setters pair by name across all blocks, so a getter in one block and a
          // setter in another form one property; a later item of the same kind replaces the
          // earlier pointer.
          auto found = std::find_if(properties.begin(), properties.end(), [&](const Property& p) {
            return std::string_view(p.name) == item.name;
          });
          if (found == properties.end()) {
            properties.push_back({item.name, nullptr, nullptr});
            found = properties.end() - 1;
          }
          (item.kind == ItemKind::Getter ? found->getter : found->setter) = &item;
          break;
        }
        case ItemKind::ClassAttribute:
          break;  // set once the class object exists
      }
    }
  });

  for (const Property& property : properties) {
    PyGetSetDef def{};
    def.name = property.name;
    if (property.getter != nullptr) def.get = property.getter->get;
    if (property.setter != nullptr) {
      def.set = &property_set;
      // The setter's ItemDef becomes the closure that property_set calls; a property without a
      // setter leaves set null, so assigning to it raises.
      def.closure = const_cast<ItemDef*>(property.setter);
    }
    const ItemDef* documented = property.getter != nullptr ? property.getter : property.setter;
    // The doc comes from the getter when there is one, else from the setter.
    def.doc = documented->doc;
    storage->getsets.push_back(def);
  }
  if (!storage->methods.empty()) {
    // The interpreter reads these tables up to an all-null entry; they live in storage, so their
    // vectors must not change after data() is taken.
    storage->methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    slots.push_back({Py_tp_methods, storage->methods.data()});
  }
  if (!storage->getsets.empty()) {
    storage->getsets.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
    slots.push_back({Py_tp_getset, storage->getsets.data()});
  }
  if (has_subscript) {
    slots.push_back({Py_sq_item, reinterpret_cast<void*>(&sequence_item)});
  }
  slots.push_back({Py_tp_base, base});

  unsigned int flags = 0;
  if (spec.subclassable) flags |= Py_TPFLAGS_BASETYPE;
  if (!has_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;

  if (spec.dealloc != nullptr) {
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
  }
  slots.push_back({0, nullptr});

  storage->qualified_name = fmt::format("{}.{}", spec.module, spec.name);
  PyType_Spec type_spec{storage->qualified_name.c_str(), static_cast<int>(spec.basic_size), 0, flags,
                        slots.data()};
  auto* made = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
  if (made == nullptr) return std::unexpected(PyError::fetch());

  PyTypeObject* expected = nullptr;
  // Only the first thread to publish wins; a losing thread drops its own type and returns the
  // winner's, so all callers share one class object per ClassDef.
  if (!cls.cell.type_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    // Another thread stored its class object while the interpreter lock was released.
    Py_DECREF(made);
    return expected;
  }
  // Released only on success, because the type points into storage's name and tables; a failed or
  // lost creation frees storage on return.
  storage.release();  // lives as long as the class object: for the rest of the process
  return made;
}

PyResult<void> ClassBuilder::fill_class_attributes(ClassDef& cls, PyTypeObject* type) {
  ClassObjectCell& cell = cls.cell;
  // Filling threads are tracked by id under filling_mutex_: a thread that re-enters (a class
  // attribute needs its own class) returns at once, and Leave removes the id on every exit path.
  if (cell.complete()) return {};
  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard lock(cell.filling_mutex_);
    auto& threads = cell.filling_threads_;
    // A value function of this class asked for the class itself (an enumeration member
    // needs its own class): hand out the class object without its attributes.
    if (std::find(threads.begin(), threads.end(), self) != threads.end()) return {};
    threads.push_back(self);
  }
  struct Leave {
    ClassObjectCell& cell;
    std::thread::id self;
    ~Leave() {
      std::lock_guard lock(cell.filling_mutex_);
      auto& threads = cell.filling_threads_;
      threads.erase(std::remove(threads.begin(), threads.end(), self), threads.end());
    }
  } leave{cell, self};

  std::vector<std::pair<const char*, Owned>> values;
  std::optional<PyError> error;
  for_each_items(cls, [&](const ClassItems& items) {
    for (const ItemDef& item : items.items) {
      // After the first failure the remaining attributes are skipped, and only that first error is
      // returned.
      if (item.kind != ItemKind::ClassAttribute || error) continue;
      auto value = item.attribute();
      if (!value) {
        error.emplace(chained_error(
            PyExc_RuntimeError,
            fmt::format("An error occurred while initializing `{}.{}`", cls.spec.name, item.name),
            std::move(value.error())));
        continue;
      }
      values.emplace_back(item.name, std::move(*value));
    }
  });
  if (error) return std::unexpected(std::move(*error));

  // Another thread filled them (or is setting them) meanwhile: use its attributes.
  if (cell.complete() || cell.attributes_claimed_) return {};
  cell.attributes_claimed_ = true;
  for (auto& [name, value] : values) {
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), name, value.get()) < 0) {
      cell.attributes_claimed_ = false;
      return std::unexpected(chained_error(
          PyExc_RuntimeError,
          fmt::format("An error occurred while initializing `{}.__dict__`", cls.spec.name),
          PyError::fetch()));
    }
  }
  // Stored last, with release ordering, after every attribute has been set.
  cell.complete_.store(true, std::memory_order_release);
  return {};
}

namespace detail {

PyResult<PyTypeObject*> build_type_object(ClassDef& cls) {
  PyTypeObject* type = cls.cell.type();
  PyResult<void> outcome;
  if (type == nullptr) {
    auto made = ClassBuilder::create(cls);
    if (made) {
      type = *made;
    } else {
      outcome = std::unexpected(std::move(made.error()));
    }
  }
  // This also runs when the type already exists but is not complete, e.g. after an earlier
  // attribute failure.
  if (outcome) outcome = ClassBuilder::fill_class_attributes(cls, type);
  if (!outcome) {
    return std::unexpected(chained_error(
        PyExc_RuntimeError, fmt::format("An error occurred while initializing class {}", cls.spec.name),
        std::move(outcome.error())));
  }
  return type;
}

}  // namespace detail

void type_object_failed(PyError error, std::string_view class_name) {
  std::move(error).restore();
  // The cause is printed through the unraisable hook before the panic, so it is not lost.
  PyErr_WriteUnraisable(nullptr);
  panic(fmt::format("failed to create type object for `{}`", class_name));
}

PyTypeObject* type_object_or_stop(ClassDef& cls) {
  auto type = type_object(cls);
  if (!type) type_object_failed(std::move(type.error()), cls.spec.name);
  return *type;
}

}  // namespace druvo::python
