/*
 * Calls ATen operators through the stable ABI's boxed dispatcher. A caller describes each argument
 * as a DispatchArg. DispatchStack::build turns those arguments, in order, into 64-bit slots,
 * making new tensor handles, lists and heap boxes where needed and recording each one in a
 * parallel list of owned objects. call_dispatcher hands the stack over, makes the call, then reads
 * one result slot for each declared result kind. call_for_tensor and call_for_bool wrap this for
 * operators with a single result and keep only the last output.
 */
#include "torch/dispatch.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/panic.h"

namespace druvo::torch {
namespace {

// Handles and pointers travel in a slot as their integer address; to_handle reverses from_handle
// when reading a result slot.
StableValue from_handle(TensorHandle h) { return static_cast<StableValue>(reinterpret_cast<std::uintptr_t>(h)); }
StableValue from_pointer(void* p) { return static_cast<StableValue>(reinterpret_cast<std::uintptr_t>(p)); }
TensorHandle to_handle(StableValue v) { return reinterpret_cast<TensorHandle>(static_cast<std::uintptr_t>(v)); }

// Indexes the table's per-dtype function by the enum's position, so the code is whatever libtorch
// reports at run time, not a constant.
StableValue dtype_value(const StableAbiTable& abi, Dtype dtype) {
  // The runtime code, zero-extended.
  return static_cast<std::uint32_t>(abi.dtype_code[static_cast<std::size_t>(dtype)]());
}

// The name as a NUL-terminated text; a NUL inside it stops the operation.
std::string c_name(std::string_view name, std::string_view what) {
  // The names are later passed as C strings, where an embedded NUL would cut them short; pos is
  // the NUL's offset, shown in the message.
  if (auto pos = name.find('\0'); pos != std::string_view::npos) {
    panic(fmt::format("{} with NUL: {}", what, pos));
  }
  return std::string(name);
}

}  // namespace

// Only the address is kept, so the tensor must outlive this DispatchArg and any stack built from
// it.
DispatchArg DispatchArg::tensor(const Tensor& t) {
  DispatchArg a(ArgKind::Tensor);
  a.tensor_ = &t;
  return a;
}

DispatchArg DispatchArg::integer(std::int64_t value) {
  DispatchArg a(ArgKind::Int);
  a.integer_ = value;
  return a;
}

DispatchArg DispatchArg::boolean(bool value) {
  DispatchArg a(ArgKind::Bool);
  // Stored in the integer field so that Int and Bool share one slot encoding: true becomes 1,
  // false 0.
  a.integer_ = value ? 1 : 0;
  return a;
}

DispatchArg DispatchArg::scalar_type(Dtype dtype) {
  DispatchArg a(ArgKind::ScalarType);
  a.dtype_ = dtype;
  return a;
}

DispatchArg DispatchArg::memory_format(MemoryFormat format) {
  DispatchArg a(ArgKind::MemoryFormat);
  a.format_ = format;
  return a;
}

DispatchArg DispatchArg::int_list(std::vector<std::int64_t> values) {
  DispatchArg a(ArgKind::IntList);
  a.ints_ = std::move(values);
  return a;
}

DispatchArg DispatchArg::tensor_list(std::vector<const Tensor*> tensors) {
  DispatchArg a(ArgKind::TensorList);
  a.tensors_ = std::move(tensors);
  return a;
}

DispatchArg DispatchArg::none() { return DispatchArg(ArgKind::None); }

DispatchArg DispatchArg::optional_int(std::optional<std::int64_t> value) {
  DispatchArg a(ArgKind::OptionalInt);
  // When absent, integer_ stays 0 and only present_ decides, in push, whether a box is made.
  a.present_ = value.has_value();
  a.integer_ = value.value_or(0);
  return a;
}

DispatchArg DispatchArg::optional_bool(std::optional<bool> value) {
  DispatchArg a(ArgKind::OptionalBool);
  a.present_ = value.has_value();
  a.integer_ = value.value_or(false) ? 1 : 0;
  return a;
}

DispatchArg DispatchArg::optional_tensor(const Tensor* t) {
  DispatchArg a(ArgKind::OptionalTensor);
  a.present_ = t != nullptr;
  a.tensor_ = t;
  return a;
}

DispatchArg DispatchArg::optional_scalar_type(std::optional<Dtype> dtype) {
  DispatchArg a(ArgKind::OptionalScalarType);
  a.present_ = dtype.has_value();
  // Float32 fills the absent case only; push reads dtype_ only when present_ is set.
  a.dtype_ = dtype.value_or(Dtype::Float32);
  return a;
}

DispatchStack::DispatchStack(DispatchStack&& other) noexcept
    : abi_(other.abi_),
      slots_(std::move(other.slots_)),
      owned_(std::move(other.owned_)),
      handed_over_(other.handed_over_) {
  // A moved-from vector's contents are unspecified, so it is cleared; marking it handed over keeps
  // its destructor from releasing what now belongs here.
  other.owned_.clear();
  other.handed_over_ = true;
}

DispatchStack::~DispatchStack() {
  // After hand_over the pushed values belong to libtorch, so releasing them here as well would
  // free them twice.
  if (!handed_over_) {
    release_all();
  }
}

void DispatchStack::hand_over() {
  handed_over_ = true;
  // Drops the records without releasing anything; slots_ is kept for the call.
  owned_.clear();
}

void DispatchStack::release_all() noexcept {
  // Walks backwards so objects are released in the reverse of the order they were made.
  for (auto it = owned_.rbegin(); it != owned_.rend(); ++it) {
    switch (it->what) {
      case Owned::What::Nothing:
        break;
      case Owned::What::Handle:
        (void)abi_->delete_tensor_object(it->handle);
        break;
      case Owned::What::List:
        // Deleting a list frees only the list; the handles pushed into it are ours.
        (void)abi_->delete_list(it->list);
        // list_handles holds only handles whose push_back succeeded; a handle whose push failed
        // was deleted in push before being recorded.
        for (TensorHandle h : it->list_handles) {
          (void)abi_->delete_tensor_object(h);
        }
        break;
      case Owned::What::Box:
        abi_->release(it->box);
        break;
      // The box carries the handle: the handle is deleted first, then the box itself is released.
      case Owned::What::BoxedHandle:
        if (it->handle != nullptr) {
          (void)abi_->delete_tensor_object(it->handle);
        }
        abi_->release(it->box);
        break;
    }
  }
  owned_.clear();
}

void* DispatchStack::new_box(StableValue value) {
  // The box comes from the ABI's allocator and is freed with abi_->release in release_all; it
  // holds one slot-sized value.
  void* box = abi_->allocate(sizeof(StableValue));
  if (box == nullptr) {
    panic("operator new failed");
  }
  *static_cast<StableValue*>(box) = value;
  return box;
}

// A successful push appends exactly one slot and one Owned record, so slots_[i] and owned_[i]
// describe the same argument. On failure, anything already made is either recorded, so the
// destructor frees it, or freed right here.
TchResult<void> DispatchStack::push(const DispatchArg& arg) {
  const StableAbiTable& abi = *abi_;
  Owned owned;
  StableValue value = 0;
  switch (arg.kind_) {
    case ArgKind::Tensor: {
      TensorHandle h = nullptr;
      // The new handle refers to the caller's tensor, which stays usable; the stack owns only the
      // handle.
      if (AbiResult rc = abi.new_tensor_handle(arg.tensor_->get(), &h); rc != 0) {
        return std::unexpected(TchError::call("aoti_torch_new_tensor_handle", rc));
      }
      owned.what = Owned::What::Handle;
      owned.handle = h;
      value = from_handle(h);
      break;
    }
    case ArgKind::Int:
    case ArgKind::Bool:
      // Int and Bool go into the slot by value; for example -1 becomes all bits set.
      value = static_cast<StableValue>(arg.integer_);
      break;
    case ArgKind::ScalarType:
      value = dtype_value(abi, arg.dtype_);
      break;
    case ArgKind::MemoryFormat:
      // Memory-format codes are also runtime values from the table, zero-extended like dtypes.
      value = static_cast<std::uint32_t>(arg.format_ == MemoryFormat::Contiguous ? abi.memory_format_contiguous()
                                                                                  : abi.memory_format_preserve());
      break;
    case ArgKind::IntList:
    case ArgKind::TensorList: {
      ListHandle list = nullptr;
      // The list starts with no reserved room; its elements are appended one by one below.
      if (AbiResult rc = abi.new_list_reserve_size(0, &list); rc != 0) {
        return std::unexpected(TchError::call("torch_new_list_reserve_size", rc));
      }
      owned.what = Owned::What::List;
      owned.list = list;
      // Recorded before it can fail, so that a failure below releases the list too.
      slots_.push_back(from_pointer(list));
      owned_.push_back(std::move(owned));
      Owned& mine = owned_.back();
      // This case returns directly, so the shared push_back after the switch is skipped and the
      // list is recorded only once.
      if (arg.kind_ == ArgKind::IntList) {
        for (std::int64_t v : arg.ints_) {
          if (AbiResult rc = abi.list_push_back(list, static_cast<StableValue>(v)); rc != 0) {
            return std::unexpected(TchError::call("torch_list_push_back", rc));
          }
        }
      } else {
        mine.list_handles.reserve(arg.tensors_.size());
        for (const Tensor* t : arg.tensors_) {
          TensorHandle h = nullptr;
          if (AbiResult rc = abi.new_tensor_handle(t->get(), &h); rc != 0) {
            return std::unexpected(TchError::call("aoti_torch_new_tensor_handle", rc));
          }
          if (AbiResult rc = abi.list_push_back(list, from_handle(h)); rc != 0) {
            (void)abi.delete_tensor_object(h);
            return std::unexpected(TchError::call("torch_list_push_back", rc));
          }
          mine.list_handles.push_back(h);
        }
      }
      return {};
    }
    case ArgKind::None:
      // An absent value is slot 0; the absent optionals below likewise leave value 0 with an Owned
      // of Nothing.
      value = 0;
      break;
    case ArgKind::OptionalInt:
    case ArgKind::OptionalBool:
      if (arg.present_) {
        owned.what = Owned::What::Box;
        // Optionals go in by pointer: the slot holds the box's address and the box holds the
        // value, so optional_int(5) gives a box containing 5.
        owned.box = new_box(static_cast<StableValue>(arg.integer_));
        value = from_pointer(owned.box);
      }
      break;
    case ArgKind::OptionalScalarType:
      if (arg.present_) {
        owned.what = Owned::What::Box;
        owned.box = new_box(dtype_value(abi, arg.dtype_));
        value = from_pointer(owned.box);
      }
      break;
    case ArgKind::OptionalTensor:
      if (arg.present_) {
        // The box is made first holding 0 and is filled once the handle exists; if the handle
        // cannot be made, only the box needs freeing.
        void* box = new_box(0);
        TensorHandle h = nullptr;
        if (AbiResult rc = abi.new_tensor_handle(arg.tensor_->get(), &h); rc != 0) {
          abi.release(box);
          return std::unexpected(TchError::call("aoti_torch_new_tensor_handle", rc));
        }
        *static_cast<StableValue*>(box) = from_handle(h);
        owned.what = Owned::What::BoxedHandle;
        owned.box = box;
        owned.handle = h;
        value = from_pointer(box);
      }
      break;
  }
  slots_.push_back(value);
  owned_.push_back(std::move(owned));
  return {};
}

TchResult<DispatchStack> DispatchStack::build(const StableAbiTable& abi, std::span<const DispatchArg> args,
                                              std::size_t result_count) {
  DispatchStack stack(abi);
  // For example, two arguments and three declared results give three slots, and the third stays 0
  // until the call fills it.
  const std::size_t size = std::max(args.size(), result_count);
  // Reserved up front so that recording a made value never needs an allocation.
  stack.slots_.reserve(size);
  // Each pushed argument adds exactly one Owned, so args.size() entries are enough.
  stack.owned_.reserve(args.size());
  for (const DispatchArg& arg : args) {
    if (auto pushed = stack.push(arg); !pushed) {
      return std::unexpected(std::move(pushed.error()));  // `stack` releases what it made
    }
  }
  // Pads the slots to size, because results overwrite slots from 0 on and may outnumber the
  // arguments.
  stack.slots_.resize(size, 0);
  return stack;
}

TchResult<std::vector<DispatchOutput>> call_dispatcher(const StableAbiTable& abi, std::string_view op,
                                                       std::string_view overload,
                                                       std::span<const DispatchArg> args,
                                                       std::span<const ArgKind> results) {
  auto stack = DispatchStack::build(abi, args, results.size());
  if (!stack) {
    return std::unexpected(std::move(stack.error()));
  }
  // Both names are checked and copied before hand_over; c_str gives the ABI NUL-terminated text.
  const std::string op_name = c_name(op, "op name");
  const std::string overload_name = c_name(overload, "overload");
  // The span stays valid after hand_over, which clears only owned_, and stack lives until this
  // function returns.
  std::span<StableValue> slots = stack->slots();
  // Handed over before the call because libtorch takes ownership whether the call succeeds or
  // fails; releasing on the error path would free the values a second time.
  stack->hand_over();
  if (AbiResult rc = abi.call_dispatcher(op_name.c_str(), overload_name.c_str(), slots.data(), kExtensionBuildVersion);
      rc != 0) {
    return std::unexpected(TchError::call("torch_call_dispatcher", rc));
  }
  std::vector<DispatchOutput> outputs;
  // After build, slots has at least results.size() entries, so n equals the number of declared
  // results.
  const std::size_t n = std::min(slots.size(), results.size());
  outputs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // flag reads the lowest byte, where a Bool result sits; value keeps the whole slot, such as a
    // tensor handle for a Tensor result.
    outputs.push_back(DispatchOutput{results[i], (slots[i] & 0xFF) != 0, slots[i]});
  }
  return outputs;
}

