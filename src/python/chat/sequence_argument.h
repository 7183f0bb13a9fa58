#pragma once
// The one conversion of a list argument from Python, used by every constructor,
// property setter, `copy` argument and method that takes a list (messages, tool specs,
// tool arguments and metadata, token ids, token spans, loss weights, content parts):
//   1. a `str` (or subclass) is refused with the string-for-list TypeError;
//   2. the object must pass the interpreter's sequence check, else the type-check
//      TypeError naming `Sequence`;
//   3. the length the object reports only sizes the first reservation, and only up to
//      a bound (capacity_hint); a length that cannot be had is ignored;
//   4. the items are read by iterating the object and converted one by one in order;
//      the first item that fails ends the conversion with its error.
// So a lying `__len__` (huge, negative, raising, or changing while the items are read)
// changes neither the result nor the error: the iteration decides.
#include <Python.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "python/chat/chat_support.h"
#include "python/machinery/error.h"
#include "python/machinery/owned.h"

namespace druvo::python {

// The most a reported length may reserve ahead of the items it announces.
inline constexpr std::size_t kLengthHintBytes = std::size_t{1} << 20;

// How many items of `element_size` bytes to reserve for a sequence whose reported
// length is `length` (negative: unknown, nothing reserved). The reservation stays
// within kLengthHintBytes, or, when the items are already held in memory (`held`: the
// length is that of an exact list or tuple), within the bytes of that item array
// itself; beyond it the result grows as items really arrive.
std::size_t capacity_hint(Py_ssize_t length, std::size_t element_size, bool held) noexcept;

// The length a sequence reports, for sizing only: -1 when it cannot tell. An ordinary
// error of `__len__` (an Exception: TypeError, a ValueError for a negative length, an
// OverflowError for a huge one) is dropped; any other (KeyboardInterrupt, SystemExit)
// is returned to be raised.
PyResult<Py_ssize_t> sequence_length_hint(PyObject* object);

// The list conversion above, with `item` (PyResult<T>(PyObject*)) converting each item.
// An exact list or tuple is read in place by index, the list's length read again at
// every step (exactly as its iterator reads it, so that an item conversion that changes
// the list is seen the same way); every other sequence through its iterator.
template <class T, class Item>
PyResult<std::vector<T>> sequence_from_python(PyObject* object, Item&& item) {
  if (PyUnicode_Check(object)) return std::unexpected(str_for_list_error());
  if (PySequence_Check(object) == 0) return std::unexpected(not_an_instance(object, "Sequence"));
  std::vector<T> values;
  const bool exact_list = PyList_CheckExact(object);
  if (exact_list || PyTuple_CheckExact(object)) {
    values.reserve(capacity_hint(Py_SIZE(object), sizeof(T), true));
    for (Py_ssize_t i = 0; i < Py_SIZE(object); ++i) {
      // Held while it converts: the conversion may run code that drops it from the list.
      Owned element = Owned::borrow(exact_list ? PyList_GET_ITEM(object, i) : PyTuple_GET_ITEM(object, i));
      auto value = item(element.get());
      if (!value) return std::unexpected(std::move(value.error()));
      values.push_back(std::move(*value));
    }
    return values;
  }
  auto length = sequence_length_hint(object);
  if (!length) return std::unexpected(std::move(length.error()));
  values.reserve(capacity_hint(*length, sizeof(T), false));
  Owned iterator = Owned::steal(PyObject_GetIter(object));
  if (!iterator) return std::unexpected(PyError::fetch());
  while (Owned element = Owned::steal(PyIter_Next(iterator.get()))) {
    auto value = item(element.get());
    if (!value) return std::unexpected(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  if (PyErr_Occurred() != nullptr) return std::unexpected(PyError::fetch());
  return values;
}

}  // namespace druvo::python
