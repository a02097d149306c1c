#pragma once

#include <filesystem>
#include <string>

namespace drovan::orvessa_test {

// What the tiny models compute, for token ids t[i] and, with `voice`, a speaker id v:
//   text:     duration[i] = t[i] × durationScale + durationBias (+ v × voiceDuration)
//             d[k, i] = t[i] for 224 channels, asr_tok[k, i] = t[i] for 512 channels
//   acoustic: audio[f × 600 + j] = noise[f × 600 + j] + mean_k en[k, f] (+ 1000 × v)
// so a sample shows its noise, the token of its frame and the speaker.
struct Script {
  float durationScale = 0.5f;
  float durationBias = 0.0f;
  float voiceDuration = 1.0f;
  bool voice = true;
};

// "OrvessaText.mlmodelc", "OrvessaAcoustic.mlmodelc" and, unless `vocab` is empty,
// "vocab.json" with that content.
void writeModelFolder(const std::filesystem::path& folder, const Script& script = {},
                      const std::string& vocab = R"({"a": 4, "b": 5, "T": 6, "t": 7, " ": 3,
                                                      ".": 2, ",": 1})");

}  // namespace drovan::orvessa_test
