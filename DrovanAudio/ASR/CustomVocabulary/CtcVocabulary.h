#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <unordered_map>

namespace drovan {

// Token id → vocabulary piece of a CTC model ("▁" marks a word start). The blank is the id
// equal to the vocabulary's size.
using CtcVocabulary = std::unordered_map<int, std::string>;

// The vocabulary a parsed "vocab.json" holds: an object whose keys are decimal token ids and
// whose values are the pieces; keys that are no decimal id are passed over. Anything else (an
// array, a piece that is no string, no id at all) throws AsrModelsError::loadingFailed naming
// `file` and what is wrong: a vocabulary that read as empty would make a recognizer that
// outputs nothing.
CtcVocabulary ctcVocabularyFromJson(const nlohmann::json& json, const std::filesystem::path& file);

}  // namespace drovan
