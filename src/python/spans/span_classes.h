#pragma once
// The token-span classes of "druvo_renderers.chat": EncodedTextTokenSpan,
// PaddingTokenSpan, DmelTokenSpan, ImageAssetPointerTokenSpan, TokenSpan and
// TrainingExample, built over the value-class templates of chat_value.h, with the
// conversions renderers use to hand spans and examples to Python and take them back.
#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chat/token_span.h"
#include "python/chat/chat_classes.h"
#include "python/chat/chat_value.h"
#include "python/machinery/class_object.h"

namespace druvo::python {

extern ClassDef encoded_text_token_span_class;
extern ClassDef padding_token_span_class;
extern ClassDef dmel_token_span_class;
extern ClassDef image_asset_pointer_token_span_class;
extern ClassDef token_span_class;
extern ClassDef training_example_class;

#define DRUVO_SPAN_CLASS_OF(T, cls)        \
  template <>                              \
  struct ClassOf<T> {                      \
    static ClassDef& def() { return cls; } \
  };
DRUVO_SPAN_CLASS_OF(chat::EncodedTextTokenSpan, encoded_text_token_span_class)
DRUVO_SPAN_CLASS_OF(chat::PaddingTokenSpan, padding_token_span_class)
DRUVO_SPAN_CLASS_OF(chat::DmelTokenSpan, dmel_token_span_class)
DRUVO_SPAN_CLASS_OF(chat::ImageAssetPointerTokenSpan, image_asset_pointer_token_span_class)
DRUVO_SPAN_CLASS_OF(chat::TokenSpan, token_span_class)
DRUVO_SPAN_CLASS_OF(chat::TrainingExample, training_example_class)
#undef DRUVO_SPAN_CLASS_OF

// A copy of the span held by an object of one of the four span classes (tried in tag
// order: EncodedTextTokenSpan, ImageAssetPointerTokenSpan, DmelTokenSpan,
// PaddingTokenSpan); anything else, a TokenSpan included, raises TypeError "Expected
// Span variant, got {type name}".
PyResult<chat::Span> span_from_python(PyObject* object);
// A new object of the variant's class holding a copy of the span.
PyResult<Owned> span_ref_into_python(const chat::Span& span);
// Copies of the spans, token lists and tensors shared.
std::vector<chat::TokenSpan> clone_token_span_vec(const std::vector<chat::TokenSpan>& spans);
// A new Python list of new TokenSpan / TrainingExample objects, in order.
PyResult<Owned> token_span_vec_to_pylist(std::vector<chat::TokenSpan> spans);
PyResult<Owned> training_example_vec_to_pylist(std::vector<chat::TrainingExample> examples);
// New Python lists of floats (exact values) and of token ids (u32_list_to_python,
// python/chat/id_objects.h).
Owned f32_vec_to_pylist(const std::vector<float>& values);
Owned u32_vec_to_pylist(const std::vector<std::uint32_t>& values);

}  // namespace druvo::python
