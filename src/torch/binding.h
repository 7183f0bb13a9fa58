#pragma once
// The binding to libtorch's stable C interface. The module never links against libtorch
// and never loads it: it finds the libtorch_cpu.so that `import torch` made resident,
// resolves a fixed list of entry points once per process, and reaches libtorch only
// through that table afterwards. No torch header is used: the C signatures are declared
// here.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace druvo::torch {

// Opaque libtorch objects.
struct AtenTensorOpaque;
using TensorHandle = AtenTensorOpaque*;
struct StableListOpaque;
using ListHandle = StableListOpaque*;
// One boxed value of the dispatcher's stack.
using StableValue = std::uint64_t;
// libtorch's result code: 0 is success.
using AbiResult = std::int32_t;

// The binding's element type. The order is fixed: the ordinal selects the runtime
// function that returns the type's code.
enum class Dtype : std::uint8_t {
  Uint8,
  Int8,
  Int16,
  Int32,
  Int64,
  Float16,
  Float32,
  Float64,
  Bool,
  BFloat16,
  Complex64,
};

// The element kind that tensor operations and their callers use; the same eleven
// members in the same order as Dtype.
enum class Kind : std::uint8_t {
  Uint8,
  Int8,
  Int16,
  Int,
  Int64,
  Half,
  Float,
  Double,
  Bool,
  BFloat16,
  ComplexFloat,
};

inline constexpr std::size_t kDtypeCount = 11;

constexpr Dtype to_dtype(Kind kind) { return static_cast<Dtype>(static_cast<std::uint8_t>(kind)); }
constexpr Kind to_kind(Dtype dtype) { return static_cast<Kind>(static_cast<std::uint8_t>(dtype)); }

// The member names, which are also the debug texts.
std::string_view debug_name(Dtype dtype);
std::string_view debug_name(Kind kind);

// Bytes per element.
std::size_t element_size(Dtype dtype);
inline std::size_t element_size(Kind kind) { return element_size(to_dtype(kind)); }

// Where a tensor lives. Only the CPU is accepted by any operation.
class Device {
 public:
  static constexpr Device cpu() { return Device(true, 0); }
  static constexpr Device other(std::int32_t code) { return Device(false, code); }

  constexpr bool is_cpu() const { return cpu_; }
  constexpr std::int32_t code() const { return code_; }
  // "Cpu" or "Other(<code>)".
  std::string debug() const;
  constexpr bool operator==(const Device&) const = default;

 private:
  constexpr Device(bool cpu, std::int32_t code) : cpu_(cpu), code_(code) {}
  bool cpu_;
  std::int32_t code_;
};

// The binding's error.
class TchError {
 public:
  enum class Tag : std::uint8_t { Load, Call, UnknownDtype, Shape };

  // Binding the library or one of its symbols failed.
  static TchError load(std::string message) { return TchError(Tag::Load, std::move(message), 0); }
  // An interface function returned a nonzero result code.
  static TchError call(std::string_view func, std::int32_t code) {
    return TchError(Tag::Call, std::string(func), code);
  }
  // A tensor's runtime element type is none of the eleven.
  static TchError unknown_dtype(std::int32_t code) { return TchError(Tag::UnknownDtype, {}, code); }
  // A size check failed.
  static TchError shape(std::string message) { return TchError(Tag::Shape, std::move(message), 0); }

  Tag tag() const { return tag_; }
  // The message of Load and Shape, the function name of Call.
  const std::string& text() const { return text_; }
  // The result code of Call, the runtime code of UnknownDtype.
  std::int32_t code() const { return code_; }

  // The display form, which reaches Python users.
  std::string to_text() const;
  // The debug form: `Call { func: "...", code: 1 }`, `Load("...")`, `UnknownDtype(17)`,
  // `Shape("...")`.
  std::string debug() const;

  bool operator==(const TchError&) const = default;

 private:
  TchError(Tag tag, std::string text, std::int32_t code) : tag_(tag), text_(std::move(text)), code_(code) {}
  Tag tag_;
  std::string text_;
  std::int32_t code_;
};

template <class T>
using TchResult = std::expected<T, TchError>;

