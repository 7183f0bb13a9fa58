// The sixteen named tokenizer classes: constructors without arguments that hand out the
// process-wide tokenizer of their family, and the module registration of all
// seventeen tokenizer classes.
#include <Python.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <optional>
#include <string_view>

#include "base/panic.h"
#include "python/machinery/arguments.h"
#include "python/machinery/entry.h"
#include "python/machinery/module_support.h"
#include "python/machinery/registry.h"
#include "python/tokenizers/tokenizer_classes.h"
#include "tokenizers/cells.h"
#include "tokenizers/vocab_data.h"

namespace druvo::python {

constinit ClassDef o200k_base_chat_tokenizer_class{
    tokenizer_subclass_spec("O200kBaseChatTokenizer", "O200kBaseChatTokenizer()\n--\n\n")};
constinit ClassDef harmony_tokenizer_class{tokenizer_subclass_spec("HarmonyTokenizer", "HarmonyTokenizer()\n--\n\n")};
constinit ClassDef qwen3_tokenizer_class{tokenizer_subclass_spec("Qwen3Tokenizer", "Qwen3Tokenizer()\n--\n\n")};
constinit ClassDef qwen35_tokenizer_class{tokenizer_subclass_spec("Qwen35Tokenizer", "Qwen35Tokenizer()\n--\n\n")};
constinit ClassDef nemotron3_tokenizer_class{
    tokenizer_subclass_spec("Nemotron3Tokenizer", "Nemotron3Tokenizer()\n--\n\n")};
constinit ClassDef glm_tokenizer_class{tokenizer_subclass_spec("GlmTokenizer", "GlmTokenizer()\n--\n\n")};
constinit ClassDef deepseek_v3_tokenizer_class{
    tokenizer_subclass_spec("DeepSeekV3Tokenizer", "DeepSeekV3Tokenizer()\n--\n\n")};
constinit ClassDef deepseek_r1_tokenizer_class{
    tokenizer_subclass_spec("DeepSeekR1Tokenizer", "DeepSeekR1Tokenizer()\n--\n\n")};
constinit ClassDef deepseek_v31_tokenizer_class{
    tokenizer_subclass_spec("DeepSeekV31Tokenizer", "DeepSeekV31Tokenizer()\n--\n\n")};
constinit ClassDef deepseek_v4_tokenizer_class{
    tokenizer_subclass_spec("DeepSeekV4Tokenizer", "DeepSeekV4Tokenizer()\n--\n\n")};
constinit ClassDef deepseek_v41_tokenizer_class{
    tokenizer_subclass_spec("DeepSeekV41Tokenizer", "DeepSeekV41Tokenizer()\n--\n\n")};
constinit ClassDef kimi_k2_thinking_tokenizer_class{
    tokenizer_subclass_spec("KimiK2ThinkingTokenizer", "KimiK2ThinkingTokenizer()\n--\n\n")};
constinit ClassDef kimi_k2_base_tokenizer_class{
    tokenizer_subclass_spec("KimiK2BaseTokenizer", "KimiK2BaseTokenizer()\n--\n\n")};
constinit ClassDef kimi_k2_instruct_tokenizer_class{
    tokenizer_subclass_spec("KimiK2InstructTokenizer", "KimiK2InstructTokenizer()\n--\n\n")};
constinit ClassDef kimi_k25_tokenizer_class{tokenizer_subclass_spec("KimiK25Tokenizer", "KimiK25Tokenizer()\n--\n\n")};
constinit ClassDef kimi_k26_tokenizer_class{tokenizer_subclass_spec("KimiK26Tokenizer", "KimiK26Tokenizer()\n--\n\n")};

namespace {

using Kind = SharedTokenizerKind;
// Counts the kinds by taking the last enumerator plus one: KimiK25 is 13, so the count is 14. This
// holds only while KimiK25 stays last and the enumerators run from zero without gaps. A kind added
// after it must be counted here, or its index would run past the end of g_stand_in_warned.
constexpr std::size_t kKindCount = static_cast<std::size_t>(Kind::KimiK25) + 1;

// The tokenizers built on a compiled-in vocabulary that may be a stand-in, and how the
// warning names them.
struct StandInCandidate {
  tokenizers::VocabFamily family;
  std::string_view label;
};

// Only Glm and the three Kimi kinds can be reported. The Kimi kinds share one VocabFamily but keep
// separate labels and separate warned flags, so each can warn once. Every other kind gives nullopt
// and never warns.
std::optional<StandInCandidate> stand_in_candidate(Kind kind) {
  using tokenizers::VocabFamily;
  switch (kind) {
    case Kind::Glm: return StandInCandidate{VocabFamily::Glm, "GLM"};
    case Kind::KimiK2Thinking: return StandInCandidate{VocabFamily::Kimi, "Kimi K2 thinking"};
    case Kind::KimiK2Base: return StandInCandidate{VocabFamily::Kimi, "Kimi K2 base"};
    case Kind::KimiK25: return StandInCandidate{VocabFamily::Kimi, "Kimi K2.5"};
    default: return std::nullopt;
  }
}

// Whether the stand-in warning of a kind has been given in this process.
std::array<std::atomic<bool>, kKindCount> g_stand_in_warned{};

// Emits the RuntimeWarning of a tokenizer built on a stand-in vocabulary, once per
// tokenizer and process. A warning turned into an error (a warnings filter) fails the
// construction and is given again on the next one.
PyResult<void> warn_if_stand_in(Kind kind) {
  const auto candidate = stand_in_candidate(kind);
  if (!candidate || !tokenizers::embedded_vocab_is_stand_in(candidate->family)) return {};
  std::atomic<bool>& warned = g_stand_in_warned[static_cast<std::size_t>(kind)];
  // The exchange claims the flag atomically. When two threads race on the first construction, only
  // the one that saw false goes on to warn.
  if (warned.exchange(true, std::memory_order_acq_rel)) return {};
  // The message names the family's vocabulary as vocab_info records it, next to the kind's own
  // label.
  const std::string_view vocab = tokenizers::vocab_info(candidate->family).name;
  const std::string message = fmt::format(
      "the {} tokenizer is built on a stand-in vocabulary: the {} rank file was not available when the "
      "module was built, so its vocabulary was made from the o200k ranks and its token ids are not the "
      "model's",
      candidate->label, vocab);
  // PyErr_WarnEx returns a negative value when a warnings filter turns the warning into an
  // exception. A stack level of 1 points the warning at the calling Python code.
  if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) {
    // The tokenizer is already built and cached at this point; only this construction fails.
    warned.store(false, std::memory_order_release);
    return std::unexpected(PyError::fetch());
  }
  return {};
}

// The two o200k kinds go through the cells that read the vocabulary file through Python. Every
// other kind calls its family getter and turns the StatusOr into a handle, or into a ValueError,
// with wrap_chat_tokenizer.
PyResult<tokenizers::SharedTokenizer> build_or_reuse(Kind kind) {
  namespace tk = tokenizers;
  switch (kind) {
    case Kind::O200kBaseChat: return o200k_base_chat_tokenizer();
    case Kind::Harmony: return harmony_tokenizer();
    case Kind::Qwen3: return wrap_chat_tokenizer(tk::qwen3_tokenizer());
    case Kind::Qwen35: return wrap_chat_tokenizer(tk::qwen35_tokenizer());
    case Kind::Nemotron3: return wrap_chat_tokenizer(tk::nemotron3_tokenizer());
    case Kind::Glm: return wrap_chat_tokenizer(tk::glm_tokenizer());
    case Kind::DeepSeekV3: return wrap_chat_tokenizer(tk::deepseek_v3_tokenizer());
    case Kind::DeepSeekR1: return wrap_chat_tokenizer(tk::deepseek_r1_tokenizer());
    case Kind::DeepSeekV31: return wrap_chat_tokenizer(tk::deepseek_v31_tokenizer());
    case Kind::DeepSeekV4: return wrap_chat_tokenizer(tk::deepseek_v4_tokenizer());
    case Kind::DeepSeekV41: return wrap_chat_tokenizer(tk::deepseek_v41_tokenizer());
    case Kind::KimiK2Thinking: return wrap_chat_tokenizer(tk::kimi_k2_thinking_tokenizer());
    case Kind::KimiK2Base: return wrap_chat_tokenizer(tk::kimi_k2_base_tokenizer());
    case Kind::KimiK25: return wrap_chat_tokenizer(tk::kimi_k25_tokenizer());
  }
  // Reached only for a value outside the enumerators, for example one made by a cast. The switch
  // has no default so that a missing enumerator can still draw a compiler warning.
  panic("unknown shared tokenizer kind");
}

// The constructor of a named class: no arguments, then a new object of the class
// asked for around one more reference to the family's shared tokenizer.
template <const char* ClassName, Kind K>
PyResult<Owned> tokenizer_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  // The spec has an empty parameter list, so binding fails for any positional or keyword argument.
  // Binding runs before shared_tokenizer, so a call with arguments never starts a build or a
  // warning.
  static constexpr ArgumentSpec spec{ClassName, "__new__", {}, 0, 0};
  if (auto bound = bind_tuple_and_dict(spec, args, kwargs, {}); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  // Gives the error of a failed build, or the error of a warning raised as an exception, before
  // any object exists.
  auto tokenizer = shared_tokenizer(K);
  if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));
  // The object is made of `subtype`, the class actually called. Its TokenizerLayer record holds
  // the new handle for the object's whole life.
  return create_object_of_subtype<TokenizerLayer>(subtype, {std::move(*tokenizer)});
}

