#include "python/tokenizers/tokenizer_classes_convert.h"

#include <algorithm>
#include <limits>

#include "base/utf8.h"
#include "python/chat/chat_support.h"
#include "python/chat/sequence_argument.h"

namespace druvo::python {
namespace {

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030D0000
// The UTF-8 form of a compact str that is not ASCII and holds no UTF-8 form yet, made
// in one pass over its characters (runs of ASCII sixteen at a time) and kept with the
// str as the interpreter keeps the one it makes itself: in a block from PyObject_Malloc,
// NUL-terminated, which the str frees when it goes. Null, with no error set, when the
// str holds a surrogate or memory runs out: the interpreter's own conversion then
// reports it.
template <class Unit>
const char* fill_utf8(PyObject* object, std::size_t length) {
  const std::span<const Unit> units(static_cast<const Unit*>(PyUnicode_DATA(object)), length);
  constexpr std::size_t kMax = base::utf8_max_bytes_per_unit<Unit>;
  if (length > static_cast<std::size_t>(PY_SSIZE_T_MAX - 1) / kMax) return nullptr;
  auto* buffer = static_cast<char*>(PyObject_Malloc(length * kMax + 1));
  if (buffer == nullptr) return nullptr;
  const std::optional<std::size_t> size = base::utf8_from_units(units, buffer);
  if (!size) {
    PyObject_Free(buffer);
    return nullptr;
  }
  buffer[*size] = '\0';
  // Give back the unused tail; a shrink that fails keeps the larger block.
  if (*size + 1 < length * kMax + 1) {
    if (auto* shrunk = static_cast<char*>(PyObject_Realloc(buffer, *size + 1))) buffer = shrunk;
  }
  auto* compact = reinterpret_cast<PyCompactUnicodeObject*>(object);
  compact->utf8 = buffer;
  compact->utf8_length = static_cast<Py_ssize_t>(*size);
  return buffer;
}
#endif

}  // namespace

PyResult<std::string_view> to_text_argument(PyObject* object) {
  if (!PyUnicode_Check(object)) return std::unexpected(not_an_instance(object, "str"));
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030D0000
  // An ASCII str is its own UTF-8 form, and a str that has made its UTF-8 form keeps it:
  // both are taken as they are. A compact str without one gets it from fill_utf8.
  if (PyUnicode_IS_COMPACT(object) && !PyUnicode_IS_ASCII(object) && PyUnicode_IS_READY(object)) {
    const auto* compact = reinterpret_cast<const PyCompactUnicodeObject*>(object);
    if (compact->utf8 != nullptr) {
      return std::string_view(compact->utf8, static_cast<std::size_t>(compact->utf8_length));
    }
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(object));
    const char* utf8 = nullptr;
    switch (PyUnicode_KIND(object)) {
      case PyUnicode_1BYTE_KIND:
        utf8 = fill_utf8<std::uint8_t>(object, length);
        break;
      case PyUnicode_2BYTE_KIND:
        utf8 = fill_utf8<std::uint16_t>(object, length);
        break;
      default:
        utf8 = fill_utf8<std::uint32_t>(object, length);
        break;
    }
    if (utf8 != nullptr) return std::string_view(compact->utf8, static_cast<std::size_t>(compact->utf8_length));
  }
#endif
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (utf8 == nullptr) return std::unexpected(PyError::fetch());
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

PyResult<std::vector<std::uint32_t>> to_u32_list_argument(PyObject* object) {
  return sequence_from_python<std::uint32_t>(object, [](PyObject* item) -> PyResult<std::uint32_t> {
    // An exact int in range is read without the general conversion.
    if (PyLong_CheckExact(item)) {
      int overflow = 0;
      const long long value = PyLong_AsLongLongAndOverflow(item, &overflow);
      if (overflow == 0 && value >= 0 && value <= static_cast<long long>(std::numeric_limits<std::uint32_t>::max())) {
        return static_cast<std::uint32_t>(value);
      }
    }
    return u32_from_python(item);
  });
}

Owned bytes_to_python(std::string_view bytes) {
  return Owned::steal_or_stop(
      PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

}  // namespace druvo::python
