#include "python/chat/id_objects.h"

#include <algorithm>
#include <utility>

#include "base/table_allocator.h"

namespace druvo::python {
namespace {

// Guarded by the interpreter lock; made on first use, freed by release_id_objects.
PyObject** g_id_objects = nullptr;

// The table of cached ids, on a huge page where the system offers one: a list of ids
// reads it at random.
PyObject** id_objects() {
  if (g_id_objects == nullptr) {
    g_id_objects = base::TableAllocator<PyObject*>().allocate(kCachedIds);
    std::fill_n(g_id_objects, kCachedIds, nullptr);
  }
  return g_id_objects;
}

// A list of `n` slots whose items are not set yet and not counted: Py_SIZE is 0 until
// the caller has filled them. The slots come from PyMem_Malloc, as the list's own do,
// without the zeroing of PyList_New (a list of ids is often hundreds of KiB).
Owned unfilled_list(std::size_t n, PyObject**& items) {
  Owned list = Owned::steal_or_stop(PyList_New(0));
  if (n == 0) {
    items = nullptr;
    return list;
  }
  items = n <= static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(PyObject*)
              ? static_cast<PyObject**>(PyMem_Malloc(n * sizeof(PyObject*)))
              : nullptr;
  if (items == nullptr) {
    PyErr_NoMemory();
    return Owned::steal_or_stop(nullptr);
  }
  // A list of ids is written once from end to end, usually into fresh memory (the
  // allocator maps a block this large anew while earlier lists live): its pages are asked
  // for in one request rather than faulted in one by one.
  base::populate_for_writing(items, n * sizeof(PyObject*));
  auto* object = reinterpret_cast<PyListObject*>(list.get());
  object->ob_item = items;
  object->allocated = static_cast<Py_ssize_t>(n);
  return list;
}

}  // namespace

Owned u32_list_to_python(std::span<const std::uint32_t> ids) {
  const std::size_t n = ids.size();
  PyObject** items = nullptr;
  Owned list = unfilled_list(n, items);
  PyObject** objects = id_objects();
  // A plain loop: the table entries and objects of neighbouring ids are independent
  // loads, which the processor overlaps better than any prefetch asked from here (a
  // prefetch of the object needs the entry first).
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t id = ids[i];
    PyObject* item;
    if (id < kCachedIds && objects[id] != nullptr) {
      item = objects[id];
      Py_INCREF(item);
    } else {
      // The items so far are the list's if making this one stops the call.
      Py_SET_SIZE(list.get(), static_cast<Py_ssize_t>(i));
      item = u32_to_python(id).release();
    }
    items[i] = item;
  }
  Py_SET_SIZE(list.get(), static_cast<Py_ssize_t>(n));
  return list;
}

Owned u32_to_python(std::uint32_t id) {
  if (id >= kCachedIds) return Owned::steal_or_stop(PyLong_FromUnsignedLong(id));
  PyObject*& slot = id_objects()[id];
  if (slot == nullptr) slot = Owned::steal_or_stop(PyLong_FromUnsignedLong(id)).release();
  Py_INCREF(slot);
  return Owned::steal(slot);
}

void release_id_objects() noexcept {
  PyObject** objects = std::exchange(g_id_objects, nullptr);
  if (objects == nullptr) return;
  for (std::uint32_t id = 0; id < kCachedIds; ++id) Py_XDECREF(objects[id]);
  base::TableAllocator<PyObject*>().deallocate(objects, kCachedIds);
}

}  // namespace druvo::python
