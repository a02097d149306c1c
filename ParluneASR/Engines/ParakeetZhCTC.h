#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Transcript/WordAssembler.h"
#include "coreml/MLModel.h"

namespace parlune {

// Mandarin recognition: preprocessor, encoder and CTC decoder over one fixed 15 s window,
// decoded greedily into tokens of 80 ms frames. The blank is the last logit.
class ParakeetZhCTC {
 public:
  static constexpr std::int64_t windowSamples = 240000;
  static constexpr double frameSeconds = 0.08;

  // Loads "Preprocessor.mlmodelc", "Encoder-v2-int8.mlmodelc", "Decoder.mlmodelc" and
  // "vocab.json" (a JSON array of strings) from the folder. Throws the Core ML load error,
  // the file-read error, or EngineError for a vocabulary of another form.
  explicit ParakeetZhCTC(const std::filesystem::path& directory);

  // One speech segment (only its first 15 s are heard); `offset` is its first sample in
  // seconds from the start of the file. Throws the Core ML errors, and EngineError for
  // logits of a shape or type the engine cannot read.
  std::vector<TextToken> transcribe(std::span<const float> samples, double offset) const;

  const std::vector<std::string>& vocab() const noexcept { return vocab_; }

  // Reads "vocab.json" text; `file` names it in errors.
  static std::vector<std::string> parseVocabulary(const std::string& text,
                                                  const std::filesystem::path& file);

 private:
  std::shared_ptr<coreml::MLModel> pre_;
  std::shared_ptr<coreml::MLModel> enc_;
  std::shared_ptr<coreml::MLModel> dec_;
  std::vector<std::string> vocab_;
};

}  // namespace parlune
