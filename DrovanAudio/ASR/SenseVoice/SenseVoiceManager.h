#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ASR/SenseVoice/SenseVoiceModels.h"
#include "ASR/SenseVoice/SenseVoiceRunner.h"
#include "ASR/SenseVoice/SenseVoiceTagScoring.h"
#include "ASR/SenseVoice/SenseVoiceTranscription.h"
#include "Shared/ModelHub/DownloadProgress.h"
#include "coreml/MLMultiArray.h"

namespace drovan {

// One-pass SenseVoice recognition of 16 kHz mono samples: CTC text with its language,
// emotion and event tags. Recognitions on one manager run one at a time.
class SenseVoiceManager {
 public:
  SenseVoiceManager(SenseVoiceModels models, std::int32_t language, std::int32_t textNorm);

  static std::unique_ptr<SenseVoiceManager> load(SenseVoiceEncoderPrecision precision,
                                                 const DownloadProgressHandler& progressHandler);

  // Any audio file the platform reads, converted to 16 kHz mono first.
  std::string transcribe(const std::filesystem::path& audioURL);
  std::string transcribe(const std::vector<float>& audio);
  SenseVoiceTranscription transcribeDetailed(const std::vector<float>& audio);

  const SenseVoiceModels& models() const noexcept { return runner_.models(); }
  std::int32_t language() const noexcept { return language_; }
  std::int32_t textNorm() const noexcept { return textNorm_; }
  const SenseVoiceTagScoring::Candidates& tagCandidates() const noexcept { return tagCandidates_; }
  const std::vector<int>& encoderFrameCounts() const noexcept {
    return runner_.acceptedFrameCounts();
  }

  // Splits decoded text into its tags, the text without them, and the language tag.
  static SenseVoiceTranscription splitTags(const std::string& raw);
  // CTC collapse: drops blanks and repeats (a blank between equal ids keeps both).
  static std::vector<int> collapse(const std::vector<int>& ids);
  // Pieces of the ids the vocabulary holds, word boundaries as spaces, trimmed (decodePieces,
  // which Paraformer uses too).
  static std::string decodeTokenIds(const std::vector<int>& ids,
                                    const SortedVocabulary& vocabulary);

 private:
  SenseVoiceTranscription transcribeLocked(const std::vector<float>& audio);
  std::shared_ptr<coreml::MLMultiArray> runPreprocessor(const std::vector<float>& audio);
  std::pair<std::shared_ptr<coreml::MLMultiArray>, int> runEncoder(
      const coreml::MLMultiArray& features);
  std::string greedyDecode(const coreml::MLMultiArray& logits, int validFrames);

  std::mutex mutex_;
  SenseVoiceRunner runner_;
  std::int32_t language_;
  std::int32_t textNorm_;
  SenseVoiceTagScoring::Candidates tagCandidates_;
};

}  // namespace drovan
