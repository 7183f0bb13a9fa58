/*
 * Checks ConcurrentTensor, a handle to a shared cell that holds a tensor behind a mutex. Copies of
 * a handle share one cell, and concurrent_tensor_cat gives only its receiver a new cell. Equality
 * compares sizes, kind and elements, and short-cuts when both handles name the same cell. A
 * libtorch failure while a cell's lock is held poisons that cell. From then on, lock-taking calls
 * stop with kPoisoned, while serialization calls return errors. The serial hooks write and read
 * the tensor as container bytes, wrapped as a msgpack binary or as a JSON array of byte values.
 */
#include "torch/concurrent_tensor.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libtorch_fixture.h"
#include "torch/ops.h"

namespace druvo::torch {
namespace {

using base::CanonicalCode;
using testing::stop_message;
using testing::tensor_of;
using testing::values_of;
using Shape = std::vector<std::int64_t>;

// The stop text that every lock-taking call reports once a cell is poisoned; serialization calls
// report the shorter "mutex poisoned" as an error instead.
const std::string kPoisoned = "mutex poisoned: an earlier operation stopped while holding this tensor's lock";

// A [rows, cols] Uint8 tensor whose element (r, c) is first + r.
ConcurrentTensor rows(std::int64_t n, std::int64_t cols, int first) {
  // Values are gathered as doubles and converted to Uint8 at the end, so first + r must stay
  // within 0..255. For example, rows(2, 3, 4) holds [[4,4,4],[5,5,5]].
  std::vector<double> v;
  for (std::int64_t r = 0; r < n; ++r) {
    for (std::int64_t c = 0; c < cols; ++c) v.push_back(first + static_cast<double>(r));
  }
  const Shape shape{n, cols};
  Tensor d = compat::from_slice(std::span<const double>(v), shape).value();
  return ConcurrentTensor(compat::to_kind(d, Kind::Uint8));
}

// Poisons the cells of `a` and `b` by a concatenation along dimension 1 that libtorch
// refuses (their sizes of dimension 0 differ).
void poison(ConcurrentTensor& a, const ConcurrentTensor& b) {
  // With a of shape [3, 80] and b of shape [2, 79], joining along dimension 1 needs equal
  // dimension-0 sizes, so libtorch fails while both locks are held.
  std::string stop = stop_message([&] { concurrent_tensor_cat(a, 1, b); });
  ASSERT_TRUE(stop.starts_with("druvo_torch_stable::compat op failed")) << stop;
}

TEST(ConcurrentTensor, CopiesShareOneCell) {
  ConcurrentTensor a = rows(2, 3, 0);
  ConcurrentTensor copy = a;
  // A copy adds a handle to the same cell instead of copying the tensor; use_count counts the live
  // handles.
  EXPECT_TRUE(copy.same_cell(a));
  EXPECT_EQ(a.use_count(), 2);
  {
    ConcurrentTensor third = copy;
    EXPECT_EQ(a.use_count(), 3);
  }
  EXPECT_EQ(a.use_count(), 2);
  EXPECT_TRUE(a == copy);
  // The same cell compares equal without taking the lock, even once poisoned.
  ConcurrentTensor other = rows(3, 4, 0);
  // Poisoning through copy also poisons a, because they are one cell, and it poisons other as
  // well.
  poison(copy, other);
  EXPECT_TRUE(ConcurrentTensor::eq(a, copy));
}

TEST(ConcurrentTensor, EqualityBySizesKindAndElements) {
  EXPECT_TRUE(rows(2, 80, 1) == rows(2, 80, 1));
  // Same shape and kind but every element one greater, so only the element comparison can tell
  // them apart.
  EXPECT_FALSE(rows(2, 80, 1) == rows(2, 80, 2));
  // Both hold 160 elements, but in a transposed shape, so equality must compare sizes and not just
  // the element count.
  EXPECT_FALSE(rows(2, 80, 1) == rows(80, 2, 1));
  EXPECT_FALSE(rows(2, 80, 1) == rows(2, 79, 1));
  // Equal values of different kinds are unequal.
  ConcurrentTensor u(tensor_of(Kind::Uint8, {1, 2}, {2}));
  ConcurrentTensor l(tensor_of(Kind::Int64, {1, 2}, {2}));
  EXPECT_FALSE(u == l);
  EXPECT_FALSE(l == u);
}

TEST(ConcurrentTensor, DimSizeAndDefault) {
  ConcurrentTensor t = rows(12, 80, 0);
  EXPECT_EQ(concurrent_tensor_dim_size(t, 0), 12);
  EXPECT_EQ(concurrent_tensor_dim_size(t, 1), 80);
  // A dimension past the tensor's rank reads as 0 rather than stopping.
  EXPECT_EQ(concurrent_tensor_dim_size(t, 2), 0);
  EXPECT_EQ(t.size(), Shape({12, 80}));

  ConcurrentTensor d = ConcurrentTensor::default_value();
  // default_value is a zero-dimensional Float 0, so its size is empty and every dimension reads as
  // 0.
  EXPECT_EQ(d.size(), Shape{});
  EXPECT_EQ(concurrent_tensor_dim_size(d, 0), 0);
  Tensor inside = concurrent_tensor_lock_clone(d);
  EXPECT_EQ(compat::kind(inside), Kind::Float);
  EXPECT_EQ(values_of<float>(inside), std::vector<float>({0.0f}));
  // Six zero bytes: a Float code, a dimension count of zero and four zero bytes of 0.0f, the same
  // bytes as the "scalar zero" golden case in the container tests.
  EXPECT_EQ(d.to_container_bytes().value(), std::string(6, '\0'));
  // Each call to default_value makes a fresh cell, yet two of them compare equal by content.
  EXPECT_FALSE(d.same_cell(ConcurrentTensor::default_value()));
  EXPECT_TRUE(d == ConcurrentTensor::default_value());
}

TEST(ConcurrentTensor, LockCloneSharesStorage) {
  ConcurrentTensor t = rows(2, 2, 3);
  Tensor a = t.lock_clone();
  Tensor b = t.lock_clone();
  // Each lock_clone gives a new tensor handle, but the handles share one data pointer, so the
  // clone aliases the cell's storage instead of copying it.
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(compat::data_ptr(a), compat::data_ptr(b));
}

TEST(ConcurrentTensor, CatReplacesTheReceiverOnly) {
  ConcurrentTensor a = rows(3, 80, 0);
  ConcurrentTensor old = a;
  const ConcurrentTensor b = rows(2, 80, 10);
  // The joined tensor goes into a new cell installed in a. Handles that shared a's old cell, such
  // as old, keep the original three rows.
  concurrent_tensor_cat(a, 0, b);
  EXPECT_EQ(a.size(), Shape({5, 80}));
  EXPECT_FALSE(a.same_cell(old));
  EXPECT_EQ(old.size(), Shape({3, 80}));
  EXPECT_EQ(b.size(), Shape({2, 80}));
  std::vector<std::uint8_t> firsts;
  Tensor joined = a.lock_clone();
  // Column 0 holds each row's first value: 0, 1 and 2 from a, then 10 and 11 from b.
  for (std::uint8_t v : values_of<std::uint8_t>(compat::select(joined, 1, 0))) firsts.push_back(v);
  EXPECT_EQ(firsts, std::vector<std::uint8_t>({0, 1, 2, 10, 11}));
}

TEST(ConcurrentTensor, CatWithItselfFinishes) {
  ConcurrentTensor a = rows(2, 3, 4);
  // Receiver and argument are the same cell, so the call must not take that one mutex twice.
  concurrent_tensor_cat(a, 0, a);
  EXPECT_EQ(a.size(), Shape({4, 3}));
  ConcurrentTensor b = rows(1, 3, 7);
  ConcurrentTensor b_copy = b;
  // b and b_copy share a cell here too; afterwards only b moves to the joined [2, 3] cell, all
  // sevens.
  concurrent_tensor_cat(b, 0, b_copy);
  EXPECT_EQ(b.size(), Shape({2, 3}));
  EXPECT_EQ(b_copy.size(), Shape({1, 3}));
  EXPECT_EQ(values_of<std::uint8_t>(b.lock_clone()), std::vector<std::uint8_t>(6, 7));
}

// Runs `body` on two threads and fails (ending the program, since the threads could not
// be joined) when they have not finished within a generous bound.
void expect_finishes(const std::function<void()>& left, const std::function<void()>& right) {
  // std::launch::async forces each function onto its own thread, so both can block on locks at the
  // same time.
  auto a = std::async(std::launch::async, left);
  auto b = std::async(std::launch::async, right);
  const auto limit = std::chrono::minutes(2);
  if (a.wait_for(limit) != std::future_status::ready || b.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "threads did not finish: lock-order deadlock";
    // A future from std::async blocks in its destructor until its thread ends, so returning
    // normally would hang. std::_Exit ends the process without running destructors.
    std::_Exit(1);
  }
  a.get();
  b.get();
}

TEST(ConcurrentTensor, CrossedCatsOnTwoThreadsFinish) {
  const ConcurrentTensor a = rows(2, 8, 1);
  const ConcurrentTensor b = rows(3, 8, 5);
  constexpr int kRounds = 300;
  expect_finishes(
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          ConcurrentTensor x = a;
          // The two threads pass a and b in opposite argument orders. If cat locked its cells in
          // argument order, the threads could each hold one lock and wait forever for the other.
          concurrent_tensor_cat(x, 0, b);
          // Rows 2 and 3 always join to 5, and x gets a new cell, so a itself keeps its 2 rows
          // across all rounds.
          EXPECT_EQ(concurrent_tensor_dim_size(x, 0), 5);
          EXPECT_TRUE(ConcurrentTensor::eq(a, a) && !ConcurrentTensor::eq(a, b));
        }
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          ConcurrentTensor y = b;
          concurrent_tensor_cat(y, 0, a);
          EXPECT_EQ(concurrent_tensor_dim_size(y, 0), 5);
          EXPECT_FALSE(ConcurrentTensor::eq(b, a));
        }
      });
  // Every x and y copy has been dropped by now, so no cell reference outlived its round.
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(b.use_count(), 1);
}

