#include "python/tokenizer_classes_convert.h"

#include <limits>

#include "python/chat_support.h"

namespace druvo::python {
namespace {

// Token ids below this bound get one int object each, made on first use and kept for
// the life of the process, so that a list of ids costs a reference-count increment per
// id instead of an allocation. The bound covers every vocabulary of the module.
constexpr std::uint32_t kCachedIds = 1u << 18;
// Guarded by the interpreter lock; allocated on first use and never released.
PyObject** g_id_objects = nullptr;

}  // namespace

PyResult<std::string_view> to_text_argument(PyObject* object) {
  if (!PyUnicode_Check(object)) return std::unexpected(not_an_instance(object, "str"));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (utf8 == nullptr) return std::unexpected(PyError::fetch());
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

PyResult<std::vector<std::uint32_t>> to_u32_list_argument(PyObject* object) {
  if (PyUnicode_Check(object)) return std::unexpected(str_for_list_error());
  std::vector<std::uint32_t> ids;
  if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
    // Iterating an exact list or tuple visits its items in place; the list is read
    // again on every step because an item's __index__ may change it.
    const bool is_list = PyList_CheckExact(object);
    ids.reserve(static_cast<std::size_t>(Py_SIZE(object)));
    for (Py_ssize_t i = 0; i < Py_SIZE(object); ++i) {
      PyObject* item = is_list ? PyList_GET_ITEM(object, i) : PyTuple_GET_ITEM(object, i);
      if (PyLong_CheckExact(item)) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (overflow == 0 && value >= 0 &&
            value <= static_cast<long long>(std::numeric_limits<std::uint32_t>::max())) {
          ids.push_back(static_cast<std::uint32_t>(value));
          continue;
        }
      }
      Owned held = Owned::borrow(item);
      auto id = u32_from_python(held.get());
      if (!id) return std::unexpected(std::move(id.error()));
      ids.push_back(*id);
    }
    return ids;
  }
  if (!PySequence_Check(object)) return std::unexpected(not_an_instance(object, "Sequence"));
  const Py_ssize_t hint = PySequence_Size(object);
  if (hint < 0) {
    PyErr_Clear();
  } else {
    ids.reserve(static_cast<std::size_t>(hint));
  }
  Owned iterator = Owned::steal(PyObject_GetIter(object));
  if (!iterator) return std::unexpected(PyError::fetch());
  while (Owned item = Owned::steal(PyIter_Next(iterator.get()))) {
    auto id = u32_from_python(item.get());
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(*id);
  }
  if (PyErr_Occurred() != nullptr) return std::unexpected(PyError::fetch());
  return ids;
}

Owned u32_list_to_python(std::span<const std::uint32_t> ids) {
  Owned list = Owned::steal_or_stop(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (g_id_objects == nullptr) g_id_objects = new PyObject*[kCachedIds]();
  PyObject** objects = g_id_objects;
  for (std::size_t i = 0; i < ids.size(); ++i) {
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
  if (g_id_objects == nullptr) g_id_objects = new PyObject*[kCachedIds]();
  PyObject*& slot = g_id_objects[id];
  if (slot == nullptr) slot = Owned::steal_or_stop(PyLong_FromUnsignedLong(id)).release();
  Py_INCREF(slot);
  return Owned::steal(slot);
}

Owned bytes_to_python(std::string_view bytes) {
  return Owned::steal_or_stop(
      PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

}  // namespace druvo::python
