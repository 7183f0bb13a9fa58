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

}  // namespace

Owned u32_list_to_python(std::span<const std::uint32_t> ids) {
  Owned list = Owned::steal_or_stop(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  PyObject** objects = id_objects();
  const std::size_t n = ids.size();
  for (std::size_t i = 0; i < n; ++i) {
    // The table entries and the int objects of a long list are rarely in cache: each is
    // asked for a few ids ahead, the entry first, then the object it points to.
    if (i + 16 < n && ids[i + 16] < kCachedIds) __builtin_prefetch(&objects[ids[i + 16]]);
    if (i + 8 < n && ids[i + 8] < kCachedIds) {
      if (PyObject* ahead = objects[ids[i + 8]]) __builtin_prefetch(ahead, 1);
    }
    const std::uint32_t id = ids[i];
    PyObject* item;
    if (id < kCachedIds && objects[id] != nullptr) {
      item = objects[id];
      Py_INCREF(item);
    } else {
      item = u32_to_python(id).release();
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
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