TEST(ConcurrentTensor, PoisonedCells) {
  ConcurrentTensor a = rows(3, 80, 0);
  ConcurrentTensor b = rows(2, 79, 0);
  ConcurrentTensor healthy = rows(3, 80, 0);
  poison(a, b);
  // Both cells locked during the failed call are poisoned.
  for (ConcurrentTensor* t : {&a, &b}) {
    EXPECT_EQ(stop_message([&] { (void)(*t == healthy); }), kPoisoned);
    EXPECT_EQ(stop_message([&] { (void)t->size(); }), kPoisoned);
    EXPECT_EQ(stop_message([&] { (void)concurrent_tensor_dim_size(*t, 0); }), kPoisoned);
    EXPECT_EQ(stop_message([&] { (void)t->lock_clone(); }), kPoisoned);
    // Stops even with a healthy receiver, because the argument's lock is poisoned.
    EXPECT_EQ(stop_message([&] { concurrent_tensor_cat(healthy, 0, *t); }), kPoisoned);
    // The serialization paths report the poison as an INTERNAL error instead of stopping.
    auto bytes = t->to_container_bytes();
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().canonical(), CanonicalCode::Internal);
    EXPECT_EQ(bytes.error().message(), "mutex poisoned");
    std::string out = "prefix";
    EXPECT_EQ(t->serialize_json(out).error(), "failed to serialize tensor: INTERNAL: mutex poisoned");
    EXPECT_EQ(t->serialize_msgpack(out).error(), "failed to serialize tensor: INTERNAL: mutex poisoned");
    // A failed serialization appends nothing to the output string.
    EXPECT_EQ(out, "prefix");
  }
  // Reporting a poisoned partner leaves the healthy cell usable, whichever was locked
  // first.
  EXPECT_EQ(healthy.size(), Shape({3, 80}));
  // The healthy cell still compares equal to a fresh tensor with the same rows.
  EXPECT_TRUE(healthy == rows(3, 80, 0));
  // The debug form never looks inside, so it works on a poisoned cell.
  EXPECT_EQ(a.debug(), healthy.debug());
}

