/*
 * Tests TokenizerCell<T>, which builds a value on the first successful get and then hands every
 * caller a shared pointer to that same object. It also tests the twelve process-wide tokenizer
 * getters. The cell tests drive the cell with Built and CountingBuilder, whose call counter and
 * 1-based failure list show how often the builder ran and which outcome each caller saw. A failure
 * or a panic leaves the cell incomplete, so the next get builds again. race releases 16 threads
 * through a latch to check that concurrent first calls build once and that waiters retry after a
 * failed build.
 */
#include "tokenizers/tokenizer_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "base/status.h"
#include "tokenizers/cells.h"

namespace druvo::tokenizers {
namespace {

using base::CanonicalCode;
using base::Status;
using base::StatusOr;

// Stands in for a tokenizer: move-only, remembers which build made it.
struct Built {
  // The build number lets tests tell which builder call produced the value each caller received.
  explicit Built(int build_number) : build(build_number) {}
  Built(Built&&) = default;
  // Deleting the copy constructor forces the cell to move the built value rather than copy it.
  Built(const Built&) = delete;
  int build;
};

// A builder that counts its calls and fails on the calls listed in `fail_on` (1-based).
struct CountingBuilder {
  // Atomic because race calls the builder from several threads at once.
  std::atomic<int> calls{0};
  std::vector<int> fail_on;
  std::chrono::milliseconds delay{0};

  StatusOr<Built> operator()() {
    const int n = ++calls;
    // The sleep keeps a build running long enough for the other racing threads to reach get while
    // it is in progress.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    for (int f : fail_on) {
      if (f == n) {
        // The added context lets the tests check that the cell passes the builder's status through
        // without adding its own.
        return std::unexpected(
            Status(CanonicalCode::DataLoss, "build " + std::to_string(n) + " failed").add_context("building test"));
      }
    }
    return Built(n);
  }
};

TEST(TokenizerCell, BuildsOnceAndReturnsTheSameObject) {
  TokenizerCell<Built> cell;
  CountingBuilder builder;
  EXPECT_FALSE(cell.is_complete());
  EXPECT_EQ(cell.peek(), nullptr);

  auto first = cell.get([&] { return builder(); });
  ASSERT_TRUE(first.has_value());
  auto second = cell.get([&] { return builder(); });
  ASSERT_TRUE(second.has_value());

  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ((*first)->build, 1);
  EXPECT_EQ(builder.calls.load(), 1);
  EXPECT_TRUE(cell.is_complete());
  EXPECT_EQ(cell.peek().get(), first->get());
  // The cell keeps its own reference next to the two handed out.
  EXPECT_EQ(first->use_count(), 3);
}

TEST(TokenizerCell, FailedBuildIsReportedAndRetried) {
  TokenizerCell<Built> cell;
  CountingBuilder builder;
  // Calls 1 and 2 fail, so the first success comes from call 3.
  builder.fail_on = {1, 2};

  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto failed = cell.get([&] { return builder(); });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().canonical(), CanonicalCode::DataLoss);
    EXPECT_EQ(failed.error().message(), "build " + std::to_string(attempt) + " failed");
    ASSERT_EQ(failed.error().contexts().size(), 1u);  // the cell adds nothing of its own
    EXPECT_EQ(failed.error().contexts()[0].message, "building test");
    EXPECT_FALSE(cell.is_complete());
  }

  // After two failures the third call builds Built(3), and the next get reuses it without calling
  // the builder again.
  auto ok = cell.get([&] { return builder(); });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->build, 3);
  auto again = cell.get([&] { return builder(); });
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), ok->get());
  EXPECT_EQ(builder.calls.load(), 3);
}

TEST(TokenizerCell, ThrowingBuildLeavesTheCellIncomplete) {
  TokenizerCell<Built> cell;
  int calls = 0;
  auto throwing = [&]() -> StatusOr<Built> {
    ++calls;
    // panic throws PanicError. The call is still counted, so the next build is number 2.
    panic("builder stopped");
  };
  EXPECT_THROW((void)cell.get(throwing), PanicError);
  EXPECT_FALSE(cell.is_complete());

  auto ok = cell.get([&]() -> StatusOr<Built> { return Built(++calls); });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->build, 2);
}

TEST(TokenizerCell, AcceptsASharedPointerFromTheBuilder) {
  TokenizerCell<Built> cell;
  auto made = std::make_shared<const Built>(7);
  // A builder may return a shared pointer, which the cell keeps as the same object. A null pointer
  // makes get panic instead.
  auto got = cell.get([&]() -> StatusOr<std::shared_ptr<const Built>> { return made; });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->get(), made.get());
  EXPECT_THROW(
      {
        TokenizerCell<Built> other;
        (void)other.get([]() -> StatusOr<std::shared_ptr<const Built>> { return nullptr; });
      },
      PanicError);
}

constexpr int kThreads = 16;

// Starts kThreads threads that call `get` at the same moment; returns their results.
template <class Get>
std::vector<StatusOr<std::shared_ptr<const Built>>> race(Get get) {
  // StatusOr has no empty state, so each slot starts as an Unknown "not run" error that stays
  // visible if a thread never writes.
  std::vector<StatusOr<std::shared_ptr<const Built>>> results(
      kThreads, std::unexpected(Status(CanonicalCode::Unknown, "not run")));
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Every thread blocks here until the last one arrives, so their get calls start together.
      start.arrive_and_wait();
      // Each thread writes only its own slot, so results needs no lock.
      results[i] = get();
    });
  }
  for (auto& t : threads) t.join();
  return results;
}

