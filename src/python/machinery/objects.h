#pragma once
// Objects of the module's classes: how an object holds its native values, how it is
// made around them, how a method borrows them, and how it is destroyed.
//
// A class is described by a chain of layers, one per class from its root class (whose
// base is `object`) down to the class itself. A layer is a small struct:
//
//   struct TextLayer {
//     using Base = void;                        // root layer; else the parent's layer
//     using Value = chat::Text;                 // this layer's native value (NoValue if none)
//     static constexpr Threading threading = Threading::AnyThread;   // root layer only
//     static constexpr const char* native_name = "...";  // thread-bound layers only
//   };
//
// The object record of a class, in order: the interpreter's header, the root layer's
// value, the borrow flag, for thread-bound classes the root layer's creating-thread
// identifier, then for each further layer its value and (thread-bound classes) its own
// creating-thread identifier. Subclass layers have no borrow flag: the root's flag
// guards the whole object.
//
// The enumeration classes use EnumRecord instead: the header and the member id only.
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "python/machinery/class_object.h"
#include "python/machinery/entry.h"
#include "python/machinery/error.h"
#include "python/machinery/owned.h"

namespace druvo::python {

// The value of a layer that holds nothing.
struct NoValue {};

enum class Threading : bool {
  AnyThread,       // usable and releasable on every thread that holds the interpreter lock
  CreatingThread,  // bound to the thread that created the object (renderers, parsers)
};

// The calling thread's identifier: a number handed to each thread on its first use,
// never 0 and never given to a second thread of the process.
std::uint64_t current_thread_id() noexcept;

// Borrow flag values: 0 unborrowed, n > 0 shared borrows, -1 one exclusive borrow.
using BorrowFlag = std::atomic<std::int64_t>;
inline constexpr std::int64_t kExclusivelyBorrowed = -1;

// The four flag operations. A failed borrow leaves the flag unchanged and returns
// RuntimeError "Already mutably borrowed" (shared) or "Already borrowed" (exclusive).
PyResult<void> borrow_shared(BorrowFlag& flag);
void release_shared(BorrowFlag& flag) noexcept;
PyResult<void> borrow_exclusive(BorrowFlag& flag);
void release_exclusive(BorrowFlag& flag) noexcept;

namespace detail {

template <class Layer>
concept RootLayer = std::is_void_v<typename Layer::Base>;

template <class Layer>
struct RootOf {
  using type = typename RootOf<typename Layer::Base>::type;
};
template <RootLayer Layer>
struct RootOf<Layer> {
  using type = Layer;
};

template <class Layer>
struct Depth {
  static constexpr std::size_t value = Depth<typename Layer::Base>::value + 1;
};
template <RootLayer Layer>
struct Depth<Layer> {
  static constexpr std::size_t value = 1;
};

// The layer at position I of the chain (0 is the root).
template <class Layer, std::size_t I>
struct LayerAt {
  using type = std::conditional_t<I + 1 == Depth<Layer>::value, Layer,
                                  typename LayerAt<typename Layer::Base, I>::type>;
};
template <RootLayer Layer, std::size_t I>
struct LayerAt<Layer, I> {
  using type = Layer;
};

template <class Layer, class... Values>
struct ValueTuple {
  using type = typename ValueTuple<typename Layer::Base, typename Layer::Value, Values...>::type;
};
template <RootLayer Layer, class... Values>
struct ValueTuple<Layer, Values...> {
  using type = std::tuple<typename Layer::Value, Values...>;
};

template <bool Bound>
struct CreatorSlot {};
template <>
struct CreatorSlot<true> {
  std::uint64_t thread_id = 0;
};

// Stops the operation: the object is used on a thread other than its creator's.
[[noreturn]] void sent_to_another_thread(const char* native_name, std::uint64_t creator);
// Reports, as unraisable, that a layer is being dropped on another thread.
void report_dropped_on_another_thread(const char* native_name) noexcept;

// Allocates an object of `type` through `object`'s construction operation: zero-filled
// memory, reference count 1, a reference to the (heap) class taken for the instance.
PyResult<PyObject*> allocate_object(PyTypeObject* type);
// Frees the object's memory through its class's tp_free and releases the object's
// reference to its class.
void free_object(PyObject* object);

// Keeps the pending Python error (if any) aside while a deallocation reports its own.
class PendingErrorKeeper {
 public:
  PendingErrorKeeper() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
  ~PendingErrorKeeper() { PyErr_Restore(type_, value_, traceback_); }
  PendingErrorKeeper(const PendingErrorKeeper&) = delete;
  PendingErrorKeeper& operator=(const PendingErrorKeeper&) = delete;

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

}  // namespace detail

template <class Layer>
using RootLayerOf = typename detail::RootOf<Layer>::type;

template <class Layer>
inline constexpr bool kThreadBound = RootLayerOf<Layer>::threading == Threading::CreatingThread;

// The values of every layer of `Layer`'s chain, root first.
template <class Layer>
using LayerValues = typename detail::ValueTuple<Layer>::type;

template <class Layer>
struct ObjectRecord;

template <detail::RootLayer Layer>
struct ObjectRecord<Layer> {
  PyObject header;
  [[no_unique_address]] typename Layer::Value value;
  BorrowFlag borrow_flag;
  [[no_unique_address]] detail::CreatorSlot<Layer::threading == Threading::CreatingThread> creator;
};

template <class Layer>
  requires(!detail::RootLayer<Layer>)
struct ObjectRecord<Layer> : ObjectRecord<typename Layer::Base> {
  [[no_unique_address]] typename Layer::Value value;
  [[no_unique_address]] detail::CreatorSlot<kThreadBound<Layer>> creator;
};

// The record of `Layer` inside an object of its class or of a subclass.
template <class Layer>
ObjectRecord<Layer>& layer_record(PyObject* object) noexcept {
  return *reinterpret_cast<ObjectRecord<Layer>*>(object);
}

template <class Layer>
BorrowFlag& borrow_flag_of(PyObject* object) noexcept {
  return layer_record<RootLayerOf<Layer>>(object).borrow_flag;
}

// Thread-bound classes: checks that the calling thread created the object, for every
// layer from `Layer` (the class declaring the method) up to the root; the first layer
// that fails stops the operation with "{native name} is unsendable, but sent to
// another thread". Runs before the borrow, so a foreign thread never touches the flag.
template <class Layer>
void ensure_creating_thread(PyObject* object) {
  if constexpr (kThreadBound<Layer>) {
    const std::uint64_t creator = layer_record<Layer>(object).creator.thread_id;
    if (creator != current_thread_id()) detail::sent_to_another_thread(Layer::native_name, creator);
    if constexpr (!detail::RootLayer<Layer>) ensure_creating_thread<typename Layer::Base>(object);
  }
}

// A borrow held by a method for as long as it runs; released on every path.
template <class Layer, bool Exclusive>
class Borrowed {
 public:
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  Borrowed(Borrowed&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Borrowed& operator=(Borrowed&&) = delete;
  ~Borrowed() {
    if (object_ == nullptr) return;
    if constexpr (Exclusive) {
      release_exclusive(borrow_flag_of<Layer>(object_));
    } else {
      release_shared(borrow_flag_of<Layer>(object_));
    }
  }

  PyObject* object() const noexcept { return object_; }

  // The value of `Layer` itself, or of any layer of its chain.
  template <class Of = Layer>
  auto& value() const noexcept {
    auto& stored = layer_record<Of>(object_).value;
    if constexpr (Exclusive) {
      return stored;
    } else {
      return std::as_const(stored);
    }
  }
  auto* operator->() const noexcept { return &value(); }

 private:
  template <class L>
  friend PyResult<Borrowed<L, false>> borrow_shared(PyObject* object);
  template <class L>
  friend PyResult<Borrowed<L, true>> borrow_exclusive(PyObject* object);

  explicit Borrowed(PyObject* object) noexcept : object_(object) {}

  PyObject* object_;
};

template <class Layer>
using SharedRef = Borrowed<Layer, false>;
template <class Layer>
using ExclusiveRef = Borrowed<Layer, true>;

// A shared borrow for a method of `Layer`'s class: the creating-thread check (for
// thread-bound classes), then the flag.
template <class Layer>
PyResult<SharedRef<Layer>> borrow_shared(PyObject* object) {
  ensure_creating_thread<Layer>(object);
  if (auto taken = borrow_shared(borrow_flag_of<Layer>(object)); !taken) {
    return std::unexpected(std::move(taken.error()));
  }
  return SharedRef<Layer>(object);
}

// An exclusive borrow for a method of `Layer`'s class.
template <class Layer>
PyResult<ExclusiveRef<Layer>> borrow_exclusive(PyObject* object) {
  ensure_creating_thread<Layer>(object);
  if (auto taken = borrow_exclusive(borrow_flag_of<Layer>(object)); !taken) {
    return std::unexpected(std::move(taken.error()));
  }
  return ExclusiveRef<Layer>(object);
}

namespace detail {

template <class Layer, std::size_t... I>
void move_values_in(PyObject* object, LayerValues<Layer>& values, std::index_sequence<I...>) {
  (
      [&] {
        using At = typename LayerAt<Layer, I>::type;
        ObjectRecord<At>& record = layer_record<At>(object);
        std::construct_at(&record.value, std::move(std::get<I>(values)));
        if constexpr (RootLayer<At>) std::construct_at(&record.borrow_flag, 0);
        if constexpr (kThreadBound<At>) record.creator.thread_id = current_thread_id();
      }(),
      ...);
}

// Destroys each layer's value from `Layer` up to the root; a thread-bound layer made
// by another thread is reported and its value left unreleased.
template <class Layer>
void release_values(PyObject* object) {
  ObjectRecord<Layer>& record = layer_record<Layer>(object);
  bool release = true;
  if constexpr (kThreadBound<Layer>) {
    if (record.creator.thread_id != current_thread_id()) {
      report_dropped_on_another_thread(Layer::native_name);
      release = false;
    }
  }
  if (release) std::destroy_at(&record.value);
  if constexpr (!RootLayer<Layer>) release_values<typename Layer::Base>(object);
}

}  // namespace detail

// Makes a new object of `subtype` (the class itself or a class derived from it) around
// the values of `Layer`'s chain, root first. When allocation fails, the values are
// released (once) and the interpreter's error is returned.
template <class Layer>
PyResult<Owned> create_object_of_subtype(PyTypeObject* subtype, LayerValues<Layer> values) {
  auto allocated = detail::allocate_object(subtype);
  if (!allocated) return std::unexpected(std::move(allocated.error()));
  detail::move_values_in<Layer>(*allocated, values,
                                std::make_index_sequence<detail::Depth<Layer>::value>{});
  return Owned::steal(*allocated);
}

// The same for `cls` itself, built on first use; a class that cannot be built stops
// the operation (type_object_failed), the values being released while it unwinds.
template <class Layer>
PyResult<Owned> create_class_object(ClassDef& cls, LayerValues<Layer> values) {
  PyTypeObject* type = type_object_or_stop(cls);
  return create_object_of_subtype<Layer>(type, std::move(values));
}

// The deallocation operation of `Layer`'s class (its tp_dealloc): inside the
// deallocation guard, release the values (see release_values), then free the memory.
// It never raises: a stop is reported as an unraisable fatal-error exception.
template <class Layer>
void dealloc_object(PyObject* object) noexcept {
  detail::PendingErrorKeeper keep;
  run_unraisable([&] {
    detail::release_values<Layer>(object);
    detail::free_object(object);
  });
}

// The ClassSpec of a class whose objects are records of `Layer`.
template <class Layer>
constexpr ClassSpec layered_class_spec(const char* name, const char* module, ClassDef* base,
                                       const char* doc, bool subclassable,
                                       const ClassItems* class_record) {
  return ClassSpec{name,         module, base, doc, static_cast<Py_ssize_t>(sizeof(ObjectRecord<Layer>)),
                   subclassable, &dealloc_object<Layer>, class_record};
}

// --- Enumeration members ------------------------------------------------------------

struct EnumRecord {
  PyObject header;
  std::uint32_t id;
};

inline std::uint32_t enum_member_id(PyObject* object) noexcept {
  return reinterpret_cast<EnumRecord*>(object)->id;
}

// Makes a member object of an enumeration class around its id.
PyResult<Owned> create_enum_member(PyTypeObject* type, std::uint32_t id);
// The deallocation operation of the enumeration classes: nothing to release.
void dealloc_enum_member(PyObject* object) noexcept;

constexpr ClassSpec enum_class_spec(const char* name, const char* module, const char* doc,
                                    const ClassItems* class_record) {
  return ClassSpec{name, module, nullptr, doc, static_cast<Py_ssize_t>(sizeof(EnumRecord)), false,
                   &dealloc_enum_member, class_record};
}

}  // namespace druvo::python
