#pragma once
// Render segments (literal text, named special tokens, images, audio) and their
// encoding into token spans through the chat tokenizer and the media encoders.
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "chat/media_encoders.h"
#include "chat/message.h"
#include "chat/render_error.h"
#include "chat/token_span.h"
#include "tokenizers/chat_tokenizer.h"

namespace druvo::chat {

struct TextSegment {
  std::string text;
};
struct SpecialTokenSegment {
  std::string name;  // bare name, e.g. "im_end"
};
struct ImageSegment {
  ImagePointer image;
};
struct AudioSegment {
  AudioPointer audio;
};
// The variants in tag order: Text, SpecialToken, Image, Audio.
using RenderSegment = std::variant<TextSegment, SpecialTokenSegment, ImageSegment, AudioSegment>;

template <class T>
using RenderResult = std::expected<T, RenderError>;

struct MediaEncoders {
  const ImageTokenizer* image = nullptr;
  const AudioTokenizer* audio = nullptr;
};

// The whole sequence: neighbouring text segments are joined and encoded as one text;
// the output is not coalesced.
RenderResult<std::vector<TokenSpan>> encode_contents_to_token_spans(const tokenizers::ChatTokenizer& tokenizer,
                                                                   MediaEncoders media,
                                                                   const std::vector<RenderSegment>& segments);
RenderResult<Span> encode_content_part_to_spans(const tokenizers::ChatTokenizer& tokenizer, MediaEncoders media,
                                                const RenderSegment& segment);
RenderResult<Span> encode_text_run(const tokenizers::ChatTokenizer& tokenizer, std::string_view text);
RenderResult<Span> encode_special_token_part(const tokenizers::ChatTokenizer& tokenizer, std::string_view name);

// The tool-call pre-check every render entry point runs over its input messages.
std::expected<void, RenderError> validate_invoke_tools(std::span<const Message> messages);
std::expected<void, RenderError> validate_invoke_tools_chained(std::span<const Message> first,
                                                               std::span<const Message> second);

}  // namespace druvo::chat
