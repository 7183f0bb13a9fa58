// The small chat value classes: Text, Thinking, ToolError, ModelEndSampling,
// ThinkingEffort, Author, the three metadata classes, ImagePointer and AudioPointer.
#include "python/chat/chat_classes.h"
#include "python/chat/chat_descriptions.h"

namespace druvo::python {
// Each class object is built from its description's field table by ValueClass<...>::spec() and,
// being constinit, is fully initialised before any dynamic initialiser runs; the extern
// declarations and ClassOf mappings in chat_classes.h refer to these objects.
constinit ClassDef text_class{ValueClass<TextDescription>::spec()};
constinit ClassDef thinking_class{ValueClass<ThinkingDescription>::spec()};
constinit ClassDef tool_error_class{ValueClass<ToolErrorDescription>::spec()};
constinit ClassDef model_end_sampling_class{ValueClass<ModelEndSamplingDescription>::spec()};
constinit ClassDef thinking_effort_class{ValueClass<ThinkingEffortDescription>::spec()};
constinit ClassDef author_class{ValueClass<AuthorDescription>::spec()};
// MessageMetadata's description nests the other two metadata records as its optional fields.
constinit ClassDef message_metadata_product_class{ValueClass<MessageMetadataProductDescription>::spec()};
constinit ClassDef training_metadata_class{ValueClass<TrainingMetadataDescription>::spec()};
constinit ClassDef message_metadata_class{ValueClass<MessageMetadataDescription>::spec()};
constinit ClassDef image_pointer_class{ValueClass<ImagePointerDescription>::spec()};
constinit ClassDef audio_pointer_class{ValueClass<AudioPointerDescription>::spec()};

}  // namespace druvo::python