// Templating on both the class name and the kind gives each named class its own tp_new
// instantiation. The static inline members give the slot table and items static storage.
template <const char* ClassName, Kind K>
struct ConstructorBlock {
  static inline const SlotDef slots[] = {entry_slot<tokenizer_new<ClassName, K>>(Py_tp_new)};
  static inline const ClassItems items{{}, slots};
};

// Named arrays are used instead of string literals because a const char* template argument must
// point to an object with linkage, and a literal cannot be one.
constexpr char kO200kBaseChatTokenizer[] = "O200kBaseChatTokenizer";
constexpr char kHarmonyTokenizer[] = "HarmonyTokenizer";
constexpr char kQwen3Tokenizer[] = "Qwen3Tokenizer";
constexpr char kQwen35Tokenizer[] = "Qwen35Tokenizer";
constexpr char kNemotron3Tokenizer[] = "Nemotron3Tokenizer";
constexpr char kGlmTokenizer[] = "GlmTokenizer";
constexpr char kDeepSeekV3Tokenizer[] = "DeepSeekV3Tokenizer";
constexpr char kDeepSeekR1Tokenizer[] = "DeepSeekR1Tokenizer";
constexpr char kDeepSeekV31Tokenizer[] = "DeepSeekV31Tokenizer";
constexpr char kDeepSeekV4Tokenizer[] = "DeepSeekV4Tokenizer";
constexpr char kDeepSeekV41Tokenizer[] = "DeepSeekV41Tokenizer";
constexpr char kKimiK2ThinkingTokenizer[] = "KimiK2ThinkingTokenizer";
constexpr char kKimiK2BaseTokenizer[] = "KimiK2BaseTokenizer";
constexpr char kKimiK2InstructTokenizer[] = "KimiK2InstructTokenizer";
constexpr char kKimiK25Tokenizer[] = "KimiK25Tokenizer";
constexpr char kKimiK26Tokenizer[] = "KimiK26Tokenizer";