// The process-wide table of entry points, in the order in which they are resolved.
struct StableAbiTable {
  AbiResult (*empty_strided)(std::int64_t ndim, const std::int64_t* sizes, const std::int64_t* strides,
                             std::int32_t dtype, std::int32_t device_type, std::int32_t device_index,
                             TensorHandle* out);
  AbiResult (*delete_tensor_object)(TensorHandle tensor);
  AbiResult (*new_tensor_handle)(TensorHandle tensor, TensorHandle* out);
  void* copy_;  // required, never called
  AbiResult (*get_data_ptr)(TensorHandle tensor, void** out);
  AbiResult (*get_dim)(TensorHandle tensor, std::int64_t* out);
  AbiResult (*get_numel)(TensorHandle tensor, std::int64_t* out);
  AbiResult (*get_sizes)(TensorHandle tensor, std::int64_t** out);
  void* get_strides;  // required, never called
  AbiResult (*get_dtype)(TensorHandle tensor, std::int32_t* out);
  void* get_device_type;  // required, never called
  AbiResult (*is_contiguous)(TensorHandle tensor, bool* out);
  AbiResult (*scalar_to_tensor_float32)(float value, TensorHandle* out);
  AbiResult (*scalar_to_tensor_float64)(double value, TensorHandle* out);
  void* item_float64;  // required, never called
  void* item_int64;    // required, never called
  AbiResult (*call_dispatcher)(const char* op, const char* overload, StableValue* stack,
                               std::uint64_t extension_build_version);
  AbiResult (*new_list_reserve_size)(std::size_t reserve, ListHandle* out);
  AbiResult (*list_push_back)(ListHandle list, StableValue value);
  AbiResult (*delete_list)(ListHandle list);
  AbiResult (*aten_subtract_tensor)(TensorHandle self, TensorHandle other, double alpha, TensorHandle* out);
  AbiResult (*aten_full)(const std::int64_t* sizes, std::int64_t size_count, double fill_value,
                         std::int32_t* dtype, std::int32_t* layout, std::int32_t* device,
                         std::int32_t device_index, std::int32_t* pin_memory, TensorHandle* out);
  AbiResult (*aten_pad)(TensorHandle self, const std::int64_t* pad, std::int64_t pad_count, const char* mode,
                        double* value, TensorHandle* out);
  std::int32_t (*dtype_code[kDtypeCount])();  // in Dtype order
  std::int32_t (*device_type_cpu)();
  std::int32_t (*memory_format_contiguous)();
  std::int32_t (*memory_format_preserve)();
  // The global allocation function libtorch's own code uses (or malloc when the process
  // has none), for the boxes of optional arguments that libtorch frees with `delete`.
  void* (*allocate)(std::size_t bytes);
  // Its matching release, used only to give back boxes that never reached libtorch.
  void (*release)(void* box);
  // The runtime's CPU device-type code, read once during the bind.
  std::int32_t cpu_device_type;
};

// The names of the 37 entry points in resolution order.
std::span<const char* const> stable_abi_symbol_names();

// Binds the resident libtorch_cpu.so once per process and returns the table. A failure
// stores nothing, so a later call tries again.
TchResult<const StableAbiTable*> bind_libtorch();

// Resolves the table from `resolve` (a symbol look-up such as dlsym on a library
// handle) without storing it: the first missing name ends the resolution.
using SymbolResolver = void* (*)(void* context, const char* name);
TchResult<StableAbiTable> resolve_stable_abi(SymbolResolver resolve, void* context);

// True once bind_libtorch has succeeded in this process.
bool is_bound();
// The bound table; stops when nothing is bound yet.
const StableAbiTable& stable_abi();

// Owns exactly one libtorch tensor handle. Move-only: a second owner of the same storage
// is made only by asking libtorch for a new handle.
class Tensor {
 public:
  Tensor() = default;
  explicit Tensor(TensorHandle handle) : handle_(handle) {}
  Tensor(Tensor&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Tensor& operator=(Tensor&& other) noexcept;
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;
  ~Tensor() { reset(); }

  // The handle; stops when this Tensor owns none (moved from or released).
  TensorHandle get() const;
  bool has_value() const { return handle_ != nullptr; }
  // Gives up ownership without deleting.
  TensorHandle release() {
    TensorHandle h = handle_;
    handle_ = nullptr;
    return h;
  }
  // Deletes the owned handle, if any.
  void reset() noexcept;

 private:
  TensorHandle handle_ = nullptr;
};

// Deletes one handle; libtorch's result code is ignored.
void tensor_delete(TensorHandle handle);

TchResult<bool> is_contiguous(const Tensor& tensor);
TchResult<Dtype> get_dtype(const Tensor& tensor);
TchResult<std::vector<std::int64_t>> get_sizes(const Tensor& tensor);
TchResult<void*> get_data_ptr(const Tensor& tensor);
// An uninitialised contiguous CPU tensor.
TchResult<Tensor> empty_strided(std::span<const std::int64_t> sizes, Dtype dtype);
// A CPU tensor holding a copy of `bytes`.
TchResult<Tensor> from_data(std::span<const std::byte> bytes, std::span<const std::int64_t> sizes, Dtype dtype);

// Contiguous row-major strides of `sizes` (empty for no sizes).
std::vector<std::int64_t> contiguous_strides(std::span<const std::int64_t> sizes);
// "[a, b, c]".
std::string list_text(std::span<const std::int64_t> values);

}  // namespace druvo::torch
