#pragma once
// Small vocabularies for the merge tests: hand-written ones, random ones, and ones
// trained by byte-pair encoding on a generated corpus.
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bpe/rank.h"

namespace druvo::bpe::toy {

// The 256 single bytes, byte b at rank b + offset.
inline EncoderMap byte_vocab(Rank offset = 0) {
  EncoderMap v;
  for (int b = 0; b < 256; ++b) {
    v.emplace(std::string(1, static_cast<char>(b)), static_cast<Rank>(b) + offset);
  }
  return v;
}

// The 256 single bytes at ranks 1000 + b, plus the given tokens at their ranks.
inline EncoderMap vocab_with(std::initializer_list<std::pair<std::string, Rank>> tokens) {
  EncoderMap v = byte_vocab(1000);
  for (const auto& [bytes, rank] : tokens) {
    v[bytes] = rank;
  }
  return v;
}

// Ranks by token bytes, for building expectations.
inline std::vector<Rank> ranks_of(const EncoderMap& v, const std::vector<std::string>& tokens) {
  std::vector<Rank> out;
  for (const auto& t : tokens) {
    out.push_back(v.at(t));
  }
  return out;
}

// A corpus of words over a small alphabet with a skewed letter distribution, so that
// training produces long tokens.
inline std::vector<std::string> toy_corpus(std::uint32_t seed, std::size_t words,
                                           std::string_view alphabet) {
  std::mt19937 rng(seed);
  std::vector<double> weights;
  for (std::size_t k = 0; k < alphabet.size(); ++k) {
    weights.push_back(1.0 / static_cast<double>(k + 1));
  }
  std::discrete_distribution<std::size_t> letter(weights.begin(), weights.end());
  std::uniform_int_distribution<int> len(2, 12);
  std::vector<std::string> stems;
  for (int k = 0; k < 40; ++k) {
    std::string s;
    for (int j = len(rng); j > 0; --j) {
      s.push_back(alphabet[letter(rng)]);
    }
    stems.push_back(s);
  }
  std::uniform_int_distribution<std::size_t> stem(0, stems.size() - 1);
  std::vector<std::string> corpus;
  for (std::size_t k = 0; k < words; ++k) {
    // Mostly known stems, sometimes glued or with random letters.
    std::string w = stems[std::min(stem(rng), stem(rng))];
    if (rng() % 3 == 0) {
      w += stems[stem(rng)];
    }
    if (rng() % 4 == 0) {
      w.push_back(alphabet[letter(rng)]);
    }
    corpus.push_back(std::move(w));
  }
  return corpus;
}

// Byte-pair training: start from the 256 single bytes (ranks 0..255) and add, rank by
// rank, the most frequent adjacent pair of the corpus (ties: the smallest pair of ids).
// A pair whose bytes already are a token is passed over.
inline EncoderMap train_bpe(const std::vector<std::string>& corpus, std::size_t merges) {
  std::vector<std::string> bytes_of;
  EncoderMap vocab = byte_vocab(0);
  for (int b = 0; b < 256; ++b) {
    bytes_of.push_back(std::string(1, static_cast<char>(b)));
  }
  std::map<std::string, std::size_t> counts;
  for (const auto& w : corpus) {
    ++counts[w];
  }
  std::vector<std::pair<std::vector<std::uint32_t>, std::size_t>> words;
  for (const auto& [w, c] : counts) {
    std::vector<std::uint32_t> ids;
    for (unsigned char ch : w) {
      ids.push_back(ch);
    }
    words.emplace_back(std::move(ids), c);
  }
  std::set<std::pair<std::uint32_t, std::uint32_t>> passed;
  while (merges > 0) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::size_t> pairs;
    for (const auto& [ids, c] : words) {
      for (std::size_t k = 0; k + 1 < ids.size(); ++k) {
        pairs[{ids[k], ids[k + 1]}] += c;
      }
    }
    std::pair<std::uint32_t, std::uint32_t> best{};
    std::size_t best_count = 0;
    for (const auto& [pair, c] : pairs) {
      if (c > best_count && !passed.contains(pair)) {
        best = pair;
        best_count = c;
      }
    }
    if (best_count == 0) {
      break;
    }
    std::string joined = bytes_of[best.first] + bytes_of[best.second];
    if (vocab.contains(joined)) {
      passed.insert(best);
      continue;
    }
    const auto id = static_cast<std::uint32_t>(bytes_of.size());
    vocab.emplace(joined, id);
    bytes_of.push_back(joined);
    for (auto& [ids, c] : words) {
      std::vector<std::uint32_t> merged;
      for (std::size_t k = 0; k < ids.size(); ++k) {
        if (k + 1 < ids.size() && ids[k] == best.first && ids[k + 1] == best.second) {
          merged.push_back(id);
          ++k;
        } else {
          merged.push_back(ids[k]);
        }
      }
      ids = std::move(merged);
    }
    --merges;
  }
  return vocab;
}

// A random vocabulary with no training behind it: the single bytes and random strings
// over `alphabet` at shuffled ranks, so that merges may create pairs of lower rank.
inline EncoderMap random_vocab(std::uint32_t seed, std::size_t extra, std::string_view alphabet,
                               std::size_t max_len) {
  std::mt19937 rng(seed);
  std::vector<std::string> tokens;
  for (int b = 0; b < 256; ++b) {
    tokens.push_back(std::string(1, static_cast<char>(b)));
  }
  std::uniform_int_distribution<std::size_t> len(2, max_len);
  std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
  EncoderMap seen;
  while (tokens.size() < 256 + extra) {
    std::string t;
    for (std::size_t j = len(rng); j > 0; --j) {
      t.push_back(alphabet[letter(rng)]);
    }
    if (seen.emplace(t, 0).second) {
      tokens.push_back(t);
    }
  }
  std::shuffle(tokens.begin(), tokens.end(), rng);
  EncoderMap v;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    v.emplace(tokens[k], static_cast<Rank>(k));
  }
  return v;
}

// An alphabet for random probes: letters, a blank, the two bytes of U+00E9 and a zero byte.
inline constexpr std::string_view kProbeBytes("abcdef \xc3\xa9\x00", 10);

// A random piece over `alphabet`, glued from corpus words when `corpus` is given.
inline std::string random_piece(std::mt19937& rng, std::size_t length, std::string_view alphabet,
                                const std::vector<std::string>* corpus = nullptr) {
  std::string s;
  std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
  while (s.size() < length) {
    if (corpus != nullptr && rng() % 4 != 0) {
      s += (*corpus)[rng() % corpus->size()];
    } else {
      s.push_back(alphabet[letter(rng)]);
    }
  }
  s.resize(length);
  return s;
}

}  // namespace druvo::bpe::toy
