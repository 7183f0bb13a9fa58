// The small chat value classes: Text, Thinking, ToolError, ModelEndSampling,
// ThinkingEffort, Author, the three metadata classes, ImagePointer and AudioPointer.
#include "python/chat_classes.h"

namespace druvo::python {
namespace {

// Text, Thinking and ToolError (this and the next two) share one shape: a single required text
// field converted through TextCodec; only the Value type and the names differ.
struct TextDescription : ValueClassDefaults {
  using Value = chat::Text;
  using Fields = FieldList<Field<"text", &chat::Text::text, TextCodec>>;
  static constexpr const char* name = "Text";
  // The doc opens with a text signature, `Text(text)` followed by a `--` line and a blank line,
  // which the interpreter exposes as `__text_signature__` so `inspect.signature` can report the
  // parameters; the rest of the doc is empty.
  static constexpr const char* doc = "Text(text)\n--\n\n";
  // `$self` marks the bound instance in the text signature, and `=...` shows every argument of
  // copy as optional.
  static constexpr const char* copy_doc = "copy($self, text=...)\n--\n\n";
  // Agrees with the signature in doc: one leading parameter, text, has no default.
  static constexpr std::size_t required = 1;
};

struct ThinkingDescription : ValueClassDefaults {
  using Value = chat::Thinking;
  using Fields = FieldList<Field<"text", &chat::Thinking::text, TextCodec>>;
  static constexpr const char* name = "Thinking";
  static constexpr const char* doc = "Thinking(text)\n--\n\n";
  static constexpr const char* copy_doc = "copy($self, text=...)\n--\n\n";
  static constexpr std::size_t required = 1;
};

struct ToolErrorDescription : ValueClassDefaults {
  using Value = chat::ToolError;
  using Fields = FieldList<Field<"text", &chat::ToolError::text, TextCodec>>;
  static constexpr const char* name = "ToolError";
  static constexpr const char* doc = "ToolError(text)\n--\n\n";
  static constexpr const char* copy_doc = "copy($self, text=...)\n--\n\n";
  static constexpr std::size_t required = 1;
};

// An empty FieldList: the class carries no data, so both the constructor and copy take no
// arguments and required is 0.
struct ModelEndSamplingDescription : ValueClassDefaults {
  using Value = chat::ModelEndSampling;
  using Fields = FieldList<>;
  static constexpr const char* name = "ModelEndSampling";
  static constexpr const char* doc = "ModelEndSampling()\n--\n\n";
  static constexpr const char* copy_doc = "copy($self)\n--\n\n";
  static constexpr std::size_t required = 0;
};

struct ThinkingEffortDescription : ValueClassDefaults {
  using Value = chat::ThinkingEffort;
  using Fields = FieldList<Field<"millieffort", &chat::ThinkingEffort::millieffort, U32Codec>>;
  static constexpr const char* name = "ThinkingEffort";
  static constexpr const char* doc = "ThinkingEffort(millieffort)\n--\n\n";
  static constexpr const char* copy_doc = "copy($self, millieffort=...)\n--\n\n";
  static constexpr std::size_t required = 1;
};

struct AuthorDescription : ValueClassDefaults {
  using Value = chat::Author;
  using Fields = FieldList<Field<"kind", &chat::Author::kind, MemberCodec<chat::AuthorKind>>,
                           Field<"name", &chat::Author::name, OptionalTextCodec>>;
  static constexpr const char* name = "Author";
  static constexpr const char* doc = "Author(kind, name=None)\n--\n\n";
  static constexpr const char* copy_doc = "copy($self, kind=..., name=...)\n--\n\n";
  static constexpr std::size_t required = 1;
};

// Its only field is optional, so `MessageMetadataProduct()` with no arguments agrees with required
// = 0.
struct MessageMetadataProductDescription : ValueClassDefaults {
  using Value = chat::MessageMetadataProduct;
  using Fields = FieldList<Field<"message_id", &chat::MessageMetadataProduct::message_id, OptionalU64Codec>>;
  static constexpr const char* name = "MessageMetadataProduct";
  static constexpr const char* doc = "MessageMetadataProduct(message_id=None)\n--\n\n";
  static constexpr const char* copy_doc = "copy($self, message_id=...)\n--\n\n";
  static constexpr std::size_t required = 0;
};

struct TrainingMetadataDescription : ValueClassDefaults {
  using Value = chat::TrainingMetadata;
  using Fields = FieldList<Field<"weight", &chat::TrainingMetadata::weight, F64Codec>,
                           Field<"is_synthetic", &chat::TrainingMetadata::is_synthetic, LenientBoolCodec>>;
  static constexpr const char* name = "TrainingMetadata";
  static constexpr const char* doc = "TrainingMetadata(weight, is_synthetic)\n--\n\n";
  static constexpr const char* copy_doc = "copy($self, weight=..., is_synthetic=...)\n--\n\n";
  static constexpr std::size_t required = 2;
};

struct MessageMetadataDescription : ValueClassDefaults {
  using Value = chat::MessageMetadata;
  using Fields = FieldList<
      Field<"product_metadata", &chat::MessageMetadata::product_metadata,
            OptionalRecordCodec<chat::MessageMetadataProduct>>,
      Field<"training_metadata", &chat::MessageMetadata::training_metadata, OptionalRecordCodec<chat::TrainingMetadata>>,
      Field<"tool_call_id", &chat::MessageMetadata::tool_call_id, OptionalTextCodec>,
      Field<"tool_call_duration_seconds", &chat::MessageMetadata::tool_call_duration_seconds, OptionalF64Codec>>;
  static constexpr const char* name = "MessageMetadata";
  // Adjacent string literals concatenate, so the signature reaches the `--` marker as one line.
  static constexpr const char* doc =
      "MessageMetadata(product_metadata=None, training_metadata=None, tool_call_id=None, "
      "tool_call_duration_seconds=None)\n--\n\n";
  static constexpr const char* copy_doc =
      "copy($self, product_metadata=..., training_metadata=..., tool_call_id=..., "
      "tool_call_duration_seconds=...)\n--\n\n";
  static constexpr std::size_t required = 0;
};

struct ImagePointerDescription : ValueClassDefaults {
  using Value = chat::ImagePointer;
  using Fields = FieldList<Field<"location", &chat::ImagePointer::location, TextCodec>,
                           Field<"format", &chat::ImagePointer::format, MemberCodec<chat::ImageFormat>>,
                           Field<"width", &chat::ImagePointer::width, U32Codec>,
                           Field<"height", &chat::ImagePointer::height, U32Codec>,
                           Field<"override_width", &chat::ImagePointer::override_width, OptionalU32Codec>,
                           Field<"override_height", &chat::ImagePointer::override_height, OptionalU32Codec>>;
  static constexpr const char* name = "ImagePointer";
  static constexpr const char* doc =
      "ImagePointer(location, format, width, height, override_width=None, override_height=None)\n--\n\n";
  static constexpr const char* copy_doc =
      "copy($self, location=..., format=..., width=..., height=..., override_width=..., override_height=...)\n--\n\n";
  static constexpr std::size_t required = 4;
};

struct AudioPointerDescription : ValueClassDefaults {
  using Value = chat::AudioPointer;
  using Fields = FieldList<Field<"location", &chat::AudioPointer::location, TextCodec>,
                           Field<"format", &chat::AudioPointer::format, MemberCodec<chat::AudioFormat>>,
                           Field<"num_frames", &chat::AudioPointer::num_frames, U32Codec>,
                           Field<"sample_rate", &chat::AudioPointer::sample_rate, U32Codec>>;
  static constexpr const char* name = "AudioPointer";
  static constexpr const char* doc = "AudioPointer(location, format, num_frames, sample_rate)\n--\n\n";
  static constexpr const char* copy_doc = "copy($self, location=..., format=..., num_frames=..., sample_rate=...)\n--\n\n";
  static constexpr std::size_t required = 4;
};

}  // namespace

// constinit requires each spec() to be evaluated at compile time, so these definitions are ready
// before any dynamic initializer runs, with no initialization-order dependence between translation
// units.
constinit ClassDef text_class{ValueClass<TextDescription>::spec()};
constinit ClassDef thinking_class{ValueClass<ThinkingDescription>::spec()};
constinit ClassDef tool_error_class{ValueClass<ToolErrorDescription>::spec()};
constinit ClassDef model_end_sampling_class{ValueClass<ModelEndSamplingDescription>::spec()};
constinit ClassDef thinking_effort_class{ValueClass<ThinkingEffortDescription>::spec()};
constinit ClassDef author_class{ValueClass<AuthorDescription>::spec()};
constinit ClassDef message_metadata_product_class{ValueClass<MessageMetadataProductDescription>::spec()};
constinit ClassDef training_metadata_class{ValueClass<TrainingMetadataDescription>::spec()};
constinit ClassDef message_metadata_class{ValueClass<MessageMetadataDescription>::spec()};
constinit ClassDef image_pointer_class{ValueClass<ImagePointerDescription>::spec()};
constinit ClassDef audio_pointer_class{ValueClass<AudioPointerDescription>::spec()};

}  // namespace druvo::python
