/*
 * Checks DispatchStack and call_dispatcher, which turn DispatchArg values into a stack of
 * StableValue slots through a StableAbiTable of function pointers and then call a libtorch
 * operator by name. Each slot holds an integer, a code, 0 for none, a new tensor handle, a list
 * handle, or a pointer to a boxed value. counting_table copies the real table and swaps in
 * wrappers that count through the globals g_ledger and g_real. These globals must be set, by
 * calling counting_table, before a stack is built with that table. The wrappers can also inject
 * failures to show that a half-built stack releases everything it made. After a call, libtorch
 * owns what was pushed.
 */
#include "torch/dispatch.h"

#include <dlfcn.h>

#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "libtorch_fixture.h"

namespace druvo::torch {
namespace {

using testing::libtorch_handle;
using testing::stop_message;
using testing::tensor_f32;

std::size_t list_size(StableValue list) {
  // Looked up with dlsym on each use, because a slot carries the list handle only as an integer.
  auto size = reinterpret_cast<AbiResult (*)(ListHandle, std::size_t*)>(dlsym(libtorch_handle(), "torch_list_size"));
  std::size_t n = 0;
  EXPECT_EQ(size(reinterpret_cast<ListHandle>(static_cast<std::uintptr_t>(list)), &n), 0);
  return n;
}

// Optional slots that hold a value hold a pointer to a boxed StableValue; this reads the value
// through it.
StableValue boxed(StableValue slot) { return *reinterpret_cast<const StableValue*>(static_cast<std::uintptr_t>(slot)); }

TEST(Dispatch, SlotEncodingOfEveryArgumentKind) {
  const StableAbiTable& abi = stable_abi();
  Tensor t = tensor_f32({1, 2}, {2});
  const DispatchArg args[] = {
      DispatchArg::integer(-5),
      DispatchArg::boolean(true),
      DispatchArg::scalar_type(Dtype::Int64),
      DispatchArg::memory_format(MemoryFormat::Contiguous),
      DispatchArg::memory_format(MemoryFormat::Preserve),
      DispatchArg::none(),
      DispatchArg::optional_bool(std::nullopt),
      DispatchArg::optional_bool(false),
      DispatchArg::optional_bool(true),
      DispatchArg::optional_int(42),
      DispatchArg::optional_int(std::nullopt),
      DispatchArg::optional_scalar_type(Dtype::Float32),
      DispatchArg::optional_scalar_type(std::nullopt),
      DispatchArg::int_list({}),
      DispatchArg::int_list({4, 5, 6}),
      DispatchArg::tensor(t),
      DispatchArg::tensor_list({&t, &t}),
      DispatchArg::optional_tensor(&t),
      DispatchArg::optional_tensor(nullptr),
  };
  auto stack = DispatchStack::build(abi, args, 1);
  ASSERT_TRUE(stack.has_value());
  std::span<const StableValue> s = stack->slots();
  ASSERT_EQ(s.size(), std::size(args));
  // A negative integer is stored as its two's-complement bit pattern.
  EXPECT_EQ(s[0], static_cast<StableValue>(-5));
  EXPECT_EQ(s[1], 1u);
  // Dtype and memory-format slots hold the codes the table's own functions return, not the enum
  // values.
  EXPECT_EQ(s[2], static_cast<std::uint32_t>(abi.dtype_code[4]()));
  EXPECT_EQ(s[3], static_cast<std::uint32_t>(abi.memory_format_contiguous()));
  EXPECT_EQ(s[4], static_cast<std::uint32_t>(abi.memory_format_preserve()));
  EXPECT_EQ(s[5], 0u);
  // An empty optional, like none, is the slot 0, while a present optional is boxed, even when it
  // holds false or 0.
  EXPECT_EQ(s[6], 0u);
  EXPECT_EQ(boxed(s[7]), 0u);
  EXPECT_EQ(boxed(s[8]), 1u);
  EXPECT_EQ(boxed(s[9]), 42u);
  EXPECT_EQ(s[10], 0u);
  EXPECT_EQ(boxed(s[11]), static_cast<std::uint32_t>(abi.dtype_code[6]()));
  EXPECT_EQ(s[12], 0u);
  // An empty int list still gets a list handle, unlike an empty optional.
  EXPECT_NE(s[13], 0u);
  EXPECT_EQ(list_size(s[13]), 0u);
  EXPECT_EQ(list_size(s[14]), 3u);
  // Tensor slots are new handles, never the caller's own.
  EXPECT_NE(s[15], 0u);
  EXPECT_NE(s[15], reinterpret_cast<std::uintptr_t>(t.get()));
  EXPECT_EQ(list_size(s[16]), 2u);
  EXPECT_NE(boxed(s[17]), reinterpret_cast<std::uintptr_t>(t.get()));
  EXPECT_EQ(s[18], 0u);
  // The stack never reaches libtorch: dropping it releases every value it made (the
  // sanitizer build checks that nothing leaks).
}

TEST(Dispatch, StackHasRoomForArgumentsAndResults) {
  Tensor t = tensor_f32({1}, {1});
  const DispatchArg two[] = {DispatchArg::tensor(t), DispatchArg::integer(0)};
  // The stack is sized to the larger of the argument count and the result count: 2 arguments with
  // 1 result give 2 slots.
  EXPECT_EQ(DispatchStack::build(stable_abi(), two, 1)->slots().size(), 2u);
  auto none = DispatchStack::build(stable_abi(), {}, 1);
  ASSERT_EQ(none->slots().size(), 1u);
  // With no arguments, the single result slot starts at 0.
  EXPECT_EQ(none->slots()[0], 0u);
}

// A table whose entries count what is made and released, and which fails the n-th
// handle creation or list push on request.
struct Ledger {
  int handles_made = 0, handles_deleted = 0;
  int lists_made = 0, lists_deleted = 0;
  int boxes_made = 0, boxes_released = 0;
  // Counted against handles_made, which is 1-based; -1 never matches, since counts start at 1.
  int fail_handle_at = -1;  // 1-based; -1 never
  int fail_push_at = -1;
  int pushes = 0;
  std::set<TensorHandle> live;
};
Ledger* g_ledger = nullptr;
const StableAbiTable* g_real = nullptr;

AbiResult counting_new_handle(TensorHandle t, TensorHandle* out) {
  // On an injected failure the count is taken back, so handles_made counts only real handles. The
  // 7 returned reappears as the code in the expected TchError.
  if (++g_ledger->handles_made == g_ledger->fail_handle_at) {
    --g_ledger->handles_made;
    return 7;
  }
  AbiResult rc = g_real->new_tensor_handle(t, out);
  // live tracks handles that have not been deleted, so a leftover handle shows up by name and not
  // only in the counts.
  g_ledger->live.insert(*out);
  return rc;
}
AbiResult counting_delete(TensorHandle t) {
  ++g_ledger->handles_deleted;
  g_ledger->live.erase(t);
  return g_real->delete_tensor_object(t);
}
AbiResult counting_new_list(std::size_t n, ListHandle* out) {
  ++g_ledger->lists_made;
  return g_real->new_list_reserve_size(n, out);
}
AbiResult counting_push(ListHandle list, StableValue v) {
  // pushes counts the failed push too, and 9 becomes the error code.
  if (++g_ledger->pushes == g_ledger->fail_push_at) {
    return 9;
  }
  return g_real->list_push_back(list, v);
}
AbiResult counting_delete_list(ListHandle list) {
  ++g_ledger->lists_deleted;
  return g_real->delete_list(list);
}
void* counting_allocate(std::size_t n) {
  ++g_ledger->boxes_made;
  return g_real->allocate(n);
}
void counting_release(void* p) {
  ++g_ledger->boxes_released;
  g_real->release(p);
}

StableAbiTable counting_table(Ledger& ledger) {
  g_ledger = &ledger;
  g_real = &stable_abi();
  StableAbiTable t = stable_abi();
  t.new_tensor_handle = &counting_new_handle;
  t.delete_tensor_object = &counting_delete;
  t.new_list_reserve_size = &counting_new_list;
  t.list_push_back = &counting_push;
  t.delete_list = &counting_delete_list;
  t.allocate = &counting_allocate;
  t.release = &counting_release;
  return t;
}

TEST(Dispatch, FailureWhileBuildingReleasesEverythingAlreadyMade) {
  Tensor t = tensor_f32({1, 2, 3}, {3});
  // In build order, the handles are made by the Tensor (1), the optional tensor (2), the three
  // list elements (3 to 5) and the last Tensor (6). The int list's pushes are 1 and 2 and the
  // tensor list's are 3 to 5. The optional int and the optional tensor make the 2 boxes.
  const DispatchArg args[] = {
      DispatchArg::optional_int(3),         DispatchArg::tensor(t),
      DispatchArg::optional_tensor(&t),     DispatchArg::int_list({1, 2}),
      DispatchArg::tensor_list({&t, &t, &t}), DispatchArg::tensor(t),
  };
  struct Case {
    int fail_handle_at;
    int fail_push_at;
    TchError error;
  };
  const Case cases[] = {
      {1, -1, TchError::call("aoti_torch_new_tensor_handle", 7)},  // the first Tensor
      {4, -1, TchError::call("aoti_torch_new_tensor_handle", 7)},  // second element of the tensor list
      {6, -1, TchError::call("aoti_torch_new_tensor_handle", 7)},  // the last Tensor
      {-1, 2, TchError::call("torch_list_push_back", 9)},          // inside the int list
      {-1, 4, TchError::call("torch_list_push_back", 9)},          // second push of the tensor list
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.debug() + " handle " + std::to_string(c.fail_handle_at) + " push " +
                 std::to_string(c.fail_push_at));
    Ledger ledger;
    ledger.fail_handle_at = c.fail_handle_at;
    ledger.fail_push_at = c.fail_push_at;
    StableAbiTable table = counting_table(ledger);
    auto stack = DispatchStack::build(table, args, 1);
    ASSERT_FALSE(stack.has_value());
    EXPECT_EQ(stack.error(), c.error);
    // Checked as a sum because an injected failure at handle 1 leaves no handle, yet the optional
    // int's box was already made.
    EXPECT_GT(ledger.handles_made + ledger.boxes_made, 0);
    EXPECT_EQ(ledger.handles_deleted, ledger.handles_made);
    EXPECT_TRUE(ledger.live.empty());
    EXPECT_EQ(ledger.lists_deleted, ledger.lists_made);
    EXPECT_EQ(ledger.boxes_released, ledger.boxes_made);
  }
  // A complete stack that is dropped before the call releases everything too.
  Ledger ledger;
  StableAbiTable table = counting_table(ledger);
  { ASSERT_TRUE(DispatchStack::build(table, args, 1).has_value()); }
  // Totals for a full build: 6 handles, the int list and the tensor list, and 2 boxes, all
  // released once the stack goes out of scope.
  EXPECT_EQ(ledger.handles_made, 6);
  EXPECT_EQ(ledger.handles_deleted, 6);
  EXPECT_EQ(ledger.lists_made, 2);
  EXPECT_EQ(ledger.lists_deleted, 2);
  EXPECT_EQ(ledger.boxes_made, 2);
  EXPECT_EQ(ledger.boxes_released, 2);
}

TEST(Dispatch, CallHandsEverythingToLibtorch) {
  Ledger ledger;
  StableAbiTable table = counting_table(ledger);
  Tensor t = tensor_f32({3, 1, 2}, {3});
  // argmin over [3, 1, 2] with dim 0 and keepdim false gives index 1, as an Int64 tensor.
  const DispatchArg args[] = {DispatchArg::tensor(t), DispatchArg::optional_int(0), DispatchArg::boolean(false)};
  const ArgKind results[] = {ArgKind::Tensor};
  auto out = call_dispatcher(table, "aten::argmin", "", args, results);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].kind, ArgKind::Tensor);
  // The result slot holds a tensor handle, which result takes over.
  Tensor result(reinterpret_cast<TensorHandle>(static_cast<std::uintptr_t>((*out)[0].value)));
  EXPECT_EQ(testing::values_of<std::int64_t>(result), std::vector<std::int64_t>{1});
  // Nothing pushed was released by us: libtorch owns it after the call.
  EXPECT_EQ(ledger.handles_made, 1);
  EXPECT_EQ(ledger.handles_deleted, 0);
  EXPECT_EQ(ledger.boxes_made, 1);
  EXPECT_EQ(ledger.boxes_released, 0);
}

