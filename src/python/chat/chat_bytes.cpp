// BytesLike: an immutable run of bytes. A `bytes` object given in is shared (its
// reference kept), any other one-dimensional contiguous byte buffer is copied once
// into a `bytes` object of its own; to_bytes hands that `bytes` object out, uncopied.
#include <fmt/format.h>

#include <cstring>
#include <string>

#include "python/chat/chat_classes.h"
#include "python/machinery/registry.h"

namespace druvo::python {
namespace {

// Holds the one reference a BytesLike owns; equality reads its contents and to_bytes returns it.
struct ByteBuffer {
  Owned bytes;  // always an exact `bytes` object
};

using BytesLayer = ValueLayer<ByteBuffer>;

// The exception is built only when raised: the factory hands back a new reference to BufferError,
// hence the Py_INCREF on the global type object.
PyError buffer_error(const char* message) {
  return PyError::lazy(
      +[] {
        Py_INCREF(PyExc_BufferError);
        return PyExc_BufferError;
      },
      message);
}

// A null format means unsigned bytes under the buffer protocol. One leading byte-order or
// alignment character is dropped, then the rest must be exactly "B": "<B" and "B" pass, while "b",
// "c" or "BB" fail.
bool unsigned_byte_format(const char* format) {
  if (format == nullptr) return true;
  std::string_view text(format);
  if (!text.empty() && (text[0] == '@' || text[0] == '=' || text[0] == '<' || text[0] == '>' || text[0] == '!')) {
    text.remove_prefix(1);
  }
  return text == "B";
}

// The buffer view of `value`, released on every path.
class BufferView {
 public:
  BufferView() = default;
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  // held_ is set only by a successful acquire, so a view that PyObject_GetBuffer failed to fill is
  // never released.
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }
  bool acquire(PyObject* object) {
    // PyBUF_FULL_RO asks for format, shape and strides, which the checks in buffer_from_python
    // read.
    held_ = PyObject_GetBuffer(object, &view_, PyBUF_FULL_RO) == 0;
    return held_;
  }
  Py_buffer& get() { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

PyResult<ByteBuffer> buffer_from_python(PyObject* value) {
  BufferView view;
  // PyObject_GetBuffer leaves a Python error set on failure, which is fetched into the result.
  if (!view.acquire(value)) return std::unexpected(PyError::fetch());
  Py_buffer& buffer = view.get();
  // Item size and format are checked before contiguity, so a buffer of 32-bit integers raises
  // BufferError rather than a contiguity error.
  if (buffer.itemsize != 1 || !unsigned_byte_format(buffer.format)) {
    return std::unexpected(buffer_error("buffer contents are not compatible with the unsigned byte type"));
  }
  if (PyBuffer_IsContiguous(&buffer, 'C') == 0) {
    return std::unexpected(PyError::value_error("Buffer is not C contiguous"));
  }
  // Every stride must be 1, which admits only one-dimensional byte data: a C-contiguous 2x3 byte
  // array has strides [3, 1] and is refused with that list in the message.
  if (buffer.strides != nullptr) {
    bool unit = true;
    std::string strides = "[";
    for (int i = 0; i < buffer.ndim; ++i) {
      if (i > 0) strides += ", ";
      strides += std::to_string(buffer.strides[i]);
      unit = unit && buffer.strides[i] == 1;
    }
    strides += "]";
    if (!unit) return std::unexpected(PyError::value_error("strides other than 1 not supported, got: " + strides));
  }
  // Only an exact bytes object is shared; a bytes subclass, bytearray or memoryview is copied, so
  // the held object is always of exact type bytes.
  if (Py_TYPE(value) == &PyBytes_Type) return ByteBuffer{Owned::borrow(value)};
  // The copy is taken while the view is still held; the view is released when `view` leaves scope
  // after the result is built.
  Owned copy = Owned::steal(PyBytes_FromStringAndSize(static_cast<const char*>(buffer.buf), buffer.len));
  if (!copy) return std::unexpected(PyError::fetch());
  return ByteBuffer{std::move(copy)};
}

// Binds one argument named value, positional or keyword, and builds the object as `subtype`, so
// Python subclasses of BytesLike get instances of themselves.
PyResult<Owned> bytes_like_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view positional[] = {"value"};
  static constexpr ArgumentSpec spec{"BytesLike", "__new__", positional, 0, 1};
  auto bound = bind_tuple_and_dict<1>(spec, args, kwargs);
  if (!bound) return std::unexpected(std::move(bound.error()));
  auto buffer = convert_argument((*bound)[0], "value", buffer_from_python);
  if (!buffer) return std::unexpected(std::move(buffer.error()));
  return create_object_of_subtype<BytesLayer>(subtype, std::tuple<ByteBuffer>(std::move(*buffer)));
}

// Static method: the first parameter is unused and the result is always of the BytesLike class
// itself, never a subclass.
PyResult<Owned> bytes_like_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"value"};
  static constexpr ArgumentSpec spec{"BytesLike", "from_bytes", positional, 0, 1};
  auto bound = bind_fastcall<1>(spec, args, nargs, kwnames);
  if (!bound) return std::unexpected(std::move(bound.error()));
  auto buffer = convert_argument((*bound)[0], "value", buffer_from_python);
  if (!buffer) return std::unexpected(std::move(buffer.error()));
  return create_class_object<BytesLayer>(bytes_like_class, std::tuple<ByteBuffer>(std::move(*buffer)));
}

