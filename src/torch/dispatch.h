#pragma once
// ATen operators called by name and overload through libtorch's boxed dispatcher. The
// arguments go onto a stack of 64-bit slots in schema order; after the call the results
// stand in the slots from slot 0 on.
//
// Ownership: everything placed on the stack (new tensor handles, list handles, boxes of
// optional values) belongs to libtorch from the moment of the call, whether the call
// succeeds or fails. Tensor handles returned in result slots belong to the caller. When
// building the stack fails part-way, whatever was already made is released here.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "torch/binding.h"

namespace druvo::torch {

// The extension build version declared to libtorch: 2.11.0, major in the highest byte,
// minor in the next, patch in the third.
inline constexpr std::uint64_t kExtensionBuildVersion = 0x020B000000000000ULL;

enum class ArgKind : std::uint8_t {
  Tensor,
  Int,
  Bool,
  ScalarType,
  MemoryFormat,
  IntList,
  TensorList,
  None,
  OptionalInt,
  OptionalBool,
  OptionalTensor,
  OptionalScalarType,
};

enum class MemoryFormat : std::uint8_t { Contiguous, Preserve };

// One argument. Tensors are borrowed: the caller keeps them alive during the call and
// they stay usable afterwards.
class DispatchArg {
 public:
  static DispatchArg tensor(const Tensor& t);
  static DispatchArg integer(std::int64_t value);
  static DispatchArg boolean(bool value);
  static DispatchArg scalar_type(Dtype dtype);
  static DispatchArg memory_format(MemoryFormat format);
  static DispatchArg int_list(std::vector<std::int64_t> values);
  static DispatchArg tensor_list(std::vector<const Tensor*> tensors);
  static DispatchArg none();
  static DispatchArg optional_int(std::optional<std::int64_t> value);
  static DispatchArg optional_bool(std::optional<bool> value);
  // nullptr is the absent tensor.
  static DispatchArg optional_tensor(const Tensor* t);
  static DispatchArg optional_scalar_type(std::optional<Dtype> dtype);

  ArgKind kind() const { return kind_; }

 private:
  friend class DispatchStack;
  explicit DispatchArg(ArgKind kind) : kind_(kind) {}

  ArgKind kind_;
  bool present_ = false;
  std::int64_t integer_ = 0;  // Int, Bool, OptionalInt, OptionalBool
  Dtype dtype_ = Dtype::Float32;
  MemoryFormat format_ = MemoryFormat::Contiguous;
  const Tensor* tensor_ = nullptr;
  std::vector<std::int64_t> ints_;
  std::vector<const Tensor*> tensors_;
};

// One result read back from the stack.
struct DispatchOutput {
  ArgKind kind;     // as declared by the caller for this position
  bool flag;        // the slot's lowest byte is nonzero
  StableValue value;  // the raw slot; for a Tensor result, a handle owned by the caller
};

// The filled stack before the call. Until it is handed over, it owns everything it made
// and releases it when dropped.
class DispatchStack {
 public:
  // A stack of max(arguments, results) slots; the slots after the arguments hold 0.
  static TchResult<DispatchStack> build(const StableAbiTable& abi, std::span<const DispatchArg> args,
                                        std::size_t result_count);

  DispatchStack(DispatchStack&& other) noexcept;
  DispatchStack& operator=(DispatchStack&&) = delete;
  DispatchStack(const DispatchStack&) = delete;
  ~DispatchStack();

  std::span<StableValue> slots() { return slots_; }
  std::span<const StableValue> slots() const { return slots_; }
  // From now on libtorch owns the pushed values.
  void hand_over();

 private:
  // What a slot holds that must be released if the stack never reaches libtorch.
  struct Owned {
    enum class What : std::uint8_t { Nothing, Handle, List, Box, BoxedHandle } what = What::Nothing;
    TensorHandle handle = nullptr;
    ListHandle list = nullptr;
    void* box = nullptr;
    std::vector<TensorHandle> list_handles;  // the handles pushed into a tensor list
  };

  explicit DispatchStack(const StableAbiTable& abi) : abi_(&abi) {}
  TchResult<void> push(const DispatchArg& arg);
  void* new_box(StableValue value);
  void release_all() noexcept;

  const StableAbiTable* abi_;
  std::vector<StableValue> slots_;
  std::vector<Owned> owned_;
  bool handed_over_ = false;
};

// Calls `op` (the full ATen name such as "aten::stft") with `overload` ("" for the
// default overload) and reads one output per declared result kind.
TchResult<std::vector<DispatchOutput>> call_dispatcher(std::string_view op, std::string_view overload,
                                                       std::span<const DispatchArg> args,
                                                       std::span<const ArgKind> results);
// The same against an explicit table.
TchResult<std::vector<DispatchOutput>> call_dispatcher(const StableAbiTable& abi, std::string_view op,
                                                       std::string_view overload,
                                                       std::span<const DispatchArg> args,
                                                       std::span<const ArgKind> results);

// One declared Tensor result, returned as a new Tensor.
TchResult<Tensor> call_for_tensor(std::string_view op, std::string_view overload, std::span<const DispatchArg> args);
// One declared Bool result.
TchResult<bool> call_for_bool(std::string_view op, std::string_view overload, std::span<const DispatchArg> args);

}  // namespace druvo::torch
