#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The parts of byte-level BPE (the GPT-2 kind) shared by the tokenizers that read it: the
// byte table and the merge loop. Vocabulary look-up and pre-tokenization stay with each
// tokenizer.
namespace drovan::byte_level_bpe {

// Merge rule ("left right", the two symbols joined by one space) to its rank.
using MergeRanks = std::unordered_map<std::string, std::int64_t>;

// The one-character symbol (UTF-8) of each byte value: bytes 33…126, 161…172 and 174…255
// stand for themselves; the 68 others, in increasing order, for U+0100…U+0143.
const std::array<std::string, 256>& byteCharacters();

// The ranks of a tokenizer file's "merges" array (nlohmann JSON of either kind): a string rule
// as it is, a pair of strings joined by one space. Any other entry is skipped but keeps its
// position, so the ranks after it stay the file's; a rule seen again takes its later rank.
template <class Json>
MergeRanks mergeRanks(const Json& rules) {
  MergeRanks ranks;
  std::int64_t rank = 0;
  for (const auto& rule : rules) {
    const std::int64_t position = rank++;
    if (rule.is_string()) {
      ranks[rule.template get<std::string>()] = position;
    } else if (rule.is_array() && rule.size() == 2 && rule[0].is_string() && rule[1].is_string()) {
      ranks[rule[0].template get<std::string>() + " " + rule[1].template get<std::string>()] =
          position;
    }
  }
  return ranks;
}

// One symbol per byte of `bytes`.
std::vector<std::string> byteSymbols(std::string_view bytes);

// Joins adjacent symbols while some pair has a rank: the lowest-ranked pair first, the
// leftmost on equal ranks, one pair at a time (a second occurrence of a pair is merged in
// a later round). A heap of candidate pairs keeps long pieces from taking quadratic time.
std::vector<std::string> applyMerges(std::vector<std::string> symbols, const MergeRanks& ranks);

}  // namespace drovan::byte_level_bpe