PyResult<Owned> bytes_like_to_bytes(PyObject* self, PyObject*) {
  auto borrowed = borrow_shared<BytesLayer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  // Returns a new reference to the held bytes object, so for a BytesLike made from bytes the
  // caller gets that same object back.
  return Owned::borrow(borrowed->value().bytes.get());
}

// The view points into the bytes object and stays valid only while that object lives.
std::string_view contents(const ByteBuffer& buffer) {
  PyObject* bytes = buffer.bytes.get();
  return std::string_view(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
}

PyResult<Owned> bytes_like_richcompare(PyObject* self, PyObject* other, int op) {
  auto borrowed = borrow_shared<BytesLayer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  // Only == and != are answered; other comparisons return NotImplemented, which Python turns into
  // TypeError when the other side cannot answer either.
  if (op != Py_EQ && op != Py_NE) return Owned::borrow(Py_NotImplemented);
  PyTypeObject* type = type_object_or_stop(bytes_like_class);
  // Anything that is not a BytesLike or subclass gives NotImplemented, so comparing with a plain
  // bytes object falls back to Python's identity comparison and is unequal.
  if (Py_TYPE(other) != type && PyType_IsSubtype(Py_TYPE(other), type) == 0) return Owned::borrow(Py_NotImplemented);
  auto other_borrowed = borrow_shared<BytesLayer>(other);
  if (!other_borrowed) return Owned::borrow(Py_NotImplemented);
  // Equality is by byte content, so BytesLike objects built from bytes and from a bytearray
  // holding the same bytes compare equal.
  const bool equal = contents(borrowed->value()) == contents(other_borrowed->value());
  return bool_to_python(equal == (op == Py_EQ));
}

const ItemDef bytes_like_item_defs[] = {
    fastcall_method<bytes_like_from_bytes>(
        "from_bytes", "from_bytes(value)\n--\n\nCreates a BytesLike from bytes using zero-copy buffer sharing.",
        METH_STATIC),
    noargs_method<bytes_like_to_bytes>("to_bytes", "to_bytes($self)\n--\n\n"),
};
const SlotDef bytes_like_slots[] = {
    entry_slot<bytes_like_new>(Py_tp_new),
    entry_slot<bytes_like_richcompare>(Py_tp_richcompare),
};
const ClassItems bytes_like_record{bytes_like_item_defs, bytes_like_slots};

}  // namespace

constinit ClassDef bytes_like_class{layered_class_spec<BytesLayer>("BytesLike", kChatModule, nullptr,
                                                                   "BytesLike(value)\n--\n\n", false,
                                                                   &bytes_like_record)};

}  // namespace druvo::python
