/*
 * Adds every chat value class and both chat enum classes to the extension module in one fixed
 * order through add_classes.
 */
#include "python/chat/chat_registration.h"

#include "python/chat/chat_classes.h"
#include "python/chat/chat_enums.h"
#include "python/machinery/module_support.h"

namespace druvo::python {

// Returns the result of add_classes, so a failure stops the sequence and the classes after the
// failing one are not added.
PyResult<void> add_chat_classes(PyObject* module) {
  // Only the classes in this list are added; the two enum classes, AuthorKind and MessageChannel,
  // come last.
  return add_classes(module, {
                                 &text_class,
                                 &image_pointer_class,
                                 &model_end_sampling_class,
                                 &thinking_class,
                                 &thinking_effort_class,
                                 &author_class,
                                 &tool_arg_class,
                                 &tool_metadata_class,
                                 &structured_tool_call_class,
                                 &invoke_tool_class,
                                 &tool_error_class,
                                 &tool_spec_json_class,
                                 &tool_declare_json_class,
                                 &message_class,
                                 &message_metadata_class,
                                 &message_metadata_product_class,
                                 &training_metadata_class,
                                 &message_list_class,
                                 &streaming_message_header_class,
                                 &streaming_content_class,
                                 &parse_update_class,
                                 &author_kind_class,
                                 &message_channel_class,
                             });
}

}  // namespace druvo::python
