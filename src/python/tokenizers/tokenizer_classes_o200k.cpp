// The two tokenizers built from the o200k vocabulary, which the module does not carry:
// the text is read from the installed package ("data/o200k_base.tiktoken") through
// importlib.resources, once per build, and each tokenizer lives in a process-wide cell.
//
// A build runs with the interpreter lock held but calls Python code (the loader), during
// which the interpreter may hand the lock to another thread. A thread that finds a build
// under way therefore waits with the lock released; waiting while holding it could stop
// both threads for ever.
#include <Python.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "python/machinery/lock.h"
#include "python/machinery/module_support.h"
#include "python/machinery/objects.h"
#include "python/tokenizers/tokenizer_classes.h"
#include "python/tokenizers/tokenizer_classes_convert.h"
#include "tokenizers/fixed_encoder.h"
#include "tokenizers/public_encoder.h"

namespace druvo::python {
namespace {

// A once-only cell filled by a build that may call Python. States: empty, being built
// by one thread, complete. A failed build puts the cell back to empty and hands its
// error to its own caller only; a thread that waited then tries the build itself.
class PythonBuiltTokenizerCell {
 public:
  using Build = PyResult<tokenizers::SharedTokenizer> (*)();

  constexpr PythonBuiltTokenizerCell(const char* name, Build build) : name_(name), build_(build) {}

  PyResult<tokenizers::SharedTokenizer> get() {
    for (;;) {
      std::uint32_t state = state_.load(std::memory_order_acquire);
      if (state == kComplete) return *value_;
      if (state == kEmpty) {
        if (state_.compare_exchange_strong(state, kBuilding, std::memory_order_acquire, std::memory_order_acquire)) {
          return run_build();
        }
        continue;
      }
      // Being built. By this thread (the loader's Python code came back here): waiting
      // would never end.
      if (builder_.load(std::memory_order_acquire) == current_thread_id()) {
        return std::unexpected(PyError::runtime_error(
            fmt::format("the {} tokenizer was asked for while this thread is building it", name_)));
      }
      UnlockedScope unlocked;
      state_.wait(kBuilding, std::memory_order_acquire);
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = 0;
  static constexpr std::uint32_t kBuilding = 1;
  static constexpr std::uint32_t kComplete = 2;

  // Empties the cell again and wakes the waiters, unless the build completed it. Runs
  // on a failed build and when the build stops the operation.
  struct EmptyAgain {
    PythonBuiltTokenizerCell* cell;
    ~EmptyAgain() {
      if (cell == nullptr) return;
      cell->builder_.store(0, std::memory_order_release);
      cell->state_.store(kEmpty, std::memory_order_release);
      cell->state_.notify_all();
    }
  };

  PyResult<tokenizers::SharedTokenizer> run_build() {
    builder_.store(current_thread_id(), std::memory_order_release);
    EmptyAgain empty_again{this};
    auto built = build_();
    if (!built) return std::unexpected(std::move(built.error()));
    // Never released: the tokenizer outlives every holder, also at process exit.
    value_ = new tokenizers::SharedTokenizer(std::move(*built));
    empty_again.cell = nullptr;
    builder_.store(0, std::memory_order_release);
    state_.store(kComplete, std::memory_order_release);
    state_.notify_all();
    return *value_;
  }

  const char* name_;
  Build build_;
  std::atomic<std::uint32_t> state_{kEmpty};
  std::atomic<std::uint64_t> builder_{0};
  const tokenizers::SharedTokenizer* value_ = nullptr;  // set once, before the cell becomes complete
};

InternedName g_files("files");
InternedName g_joinpath("joinpath");
InternedName g_read_text("read_text");

// Calls `object.method(text)`; a null result becomes the pending error.
PyResult<Owned> call_method_with_text(PyObject* object, InternedName& method, const char* text) {
  Owned argument = make_str(text);
  Owned result = Owned::steal(PyObject_CallMethodOneArg(object, method.get(), argument.get()));
  if (!result) return std::unexpected(PyError::fetch());
  return result;
}

template <class Builder>
PyResult<tokenizers::SharedTokenizer> build_from_o200k_ranks(Builder&& builder) {
  auto text = load_o200k_base_ranks();
  if (!text) return std::unexpected(std::move(text.error()));
  auto built = std::forward<Builder>(builder)(std::string_view(*text));
  std::string().swap(*text);  // the text is not kept
  if (!built) return std::unexpected(tokenizer_build_error_to_python(built.error()));
  using Built = std::remove_cvref_t<decltype(*built)>;
  return tokenizers::SharedTokenizer(std::make_shared<const Built>(std::move(*built)));
}

PyResult<tokenizers::SharedTokenizer> build_o200k_base_chat_tokenizer() {
  return build_from_o200k_ranks(
      [](std::string_view text) { return tokenizers::PublicCoreBPEEncoder::from_o200k_ranks(text); });
}

PyResult<tokenizers::SharedTokenizer> build_harmony_tokenizer() {
  return build_from_o200k_ranks(
      [](std::string_view text) { return tokenizers::HarmonyTokenizer::from_o200k_ranks(text); });
}


constinit PythonBuiltTokenizerCell g_o200k_base_chat_cell{"o200k base chat", build_o200k_base_chat_tokenizer};
constinit PythonBuiltTokenizerCell g_harmony_cell{"Harmony", build_harmony_tokenizer};

}  // namespace

PyResult<std::string> load_o200k_base_ranks() {
  Owned resources = Owned::steal(PyImport_ImportModule("importlib.resources"));
  if (!resources) return std::unexpected(PyError::fetch());
  auto package = call_method_with_text(resources.get(), g_files, "druvo_renderers");
  if (!package) return std::unexpected(std::move(package.error()));
  auto resource = call_method_with_text(package->get(), g_joinpath, "data/o200k_base.tiktoken");
  if (!resource) return std::unexpected(std::move(resource.error()));
  auto text = call_method_with_text(resource->get(), g_read_text, "utf-8");
  if (!text) return std::unexpected(std::move(text.error()));
  auto view = to_text_argument(text->get());
  if (!view) return std::unexpected(std::move(view.error()));
  return std::string(*view);
}

PyResult<tokenizers::SharedTokenizer> o200k_base_chat_tokenizer() { return g_o200k_base_chat_cell.get(); }

PyResult<tokenizers::SharedTokenizer> harmony_tokenizer() { return g_harmony_cell.get(); }

}  // namespace druvo::python
