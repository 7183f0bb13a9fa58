#include "chat/token_span.h"

// g++ 12 at -O3 reports the variant copies of a dmel span's fields as maybe
// uninitialised; every span is constructed whole, so the warning is a false alarm.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "base/debug_text.h"

namespace druvo::chat {

std::uint64_t span_token_count(const Span& span) {
  switch (span.index()) {
    case 0: return std::get<EncodedTextTokenSpan>(span).tokens->size();
    case 1: return std::get<ImageAssetPointerTokenSpan>(span).num_tokens;
    case 2: {
      const auto frames = torch::concurrent_tensor_dim_size(std::get<DmelTokenSpan>(span).dmel, 0);
      return frames > 0 ? static_cast<std::uint64_t>(frames) : 0;
    }
    default: return std::get<PaddingTokenSpan>(span).num_tokens;
  }
}

std::uint64_t token_spans_count(const std::vector<TokenSpan>& spans) {
  std::uint64_t total = 0;
  for (const auto& s : spans) total += span_token_count(s.span);
  return total;
}

namespace {

// Frames join along dimension 0 only when both tensors have that dimension and agree in
// every other one; any other pair (a tensor without dimensions, ranks that differ) stays
// apart instead of failing the concatenation.
bool frames_concatenate(const torch::ConcurrentTensor& a, const torch::ConcurrentTensor& b) {
  const std::vector<std::int64_t> sa = a.size();
  const std::vector<std::int64_t> sb = b.size();
  return !sa.empty() && sa.size() == sb.size() && std::equal(sa.begin() + 1, sa.end(), sb.begin() + 1);
}

}  // namespace

std::optional<Span> try_merge(Span& self, Span next) {
  if (auto* a = std::get_if<EncodedTextTokenSpan>(&self)) {
    auto* b = std::get_if<EncodedTextTokenSpan>(&next);
    if (b == nullptr) return next;
    // Copy the incoming ids first: `next` may share the very list that is appended to.
    const SharedTokenIds incoming = b->tokens;
    if (a->tokens.use_count() == 1) {
      // The count is read without ordering: this fence orders the appends below after
      // the reads of holders on other threads that have just let go of the list.
      std::atomic_thread_fence(std::memory_order_acquire);
    } else {
      a->tokens = std::make_shared<TokenIds>(*a->tokens);
    }
    // The list grows geometrically: a rendering merges many short spans into one list,
    // and growing it to the exact size at every merge would copy it each time.
    a->tokens->insert(a->tokens->end(), incoming->begin(), incoming->end());
    return std::nullopt;
  }
  if (auto* a = std::get_if<PaddingTokenSpan>(&self)) {
    auto* b = std::get_if<PaddingTokenSpan>(&next);
    if (b == nullptr) return next;
    // A count beyond the 32-bit field would corrupt every later position: such
    // paddings stay apart.
    const std::uint64_t sum = std::uint64_t{a->num_tokens} + b->num_tokens;
    if (sum > std::numeric_limits<std::uint32_t>::max()) return next;
    a->num_tokens = static_cast<std::uint32_t>(sum);
    return std::nullopt;
  }
  if (auto* a = std::get_if<DmelTokenSpan>(&self)) {
    auto* b = std::get_if<DmelTokenSpan>(&next);
    if (b == nullptr) return next;
    if (torch::concurrent_tensor_dim_size(a->dmel, 1) != torch::concurrent_tensor_dim_size(b->dmel, 1) ||
        a->target_audio_token != b->target_audio_token || !frames_concatenate(a->dmel, b->dmel)) {
      return next;
    }
    torch::concurrent_tensor_cat(a->dmel, 0, b->dmel);
    return std::nullopt;
  }
  return next;
}

std::vector<TokenSpan> coalesce_token_spans(std::vector<TokenSpan> spans) {
  std::vector<TokenSpan> out;
  out.reserve(spans.size());
  std::optional<Span> pending;
  // Whether `pending` took in later spans: its token list is then its own, and may hold
  // spare room from growing, which the finished span gives back.
  bool grown = false;
  auto finish = [&] {
    if (auto* text = std::get_if<EncodedTextTokenSpan>(&*pending); text != nullptr && grown) {
      text->tokens->shrink_to_fit();
    }
    out.push_back(TokenSpan{std::move(*pending)});
  };
  for (auto& ts : spans) {
    if (!pending) {
      pending = std::move(ts.span);
      continue;
    }
    if (auto rejected = try_merge(*pending, std::move(ts.span))) {
      finish();
      pending = std::move(*rejected);
      grown = false;
    } else {
      grown = true;
    }
  }
  if (pending) finish();
  return out;
}

std::vector<Span> split_into_unit_spans(const Span& span) {
  std::vector<Span> out;
  if (auto* t = std::get_if<EncodedTextTokenSpan>(&span)) {
    out.reserve(t->tokens->size());
    for (auto id : *t->tokens) out.push_back(EncodedTextTokenSpan::from_ids({id}));
  } else if (auto* p = std::get_if<PaddingTokenSpan>(&span)) {
    out.assign(p->num_tokens, Span{PaddingTokenSpan{1}});
  } else {
    out.push_back(span);
  }
  return out;
}

std::vector<TokenSpan> split_spans_into_atoms(std::vector<TokenSpan> spans) {
  std::vector<TokenSpan> out;
  for (const auto& ts : spans) {
    for (auto& unit : split_into_unit_spans(ts.span)) out.push_back(TokenSpan{std::move(unit)});
  }
  return out;
}

void retain_nonempty_spans(std::vector<TokenSpan>& spans) {
  std::erase_if(spans, [](const TokenSpan& ts) {
    const bool atomic = std::holds_alternative<ImageAssetPointerTokenSpan>(ts.span) ||
                        std::holds_alternative<DmelTokenSpan>(ts.span);
    return !atomic && span_token_count(ts.span) == 0;
  });
}

bool spans_equal(const Span& a, const Span& b) {
  if (a.index() != b.index()) return false;
  switch (a.index()) {
    case 0: {
      const auto& x = std::get<EncodedTextTokenSpan>(a).tokens;
      const auto& y = std::get<EncodedTextTokenSpan>(b).tokens;
      return x == y || *x == *y;
    }
    case 1: return std::get<ImageAssetPointerTokenSpan>(a) == std::get<ImageAssetPointerTokenSpan>(b);
    case 2: {
      const auto& x = std::get<DmelTokenSpan>(a);
      const auto& y = std::get<DmelTokenSpan>(b);
      return x.target_audio_token == y.target_audio_token && torch::ConcurrentTensor::eq(x.dmel, y.dmel);
    }
    default: return std::get<PaddingTokenSpan>(a) == std::get<PaddingTokenSpan>(b);
  }
}

bool token_spans_equal(const std::vector<TokenSpan>& a, const std::vector<TokenSpan>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!spans_equal(a[i].span, b[i].span)) return false;
  }
  return true;
}

