#pragma once
// Token spans: runs of literal token ids, or placeholders for blocks of model positions
// filled later by an image, audio frames or padding. Training examples pair spans with
// one loss weight per token.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "chat/message.h"
#include "torch/concurrent_tensor.h"

namespace druvo::chat {

using TokenIds = std::vector<std::uint32_t>;
using SharedTokenIds = std::shared_ptr<TokenIds>;  // never changed while shared

struct EncodedTextTokenSpan {
  SharedTokenIds tokens = std::make_shared<TokenIds>();

  static EncodedTextTokenSpan from_ids(TokenIds ids) { return {std::make_shared<TokenIds>(std::move(ids))}; }
};

struct ImageAssetPointerTokenSpan {
  std::string location;
  ImageFormat format = ImageFormat::Png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t num_tokens = 0;
  std::optional<std::uint32_t> virtual_width;
  std::optional<std::uint32_t> virtual_height;
  bool operator==(const ImageAssetPointerTokenSpan&) const = default;
};

struct DmelTokenSpan {
  torch::ConcurrentTensor dmel = torch::ConcurrentTensor::default_value();
  std::uint32_t target_audio_token = 0;
};

struct PaddingTokenSpan {
  std::uint32_t num_tokens = 0;
  bool operator==(const PaddingTokenSpan&) const = default;
};

// The variants in tag order.
using Span = std::variant<EncodedTextTokenSpan, ImageAssetPointerTokenSpan, DmelTokenSpan, PaddingTokenSpan>;

struct TokenSpan {
  Span span = PaddingTokenSpan{};
};

struct TrainingExample {
  std::vector<TokenSpan> input_token_spans;
  std::vector<float> per_token_loss_weight_unshifted;
};

std::uint64_t span_token_count(const Span& span);
std::uint64_t token_spans_count(const std::vector<TokenSpan>& spans);

// Folds `next` into `self` when the two can be joined and returns nothing; otherwise
// returns `next` and leaves `self` unchanged.
std::optional<Span> try_merge(Span& self, Span next);
std::vector<TokenSpan> coalesce_token_spans(std::vector<TokenSpan> spans);
std::vector<Span> split_into_unit_spans(const Span& span);
std::vector<TokenSpan> split_spans_into_atoms(std::vector<TokenSpan> spans);
void retain_nonempty_spans(std::vector<TokenSpan>& spans);

bool spans_equal(const Span& a, const Span& b);
bool token_spans_equal(const std::vector<TokenSpan>& a, const std::vector<TokenSpan>& b);
bool training_examples_equal(const TrainingExample& a, const TrainingExample& b);

// Value equality of the span records: a token list equals itself when shared, else id by
// id; tensors by ConcurrentTensor::eq; weights as floats (NaN equal to nothing, 0.0 equal
// to -0.0).
inline bool operator==(const EncodedTextTokenSpan& a, const EncodedTextTokenSpan& b) {
  return a.tokens == b.tokens || *a.tokens == *b.tokens;
}
inline bool operator==(const DmelTokenSpan& a, const DmelTokenSpan& b) {
  return a.target_audio_token == b.target_audio_token && torch::ConcurrentTensor::eq(a.dmel, b.dmel);
}
inline bool operator==(const TokenSpan& a, const TokenSpan& b) { return spans_equal(a.span, b.span); }
inline bool operator==(const TrainingExample& a, const TrainingExample& b) { return training_examples_equal(a, b); }

std::string debug_text(const Span& v);
std::string debug_text(const TokenSpan& v);
std::string debug_text(const EncodedTextTokenSpan& v);
std::string debug_text(const ImageAssetPointerTokenSpan& v);
std::string debug_text(const DmelTokenSpan& v);
std::string debug_text(const PaddingTokenSpan& v);
std::string debug_text(const TrainingExample& v);
// The short form the Python class of an encoded-text span shows:
// "EncodedTextTokenSpan(Tokens:3 [1, 2, 3])", or the first two and last id from four on.
std::string short_repr(const EncodedTextTokenSpan& v);

}  // namespace druvo::chat