TEST(Dispatch, TensorArgumentStaysUsableAfterTheCall) {
  Tensor t = tensor_f32({-1, 2}, {2});
  const DispatchArg args[] = {DispatchArg::tensor(t)};
  // The stack passes a new handle for t, so the call leaves t's own handle and values intact.
  Tensor r = call_for_tensor("aten::abs", "", args).value();
  EXPECT_EQ(testing::values_of<float>(r), std::vector<float>({1, 2}));
  EXPECT_EQ(testing::values_of<float>(t), std::vector<float>({-1, 2}));
}

TEST(Dispatch, BoolResult) {
  Tensor a = tensor_f32({1, 2}, {2});
  Tensor b = tensor_f32({1, 2}, {2});
  Tensor c = tensor_f32({1, 3}, {2});
  const DispatchArg same[] = {DispatchArg::tensor(a), DispatchArg::tensor(b)};
  const DispatchArg differ[] = {DispatchArg::tensor(a), DispatchArg::tensor(c)};
  EXPECT_EQ(call_for_bool("aten::equal", "", same).value(), true);
  EXPECT_EQ(call_for_bool("aten::equal", "", differ).value(), false);
}

TEST(Dispatch, UnknownOperatorIsACallError) {
  const DispatchArg args[] = {DispatchArg::integer(1)};
  auto r = call_for_tensor("aten::no_such_operator_here", "", args);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().tag(), TchError::Tag::Call);
  // The error names the ABI function that failed, and not the operator, and carries its nonzero
  // result code.
  EXPECT_EQ(r.error().text(), "torch_call_dispatcher");
  EXPECT_NE(r.error().code(), 0);
  // An operator error (shapes that do not fit) is reported the same way.
  Tensor a = tensor_f32({1, 2, 3}, {3});
  Tensor b = tensor_f32({1, 2}, {2});
  const DispatchArg mismatch[] = {DispatchArg::tensor(a), DispatchArg::tensor(b)};
  // A [3] by [2] matmul fails inside the operator and is reported through the same call error.
  EXPECT_EQ(call_for_tensor("aten::matmul", "", mismatch).error().text(), "torch_call_dispatcher");
}

TEST(Dispatch, NulInsideANameStops) {
  Tensor t = tensor_f32({1}, {1});
  const DispatchArg args[] = {DispatchArg::tensor(t), DispatchArg::optional_int(1)};
  using namespace std::string_view_literals;
  // Names cross the ABI as C strings, so an embedded NUL stops with its position: index 4 in the
  // name, index 1 in the overload.
  EXPECT_EQ(stop_message([&] { (void)call_for_tensor("aten\0abs"sv, "", args); }), "op name with NUL: 4");
  EXPECT_EQ(stop_message([&] { (void)call_for_tensor("aten::abs", "x\0"sv, args); }), "overload with NUL: 1");
}

}  // namespace
}  // namespace druvo::torch