TchResult<std::vector<DispatchOutput>> call_dispatcher(std::string_view op, std::string_view overload,
                                                       std::span<const DispatchArg> args,
                                                       std::span<const ArgKind> results) {
  return call_dispatcher(stable_abi(), op, overload, args, results);
}

namespace {

// Takes the last output as the result; every other output holding a tensor handle is
// deleted.
DispatchOutput take_last(std::vector<DispatchOutput>& outputs, std::string_view missing_message) {
  if (outputs.empty()) {
    panic(missing_message);
  }
  // With one declared result, as in both callers below, outputs holds a single entry and the loop
  // deletes nothing.
  DispatchOutput last = outputs.back();
  outputs.pop_back();
  for (const DispatchOutput& o : outputs) {
    if (o.kind == ArgKind::Tensor && o.value != 0) {
      tensor_delete(to_handle(o.value));
    }
  }
  return last;
}

}  // namespace

TchResult<Tensor> call_for_tensor(std::string_view op, std::string_view overload, std::span<const DispatchArg> args) {
  static constexpr ArgKind kResults[] = {ArgKind::Tensor};
  auto outputs = call_dispatcher(op, overload, args, kResults);
  if (!outputs) {
    return std::unexpected(std::move(outputs.error()));
  }
  DispatchOutput out = take_last(*outputs, "dispatcher result is not a tensor");
  if (out.kind != ArgKind::Tensor) {
    panic("dispatcher result is not a tensor");
  }
  // The returned Tensor takes ownership of the handle from the result slot.
  return Tensor(to_handle(out.value));
}

TchResult<bool> call_for_bool(std::string_view op, std::string_view overload, std::span<const DispatchArg> args) {
  static constexpr ArgKind kResults[] = {ArgKind::Bool};
  auto outputs = call_dispatcher(op, overload, args, kResults);
  if (!outputs) {
    return std::unexpected(std::move(outputs.error()));
  }
  DispatchOutput out = take_last(*outputs, "dispatcher result is not a bool");
  if (out.kind != ArgKind::Bool) {
    if (out.kind == ArgKind::Tensor && out.value != 0) {
      tensor_delete(to_handle(out.value));
    }
    panic("dispatcher result is not a bool");
  }
  // flag is set from the slot's lowest byte, so any nonzero low byte reads as true.
  return out.flag;
}

}  // namespace druvo::torch
