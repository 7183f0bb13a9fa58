#pragma once
// The native type names of the thread-bound layers: the renderer and parser classes'
// layers (see python/machinery/objects.h). They name the layer in the texts of a
// foreign-thread access ("... is unsendable, but sent to another thread") and of a
// foreign-thread release ("... is unsendable, but is being dropped on another thread").
namespace druvo::python::native_names {

// Root layers.
inline constexpr const char* kRenderer = "_druvo_renderers::renderer::PyRenderer";
inline constexpr const char* kParser = "_druvo_renderers::parser::PyParser";

// Renderer subclass layers.
inline constexpr const char* kDeepSeekV3 = "_druvo_renderers::deepseek::PyDeepSeekV3Renderer";
inline constexpr const char* kDeepSeekR1 = "_druvo_renderers::deepseek::PyDeepSeekR1Renderer";
inline constexpr const char* kDeepSeekV31 = "_druvo_renderers::deepseek::PyDeepSeekV31Renderer";
inline constexpr const char* kDeepSeekV4 = "_druvo_renderers::deepseek::PyDeepSeekV4Renderer";
inline constexpr const char* kDeepSeekV41 = "_druvo_renderers::deepseek::PyDeepSeekV41Renderer";
inline constexpr const char* kGptOss = "_druvo_renderers::harmony::PyGptOssRenderer";
inline constexpr const char* kGlm52 = "_druvo_renderers::glm::PyGlmRenderer";
inline constexpr const char* kGlm53 = "_druvo_renderers::glm::PyGlm53";
inline constexpr const char* kGlm53Flash = "_druvo_renderers::glm::PyGlm53Flash";
inline constexpr const char* kKimiK2 = "_druvo_renderers::kimi::PyKimiRenderer";
inline constexpr const char* kKimiK25 = "_druvo_renderers::kimi::PyKimiK25Renderer";
inline constexpr const char* kQwen3 = "_druvo_renderers::qwen3::PyQwen3Renderer";
inline constexpr const char* kQwen35 = "_druvo_renderers::qwen3::PyQwen35Renderer";
inline constexpr const char* kQwen38 = "_druvo_renderers::qwen3::PyQwen38Renderer";
inline constexpr const char* kNemotron3 = "_druvo_renderers::qwen3::PyNemotron3Renderer";
inline constexpr const char* kV0Renderer = "_druvo_renderers::v0::PyV0Renderer";

// Parser subclass layers.
inline constexpr const char* kQwen3Parser = "_druvo_renderers::parser::PyQwenParser";
inline constexpr const char* kHarmonyParser = "_druvo_renderers::parser::PyHarmonyParser";
inline constexpr const char* kKimiParser = "_druvo_renderers::parser::PyKimiParser";
inline constexpr const char* kGlmParser = "_druvo_renderers::parser::PyGlmParser";
inline constexpr const char* kDeepSeekParser = "_druvo_renderers::parser::PyDeepSeekParser";
inline constexpr const char* kV0Parser = "_druvo_renderers::parser::PyV0Parser";

}  // namespace druvo::python::native_names
