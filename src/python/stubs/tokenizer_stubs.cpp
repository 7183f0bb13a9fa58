// Type-stub records of the tokenizer classes of "druvo_renderers.tokenizers": the base
// `Tokenizer` with its text and token methods, and the sixteen named tokenizers, each
// constructed without arguments. 17 class records, 17 method blocks.
#include "python/stubs/catalogue.h"

namespace druvo::python::stubs {
namespace {

using catalogue::kBool;
using catalogue::kBytes;
using catalogue::kInt;
using catalogue::kStr;

// Recorded with a line number in each methods block below, so every block points back to the
// declaration that produced it.
constexpr std::string_view kSource = "src/python/stubs/tokenizer_stubs.cpp";

// Annotation shared by `all_special_tokens` and `special_tokens`: a `builtins.list[str]`.
constexpr TypeProducer kStrList = &list_of<kStr>;
// Inputs take `typing.Sequence[int]`, so any sequence of ids is annotated as accepted, while
// `encode_ordinary` is annotated to return the narrower `builtins.list[int]`.
constexpr TypeProducer kIds = &sequence_of<kInt>;

// One identity producer per class name. The class record and the methods block of a class both
// take `kIdentity<Name>`, so both name the same class.
template <FixedString Name>
constexpr IdentityProducer kIdentity = &identity_of<"druvo_renderers.tokenizers", Name>;

// Every method in this file goes through here, so each is an instance method; `doc` defaults to
// empty for methods that carry no docstring.
constexpr MethodStub method(std::string_view name, std::span<const ParameterStub> parameters, TypeProducer result,
                            std::string_view doc = "") {
  return MethodStub{name, parameters, result, doc, MethodKind::Instance};
}

// --- Tokenizer ----------------------------------------------------------------------------

constexpr MemberStub tokenizer_getters[] = {
    {"all_special_tokens", kStrList, "Special tokens wrapped as literal text (e.g. `\"<|message_user|>\"`).",
     nullptr},
    {"eos_token", kStr, "", nullptr},
    {"bos_token", kStr, "", nullptr},
};
// The only subclassable class here. It lists no bases, and the sixteen named tokenizers below name
// it as their single base.
const ClassStubRecord tokenizer_record{
    .name = "Tokenizer",
    .module = kTokenizersModule,
    .doc = "Python tokenizer: text <-> token ids, plus special-token helpers.\n\n`subclass` lets each wheel expose a "
           "named subclass that supplies the encoder.",
    .getters = tokenizer_getters,
    .identity = kIdentity<"Tokenizer">,
    .subclassable = true,
};
// Registers the record during static initialization of this translation unit.
StubRegistration tokenizer_registration{tokenizer_record};

// The parameter lists are namespace-scope constexpr arrays, so they have static storage and
// outlive the `std::span` each `MethodStub` keeps of them. Two methods share `ids_parameter` and
// two share `id_parameter`.
constexpr ParameterStub text_parameter[] = {required("text", kStr)};
constexpr ParameterStub ids_parameter[] = {required("token_ids", kIds)};
constexpr ParameterStub name_parameter[] = {required("name", kStr)};
constexpr ParameterStub id_parameter[] = {required("token_id", kInt)};
constexpr MethodStub tokenizer_methods[] = {
    method("encode_ordinary", text_parameter, &list_of<kInt>,
           "Text -> token ids (ordinary): special-token text is encoded literally and no BOS/EOS is\n"
           "added. Matches `tiktoken.encode_ordinary`. Use `encode_special` for a control token."),
    method("decode", ids_parameter, kStr,
           "Token ids -> text, lossy: bytes that aren't valid UTF-8 (e.g. a prefix splitting a\n"
           "multi-byte char) become `U+FFFD`, never raising. Matches `tiktoken.decode`."),
    method("decode_strict", ids_parameter, kStr, "Like `decode`, but raises `ValueError` on invalid/incomplete UTF-8."),
    method("decode_bytes", ids_parameter, kBytes,
           "Token ids -> raw bytes, no UTF-8 handling. Matches `tiktoken.decode_bytes`."),
    method("encode_special", name_parameter, kInt,
           "One control token by its bare name (e.g. `\"message_user\"`). Raises if not a special."),
    method("decode_special", id_parameter, &optional_of<kStr>,
           "Special token id -> bare name, or `None` if not a special token."),
    method("is_special_token", id_parameter, kBool),
    method("special_tokens", {}, kStrList, "Bare special-token names (e.g. `\"message_user\"`)."),
};
// `__LINE__` records this line, which is where the Tokenizer methods are declared.
const MethodsStubRecord tokenizer_block{
    .identity = kIdentity<"Tokenizer">, .methods = tokenizer_methods, .source_file = kSource, .line = __LINE__};
StubRegistration tokenizer_block_registration{tokenizer_block};

// --- The named tokenizers ---------------------------------------------------------------------

constexpr TypeProducer kTokenizerBases[] = {&class_in<"Tokenizer", "druvo_renderers.tokenizers">};

// One constructor list per class name: a parameterless `__new__` of kind `New` whose result is
// annotated as the class itself, for example `druvo_renderers.tokenizers.Qwen3Tokenizer`.
template <FixedString Name>
constexpr MethodStub named_constructor[] = {
    {"__new__", {}, &class_in<Name, "druvo_renderers.tokenizers">, "", MethodKind::New}};

// One named tokenizer: its class record and the block of its constructor.
template <FixedString Name>
struct NamedTokenizer {
  // Static, so one record exists per instantiation, and `record_registration` can refer to it
  // whatever order the globals are constructed in.
  static constexpr ClassStubRecord record{
      .name = Name.view(), .module = kTokenizersModule, .bases = kTokenizerBases, .identity = kIdentity<Name>};
  // Not static, because its `line` is only known from the constructor argument.
  const MethodsStubRecord constructor_block;
  // Members are initialized in declaration order, so `constructor_block` is fully built before
  // `block_registration` takes it. Moving the registrations above it would register a block that
  // is not yet initialized.
  StubRegistration record_registration{record};
  StubRegistration block_registration{constructor_block};

