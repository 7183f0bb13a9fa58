/*
 * Binds the process to an already loaded libtorch_cpu through its stable C ABI and wraps a few
 * tensor calls over it. bind_libtorch resolves every name in kSymbolNames with dlsym into a
 * StableAbiTable and publishes it once in the atomic g_table, which later callers and stable_abi
 * read. Every tensor helper below goes through stable_abi, so bind_libtorch must succeed before
 * any of them is called. Tensor owns one handle and frees it through the table. ABI failures
 * become TchError values that carry the called function's name and the returned code.
 */
#include "torch/binding.h"

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/panic.h"

namespace druvo::torch {
namespace {

constexpr const char* kLibraryName = "libtorch_cpu.so";

// resolve_stable_abi assigns the resolved addresses to table fields in this exact order, so moving
// a name means moving its assignment too. The eleven dtype names fill dtype_code in order, and
// get_dtype and empty_strided index dtype_code by the Dtype value, so these names must follow
// Dtype's values.
constexpr std::array<const char*, 37> kSymbolNames = {
    "aoti_torch_empty_strided",
    "aoti_torch_delete_tensor_object",
    "aoti_torch_new_tensor_handle",
    "aoti_torch_copy_",
    "aoti_torch_get_data_ptr",
    "aoti_torch_get_dim",
    "aoti_torch_get_numel",
    "aoti_torch_get_sizes",
    "aoti_torch_get_strides",
    "aoti_torch_get_dtype",
    "aoti_torch_get_device_type",
    "aoti_torch_is_contiguous",
    "aoti_torch_scalar_to_tensor_float32",
    "aoti_torch_scalar_to_tensor_float64",
    "aoti_torch_item_float64",
    "aoti_torch_item_int64",
    "torch_call_dispatcher",
    "torch_new_list_reserve_size",
    "torch_list_push_back",
    "torch_delete_list",
    "aoti_torch_aten_subtract_Tensor",
    "aoti_torch_aten_full",
    "aoti_torch_aten_pad",
    "aoti_torch_dtype_uint8",
    "aoti_torch_dtype_int8",
    "aoti_torch_dtype_int16",
    "aoti_torch_dtype_int32",
    "aoti_torch_dtype_int64",
    "aoti_torch_dtype_float16",
    "aoti_torch_dtype_float32",
    "aoti_torch_dtype_float64",
    "aoti_torch_dtype_bool",
    "aoti_torch_dtype_bfloat16",
    "aoti_torch_dtype_complex64",
    "aoti_torch_device_type_cpu",
    "aoti_torch_memory_format_contiguous_format",
    "aoti_torch_memory_format_preserve_format",
};

// The once-initialised cell. A stored table is never changed or released.
std::atomic<const StableAbiTable*> g_table{nullptr};

// Casts a symbol address to the slot's function-pointer type; the slot's declared type is the
// signature that calls through it will use.
template <class Fn>
void assign(Fn& slot, void* address) {
  slot = reinterpret_cast<Fn>(address);
}

// Pairs with std::malloc in the fallback below, so boxes taken from malloc are returned to free.
void release_with_free(void* box) { std::free(box); }

void* resolve_with_dlsym(void* handle, const char* name) { return dlsym(handle, name); }

}  // namespace

std::string_view debug_name(Dtype dtype) {
  switch (dtype) {
    case Dtype::Uint8: return "Uint8";
    case Dtype::Int8: return "Int8";
    case Dtype::Int16: return "Int16";
    case Dtype::Int32: return "Int32";
    case Dtype::Int64: return "Int64";
    case Dtype::Float16: return "Float16";
    case Dtype::Float32: return "Float32";
    case Dtype::Float64: return "Float64";
    case Dtype::Bool: return "Bool";
    case Dtype::BFloat16: return "BFloat16";
    case Dtype::Complex64: return "Complex64";
  }
  panic("invalid Dtype value");
}

std::string_view debug_name(Kind kind) {
  switch (kind) {
    case Kind::Uint8: return "Uint8";
    case Kind::Int8: return "Int8";
    case Kind::Int16: return "Int16";
    case Kind::Int: return "Int";
    case Kind::Int64: return "Int64";
    case Kind::Half: return "Half";
    case Kind::Float: return "Float";
    case Kind::Double: return "Double";
    case Kind::Bool: return "Bool";
    case Kind::BFloat16: return "BFloat16";
    case Kind::ComplexFloat: return "ComplexFloat";
  }
  panic("invalid Kind value");
}

std::size_t element_size(Dtype dtype) {
  switch (dtype) {
    case Dtype::Uint8:
    case Dtype::Int8:
    case Dtype::Bool:
      return 1;
    case Dtype::Int16:
    case Dtype::Float16:
    case Dtype::BFloat16:
      return 2;
    case Dtype::Int32:
    case Dtype::Float32:
      return 4;
    case Dtype::Int64:
    case Dtype::Float64:
    case Dtype::Complex64:
      return 8;
  }
  panic("invalid Dtype value");
}

std::string Device::debug() const { return cpu_ ? std::string("Cpu") : fmt::format("Other({})", code_); }

std::string TchError::to_text() const {
  switch (tag_) {
    case Tag::Load: return fmt::format("load error: {}", text_);
    case Tag::Call: return fmt::format("{} failed with AOTITorchError {} (see stderr)", text_, code_);
    case Tag::UnknownDtype: return fmt::format("unknown runtime dtype constant {}", code_);
    case Tag::Shape: return text_;
  }
  return {};
}

std::string TchError::debug() const {
  switch (tag_) {
    case Tag::Load: return fmt::format("Load({})", base::debug_quoted(text_));
    case Tag::Call: return fmt::format("Call {{ func: {}, code: {} }}", base::debug_quoted(text_), code_);
    case Tag::UnknownDtype: return fmt::format("UnknownDtype({})", code_);
    case Tag::Shape: return fmt::format("Shape({})", base::debug_quoted(text_));
  }
  return {};
}

std::span<const char* const> stable_abi_symbol_names() { return kSymbolNames; }

TchResult<StableAbiTable> resolve_stable_abi(SymbolResolver resolve, void* context) {
  // All names are resolved before any slot is filled, so a missing name returns a Load error
  // naming it and no partly filled table is returned.
  std::array<void*, kSymbolNames.size()> found{};
  for (std::size_t i = 0; i < kSymbolNames.size(); ++i) {
    found[i] = resolve(context, kSymbolNames[i]);
    if (found[i] == nullptr) {
      return std::unexpected(TchError::load(fmt::format("missing stable-ABI symbol {} (torch too old?)", kSymbolNames[i])));
    }
  }
  StableAbiTable t{};
  std::size_t i = 0;
  assign(t.empty_strided, found[i++]);
  assign(t.delete_tensor_object, found[i++]);
  assign(t.new_tensor_handle, found[i++]);
  // copy_, get_strides, get_device_type, item_float64 and item_int64 are stored as raw addresses
  // rather than cast through assign.
  t.copy_ = found[i++];
  assign(t.get_data_ptr, found[i++]);
  assign(t.get_dim, found[i++]);
  assign(t.get_numel, found[i++]);
  assign(t.get_sizes, found[i++]);
  t.get_strides = found[i++];
  assign(t.get_dtype, found[i++]);
  t.get_device_type = found[i++];
  assign(t.is_contiguous, found[i++]);
  assign(t.scalar_to_tensor_float32, found[i++]);
  assign(t.scalar_to_tensor_float64, found[i++]);
  t.item_float64 = found[i++];
  t.item_int64 = found[i++];
  assign(t.call_dispatcher, found[i++]);
  assign(t.new_list_reserve_size, found[i++]);
  assign(t.list_push_back, found[i++]);
  assign(t.delete_list, found[i++]);
  assign(t.aten_subtract_tensor, found[i++]);
  assign(t.aten_full, found[i++]);
  assign(t.aten_pad, found[i++]);
  // dtype_code takes exactly the dtype names between aten_pad and the device-type name, consuming
  // them in order.
  for (auto& code_fn : t.dtype_code) {
    assign(code_fn, found[i++]);
  }
  assign(t.device_type_cpu, found[i++]);
  assign(t.memory_format_contiguous, found[i++]);
  assign(t.memory_format_preserve, found[i++]);

  // The CPU device code is read once here and reused by every empty_strided call.
  t.cpu_device_type = t.device_type_cpu();

  // The boxes of optional arguments are freed by libtorch with `delete`, so they come
  // from the same global allocation function that libtorch's own code binds to.
  void* global_new = dlsym(RTLD_DEFAULT, "_Znwm");
  void* global_delete = dlsym(RTLD_DEFAULT, "_ZdlPv");
  // Both symbols must be found; using one without the other would pair an allocator with a
  // mismatched release.
  if (global_new != nullptr && global_delete != nullptr) {
    assign(t.allocate, global_new);
    assign(t.release, global_delete);
  } else {
    t.allocate = &std::malloc;
    t.release = &release_with_free;
  }
  return t;
}

// Once a table is published, every call returns it with one acquire load.
TchResult<const StableAbiTable*> bind_libtorch() {
  if (const StableAbiTable* bound = g_table.load(std::memory_order_acquire)) {
    return bound;
  }
  // No-load: only a library that is already resident is returned. The handle serves the
  // look-ups below and is never closed.
  void* library = dlopen(kLibraryName, RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD);
  if (library == nullptr) {
    return std::unexpected(
        TchError::load(fmt::format("no resident {} found; is `torch` imported in this process?", kLibraryName)));
  }
  auto resolved = resolve_stable_abi(&resolve_with_dlsym, library);
  if (!resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  // Two threads may resolve at once; each builds its own record, and only the compare-exchange
  // winner's pointer is stored.
  auto record = std::make_unique<StableAbiTable>(*resolved);
  const StableAbiTable* expected = nullptr;
  if (g_table.compare_exchange_strong(expected, record.get(), std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
    // The winning record is released from its unique_ptr and lives for the rest of the process; a
    // losing record is freed when record goes out of scope.
    return record.release();
  }
  // Another thread stored its record first; that one stays.
  return expected;
}

bool is_bound() { return g_table.load(std::memory_order_acquire) != nullptr; }

// Panics rather than returning an error, since the callers below assume bind_libtorch has already
// succeeded.
const StableAbiTable& stable_abi() {
  const StableAbiTable* t = g_table.load(std::memory_order_acquire);
  if (t == nullptr) {
    panic("druvo_torch_stable::init(path_to_libtorch_cpu) must be called first");
  }
  return *t;
}

// Self-move does nothing. Otherwise the old handle is deleted before taking over, and the source
// is emptied so its destructor frees nothing.
Tensor& Tensor::operator=(Tensor&& other) noexcept {
  if (this != &other) {
    reset();
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

// An empty Tensor, whether moved from or reset, panics here instead of passing null to libtorch.
TensorHandle Tensor::get() const {
  if (handle_ == nullptr) {
    panic("use of a tensor that owns no handle");
  }
  return handle_;
}

void Tensor::reset() noexcept {
  if (handle_ == nullptr) {
    return;
  }
  // handle_ is cleared before the delete call, so the tensor is empty whatever the call returns;
  // the call's result is ignored.
  TensorHandle h = handle_;
  handle_ = nullptr;
  // A handle can only exist once the table is bound; should it not be, the handle is
  // left alone rather than stopping inside a destructor.
  if (const StableAbiTable* t = g_table.load(std::memory_order_acquire)) {
    (void)t->delete_tensor_object(h);
  }
}

// Deletes a raw handle not owned by any Tensor; unlike reset, it panics when the table is unbound.
void tensor_delete(TensorHandle handle) { (void)stable_abi().delete_tensor_object(handle); }

TchResult<bool> is_contiguous(const Tensor& tensor) {
  bool contiguous = false;
  if (AbiResult rc = stable_abi().is_contiguous(tensor.get(), &contiguous); rc != 0) {
    return std::unexpected(TchError::call("aoti_torch_is_contiguous", rc));
  }
  return contiguous;
}

TchResult<Dtype> get_dtype(const Tensor& tensor) {
  const StableAbiTable& t = stable_abi();
  std::int32_t code = 0;
  if (AbiResult rc = t.get_dtype(tensor.get(), &code); rc != 0) {
    return std::unexpected(TchError::call("aoti_torch_get_dtype", rc));
  }
  // Each runtime dtype code is fetched by calling its getter; a code that matches no slot gives
  // UnknownDtype with that code.
  for (std::size_t i = 0; i < kDtypeCount; ++i) {
    if (t.dtype_code[i]() == code) {
      return static_cast<Dtype>(i);
    }
  }
  return std::unexpected(TchError::unknown_dtype(code));
}

TchResult<std::vector<std::int64_t>> get_sizes(const Tensor& tensor) {
  const StableAbiTable& t = stable_abi();
  std::int64_t dim = 0;
  if (AbiResult rc = t.get_dim(tensor.get(), &dim); rc != 0) {
    return std::unexpected(TchError::call("aoti_torch_get_dim", rc));
  }
  std::int64_t* sizes = nullptr;
  // The sizes pointer is read only when dim > 0, and its dim values are copied out, so a 0-d
  // tensor gives an empty vector.
  if (AbiResult rc = t.get_sizes(tensor.get(), &sizes); rc != 0) {
    return std::unexpected(TchError::call("aoti_torch_get_sizes", rc));
  }
  if (dim <= 0) {
    return std::vector<std::int64_t>{};
  }
  return std::vector<std::int64_t>(sizes, sizes + dim);
}

TchResult<void*> get_data_ptr(const Tensor& tensor) {
  void* data = nullptr;
  if (AbiResult rc = stable_abi().get_data_ptr(tensor.get(), &data); rc != 0) {
    return std::unexpected(TchError::call("aoti_torch_get_data_ptr", rc));
  }
  return data;
}

std::vector<std::int64_t> contiguous_strides(std::span<const std::int64_t> sizes) {
  std::vector<std::int64_t> strides(sizes.size());
  // Wrapping arithmetic: sizes whose product does not fit are refused by libtorch.
  std::uint64_t stride = 1;
  // Row-major strides are built from the last dimension back; for example, sizes [2,3,4] give
  // strides [12,4,1].
  for (std::size_t i = sizes.size(); i-- > 0;) {
    strides[i] = static_cast<std::int64_t>(stride);
    stride *= static_cast<std::uint64_t>(sizes[i]);
  }
  return strides;
}

std::string list_text(std::span<const std::int64_t> values) {
  return fmt::format("[{}]", fmt::join(values, ", "));
}

TchResult<Tensor> empty_strided(std::span<const std::int64_t> sizes, Dtype dtype) {
  const StableAbiTable& t = stable_abi();
  std::vector<std::int64_t> strides = contiguous_strides(sizes);
  // The dtype code comes from the runtime getter indexed by the Dtype value rather than from a
  // constant.
  std::int32_t code = t.dtype_code[static_cast<std::size_t>(dtype)]();
  TensorHandle out = nullptr;
  AbiResult rc = t.empty_strided(static_cast<std::int64_t>(sizes.size()), sizes.data(), strides.data(), code,
                                 t.cpu_device_type, 0, &out);
  if (rc != 0) {
    return std::unexpected(TchError::call("aoti_torch_empty_strided", rc));
  }
  return Tensor(out);
}

TchResult<Tensor> from_data(std::span<const std::byte> bytes, std::span<const std::int64_t> sizes, Dtype dtype) {
  // The expected byte count, refusing negative sizes and products that do not fit
  // rather than letting them wrap.
  std::uint64_t expected = element_size(dtype);
  bool valid = true;
  for (std::int64_t size : sizes) {
    // expected starts at the element size and is multiplied by each size; for example, Float32
    // with shape [2,3] gives 4*2*3 = 24 bytes. A negative size or a 64-bit overflow stops the
    // product.
    if (size < 0 || __builtin_mul_overflow(expected, static_cast<std::uint64_t>(size), &expected)) {
      valid = false;
      break;
    }
  }
  if (!valid) {
    return std::unexpected(TchError::shape(fmt::format("from_data_size: {} bytes for shape {} dtype {} (expected a size that fits)",
                                                       bytes.size(), list_text(sizes), debug_name(dtype))));
  }
  // The byte count must match exactly; more or fewer bytes give a Shape error before anything is
  // allocated.
  if (bytes.size() != expected) {
    return std::unexpected(TchError::shape(fmt::format("from_data_size: {} bytes for shape {} dtype {} (expected {})",
                                                       bytes.size(), list_text(sizes), debug_name(dtype), expected)));
  }
  auto tensor = empty_strided(sizes, dtype);
  if (!tensor) {
    return tensor;
  }
  // A shape whose product is zero, such as [0,5], needs no copy, so the data pointer is never
  // fetched.
  if (!bytes.empty()) {
    auto data = get_data_ptr(*tensor);
    if (!data) {
      return std::unexpected(std::move(data.error()));
    }
    std::memcpy(*data, bytes.data(), bytes.size());
  }
  return tensor;
}

}  // namespace druvo::torch
