#pragma once
// Folding SFT examples that extend one another: when an earlier example's atoms agree
// with a later one's on their common length, the two become one example carrying both
// examples' weights, added atom by atom.
//
// An atom is the smallest piece that is compared and weighed on its own: one token of a
// text or padding span, or a whole image or dmel span.
#include <vector>

#include "chat/token_span.h"

namespace druvo::chat {

// Preconditions, checked (a violation stops the operation): in every example the token
// count of the spans equals the number of weights, and every token of one image or dmel
// span carries the same weight (so no weight is NaN). The result has at most as many
// examples as the input, in the order of the first example of each merged group; each
// carries the atoms of the longest example of its group, its spans coalesced.
std::vector<TrainingExample> sft_merge_examples(std::vector<TrainingExample> examples);

// Every atom's weight repeated as many times as the atom has tokens; `atoms` is a list
// of atoms as split_spans_into_atoms gives it, with one weight per atom.
std::vector<float> expand_span_weights(const std::vector<TokenSpan>& atoms, const std::vector<float>& atom_weights);

}  // namespace druvo::chat
