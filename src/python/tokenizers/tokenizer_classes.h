#pragma once
// The tokenizer classes of "druvo_renderers.tokenizers": the base class `Tokenizer`,
// whose objects hold one shared handle to a ChatTokenizer and offer the common text and
// token methods, and sixteen named subclasses whose constructors hand out the
// process-wide tokenizer of their family. Renderer constructors make objects of the
// same classes around the same shared tokenizers.
#include <Python.h>

#include <memory>
#include <type_traits>
#include <utility>

#include "base/status.h"
#include "python/machinery/class_object.h"
#include "python/machinery/error.h"
#include "python/machinery/objects.h"
#include "python/machinery/owned.h"
#include "tokenizers/chat_tokenizer.h"

namespace druvo::python {

// The one layer of every tokenizer object: the shared handle, set at creation and never
// replaced. Subclasses add nothing, so every tokenizer object has this record.
struct TokenizerLayer {
  using Base = void;
  using Value = tokenizers::SharedTokenizer;
  static constexpr Threading threading = Threading::AnyThread;
};

inline constexpr const char* kTokenizersModule = "druvo_renderers.tokenizers";

// `Tokenizer`: subclassable from Python, no constructor, the eight methods and three
// properties of the common surface.
extern ClassDef tokenizer_class;

// The ClassSpec of a named tokenizer class (base `Tokenizer`, not subclassable).
constexpr ClassSpec tokenizer_subclass_spec(const char* name, const char* doc) {
  return layered_class_spec<TokenizerLayer>(name, kTokenizersModule, &tokenizer_class, doc, false, nullptr);
}

// The Python error of a tokenizer operation: ValueError with the error's display text.
PyError tokenizer_error_to_python(const tokenizers::TokenizerError& error);

// The Python error of a failed tokenizer build: ValueError with the status's text form.
PyError tokenizer_build_error_to_python(const base::Status& status);

// What a family getter returned, as a shared ChatTokenizer handle to the same tokenizer
// instance, or the ValueError of its build error.
template <class T>
PyResult<tokenizers::SharedTokenizer> wrap_chat_tokenizer(base::StatusOr<std::shared_ptr<const T>> built) {
  static_assert(std::is_base_of_v<tokenizers::ChatTokenizer, T>);
  if (!built) return std::unexpected(tokenizer_build_error_to_python(built.error()));
  return tokenizers::SharedTokenizer(std::move(*built));
}

// A tokenizer object of `cls` around `tokenizer`, and a second handle to the same
// tokenizer taken under a borrow of the new object. Renderer constructors keep the
// object as their `tokenizer` attribute and give the handle to the renderer.
struct InnerTokenizer {
  Owned object;
  tokenizers::SharedTokenizer tokenizer;
};
PyResult<InnerTokenizer> extract_inner_tokenizer(ClassDef& cls, tokenizers::SharedTokenizer tokenizer);

// A new reference to `object` when it is an instance of `Tokenizer` (or of a
// subclass); otherwise the class check's TypeError naming its type and "Tokenizer".
PyResult<Owned> extract_tokenizer_arg(PyObject* object);

// The shared handle of a tokenizer object (an instance of `Tokenizer` or a subclass),
// copied under a shared borrow.
PyResult<tokenizers::SharedTokenizer> tokenizer_handle(PyObject* object);

// --- The shared tokenizers of the named classes -------------------------------------

// The fourteen process-wide tokenizers behind the sixteen named classes and the
// renderers: two read from the o200k vocabulary file, twelve from compiled-in
// vocabularies.
enum class SharedTokenizerKind {
  O200kBaseChat,
  Harmony,
  Qwen3,
  Qwen35,
  Nemotron3,
  Glm,
  DeepSeekV3,
  DeepSeekR1,
  DeepSeekV31,
  DeepSeekV4,
  DeepSeekV41,
  KimiK2Thinking,
  KimiK2Base,
  KimiK25,
};

// A new handle to the kind's tokenizer, built on the first call in the process (a
// failed build is retried on the next call). The first successful call for a tokenizer
// whose compiled-in vocabulary is a stand-in emits a RuntimeWarning saying so.
PyResult<tokenizers::SharedTokenizer> shared_tokenizer(SharedTokenizerKind kind);

// The two tokenizers built from the package's o200k vocabulary file, each in its own
// process-wide cell. A thread that finds a build under way waits for it with the
// interpreter lock released; a failed build leaves the cell empty.
PyResult<tokenizers::SharedTokenizer> o200k_base_chat_tokenizer();
PyResult<tokenizers::SharedTokenizer> harmony_tokenizer();

// The whole text of the package resource "data/o200k_base.tiktoken", read through
// importlib.resources, or the Python error that stopped the read.
PyResult<std::string> load_o200k_base_ranks();

// The sixteen named classes.
extern ClassDef o200k_base_chat_tokenizer_class;
extern ClassDef harmony_tokenizer_class;
extern ClassDef qwen3_tokenizer_class;
extern ClassDef qwen35_tokenizer_class;
extern ClassDef nemotron3_tokenizer_class;
extern ClassDef glm_tokenizer_class;
extern ClassDef deepseek_v3_tokenizer_class;
extern ClassDef deepseek_r1_tokenizer_class;
extern ClassDef deepseek_v31_tokenizer_class;
extern ClassDef deepseek_v4_tokenizer_class;
extern ClassDef deepseek_v41_tokenizer_class;
extern ClassDef kimi_k2_thinking_tokenizer_class;
extern ClassDef kimi_k2_base_tokenizer_class;
extern ClassDef kimi_k2_instruct_tokenizer_class;
extern ClassDef kimi_k25_tokenizer_class;
extern ClassDef kimi_k26_tokenizer_class;

// Adds `Tokenizer` and the sixteen named classes to the module, in registration order;
// the first failure ends the step.
PyResult<void> register_tokenizer_classes(PyObject* module);

}  // namespace druvo::python