bool training_examples_equal(const TrainingExample& a, const TrainingExample& b) {
  return token_spans_equal(a.input_token_spans, b.input_token_spans) &&
         a.per_token_loss_weight_unshifted == b.per_token_loss_weight_unshifted;
}

// --- Debug text -------------------------------------------------------------------

namespace {
using base::debug::record;
}  // namespace

void write_debug(std::string& out, const EncodedTextTokenSpan& v) {
  record(out, "EncodedTextTokenSpan", "tokens", *v.tokens);
}
void write_debug(std::string& out, const ImageAssetPointerTokenSpan& v) {
  record(out, "ImageAssetPointerTokenSpan", "location", v.location, "format", v.format, "width", v.width, "height",
         v.height, "num_tokens", v.num_tokens, "virtual_width", v.virtual_width, "virtual_height", v.virtual_height);
}
void write_debug(std::string& out, const DmelTokenSpan& v) {
  out += "DmelTokenSpan { dmel: ";
  out += v.dmel.debug();
  out += ", target_audio_token: ";
  out += std::to_string(v.target_audio_token);
  out += " }";
}
void write_debug(std::string& out, const PaddingTokenSpan& v) {
  record(out, "PaddingTokenSpan", "num_tokens", v.num_tokens);
}
void write_debug(std::string& out, const Span& v) {
  static constexpr const char* kNames[] = {"EncodedTextTokenSpan", "ImageAssetPointerTokenSpan", "DmelTokenSpan",
                                           "PaddingTokenSpan"};
  out += kNames[v.index()];
  out += '(';
  std::visit([&out](const auto& s) { write_debug(out, s); }, v);
  out += ')';
}
void write_debug(std::string& out, const TokenSpan& v) { record(out, "TokenSpan", "span", v.span); }
void write_debug(std::string& out, const TrainingExample& v) {
  record(out, "TrainingExample", "input_token_spans", v.input_token_spans, "per_token_loss_weight_unshifted",
         v.per_token_loss_weight_unshifted);
}

std::string short_repr(const EncodedTextTokenSpan& v) {
  const TokenIds& t = *v.tokens;
  if (t.size() <= 3) {
    std::string out = fmt::format("EncodedTextTokenSpan(Tokens:{} ", t.size());
    base::debug::write_any(out, t);
    out += ')';
    return out;
  }
  return fmt::format("EncodedTextTokenSpan(Tokens:{} [{}, {}, ..., {}])", t.size(), t[0], t[1], t.back());
}

#define DRUVO_DEBUG_TEXT(T)            \
  std::string debug_text(const T& v) { \
    std::string out;                   \
    write_debug(out, v);               \
    return out;                        \
  }
DRUVO_DEBUG_TEXT(Span)
DRUVO_DEBUG_TEXT(TokenSpan)
DRUVO_DEBUG_TEXT(EncodedTextTokenSpan)
DRUVO_DEBUG_TEXT(ImageAssetPointerTokenSpan)
DRUVO_DEBUG_TEXT(DmelTokenSpan)
DRUVO_DEBUG_TEXT(PaddingTokenSpan)
DRUVO_DEBUG_TEXT(TrainingExample)
#undef DRUVO_DEBUG_TEXT

}  // namespace druvo::chat