// Each block attaches its class's constructor items to that class's registry.
MethodBlock o200k_base_chat_block{o200k_base_chat_tokenizer_class.registry,
                                  ConstructorBlock<kO200kBaseChatTokenizer, Kind::O200kBaseChat>::items};
MethodBlock harmony_block{harmony_tokenizer_class.registry, ConstructorBlock<kHarmonyTokenizer, Kind::Harmony>::items};
MethodBlock qwen3_block{qwen3_tokenizer_class.registry, ConstructorBlock<kQwen3Tokenizer, Kind::Qwen3>::items};
MethodBlock qwen35_block{qwen35_tokenizer_class.registry, ConstructorBlock<kQwen35Tokenizer, Kind::Qwen35>::items};
MethodBlock nemotron3_block{nemotron3_tokenizer_class.registry,
                            ConstructorBlock<kNemotron3Tokenizer, Kind::Nemotron3>::items};
MethodBlock glm_block{glm_tokenizer_class.registry, ConstructorBlock<kGlmTokenizer, Kind::Glm>::items};
MethodBlock deepseek_v3_block{deepseek_v3_tokenizer_class.registry,
                              ConstructorBlock<kDeepSeekV3Tokenizer, Kind::DeepSeekV3>::items};
MethodBlock deepseek_r1_block{deepseek_r1_tokenizer_class.registry,
                              ConstructorBlock<kDeepSeekR1Tokenizer, Kind::DeepSeekR1>::items};
