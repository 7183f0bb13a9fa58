// Type-stub records of the renderer classes: the private base `_RendererBase` and the
// fifteen model renderers of "druvo_renderers.renderers". 16 class records, 20 method
// blocks.
#include "python/stubs/catalogue.h"

namespace druvo::python::stubs {
namespace {

using catalogue::kBool;
using catalogue::kStr;

// Declares the Python stub shape of the private renderer base and of each model renderer, and
// registers each record through a namespace-scope StubRegistration. The base record carries the
// shared surface: a tokenizer getter and the render_for_completion, render_for_sft and stop
// methods. Every model record comes from renderer_class, which lists _RendererBase as its only
// base. Each model's blocks declare just a constructor annotated as returning None, plus preset
// classmethods returning Self. Boolean options are built by flag, and written-out Literal options
// by choice; kSource is the path the local block helper stamps on every block.
constexpr std::string_view kSource = "src/python/stubs/renderer_stubs.cpp";

// Written as the text None; through the local constructor helper it is the return type of every
// renderer constructor.
constexpr TypeProducer kNone = &written<"None">;
// Return type of every preset: Self, imported from typing_extensions.
constexpr TypeProducer kSelf = &written_importing<"typing_extensions.Self", "typing_extensions">;
// Type of the base's tokenizer getter, importing druvo_renderers.tokenizers.
constexpr TypeProducer kTokenizer = &written_importing<"tokenizers.Tokenizer", "druvo_renderers.tokenizers">;
// Messages argument of both render methods: a sequence of Message or of OpenAIMessage, or a
// MessageList. The two modules passed are the ones the text refers to.
constexpr TypeProducer kMessages =
    &written_importing2<"collections.abc.Sequence[chat.Message] | collections.abc.Sequence[chat.OpenAIMessage] | "
                        "chat.MessageList",
                        "collections.abc", "druvo_renderers.chat">;
// Every completion returns a parser object of the renderer's parser class; all of
// them derive from `_ParserBase`, which is the class the stubs can name for any
// renderer.
constexpr TypeProducer kCompletion =
    &written_importing2<"tuple[list[chat.TokenSpan], _druvo_renderers._ParserBase]", "druvo_renderers.chat",
                        "druvo_renderers._druvo_renderers">;
// Return type of stop: a list of ints, a list of strings, a single string, or None.
constexpr TypeProducer kStop = &written<"list[int] | list[str] | str | None">;
// render_for_sft returns a list of chat TrainingExample.
constexpr TypeProducer kTrainingExamples = &list_of<&chat_class<"TrainingExample">>;
// Literal option types, one per distinct value set, each paired by choice with a default written
// as text. Every such default in this file is one of its type's literals, or None where the union
// admits it; for example, GptOss's "low" is in low/medium/high.
constexpr TypeProducer kLowMediumHigh = &written_importing<"typing.Literal[\"low\", \"medium\", \"high\"]", "typing">;
constexpr TypeProducer kLowMediumXhigh = &written_importing<"typing.Literal[\"low\", \"medium\", \"xhigh\"]", "typing">;
constexpr TypeProducer kLowMediumOrNone = &written_importing<"typing.Literal[\"low\", \"medium\"] | None", "typing">;
constexpr TypeProducer kHighMax = &written_importing<"typing.Literal[\"high\", \"max\"]", "typing">;
constexpr TypeProducer kLowHighMax = &written_importing<"typing.Literal[\"low\", \"high\", \"max\"]", "typing">;
// Used only by DeepSeekV41: the three literals, a bare int, or None, with None as the written
// default.
constexpr TypeProducer kLowHighMaxIntOrNone =
    &written_importing<"typing.Literal[\"low\", \"high\", \"max\"] | int | None", "typing">;
// Used for thinking_mode by DeepSeekV4 and DeepSeekV41, both defaulting to "thinking"; each of
// these classes also has a chat preset.
constexpr TypeProducer kThinkingOrChat = &written_importing<"typing.Literal[\"thinking\", \"chat\"]", "typing">;

// A boolean option: True and False are rendered from Python booleans.
constexpr ParameterStub flag(std::string_view name, bool value) {
  // Picks between the build_true and build_false producers; for example, flag("vision", false)
  // yields a bool parameter whose default comes from build_false, with the bool default-type
  // module.
  return defaulted(name, kBool, value ? &rendered_default<&build_true> : &rendered_default<&build_false>,
                   &default_type_module<kBool>);
}

// An option of a written-out Literal type with a written-out default; such parameters
// have no default-type module.
constexpr ParameterStub choice(std::string_view name, TypeProducer annotation, DefaultProducer default_text) {
  return defaulted(name, annotation, default_text, nullptr);
}

// Local wrapper over catalogue::constructor that fixes the return type to kNone; every constructor
// call below goes through it.
constexpr MethodStub constructor(std::span<const ParameterStub> parameters) {
  return catalogue::constructor(parameters, kNone);
}

// Builds a classmethod stub (MethodKind::Class) returning kSelf with an empty docstring.
// parameters defaults to an empty span, so preset("low") declares no arguments.
constexpr MethodStub preset(std::string_view name, std::span<const ParameterStub> parameters = {}) {
  return MethodStub{name, parameters, kSelf, "", MethodKind::Class};
}

// Public renderer identities live under druvo_renderers.renderers, whereas kBaseIdentity uses
// druvo_renderers._druvo_renderers.
template <FixedString Name>
constexpr IdentityProducer renderer_identity = &identity_of<"druvo_renderers.renderers", Name>;

// The single base listed by every record from renderer_class: _RendererBase in the native module.
constexpr TypeProducer kRendererBases[] = {&class_in<"_RendererBase", "druvo_renderers._druvo_renderers">};

// Sets name, module, bases and identity. doc and subclassable are left out of the designated
// initializer, so they take their default values, unlike renderer_base_record, which sets
// subclassable to true.
constexpr ClassStubRecord renderer_class(std::string_view name, IdentityProducer identity) {
  return ClassStubRecord{.name = name, .module = kRenderersModule, .bases = kRendererBases, .identity = identity};
}

// Same wrapper as in the chat stubs, with an optional getters span; only the base and the Qwen3
// and Qwen35 blocks pass one.
constexpr MethodsStubRecord block(IdentityProducer identity, std::span<const MethodStub> methods,
                                  std::uint32_t line, std::span<const MemberStub> getters = {}) {
  return catalogue::block(kSource, identity, methods, line, getters);
}

// --- _RendererBase ---------------------------------------------------------------------

constexpr IdentityProducer kBaseIdentity = &identity_of<"druvo_renderers._druvo_renderers", "_RendererBase">;

// Written directly rather than through renderer_class: it lives in kNativeModule, sets no bases,
// and is the only record in this file marked subclassable.
const ClassStubRecord renderer_base_record{
    .name = "_RendererBase",
    .module = kNativeModule,
    .doc = "Private Python base that owns the common renderer surface.\n\nEvery public model renderer subclasses "
           "this type directly. Model variants therefore share\nimplementation without claiming that one public "
           "model is a subtype of another.",
    .identity = kBaseIdentity,
    .subclassable = true,
};
StubRegistration renderer_base_registration{renderer_base_record};

// Shared by render_for_completion and render_for_sft: one required messages argument of type
// kMessages.
constexpr ParameterStub messages_parameter[] = {required("messages", kMessages)};
// The base's only getter, tokenizer, typed kTokenizer.
constexpr MemberStub renderer_base_getters[] = {{"tokenizer", kTokenizer, "", nullptr}};
// The three shared methods, all instance methods with empty docstrings; no model renderer block
// lists them again.
constexpr MethodStub renderer_base_methods[] = {
    {"render_for_completion", messages_parameter, kCompletion, "", MethodKind::Instance},
    {"render_for_sft", messages_parameter, kTrainingExamples, "", MethodKind::Instance},
    {"stop", {}, kStop, "", MethodKind::Instance},
};
// The base block passes the tokenizer getter through block's fourth argument.
const MethodsStubRecord renderer_base_block = block(kBaseIdentity, renderer_base_methods, __LINE__,
                                                    renderer_base_getters);
StubRegistration renderer_base_block_registration{renderer_base_block};

// --- KimiK2, KimiK25 ---------------------------------------------------------------------

const ClassStubRecord kimi_k2_record = renderer_class("KimiK2", renderer_identity<"KimiK2">);
StubRegistration kimi_k2_registration{kimi_k2_record};
// A single flag, strip_thinking_from_history, defaulting to True; the preserve_thinking_history
// preset takes no parameters and has a block of its own.
constexpr ParameterStub kimi_k2_new_parameters[] = {flag("strip_thinking_from_history", true)};
constexpr MethodStub kimi_k2_new[] = {constructor(kimi_k2_new_parameters)};
const MethodsStubRecord kimi_k2_new_block = block(renderer_identity<"KimiK2">, kimi_k2_new, __LINE__);
StubRegistration kimi_k2_new_registration{kimi_k2_new_block};
constexpr MethodStub kimi_k2_presets[] = {preset("preserve_thinking_history")};
const MethodsStubRecord kimi_k2_preset_block = block(renderer_identity<"KimiK2">, kimi_k2_presets, __LINE__);
StubRegistration kimi_k2_preset_registration{kimi_k2_preset_block};

const ClassStubRecord kimi_k25_record = renderer_class("KimiK25", renderer_identity<"KimiK25">);
StubRegistration kimi_k25_registration{kimi_k25_record};
// KimiK25 adds support_thinking ahead of the strip flag, both True; its two presets take no
// parameters.
constexpr ParameterStub kimi_k25_new_parameters[] = {flag("support_thinking", true),
                                                     flag("strip_thinking_from_history", true)};
constexpr MethodStub kimi_k25_new[] = {constructor(kimi_k25_new_parameters)};
const MethodsStubRecord kimi_k25_new_block = block(renderer_identity<"KimiK25">, kimi_k25_new, __LINE__);
StubRegistration kimi_k25_new_registration{kimi_k25_new_block};
constexpr MethodStub kimi_k25_presets[] = {preset("disable_thinking"), preset("preserve_thinking_history")};
const MethodsStubRecord kimi_k25_preset_block = block(renderer_identity<"KimiK25">, kimi_k25_presets, __LINE__);
StubRegistration kimi_k25_preset_registration{kimi_k25_preset_block};

// --- GptOss --------------------------------------------------------------------------------

const ClassStubRecord gpt_oss_record = renderer_class("GptOss", renderer_identity<"GptOss">);
StubRegistration gpt_oss_registration{gpt_oss_record};
// reasoning_effort defaults to "low"; current_date and model_identity use optional_none<kStr>.
constexpr ParameterStub gpt_oss_new_parameters[] = {
    choice("reasoning_effort", kLowMediumHigh, &written_default<"\"low\"">),
    optional_none<kStr>("current_date"),
    optional_none<kStr>("model_identity"),
};
// The low, medium and high presets share these two parameters but not reasoning_effort, one preset
// for each literal in kLowMediumHigh.
constexpr ParameterStub gpt_oss_preset_parameters[] = {optional_none<kStr>("current_date"),
                                                       optional_none<kStr>("model_identity")};
constexpr MethodStub gpt_oss_methods[] = {
    constructor(gpt_oss_new_parameters),
    preset("low", gpt_oss_preset_parameters),
    preset("medium", gpt_oss_preset_parameters),
    preset("high", gpt_oss_preset_parameters),
};
const MethodsStubRecord gpt_oss_block = block(renderer_identity<"GptOss">, gpt_oss_methods, __LINE__);
StubRegistration gpt_oss_block_registration{gpt_oss_block};

// --- Qwen3, Qwen35, Qwen38, Nemotron3 -------------------------------------------------------

constexpr MemberStub strip_thinking_getter[] = {{"strip_thinking_from_history", kBool, "", nullptr}};
// Preset parameter lists: the Qwen3 and Qwen35 presets take the True form and Qwen38's take the
// False form, each matching that class's own constructor default for the flag.
constexpr ParameterStub strip_thinking_true[] = {flag("strip_thinking_from_history", true)};
constexpr ParameterStub strip_thinking_false[] = {flag("strip_thinking_from_history", false)};

const ClassStubRecord qwen3_record = renderer_class("Qwen3", renderer_identity<"Qwen3">);
StubRegistration qwen3_registration{qwen3_record};
// The strip and support flags default to True; prefix_empty_thinking and vision default to False.
constexpr ParameterStub qwen3_new_parameters[] = {
    flag("strip_thinking_from_history", true),
    flag("support_thinking", true),
    flag("prefix_empty_thinking", false),
    flag("vision", false),
};
// Four presets, each taking only strip_thinking_from_history with default True.
constexpr MethodStub qwen3_methods[] = {
    constructor(qwen3_new_parameters),       preset("disable_thinking", strip_thinking_true),
    preset("instruct", strip_thinking_true), preset("vision", strip_thinking_true),
    preset("vision_instruct", strip_thinking_true),
};
// Passes strip_thinking_getter, so this block also lists a bool getter for
// strip_thinking_from_history. Qwen35 does the same; Qwen38 and Nemotron3 pass none.
const MethodsStubRecord qwen3_block = block(renderer_identity<"Qwen3">, qwen3_methods, __LINE__,
                                            strip_thinking_getter);
StubRegistration qwen3_block_registration{qwen3_block};

const ClassStubRecord qwen35_record = renderer_class("Qwen35", renderer_identity<"Qwen35">);
StubRegistration qwen35_registration{qwen35_record};
// Qwen35 takes enable_thinking where Qwen3 and Qwen38 take support_thinking.
constexpr ParameterStub qwen35_new_parameters[] = {flag("strip_thinking_from_history", true),
                                                   flag("enable_thinking", true)};
constexpr MethodStub qwen35_methods[] = {
    constructor(qwen35_new_parameters),
    preset("disable_thinking", strip_thinking_true),
};
const MethodsStubRecord qwen35_block = block(renderer_identity<"Qwen35">, qwen35_methods, __LINE__,
                                             strip_thinking_getter);
StubRegistration qwen35_block_registration{qwen35_block};

const ClassStubRecord qwen38_record = renderer_class("Qwen38", renderer_identity<"Qwen38">);
StubRegistration qwen38_registration{qwen38_record};
// reasoning_effort defaults to "xhigh", and strip_thinking_from_history defaults to False here,
// unlike Qwen3 and Qwen35.
constexpr ParameterStub qwen38_new_parameters[] = {
    choice("reasoning_effort", kLowMediumXhigh, &written_default<"\"xhigh\"">),
    flag("support_thinking", true),
    flag("strip_thinking_from_history", false),
};
// The presets low, medium, xhigh and disable_thinking each take the False form of the strip flag.
constexpr MethodStub qwen38_methods[] = {
    constructor(qwen38_new_parameters),           preset("low", strip_thinking_false),
    preset("medium", strip_thinking_false),       preset("xhigh", strip_thinking_false),
    preset("disable_thinking", strip_thinking_false),
};
const MethodsStubRecord qwen38_block = block(renderer_identity<"Qwen38">, qwen38_methods, __LINE__);
StubRegistration qwen38_block_registration{qwen38_block};

const ClassStubRecord nemotron3_record = renderer_class("Nemotron3", renderer_identity<"Nemotron3">);
StubRegistration nemotron3_registration{nemotron3_record};
// Mixes flag and choice; reasoning_effort defaults to None, which kLowMediumOrNone admits.
constexpr ParameterStub nemotron3_new_parameters[] = {
    flag("strip_thinking_from_history", true),
    flag("ultra", false),
    choice("reasoning_effort", kLowMediumOrNone, &written_default<"None">),
    flag("support_thinking", true),
};
// Seven presets, all without parameters.
constexpr MethodStub nemotron3_methods[] = {
    constructor(nemotron3_new_parameters),
    preset("low"),
    preset("disable_thinking"),
    preset("preserve_thinking_history"),
    preset("ultra"),
    preset("ultra_disable_thinking"),
    preset("ultra_medium"),
    preset("ultra_preserve_thinking_history"),
};
const MethodsStubRecord nemotron3_block = block(renderer_identity<"Nemotron3">, nemotron3_methods, __LINE__);
StubRegistration nemotron3_block_registration{nemotron3_block};

// --- Glm52, Glm53, Glm53Flash ---------------------------------------------------------------

constexpr ParameterStub clear_thinking[] = {flag("clear_thinking", true)};

const ClassStubRecord glm52_record = renderer_class("Glm52", renderer_identity<"Glm52">);
StubRegistration glm52_registration{glm52_record};
// reasoning_effort is limited to high or max and defaults to "max"; clear_thinking defaults to
// True and is the only parameter of the high preset.
constexpr ParameterStub glm52_new_parameters[] = {
    choice("reasoning_effort", kHighMax, &written_default<"\"max\"">),
    flag("clear_thinking", true),
};
constexpr MethodStub glm52_methods[] = {
    constructor(glm52_new_parameters),
    preset("high", clear_thinking),
    preset("preserve_thinking_history"),
};
const MethodsStubRecord glm52_block = block(renderer_identity<"Glm52">, glm52_methods, __LINE__);
StubRegistration glm52_block_registration{glm52_block};

// kLowHighMax adds low to Glm52's set. This array and the two method arrays below are shared with
// Glm53Flash.
constexpr ParameterStub glm53_new_parameters[] = {
    choice("reasoning_effort", kLowHighMax, &written_default<"\"max\"">),
    flag("clear_thinking", true),
};
constexpr MethodStub glm53_methods[] = {
    constructor(glm53_new_parameters),
    preset("high", clear_thinking),
    preset("preserve_thinking_history"),
};
// The low preset is held in its own array, and for both Glm53 and Glm53Flash it is registered as a
// second block after the main one.
constexpr MethodStub glm53_low[] = {preset("low", clear_thinking)};

const ClassStubRecord glm53_record = renderer_class("Glm53", renderer_identity<"Glm53">);
StubRegistration glm53_registration{glm53_record};
const MethodsStubRecord glm53_block = block(renderer_identity<"Glm53">, glm53_methods, __LINE__);
StubRegistration glm53_block_registration{glm53_block};
const MethodsStubRecord glm53_low_block = block(renderer_identity<"Glm53">, glm53_low, __LINE__);
StubRegistration glm53_low_registration{glm53_low_block};

const ClassStubRecord glm53_flash_record = renderer_class("Glm53Flash", renderer_identity<"Glm53Flash">);
StubRegistration glm53_flash_registration{glm53_flash_record};
// Glm53Flash reuses glm53_methods and glm53_low under its own identity, so an edit to those arrays
// changes both classes.
const MethodsStubRecord glm53_flash_block = block(renderer_identity<"Glm53Flash">, glm53_methods, __LINE__);
StubRegistration glm53_flash_block_registration{glm53_flash_block};
const MethodsStubRecord glm53_flash_low_block = block(renderer_identity<"Glm53Flash">, glm53_low, __LINE__);
StubRegistration glm53_flash_low_registration{glm53_flash_low_block};

// --- DeepSeekV3, DeepSeekR1, DeepSeekV31, DeepSeekV4, DeepSeekV41 ---------------------------

constexpr MethodStub no_argument_constructor[] = {constructor({})};

const ClassStubRecord deepseek_v3_record = renderer_class("DeepSeekV3", renderer_identity<"DeepSeekV3">);
StubRegistration deepseek_v3_registration{deepseek_v3_record};
// DeepSeekV3 and DeepSeekR1 share no_argument_constructor, a constructor with an empty parameter
// span, and have no presets.
const MethodsStubRecord deepseek_v3_block = block(renderer_identity<"DeepSeekV3">, no_argument_constructor,
                                                  __LINE__);
StubRegistration deepseek_v3_block_registration{deepseek_v3_block};

const ClassStubRecord deepseek_r1_record = renderer_class("DeepSeekR1", renderer_identity<"DeepSeekR1">);
StubRegistration deepseek_r1_registration{deepseek_r1_record};
const MethodsStubRecord deepseek_r1_block = block(renderer_identity<"DeepSeekR1">, no_argument_constructor,
                                                  __LINE__);
StubRegistration deepseek_r1_block_registration{deepseek_r1_block};

const ClassStubRecord deepseek_v31_record = renderer_class("DeepSeekV31", renderer_identity<"DeepSeekV31">);
StubRegistration deepseek_v31_registration{deepseek_v31_record};
// The thinking flag defaults to False; the thinking preset takes no parameters.
constexpr ParameterStub deepseek_v31_new_parameters[] = {flag("thinking", false)};
constexpr MethodStub deepseek_v31_methods[] = {constructor(deepseek_v31_new_parameters), preset("thinking")};
const MethodsStubRecord deepseek_v31_block = block(renderer_identity<"DeepSeekV31">, deepseek_v31_methods,
                                                   __LINE__);
StubRegistration deepseek_v31_block_registration{deepseek_v31_block};

const ClassStubRecord deepseek_v4_record = renderer_class("DeepSeekV4", renderer_identity<"DeepSeekV4">);
StubRegistration deepseek_v4_registration{deepseek_v4_record};
// reasoning_effort is a free optional str here. reasoning_effort_profile defaults to the string
// built by build_str<"official"> with the str default-type module, and thinking_mode defaults to
// "thinking".
constexpr ParameterStub deepseek_v4_new_parameters[] = {
    optional_none<kStr>("reasoning_effort"),
    defaulted("reasoning_effort_profile", kStr, &rendered_default<&build_str<"official">>,
              &default_type_module<kStr>),
    choice("thinking_mode", kThinkingOrChat, &written_default<"\"thinking\"">),
};
// chat is the only preset, and it takes no parameters.
constexpr MethodStub deepseek_v4_methods[] = {constructor(deepseek_v4_new_parameters), preset("chat")};
const MethodsStubRecord deepseek_v4_block = block(renderer_identity<"DeepSeekV4">, deepseek_v4_methods, __LINE__);
StubRegistration deepseek_v4_block_registration{deepseek_v4_block};

const ClassStubRecord deepseek_v41_record = renderer_class("DeepSeekV41", renderer_identity<"DeepSeekV41">);
StubRegistration deepseek_v41_registration{deepseek_v41_record};
// Both options go through choice, so reasoning_effort's None default is written text, rather than
// the optional_none used for DeepSeekV4.
constexpr ParameterStub deepseek_v41_new_parameters[] = {
    choice("reasoning_effort", kLowHighMaxIntOrNone, &written_default<"None">),
    choice("thinking_mode", kThinkingOrChat, &written_default<"\"thinking\"">),
};
constexpr MethodStub deepseek_v41_methods[] = {constructor(deepseek_v41_new_parameters), preset("chat")};
const MethodsStubRecord deepseek_v41_block = block(renderer_identity<"DeepSeekV41">, deepseek_v41_methods,
                                                   __LINE__);
StubRegistration deepseek_v41_block_registration{deepseek_v41_block};

}  // namespace
}  // namespace druvo::python::stubs
