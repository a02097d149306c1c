#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace drovan {

// The symbol table of the Brennic models: 178 Unicode scalars, the blank "_" (id 0), sixteen
// punctuation marks and the space, the Latin letters and the IPA symbols, each id its
// position. The apostrophe is listed twice and maps to its later position 176, so the map
// has 177 keys.
namespace BrennicSymbols {

// The 178 scalars in table order.
const std::u32string& table();
const std::unordered_map<char32_t, std::int32_t>& symbolToId();
// Each symbol as a one-character string: what the lexicon keeps of a pronunciation.
const std::unordered_set<std::string>& allowedTokens();

// The ids of a phoneme chunk's known scalars (others are dropped), with the blank 0 before
// the first and after every id: n known scalars give 2n + 1 ids.
std::vector<std::int32_t> tokenIds(std::string_view chunk);

// Zero samples after a chunk, by its last character once spaces and tabs are trimmed: "?"
// 6720, "!" 5760, "." 5280, ";" 3840, ":" 3120, "," 2160, anything else 1920.
std::size_t pauseSampleCount(std::string_view chunk);

}  // namespace BrennicSymbols
}  // namespace drovan
