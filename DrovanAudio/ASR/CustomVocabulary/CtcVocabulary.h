#pragma once

#include <string>
#include <unordered_map>

namespace drovan {

// Token id → vocabulary piece of a CTC model ("▁" marks a word start). The blank is the id
// equal to the vocabulary's size.
using CtcVocabulary = std::unordered_map<int, std::string>;

}  // namespace drovan
