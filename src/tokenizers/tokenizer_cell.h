#pragma once
// TokenizerCell: a process-wide slot that builds one tokenizer on first use and keeps
// it for the rest of the process.
//
// The state is one atomic word: incomplete, running or complete. A caller that finds
// the cell incomplete claims it with a compare-and-swap to running and runs the build;
// callers that find it running sleep until the state changes. A successful build stores
// the value and makes the cell complete for good; a failed build (an error value, or an
// exception thrown by the builder) puts the cell back to incomplete, so that the next
// caller builds again, and reports the failure to the caller that ran it only. The
// complete path is one atomic load and one reference-count increment, with no lock.
//
// The cell never releases its value: the tokenizer outlives every holder.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/panic.h"
#include "base/status.h"

namespace druvo::tokenizers {

template <class T>
class TokenizerCell {
 public:
  using Value = std::shared_ptr<const T>;

  constexpr TokenizerCell() noexcept = default;
  TokenizerCell(const TokenizerCell&) = delete;
  TokenizerCell& operator=(const TokenizerCell&) = delete;

  // A new reference to the cell's tokenizer, building it with `build` when the cell is
  // not complete. `build()` returns `base::StatusOr<T>` or `base::StatusOr<Value>`.
  template <class Build>
  base::StatusOr<Value> get(Build&& build) {
    for (;;) {
      std::uint32_t state = state_.load(std::memory_order_acquire);
      if (state == kComplete) return value_;
      if (state == kIncomplete) {
        if (state_.compare_exchange_strong(state, kRunning, std::memory_order_acquire,
                                           std::memory_order_acquire)) {
          return run_build(std::forward<Build>(build));
        }
        continue;  // another thread claimed it, or it completed meanwhile
      }
      state_.wait(kRunning, std::memory_order_acquire);
    }
  }

  // The value when the cell is complete, without building.
  Value peek() const {
    if (state_.load(std::memory_order_acquire) == kComplete) return value_;
    return nullptr;
  }
  bool is_complete() const { return state_.load(std::memory_order_acquire) == kComplete; }

 private:
  static constexpr std::uint32_t kIncomplete = 0;
  static constexpr std::uint32_t kRunning = 1;
  static constexpr std::uint32_t kComplete = 2;

  // Puts the cell back to incomplete and wakes the waiters unless disarmed; runs when
  // the build fails or throws.
  struct Release {
    std::atomic<std::uint32_t>* state;
    ~Release() {
      if (state != nullptr) {
        state->store(kIncomplete, std::memory_order_release);
        state->notify_all();
      }
    }
  };

  template <class Build>
  base::StatusOr<Value> run_build(Build&& build) {
    Release release{&state_};
    auto built = std::forward<Build>(build)();
    if (!built.has_value()) return std::unexpected(std::move(built.error()));
    using Built = std::remove_cvref_t<decltype(*built)>;
    if constexpr (std::is_same_v<Built, Value> || std::is_same_v<Built, std::shared_ptr<T>>) {
      if (*built == nullptr) panic("a tokenizer cell's build returned no tokenizer");
      value_ = std::move(*built);
    } else {
      value_ = std::make_shared<const T>(std::move(*built));
    }
    release.state = nullptr;
    state_.store(kComplete, std::memory_order_release);
    state_.notify_all();
    return value_;
  }

  std::atomic<std::uint32_t> state_{kIncomplete};
  Value value_;
};

}  // namespace druvo::tokenizers
