/*
 * Reads named tensors into plain tables and checks their sizes in a separate step. The load
 * functions do not compare dimensions with the model, so validate() has to run before rows are
 * indexed by token or position. The full and Nano sets share one voice format and differ in the
 * width required of its conditioning rows.
 */
#include "TTS/Chatterbox/ChatterboxTables.h"

#include "TTS/Chatterbox/ChatterboxConstants.h"
#include "TTS/Chatterbox/ChatterboxError.h"
#include "TTS/Chatterbox/SafetensorsFile.h"

namespace drovan {
namespace {

constexpr std::int64_t kNanoWidth = 768;
constexpr std::int64_t kNanoTextRows = 50276;
constexpr std::int64_t kNanoSpeechRows = 6563;
constexpr std::int64_t kMelBins = 80;
constexpr std::int64_t kMaxPromptFrames = 1000;
constexpr std::size_t kEmbeddingSize = 192;

// The width must match exactly, while extra rows are accepted because lookups use only the row
// numbers they need.
bool fits(const ChatterboxTables::Table& table, std::int64_t minRows, std::int64_t cols) {
  return table.cols == cols && table.rows >= minRows;
}

// Two mel frames per prompt token are required: 150 tokens need exactly 300 rows, and the cap of
// 1000 rows allows at most 500 tokens.
void validateVoice(const ChatterboxTables::Voice& voice, std::int64_t condWidth) {
  const bool ok =
      voice.condEmb.cols == condWidth && voice.promptFeat.cols == kMelBins &&
      voice.promptFeat.rows <= kMaxPromptFrames &&
      voice.promptFeat.rows == 2 * static_cast<std::int64_t>(voice.promptTokens.size()) &&
      voice.embedding.size() == kEmbeddingSize;
  if (!ok) throw ChatterboxError::malformedAsset("voice dimensions mismatch");
}

}  // namespace

ChatterboxTables ChatterboxTables::load(const std::filesystem::path& url) {
  const SafetensorsFile file(url);
  ChatterboxTables tables;
  tables.textEmb = file.table("text_emb");
  tables.speechEmb = file.table("speech_emb");
  tables.textPos = file.table("text_pos_emb");
  tables.speechPos = file.table("speech_pos_emb");
  return tables;
}

void ChatterboxTables::validate(const ChatterboxTables& tables, const Voice& voice) {
  using namespace ChatterboxConstants;
  const bool ok = fits(tables.textEmb, textVocabSize, hiddenSize) &&
                  fits(tables.speechEmb, outputVocabSize, hiddenSize) &&
                  fits(tables.textPos, prefillLength, hiddenSize) &&
                  fits(tables.speechPos, maxContext, hiddenSize);
  if (!ok) throw ChatterboxError::malformedAsset("tables dimensions mismatch");
  validateVoice(voice, hiddenSize);
}

ChatterboxTables::Voice ChatterboxTables::Voice::load(const std::filesystem::path& url) {
  const SafetensorsFile file(url);
  Voice voice;
  voice.condEmb = file.table("t3_cond_emb");
  voice.promptFeat = file.table("prompt_feat");
  voice.promptTokens = file.int32s("prompt_token");
  // Only the values are kept, so validateVoice() can check their count but not the tensor's shape.
  voice.embedding = file.table("embedding").values;
  return voice;
}

ChatterboxTables::Nano ChatterboxTables::Nano::load(const std::filesystem::path& url) {
  const SafetensorsFile file(url);
  Nano tables;
  tables.textEmb = file.table("text_emb");
  tables.speechEmb = file.table("speech_emb");
  return tables;
}

// Nano::load() reads no position tables, so only the two embedding tables are checked, besides a
// voice whose conditioning must be 768 wide.
void ChatterboxTables::Nano::validate(const Nano& tables, const Voice& voice) {
  const bool ok = fits(tables.textEmb, kNanoTextRows, kNanoWidth) &&
                  fits(tables.speechEmb, kNanoSpeechRows, kNanoWidth);
  if (!ok) throw ChatterboxError::malformedAsset("tables dimensions mismatch");
  validateVoice(voice, kNanoWidth);
}

}  // namespace drovan
