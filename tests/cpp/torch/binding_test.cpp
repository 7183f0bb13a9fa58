/*
 * Tests the binding of libtorch's stable-ABI entry points through StableAbiTable, whose entries
 * are resolved by name once libtorch is resident. The fixture supplies the result of a bind
 * attempted before the library was loaded, plus the library's handle. Later tests compare table
 * entries with direct dlsym look-ups and drive resolve_stable_abi with a fake resolver to check
 * look-up order. The tensor helpers are then used to check dtype mapping, contiguous strides, byte
 * counts in from_data and ownership after a move.
 */
#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libtorch_fixture.h"
#include "torch/binding.h"

namespace druvo::torch {
namespace {

using testing::bind_before_load;
using testing::libtorch_handle;

TEST(Binding, RefusesWhenLibtorchIsNotResidentAndBindsAfterItIsLoaded) {
  // before is the stored result of the bind attempted while libtorch was not yet loaded.
  const auto& before = bind_before_load();
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(),
            TchError::load("no resident libtorch_cpu.so found; is `torch` imported in this process?"));
  EXPECT_EQ(before.error().to_text(),
            "load error: no resident libtorch_cpu.so found; is `torch` imported in this process?");
  // The environment loaded the library afterwards; binding then succeeded.
  EXPECT_TRUE(is_bound());
}

TEST(Binding, SecondBindReturnsTheSameTable) {
  auto first = bind_libtorch();
  auto second = bind_libtorch();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // Both calls return the same pointer, and it is the address of stable_abi(), so repeated binds
  // hand back one table.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(*first, &stable_abi());
}

TEST(Binding, TableHoldsTheLibraryEntriesAndTheGlobalAllocator) {
  const StableAbiTable& t = stable_abi();
  EXPECT_EQ(reinterpret_cast<void*>(t.get_sizes), dlsym(libtorch_handle(), "aoti_torch_get_sizes"));
  EXPECT_EQ(reinterpret_cast<void*>(t.call_dispatcher), dlsym(libtorch_handle(), "torch_call_dispatcher"));
  // allocate is compared with a look-up in the process's default scope, not in libtorch's handle.
  EXPECT_EQ(reinterpret_cast<void*>(t.allocate), dlsym(RTLD_DEFAULT, "_Znwm"));
  auto cpu = reinterpret_cast<std::int32_t (*)()>(dlsym(libtorch_handle(), "aoti_torch_device_type_cpu"));
  // cpu_device_type holds the value the library's getter returns, so the getter is called here and
  // its result compared.
  EXPECT_EQ(t.cpu_device_type, cpu());
  // The table holds 37 names in a fixed order; the first and last names are the positions 1 and 37
  // used in FirstMissingSymbolInTableOrderEndsTheBind.
  ASSERT_EQ(stable_abi_symbol_names().size(), 37u);
  EXPECT_STREQ(stable_abi_symbol_names().front(), "aoti_torch_empty_strided");
  EXPECT_STREQ(stable_abi_symbol_names().back(), "aoti_torch_memory_format_preserve_format");
}

// A library that lacks one name: look-ups go to the real library except for `missing`.
struct FakeLibrary {
  std::string missing;
  std::vector<std::string> asked;

  // context is the FakeLibrary passed to resolve_stable_abi. Each name is recorded before any
  // decision is made, so asked shows the exact look-up order.
  static void* resolve(void* context, const char* name) {
    auto* self = static_cast<FakeLibrary*>(context);
    self->asked.emplace_back(name);
    if (self->missing == name) {
      return nullptr;
    }
    return dlsym(libtorch_handle(), name);
  }
};

TEST(Binding, FirstMissingSymbolInTableOrderEndsTheBind) {
  struct Case {
    const char* missing;
    std::size_t position;  // 1-based place in the table
  };
  // Positions are 1-based: a missing name at position 8 means seven look-ups succeed and the
  // eighth fails.
  for (const Case& c : {Case{"aoti_torch_get_sizes", 8}, Case{"aoti_torch_item_int64", 16},
                        Case{"aoti_torch_empty_strided", 1}, Case{"aoti_torch_memory_format_preserve_format", 37}}) {
    SCOPED_TRACE(c.missing);
    FakeLibrary lib{c.missing, {}};
    auto table = resolve_stable_abi(&FakeLibrary::resolve, &lib);
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error().to_text(),
              std::string("load error: missing stable-ABI symbol ") + c.missing + " (torch too old?)");
    // Names after the missing one are not looked up.
    ASSERT_EQ(lib.asked.size(), c.position);
    // Each recorded look-up must match the table order, up to and including the missing name.
    for (std::size_t i = 0; i < c.position; ++i) {
      EXPECT_EQ(lib.asked[i], stable_abi_symbol_names()[i]);
    }
  }
  // With an empty missing name, no real symbol matches, so every look-up goes through to the
  // library.
  FakeLibrary complete{"", {}};
  EXPECT_TRUE(resolve_stable_abi(&FakeLibrary::resolve, &complete).has_value());
  EXPECT_EQ(complete.asked.size(), 37u);
}

