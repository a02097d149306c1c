/*
 * Cuts text into chunks for speech, measured in the tokens of the supplied tokenizer. The prepared
 * text is encoded once, its ids are cut after each run of sentence-end ids, and every slice is
 * decoded and packed greedily into the current chunk.
 */
#include "TTS/Veltis/VeltisTextChunker.h"

#include <span>
#include <unordered_set>

#include "TTS/Veltis/VeltisTextNormalizer.h"
#include "foundation/Unicode.h"

namespace drovan::VeltisTextChunker {
namespace {

std::string trimmedWhitespace(std::string_view text) {
  std::u32string scalars = foundation::unicodeScalars(text);
  std::size_t begin = 0;
  std::size_t end = scalars.size();
  while (begin < end && foundation::isWhitespace(scalars[begin])) ++begin;
  while (end > begin && foundation::isWhitespace(scalars[end - 1])) --end;
  return foundation::utf8String(std::u32string_view(scalars).substr(begin, end - begin));
}

// The ids of sentence-final punctuation: those of ".!...?" without the first one, which a
// tokenizer may spend on a word-start marker.
std::unordered_set<std::int64_t> sentenceEndIds(VeltisChunkTokenizer& tokenizer) {
  std::vector<std::int64_t> ids = tokenizer.encode(".!...?");
  // A lone id is kept, since skipping it would leave no sentence end at all.
  std::size_t skip = ids.size() >= 2 ? 1 : 0;
  return {ids.begin() + static_cast<std::ptrdiff_t>(skip), ids.end()};
}

struct Sentence {
  std::string text;
  std::int64_t tokens;
};

}  // namespace

std::vector<std::string> chunk(std::string_view text, VeltisChunkTokenizer& tokenizer,
                               std::int64_t maxTokens) {
  return splitIntoBestSentences(VeltisTextNormalizer::normalize(text), tokenizer, maxTokens);
}

std::vector<std::string> splitIntoBestSentences(std::string_view text,
                                                VeltisChunkTokenizer& tokenizer,
                                                std::int64_t maxTokens) {
  std::string prepared = trimmedWhitespace(VeltisTextNormalizer::prepareTextPrompt(text).text);
  std::vector<std::int64_t> ids = tokenizer.encode(prepared);
  std::unordered_set<std::int64_t> ends = sentenceEndIds(tokenizer);

  // A sentence is a run of ids ending with its run of sentence-end ids.
  std::vector<std::size_t> boundaries = {0};
  // Cuts at the first id after a run of end ids, so "?!" stays with its sentence.
  for (std::size_t i = 1; i < ids.size(); ++i) {
    if (!ends.contains(ids[i]) && ends.contains(ids[i - 1])) boundaries.push_back(i);
  }
  boundaries.push_back(ids.size());

  std::vector<std::string> chunks;
  std::string current;
  std::int64_t count = 0;
  auto emit = [&] { chunks.push_back(trimmedWhitespace(current)); };
  for (std::size_t b = 0; b + 1 < boundaries.size(); ++b) {
    // A view into `ids`, which must not change while the loop runs.
    std::span<const std::int64_t> slice(ids.data() + boundaries[b],
                                        boundaries[b + 1] - boundaries[b]);
    Sentence sentence{tokenizer.decode(slice), static_cast<std::int64_t>(slice.size())};
    // Taken without checking the limit, so a sentence longer than maxTokens becomes a chunk of its
    // own and is not split.
    if (current.empty()) {
      current = std::move(sentence.text);
      // Counts sentence ids only, not the joining space. With a limit of 50, sentences of 30, 15
      // and 10 give chunks of 45 and 10.
      count = sentence.tokens;
    } else if (count + sentence.tokens <= maxTokens) {
      current += ' ';
      current += sentence.text;
      count += sentence.tokens;
    } else {
      emit();
      current = std::move(sentence.text);
      count = sentence.tokens;
    }
  }
  // The loop emits only when a sentence does not fit, so the last chunk is still pending here.
  if (!current.empty()) emit();
  return chunks;
}

}  // namespace drovan::VeltisTextChunker
