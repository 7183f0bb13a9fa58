#include "chat/sft_merge.h"

// g++ 12 at -O3 reports the variant copies of a dmel span's fields as maybe
// uninitialised; every span is constructed whole, so the warning is a false alarm.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "base/panic.h"

namespace druvo::chat {

namespace {

// Atoms are held compactly: a text atom is its id, a padding atom one position, and a
// whole image or dmel atom points at its span among the examples being merged (which
// stay alive, unchanged, until the merge has rebuilt its result).
enum class AtomKind : std::uint8_t { Text, Padding, Whole };

struct Atom {
  AtomKind kind = AtomKind::Text;
  std::uint32_t id = 0;          // Text
  const Span* whole = nullptr;   // Whole
  std::uint64_t tokens = 1;      // Whole: the span's token count (may be 0); 1 otherwise
};

bool atoms_equal(const Atom& a, const Atom& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case AtomKind::Text: return a.id == b.id;
    case AtomKind::Padding: return true;  // one position each
    case AtomKind::Whole: return a.whole == b.whole || spans_equal(*a.whole, *b.whole);
  }
  return false;
}

struct Entry {
  std::vector<Atom> atoms;
  std::vector<float> weights;  // one per atom
  bool present = true;
};

// The atoms of one example and their weights, checking that every token of an atom
// carries the same weight. A NaN weight never equals itself and stops here too.
Entry split_example(const TrainingExample& example) {
  constexpr std::string_view kNonUniform = "non-atomic token spans must have a uniform weight across all tokens";
  const auto& w = example.per_token_loss_weight_unshifted;
  Entry entry;
  entry.atoms.reserve(w.size());
  entry.weights.reserve(w.size());
  std::size_t offset = 0;
  auto single = [&](Atom atom) {
    if (!(w[offset] == w[offset])) druvo::panic(kNonUniform);
    entry.atoms.push_back(atom);
    entry.weights.push_back(w[offset]);
    ++offset;
  };
  for (const auto& ts : example.input_token_spans) {
    if (const auto* text = std::get_if<EncodedTextTokenSpan>(&ts.span)) {
      for (const std::uint32_t id : *text->tokens) single(Atom{AtomKind::Text, id, nullptr, 1});
    } else if (const auto* pad = std::get_if<PaddingTokenSpan>(&ts.span)) {
      for (std::uint32_t k = 0; k < pad->num_tokens; ++k) single(Atom{AtomKind::Padding, 0, nullptr, 1});
    } else {
      const std::uint64_t n = span_token_count(ts.span);
      // An image or dmel span without tokens owns no weight of its own: it weighs 0.0.
      const float atom_weight = n == 0 ? 0.0f : w[offset];
      for (std::uint64_t k = 0; k < n; ++k) {
        if (!(w[offset + k] == atom_weight)) druvo::panic(kNonUniform);
      }
      entry.atoms.push_back(Atom{AtomKind::Whole, 0, &ts.span, n});
      entry.weights.push_back(atom_weight);
      offset += n;
    }
  }
  return entry;
}

bool agree_on_common_length(const std::vector<Atom>& a, const std::vector<Atom>& b) {
  const std::size_t m = std::min(a.size(), b.size());
  for (std::size_t k = 0; k < m; ++k) {
    if (!atoms_equal(a[k], b[k])) return false;
  }
  return true;
}

void add_into(std::vector<float>& into, const std::vector<float>& from) {
  for (std::size_t k = 0; k < from.size(); ++k) into[k] += from[k];
}

// The core of the merge: each present entry in turn becomes the holder of a group and
// absorbs every later present entry whose atoms agree with the holder's on their common
// length; a longer entry takes over as holder. Returns the indices of the groups' final
// holders, in the order the groups were started.
std::vector<std::size_t> merge_prefix_examples(std::vector<Entry>& table) {
  std::vector<std::size_t> emitted;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!table[i].present) continue;
    table[i].present = false;
    std::size_t holder = i;
    for (std::size_t j = i + 1; j < table.size(); ++j) {
      Entry& other = table[j];
      if (!other.present) continue;
      Entry& held = table[holder];
      if (!agree_on_common_length(held.atoms, other.atoms)) continue;
      other.present = false;
      if (held.atoms.size() < other.atoms.size()) {
        add_into(other.weights, held.weights);
        held.atoms = {};
        held.weights = {};
        holder = j;
      } else {
        add_into(held.weights, other.weights);
        other.atoms = {};
        other.weights = {};
      }
    }
    emitted.push_back(holder);
  }
  return emitted;
}