MethodBlock deepseek_v31_block{deepseek_v31_tokenizer_class.registry,
                               ConstructorBlock<kDeepSeekV31Tokenizer, Kind::DeepSeekV31>::items};
MethodBlock deepseek_v4_block{deepseek_v4_tokenizer_class.registry,
                              ConstructorBlock<kDeepSeekV4Tokenizer, Kind::DeepSeekV4>::items};
MethodBlock deepseek_v41_block{deepseek_v41_tokenizer_class.registry,
                               ConstructorBlock<kDeepSeekV41Tokenizer, Kind::DeepSeekV41>::items};
MethodBlock kimi_k2_thinking_block{kimi_k2_thinking_tokenizer_class.registry,
                                   ConstructorBlock<kKimiK2ThinkingTokenizer, Kind::KimiK2Thinking>::items};
MethodBlock kimi_k2_base_block{kimi_k2_base_tokenizer_class.registry,
                               ConstructorBlock<kKimiK2BaseTokenizer, Kind::KimiK2Base>::items};
// KimiK2InstructTokenizer uses the KimiK2Base kind. Its objects therefore hold the same tokenizer
// instance as KimiK2BaseTokenizer, and the two classes share one warned flag.
MethodBlock kimi_k2_instruct_block{kimi_k2_instruct_tokenizer_class.registry,
                                   ConstructorBlock<kKimiK2InstructTokenizer, Kind::KimiK2Base>::items};
MethodBlock kimi_k25_block{kimi_k25_tokenizer_class.registry, ConstructorBlock<kKimiK25Tokenizer, Kind::KimiK25>::items};
// KimiK26Tokenizer likewise uses the KimiK25 kind, sharing its tokenizer and its warning. For this
// reason the sixteen classes need only fourteen kinds.
MethodBlock kimi_k26_block{kimi_k26_tokenizer_class.registry, ConstructorBlock<kKimiK26Tokenizer, Kind::KimiK25>::items};

}  // namespace

// The warning check runs only after a successful build. A failed build returns at once, leaving
// the warned flag untouched. When the warning becomes an error, the handle just obtained is
// dropped and the caller gets that error.
PyResult<tokenizers::SharedTokenizer> shared_tokenizer(SharedTokenizerKind kind) {
  auto tokenizer = build_or_reuse(kind);
  if (!tokenizer) return tokenizer;
  if (auto warned = warn_if_stand_in(kind); !warned) return std::unexpected(std::move(warned.error()));
  return tokenizer;
}

// Classes are added in this list's order, not in their order of declaration; Harmony, for
// instance, follows Nemotron3. Tokenizer is added first, ahead of the classes whose spec names it
// as their base.
PyResult<void> register_tokenizer_classes(PyObject* module) {
  return add_classes(module, {
                                 &tokenizer_class,
                                 &o200k_base_chat_tokenizer_class,
                                 &qwen3_tokenizer_class,
                                 &qwen35_tokenizer_class,
                                 &nemotron3_tokenizer_class,
                                 &harmony_tokenizer_class,
                                 &glm_tokenizer_class,
                                 &deepseek_v3_tokenizer_class,
                                 &deepseek_r1_tokenizer_class,
                                 &deepseek_v31_tokenizer_class,
                                 &deepseek_v4_tokenizer_class,
                                 &deepseek_v41_tokenizer_class,
                                 &kimi_k2_thinking_tokenizer_class,
                                 &kimi_k2_base_tokenizer_class,
                                 &kimi_k2_instruct_tokenizer_class,
                                 &kimi_k25_tokenizer_class,
                                 &kimi_k26_tokenizer_class,
                             });
}

}  // namespace druvo::python