TEST(Binding, ErrorTexts) {
  struct Case {
    TchError error;
    const char* display;
    const char* debug;
  };
  // The display text shows the message raw, while debug quotes it and escapes its quotes and
  // newline.
  const Case cases[] = {
      {TchError::load("no \"x\"\n"), "load error: no \"x\"\n", "Load(\"no \\\"x\\\"\\n\")"},
      {TchError::call("aoti_torch_get_dtype", 1), "aoti_torch_get_dtype failed with AOTITorchError 1 (see stderr)",
       "Call { func: \"aoti_torch_get_dtype\", code: 1 }"},
      {TchError::unknown_dtype(17), "unknown runtime dtype constant 17", "UnknownDtype(17)"},
      {TchError::shape("bad shape"), "bad shape", "Shape(\"bad shape\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_text(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(Binding, DtypeAndKindShareOrdinalsNamesAndSizes) {
  // The two enums name some types differently, e.g. Int32 pairs with Int and Float16 with Half;
  // Complex64 takes 8 bytes.
  const struct {
    Dtype dtype;
    Kind kind;
    const char* dtype_name;
    const char* kind_name;
    std::size_t bytes;
  } rows[] = {
      {Dtype::Uint8, Kind::Uint8, "Uint8", "Uint8", 1},
      {Dtype::Int8, Kind::Int8, "Int8", "Int8", 1},
      {Dtype::Int16, Kind::Int16, "Int16", "Int16", 2},
      {Dtype::Int32, Kind::Int, "Int32", "Int", 4},
      {Dtype::Int64, Kind::Int64, "Int64", "Int64", 8},
      {Dtype::Float16, Kind::Half, "Float16", "Half", 2},
      {Dtype::Float32, Kind::Float, "Float32", "Float", 4},
      {Dtype::Float64, Kind::Double, "Float64", "Double", 8},
      {Dtype::Bool, Kind::Bool, "Bool", "Bool", 1},
      {Dtype::BFloat16, Kind::BFloat16, "BFloat16", "BFloat16", 2},
      {Dtype::Complex64, Kind::ComplexFloat, "Complex64", "ComplexFloat", 8},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(to_kind(r.dtype), r.kind);
    EXPECT_EQ(to_dtype(r.kind), r.dtype);
    EXPECT_EQ(debug_name(r.dtype), r.dtype_name);
    EXPECT_EQ(debug_name(r.kind), r.kind_name);
    EXPECT_EQ(element_size(r.dtype), r.bytes);
    // libtorch agrees on the element type of a tensor made with this Dtype.
    const std::int64_t sizes[] = {2};
    Tensor t = empty_strided(sizes, r.dtype).value();
    EXPECT_EQ(get_dtype(t).value(), r.dtype);
  }
  EXPECT_EQ(Device::cpu().debug(), "Cpu");
  EXPECT_EQ(Device::other(1).debug(), "Other(1)");
}

TEST(Binding, EmptyStridedIsContiguousRowMajor) {
  using Strides = std::vector<std::int64_t>;
  const struct {
    Strides sizes;
    Strides strides;
  } cases[] = {{{3, 4}, {4, 1}}, {{2, 3, 5}, {15, 5, 1}}, {{}, {}}, {{7}, {1}}};
  // Strides are read through the raw table entry, apart from the helpers under test.
  auto get_strides = reinterpret_cast<AbiResult (*)(TensorHandle, std::int64_t**)>(stable_abi().get_strides);
  for (const auto& c : cases) {
    EXPECT_EQ(contiguous_strides(c.sizes), c.strides);
    Tensor t = empty_strided(c.sizes, Dtype::Float32).value();
    EXPECT_EQ(get_sizes(t).value(), c.sizes);
    EXPECT_TRUE(is_contiguous(t).value());
    std::int64_t* strides = nullptr;
    // Zero is the success code. The returned pointer is read for as many entries as expected.
    ASSERT_EQ(get_strides(t.get(), &strides), 0);
    EXPECT_EQ(Strides(strides, strides + c.strides.size()), c.strides);
  }
}

TEST(Binding, FromDataCopiesExactlyTheExpectedBytes) {
  const float values[] = {1.5f, -2.0f, 3.25f};
  const std::int64_t three[] = {3};
  Tensor t = from_data(std::as_bytes(std::span(values)), three, Dtype::Float32).value();
  EXPECT_EQ(testing::values_of<float>(t), std::vector<float>({1.5f, -2.0f, 3.25f}));

  // Eight bytes hold only two floats, but shape [3] of Float32 needs 12, so from_data refuses the
  // input.
  auto short_input = from_data(std::as_bytes(std::span(values)).first(8), three, Dtype::Float32);
  ASSERT_FALSE(short_input.has_value());
  EXPECT_EQ(short_input.error(), TchError::shape("from_data_size: 8 bytes for shape [3] dtype Float32 (expected 12)"));

  const std::int64_t zero[] = {0};
  // A shape with a zero dimension needs zero bytes, so an empty span is accepted.
  Tensor empty = from_data({}, zero, Dtype::Int64).value();
  EXPECT_EQ(get_sizes(empty).value(), std::vector<std::int64_t>{0});

  // Sizes that cannot describe a byte count are refused instead of wrapping.
  const std::int64_t negative[] = {-1};
  EXPECT_EQ(from_data({}, negative, Dtype::Uint8).error().tag(), TchError::Tag::Shape);
  // 2^40 × 2^40 = 2^80 bytes cannot be counted in 64 bits, so the shape is refused as a Shape
  // error.
  const std::int64_t huge[] = {std::int64_t{1} << 40, std::int64_t{1} << 40};
  EXPECT_EQ(from_data({}, huge, Dtype::Uint8).error().tag(), TchError::Tag::Shape);
}

TEST(Binding, UnknownRuntimeDtype) {
  // A uint16 tensor has none of the eleven element types.
  auto uint16_code = reinterpret_cast<std::int32_t (*)()>(dlsym(libtorch_handle(), "aoti_torch_dtype_uint16"));
  ASSERT_NE(uint16_code, nullptr);
  const StableAbiTable& abi = stable_abi();
  const std::int64_t sizes[] = {1};
  const std::int64_t strides[] = {1};
  TensorHandle h = nullptr;
  // The tensor is made through the raw table with libtorch's uint16 code, which no Dtype maps to;
  // Tensor t then owns the handle.
  ASSERT_EQ(abi.empty_strided(1, sizes, strides, uint16_code(), abi.cpu_device_type, 0, &h), 0);
  Tensor t(h);
  auto dtype = get_dtype(t);
  ASSERT_FALSE(dtype.has_value());
  // The error carries the raw dtype code that libtorch reported.
  EXPECT_EQ(dtype.error(), TchError::unknown_dtype(uint16_code()));
  EXPECT_EQ(dtype.error().to_text(), "unknown runtime dtype constant " + std::to_string(uint16_code()));
}

TEST(Binding, MovedFromTensorOwnsNothing) {
  const std::int64_t sizes[] = {2};
  Tensor a = empty_strided(sizes, Dtype::Uint8).value();
  Tensor b = std::move(a);
  EXPECT_FALSE(a.has_value());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(b.has_value());
  // Calling get() on the moved-from tensor stops with this message, which stop_message captures.
  EXPECT_EQ(testing::stop_message([&] { (void)a.get(); }), "use of a tensor that owns no handle");
}

}  // namespace
}  // namespace druvo::torch