TEST(ConcurrentTensor, DebugFormIsFixed) {
  // The debug text never includes the shape or the values.
  EXPECT_EQ(rows(2, 2, 0).debug(), "ConcurrentTensor(shared tensor behind a mutex)");
  EXPECT_EQ(ConcurrentTensor::default_value().debug(), rows(9, 9, 9).debug());
}

TEST(ConcurrentTensor, SerialHooks) {
  std::string out;
  ASSERT_TRUE(ConcurrentTensor::default_value().serialize_msgpack(out).has_value());
  // Msgpack bin 8 form: the marker 0xC4, a one-byte length 6, then the six container bytes.
  EXPECT_EQ(out, std::string("\xc4\x06", 2) + std::string(6, '\0'));
  out.clear();
  ASSERT_TRUE(ConcurrentTensor::default_value().serialize_json(out).has_value());
  // The JSON form is an array of the container's byte values.
  EXPECT_EQ(out, "[0,0,0,0,0,0]");
  ConcurrentTensor pair(tensor_of(Kind::Uint8, {7, 9}, {2}));
  out = "x";
  ASSERT_TRUE(pair.serialize_json(out).has_value());
  // Output is appended to what is already there. The five bytes are code 4 (Uint8), one dimension,
  // size 2, then the elements 7 and 9.
  EXPECT_EQ(out, "x[4,1,2,7,9]");
  out.clear();
  ASSERT_TRUE(pair.serialize_msgpack_buffered(out).has_value());
  EXPECT_EQ(out, "\xc4\x05\x04\x01\x02\x07\x09");

  // bin 16 from 256 bytes, bin 32 from 65,536.
  const std::string filler(300, 'a');
  ConcurrentTensor medium(compat::f_from_data(std::as_bytes(std::span(filler)), Shape{300}, Dtype::Uint8).value());
  out.clear();
  ASSERT_TRUE(medium.serialize_msgpack(out).has_value());
  // The container is 304 bytes: a code byte, a dimension count, the two-byte varint AC 02 for 300,
  // and 300 elements. 304 is 0x130, too long for bin 8, so a big-endian bin 16 length follows
  // 0xC5.
  EXPECT_EQ(out.substr(0, 3), std::string("\xc5\x01\x30", 3));
  EXPECT_EQ(out.size(), 3u + 304u);
  std::string payload(70000, 'b');
  ConcurrentTensor large(compat::f_from_data(std::as_bytes(std::span(payload)), Shape{70000}, Dtype::Uint8).value());
  out.clear();
  ASSERT_TRUE(large.serialize_msgpack(out).has_value());
  // 70000 needs a three-byte varint, so the container is 70005 bytes, which is 0x011175, written
  // as a bin 32 length after 0xC6.
  EXPECT_EQ(out.substr(0, 5), std::string("\xc6\x00\x01\x11\x75", 5));
  EXPECT_EQ(out.size(), 5u + 70005u);

  ConcurrentTensor half(tensor_of(Kind::Half, {1}, {1}));
  out.clear();
  // Half has no container code, so writing fails before anything is appended.
  EXPECT_EQ(half.serialize_msgpack(out).error(),
            "failed to serialize tensor: INVALID_ARGUMENT: Unsupported dtype kind: Half");
  EXPECT_TRUE(out.empty());

  // deserialize_json takes the raw container bytes and rebuilds pair from them.
  auto back = ConcurrentTensor::deserialize_json(std::string_view("\x04\x01\x02\x07\x09", 5));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == pair);
  EXPECT_EQ(ConcurrentTensor::deserialize_json("").error(),
            "failed to deserialize tensor: INVALID_ARGUMENT: Empty byte array");
  EXPECT_EQ(ConcurrentTensor::deserialize_msgpack("\x09").error(),
            "failed to deserialize tensor: INVALID_ARGUMENT: Unknown dtype: 9");
  // deserialize_seq rejects a non-byte element type, and its message ends with kExpected.
  EXPECT_EQ(ConcurrentTensor::deserialize_seq(5).error(), "invalid type: integer `5`, expected a byte array");
  EXPECT_EQ(ConcurrentTensor::kExpected, "a byte array");

  auto from_bytes = ConcurrentTensor::from_container_bytes(pair.to_container_bytes().value());
  ASSERT_TRUE(from_bytes.has_value());
  EXPECT_TRUE(*from_bytes == pair);
  EXPECT_EQ(ConcurrentTensor::from_container_bytes("").error().to_text(), "INVALID_ARGUMENT: Empty byte array");
}

