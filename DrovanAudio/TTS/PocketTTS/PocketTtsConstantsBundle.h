#pragma once

#include <optional>
#include <vector>

#include "TTS/Subword/SubwordTokenizer.h"

namespace drovan {

// What a pack's "constants_bin" folder holds besides voices.
struct PocketTtsConstantsBundle {
  std::vector<float> bosEmbedding;    // 32 values
  std::vector<float> textEmbedTable;  // rows of 1024, one per token id
  SentencePieceTokenizer tokenizer;
  // 1024 values preceding a cloned voice's prompt; absent in older packs.
  std::optional<std::vector<float>> bosBeforeVoice;
};

}  // namespace drovan
