#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "TTS/Veltis/VeltisChunkTokenizer.h"

// Splits text for the Veltis synthesis pack into chunks of whole sentences whose token counts
// fit a budget. Sentence ends are found in the token ids (the ids the tokenizer gives for
// ".", "!" and "?"), not in the characters; consecutive sentences are packed greedily and a
// sentence longer than the budget becomes a chunk of its own.
//
// The tokenizer is called on the caller's thread: encode of the prepared text, encode of
// ".!...?", then decode once per sentence in text order. Its errors reach the caller
// unchanged; the chunker throws nothing of its own and holds no state.
namespace drovan::VeltisTextChunker {

// The recommended budget; the operations apply only the one they are given.
inline constexpr std::int64_t maxTokensPerChunk = 50;

// Normalizes the text (VeltisTextNormalizer::normalize), then splitIntoBestSentences.
std::vector<std::string> chunk(std::string_view text, VeltisChunkTokenizer& tokenizer,
                               std::int64_t maxTokens);
// The text shaped as a prompt (VeltisTextNormalizer::prepareTextPrompt), split at sentence
// ends and packed; no normalization.
std::vector<std::string> splitIntoBestSentences(std::string_view text,
                                                VeltisChunkTokenizer& tokenizer,
                                                std::int64_t maxTokens);

}  // namespace drovan::VeltisTextChunker