TEST(ConcurrentTensor, SerialHooksOnTheMsgpackCodec) {
  ConcurrentTensor pair(tensor_of(Kind::Uint8, {7, 9}, {2}));
  base::MsgpackWriter writer;
  // The leading uint 1 is written as the single byte 0x01, which shows that the tensor's bytes are
  // appended after it.
  writer.write_uint(1);
  ASSERT_TRUE(pair.serialize_msgpack(writer).has_value());
  const std::string container("\x04\x01\x02\x07\x09", 5);
  EXPECT_EQ(writer.bytes(), "\x01\xc4\x05" + container);

  // Read back from each byte-payload form.
  for (const std::string& input : {"\xc4\x05" + container, "\x95\x04\x01\x02\x07\x09" + std::string("\xc1")}) {
    base::MsgpackReader reader(input);
    auto back = ConcurrentTensor::deserialize_msgpack(reader);
    ASSERT_TRUE(back.has_value()) << back.error().to_text();
    EXPECT_TRUE(*back == pair);
  }
  auto error = [](std::string_view input) {
    base::MsgpackReader reader(input);
    return ConcurrentTensor::deserialize_msgpack(reader).error().to_text();
  };
  // A str marker carries container bytes only when they are not UTF-8.
  EXPECT_EQ(error("\xa5" + container), "invalid type: string \"\\u{4}\\u{1}\\u{2}\\u{7}\\t\", expected a byte array");
  // The byte 255 makes the container invalid UTF-8, so the same str marker is accepted as bytes.
  ConcurrentTensor high(tensor_of(Kind::Uint8, {7, 255}, {2}));
  const std::string high_str = "\xa5" + high.to_container_bytes().value();
  base::MsgpackReader str_reader(high_str);
  auto from_str = ConcurrentTensor::deserialize_msgpack(str_reader);
  ASSERT_TRUE(from_str.has_value()) << from_str.error().to_text();
  EXPECT_TRUE(*from_str == high);
  EXPECT_EQ(error(std::string_view("\xc4\x00", 2)), "failed to deserialize tensor: INVALID_ARGUMENT: Empty byte array");
  EXPECT_EQ(error("\xa2hi"), "invalid type: string \"hi\", expected a byte array");
  // 0xCD 01 00 is the uint 16 value 256 inside a one-element array, and it does not fit a byte.
  EXPECT_EQ(error(std::string_view("\x91\xcd\x01\x00", 4)), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(error("\xc0"), "invalid type: unit value, expected a byte array");
  // A byte offered by a record read from a byte string never holds a tensor.
  base::MsgpackReader offered("");
  // A byte offered on its own is refused with the same text deserialize_seq gives for the integer
  // 5.
  offered.offer_byte(5);
  EXPECT_EQ(ConcurrentTensor::deserialize_msgpack(offered).error().to_text(),
            ConcurrentTensor::deserialize_seq(5).error());

  // A failed encoding leaves the writer untouched.
  ConcurrentTensor half(tensor_of(Kind::Half, {1}, {1}));
  base::MsgpackWriter untouched;
  EXPECT_EQ(half.serialize_msgpack(untouched).error(),
            "failed to serialize tensor: INVALID_ARGUMENT: Unsupported dtype kind: Half");
  EXPECT_TRUE(untouched.bytes().empty());
  // An encoding that fails leaves the writer both empty and not marked as failed.
  EXPECT_FALSE(untouched.failed());
}

}  // namespace
}  // namespace druvo::torch