// Rebuilds one example from a merged entry: the atoms coalesced back into spans (runs
// of text ids into one text span, paddings added up, joinable dmel spans joined, images
// apart), and each atom's weight repeated over its tokens.
TrainingExample sft_merge_step(const Entry& entry) {
  if (entry.atoms.size() != entry.weights.size()) druvo::panic("merged atoms and weights must have the same length");
  TrainingExample out;
  std::optional<Span> pending;
  auto flush = [&] {
    if (pending) out.input_token_spans.push_back(TokenSpan{std::move(*pending)});
    pending.reset();
  };
  for (std::size_t k = 0; k < entry.atoms.size(); ++k) {
    const Atom& atom = entry.atoms[k];
    switch (atom.kind) {
      case AtomKind::Text:
        if (pending && std::holds_alternative<EncodedTextTokenSpan>(*pending)) {
          // The list was made here and has no other holder.
          std::get<EncodedTextTokenSpan>(*pending).tokens->push_back(atom.id);
        } else {
          flush();
          pending = EncodedTextTokenSpan::from_ids({atom.id});
        }
        break;
      case AtomKind::Padding:
        if (pending && std::holds_alternative<PaddingTokenSpan>(*pending) &&
            std::get<PaddingTokenSpan>(*pending).num_tokens < std::numeric_limits<std::uint32_t>::max()) {
          ++std::get<PaddingTokenSpan>(*pending).num_tokens;
        } else {
          flush();
          pending = PaddingTokenSpan{1};
        }
        break;
      case AtomKind::Whole: {
        Span span = *atom.whole;
        if (!pending) {
          pending = std::move(span);
        } else if (auto rejected = try_merge(*pending, std::move(span))) {
          flush();
          pending = std::move(*rejected);
        }
        break;
      }
    }
    out.per_token_loss_weight_unshifted.insert(out.per_token_loss_weight_unshifted.end(), atom.tokens,
                                               entry.weights[k]);
  }
  flush();
  return out;
}

}  // namespace

std::vector<float> expand_span_weights(const std::vector<TokenSpan>& atoms, const std::vector<float>& atom_weights) {
  if (atoms.size() != atom_weights.size()) druvo::panic("merged atoms and weights must have the same length");
  std::vector<float> out;
  for (std::size_t k = 0; k < atoms.size(); ++k) {
    out.insert(out.end(), span_token_count(atoms[k].span), atom_weights[k]);
  }
  return out;
}

std::vector<TrainingExample> sft_merge_examples(std::vector<TrainingExample> examples) {
  for (const auto& example : examples) {
    const std::uint64_t tokens = token_spans_count(example.input_token_spans);
    const std::size_t weights = example.per_token_loss_weight_unshifted.size();
    if (tokens != weights) {
      druvo::panic(fmt::format("token count must equal weight count before merge ({} tokens, {} weights)", tokens,
                               weights));
    }
  }
  std::vector<Entry> table;
  table.reserve(examples.size());
  for (const auto& example : examples) table.push_back(split_example(example));

  const std::vector<std::size_t> emitted = merge_prefix_examples(table);

  std::vector<TrainingExample> out;
  out.reserve(emitted.size());
  for (const std::size_t index : emitted) out.push_back(sft_merge_step(table[index]));
  return out;
}

}  // namespace druvo::chat
