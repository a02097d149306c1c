#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TTS/PocketTTS/PocketTtsConstantsBundle.h"
#include "TTS/PocketTTS/PocketTtsLanguage.h"
#include "TTS/PocketTTS/PocketTtsVoiceData.h"

namespace coreml {
class MLMultiArray;
}

namespace drovan {

class SentencePieceTokenizer;

// The text side of the PocketTTS synthesizers: how long a chunk may be, how user text is cut
// into chunks at sentence, clause and word boundaries so that each fits the model's
// 512-position cache beside the voice and the generated frames, the exact string the model
// sees for a chunk, and the per-chunk inputs of the generation loops.
//
//   auto budget = PocketTtsSynthesizer::chunkTokenBudget(512, position, 512);
//   auto chunks = PocketTtsSynthesizer::chunkText(text, tokenizer, budget,
//                                                 std::min(budget, 50), position,
//                                                 PocketTtsLanguage::english, 512);
//   for (const auto& chunk : chunks) {
//     auto [prepared, framesAfterEos] =
//         PocketTtsSynthesizer::prepareChunkText(chunk.text, chunk.isMidSentence, language);
//     auto rows = PocketTtsSynthesizer::tokenEmbeddings(tokenizer.encode(prepared), constants);
//   }
//
// Characters are extended grapheme clusters; letter, number, uppercase and white space are
// the Unicode properties. Every operation is pure and reentrant; only chunkTokenBudget and
// the multi-array builders throw (PocketTTSError processingFailed / MLModelError).
namespace PocketTtsSynthesizer {

struct TextChunk {
  std::string text;  // normalized, not yet prepared
  // Continues a sentence an earlier chunk began: prepared without capitalisation, final
  // punctuation or short-text padding.
  bool isMidSentence = false;
  bool operator==(const TextChunk&) const = default;
};

struct PreparedChunk {
  std::string text;
  int framesAfterEos = 1;  // 3 for a short chunk
};

// What every fit test needs besides the text.
struct FitLimits {
  const SentencePieceTokenizer* tokenizer = nullptr;
  std::int64_t maxTokensPerChunk = 0;
  std::optional<std::int64_t> voicePosition;
  PocketTtsLanguage language = PocketTtsLanguage::english;
  std::int64_t capacity = 512;
};

std::int64_t chunkTokenBudget(std::int64_t maxTokensPerChunk, std::int64_t voicePosition,
                              std::int64_t capacity);
// Cache positions the voice's conditioning will occupy.
std::int64_t voicePosition(const PocketTtsVoiceData& voice);

// A non-empty list of chunks in text order; never throws.
std::vector<TextChunk> chunkText(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                 std::int64_t maxTokensPerChunk,
                                 std::optional<std::int64_t> preferredTokensPerChunk,
                                 std::optional<std::int64_t> voicePosition,
                                 PocketTtsLanguage language, std::int64_t capacity);

PreparedChunk prepareChunkText(std::string_view text, bool isMidSentence,
                               PocketTtsLanguage language);
// One second per word plus two, at 12.5 frames per second.
std::int64_t maxGenerationFrames(std::string_view text);
// One 1024-float row per id; out-of-range ids are clamped with a warning. The table must
// hold at least one row (PocketTTSError processingFailed otherwise).
std::vector<std::vector<float>> tokenEmbeddings(std::span<const std::int64_t> ids,
                                                const PocketTtsConstantsBundle& constants);

// Float32 [1, 1, 32] of the first 32 values (at least 32 required).
std::shared_ptr<coreml::MLMultiArray> latentSequenceArray(std::span<const float> values);
// Float32 [1, 1, 32] of quiet NaNs (0x7FC00000).
std::shared_ptr<coreml::MLMultiArray> nanSequenceArray();
// Float32 [32] of the first 32 values.
std::shared_ptr<coreml::MLMultiArray> bosEmbeddingArray(std::span<const float> values);

// ---- The steps, exposed for the synthesizers and their tests ----
std::string normalize(std::string_view text, PocketTtsLanguage language);
std::string ensureTerminalPunctuation(std::string_view text);
std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language);
// (clause text, whether a space joins it to the piece before)
std::vector<std::pair<std::string, bool>> splitClauses(std::string_view text);
std::vector<std::string> subdivideSentence(std::string_view sentence, const FitLimits& limits);
std::vector<std::string> splitWords(std::string_view text, const FitLimits& limits);
std::int64_t tokenCount(std::string_view text, const SentencePieceTokenizer& tokenizer);
std::int64_t estimatedFrames(std::string_view text);
bool fits(std::string_view text, const FitLimits& limits, bool isMidSentence);

inline constexpr const char* logCategory = "PocketTtsSynthesizer";

}  // namespace PocketTtsSynthesizer

}  // namespace drovan
