/*
 * Turns bytes into printable symbols and then joins neighbours by merge rank. byteSymbols looks
 * each byte up in the table of byteCharacters, and its result is the usual input of applyMerges.
 * The merge loop keeps the symbols in a linked list of positions and the possible merges in a
 * heap, where outdated entries stay until they are popped and dropped.
 */
#include "TTS/Shared/ByteLevelBpe.h"

#include <functional>
#include <queue>
#include <tuple>

#include "foundation/Unicode.h"

namespace drovan::byte_level_bpe {

const std::array<std::string, 256>& byteCharacters() {
  // Built on the first call and shared by later ones; the language makes this initialization
  // thread-safe.
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> characters;
    char32_t extra = U'\u0100';
    for (int byte = 0; byte < 256; ++byte) {
      const bool printable = (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) ||
                             (byte >= 174 && byte <= 255);
      // Only unprintable bytes advance extra: byte 0 becomes U+0100, the space (32) U+0120 and
      // byte 127 U+0121.
      const char32_t scalar = printable ? static_cast<char32_t>(byte) : extra++;
      characters[static_cast<std::size_t>(byte)] =
          foundation::utf8String(std::u32string_view(&scalar, 1));
    }
    return characters;
  }();
  return table;
}

std::vector<std::string> byteSymbols(std::string_view bytes) {
  const auto& table = byteCharacters();
  std::vector<std::string> symbols;
  symbols.reserve(bytes.size());
  // Where char is signed, a byte such as 0xC3 would be a negative index without the cast.
  for (const char byte : bytes) symbols.push_back(table[static_cast<unsigned char>(byte)]);
  return symbols;
}

std::vector<std::string> applyMerges(std::vector<std::string> symbols, const MergeRanks& ranks) {
  const std::size_t n = symbols.size();
  if (n < 2) return symbols;
  // A linked list over the original positions; a popped candidate is used only while both
  // of its symbols are still the ones it was ranked for.
  std::vector<std::size_t> next(n), prev(n), version(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    next[i] = i + 1;
    prev[i] = i == 0 ? n : i - 1;  // n: none
  }
  // (rank, left position, left version, right version, right position)
  using Candidate = std::tuple<std::int64_t, std::size_t, std::size_t, std::size_t, std::size_t>;
  // Tuples compare field by field, so std::greater puts the lowest rank on top and, on equal
  // ranks, the leftmost position.
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
  const auto offer = [&](std::size_t left) {
    if (left >= n || next[left] >= n) return;
    const std::size_t right = next[left];
    const auto found = ranks.find(symbols[left] + " " + symbols[right]);
    if (found == ranks.end()) return;
    heap.emplace(found->second, left, version[left], version[right], right);
  };
  for (std::size_t i = 0; i + 1 < n; ++i) offer(i);

  std::vector<bool> alive(n, true);
  while (!heap.empty()) {
    const auto [rank, left, leftVersion, rightVersion, right] = heap.top();
    heap.pop();
    // Example: with "b c" ranked 0 and "a b" ranked 1, the symbols a, b, c first become a, bc. The
    // old candidate for a and b still names live neighbours, but position 1 now has version 1, not
    // 0, so it is dropped.
    if (!alive[left] || !alive[right] || next[left] != right || version[left] != leftVersion ||
        version[right] != rightVersion) {
      continue;
    }
    symbols[left] += symbols[right];
    ++version[left];
    alive[right] = false;
    next[left] = next[right];
    if (next[left] < n) prev[next[left]] = left;
    // The grown symbol can form new pairs on both sides, so both are offered again.
    if (prev[left] < n) offer(prev[left]);
    offer(left);
  }

  std::vector<std::string> merged;
  // Position 0 is never a right-hand side, so it always heads the list.
  for (std::size_t i = 0; i < n; i = next[i]) merged.push_back(std::move(symbols[i]));
  return merged;
}

}  // namespace drovan::byte_level_bpe