TEST(TokenizerCell, ConcurrentFirstCallsBuildOnce) {
  TokenizerCell<Built> cell;
  CountingBuilder builder;
  builder.delay = std::chrono::milliseconds(50);

  auto results = race([&] { return cell.get([&] { return builder(); }); });

  // Sixteen callers but one builder call: the others waited for the first build and received its
  // object.
  EXPECT_EQ(builder.calls.load(), 1);
  ASSERT_TRUE(results[0].has_value());
  const Built* first = results[0]->get();
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->get(), first);
  }
}

TEST(TokenizerCell, WaitersRetryAfterAFailedBuild) {
  TokenizerCell<Built> cell;
  CountingBuilder builder;
  builder.fail_on = {1};
  builder.delay = std::chrono::milliseconds(50);

  auto results = race([&] { return cell.get([&] { return builder(); }); });

  // The failure reaches the one caller that ran the failed build; a waiter then claims
  // the cell and its build serves everybody else.
  EXPECT_EQ(builder.calls.load(), 2);
  int failures = 0;
  const Built* value = nullptr;
  for (const auto& r : results) {
    if (!r.has_value()) {
      ++failures;
      EXPECT_EQ(r.error().message(), "build 1 failed");
      continue;
    }
    if (value == nullptr) value = r->get();
    EXPECT_EQ(r->get(), value);
    // Every successful result comes from call 2, the build a waiter ran after the failure.
    EXPECT_EQ((*r)->build, 2);
  }
  EXPECT_EQ(failures, 1);
}

// The twelve process-wide cells.

// Calls a getter twice; both calls must give the one tokenizer of the cell.
template <class Getter>
const ChatTokenizer* same_twice(Getter getter) {
  // Returns nullptr after a failed first call, so the row's ASSERT_NE reports it. Otherwise a
  // second call must give the same object.
  auto first = getter();
  if (!first) {
    ADD_FAILURE() << first.error().to_text();
    return nullptr;
  }
  auto second = getter();
  EXPECT_TRUE(second.has_value());
  EXPECT_EQ(first->get(), second->get());
  return first->get();
}

TEST(TokenizerCells, EveryGetterKeepsItsTokenizer) {
  struct Row {
    const char* getter;
    const ChatTokenizer* tok;
    std::string_view eos;
    const char* special;  // a bare name and its id
    TokenId id;
  };
  // same_twice runs while the array is built, so every getter has been called twice before the
  // loop checks any row.
  const Row rows[] = {
      {"glm", same_twice(glm_tokenizer), "endoftext", "<think>", 154841},
      {"qwen3", same_twice(qwen3_tokenizer), "im_end", "im_end", 151645},
      {"qwen35", same_twice(qwen35_tokenizer), "im_end", "audio_pad", 248076},
      {"nemotron3", same_twice(nemotron3_tokenizer), "im_end", "[INST]", 3},
      {"kimi_k2_base", same_twice(kimi_k2_base_tokenizer), "[EOS]", "reserved_token_22", 163606},
      {"kimi_k2_thinking", same_twice(kimi_k2_thinking_tokenizer), "[EOS]", "<think>", 163606},
      {"kimi_k25", same_twice(kimi_k25_tokenizer), "[EOS]", "media_pad", 163605},
      {"deepseek_v3", same_twice(deepseek_v3_tokenizer), "end_of_sentence", "place_holder_no_798", 128798},
      {"deepseek_r1", same_twice(deepseek_r1_tokenizer), "end_of_sentence", "<think>", 128798},
      {"deepseek_v31", same_twice(deepseek_v31_tokenizer), "end_of_sentence", "search_begin", 128796},
      {"deepseek_v4", same_twice(deepseek_v4_tokenizer), "end_of_sentence", "<think>", 128821},
      {"deepseek_v41", same_twice(deepseek_v41_tokenizer), "end_of_sentence", "System", 128799},
  };
  for (const auto& row : rows) {
    // Labels any failure from this row with the getter's name.
    SCOPED_TRACE(row.getter);
    ASSERT_NE(row.tok, nullptr);
    EXPECT_EQ(row.tok->eos_token(), row.eos);
    EXPECT_EQ(row.tok->encode_special(row.special), row.id);
  }
  // Variants of one family are separate tokenizers.
  EXPECT_NE(rows[4].tok, rows[5].tok);
  EXPECT_NE(rows[7].tok, rows[8].tok);
}

// Repeats the race against the real deepseek_v41 cell. An earlier test may already have built that
// cell, so only the identity of the results is checked.
TEST(TokenizerCells, ConcurrentCallersShareOneTokenizer) {
  std::vector<StatusOr<std::shared_ptr<const DeepSeekTokenizer>>> results(
      kThreads, std::unexpected(Status(CanonicalCode::Unknown, "not run")));
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = deepseek_v41_tokenizer();
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(results[0].has_value()) << results[0].error().to_text();
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->get(), results[0]->get());
  }
}

}  // namespace
}  // namespace druvo::tokenizers