  // `line` is the `__LINE__` of the global that instantiates this template, so each constructor
  // block points at its own declaration below.
  explicit NamedTokenizer(std::uint32_t line)
      : constructor_block{.identity = kIdentity<Name>, .methods = named_constructor<Name>, .source_file = kSource,
                          .line = line} {}
};

// Each global builds one class record and one constructor block, and registers both at static
// initialization.
NamedTokenizer<"O200kBaseChatTokenizer"> o200k_base_chat{__LINE__};
NamedTokenizer<"Qwen3Tokenizer"> qwen3{__LINE__};
NamedTokenizer<"Qwen35Tokenizer"> qwen35{__LINE__};
NamedTokenizer<"Nemotron3Tokenizer"> nemotron3{__LINE__};
NamedTokenizer<"HarmonyTokenizer"> harmony{__LINE__};
NamedTokenizer<"GlmTokenizer"> glm{__LINE__};
NamedTokenizer<"DeepSeekV3Tokenizer"> deepseek_v3{__LINE__};
NamedTokenizer<"DeepSeekR1Tokenizer"> deepseek_r1{__LINE__};
NamedTokenizer<"DeepSeekV31Tokenizer"> deepseek_v31{__LINE__};
NamedTokenizer<"DeepSeekV4Tokenizer"> deepseek_v4{__LINE__};
NamedTokenizer<"DeepSeekV41Tokenizer"> deepseek_v41{__LINE__};
NamedTokenizer<"KimiK2ThinkingTokenizer"> kimi_k2_thinking{__LINE__};
NamedTokenizer<"KimiK2BaseTokenizer"> kimi_k2_base{__LINE__};
NamedTokenizer<"KimiK2InstructTokenizer"> kimi_k2_instruct{__LINE__};
NamedTokenizer<"KimiK25Tokenizer"> kimi_k25{__LINE__};
NamedTokenizer<"KimiK26Tokenizer"> kimi_k26{__LINE__};

}  // namespace
}  // namespace druvo::python::stubs
