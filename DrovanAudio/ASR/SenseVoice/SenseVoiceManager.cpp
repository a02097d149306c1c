/*
 * Turns audio samples into text with tags and tag scores. Samples pass through the preprocessor
 * and the encoder, the best token of each row is collapsed and decoded to raw text, and splitTags
 * separates the tags from the words. The scores come from the same logits, read at the leading
 * query rows. One mutex is held for the whole run, while reading and converting an audio file
 * happens before it is taken.
 */
#include "ASR/SenseVoice/SenseVoiceManager.h"

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>

#include "ASR/Tokenization/LogitRows.h"
#include "ASR/Tokenization/Tokenizer.h"
#include "ASR/Types/ASRError.h"
#include "Shared/Audio/AudioConverter.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/FeatureArrays.h"
#include "Shared/ModelHub/ModelHub.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLFeatureValue.h"

namespace drovan {
namespace {

const AppLogger& logger() {
  static const AppLogger log("SenseVoiceManager");
  return log;
}

}  // namespace

// tagCandidates_ is built from the vocabulary inside runner_, so runner_ must stay declared before
// it in the class.
SenseVoiceManager::SenseVoiceManager(SenseVoiceModels models, std::int32_t language,
                                     std::int32_t textNorm)
    : runner_(std::move(models)),
      language_(language),
      textNorm_(textNorm),
      tagCandidates_(SenseVoiceTagScoring::candidates(runner_.models().vocabulary)) {}

std::unique_ptr<SenseVoiceManager> SenseVoiceManager::load(
    SenseVoiceEncoderPrecision precision, const DownloadProgressHandler& progressHandler) {
  // Returned by pointer because the mutex member makes the manager neither copyable nor movable.
  return std::make_unique<SenseVoiceManager>(
      SenseVoiceModels::downloadAndLoad(precision, progressHandler),
      SenseVoiceConfig::defaultLanguage, SenseVoiceConfig::defaultTextNorm);
}

std::string SenseVoiceManager::transcribe(const std::filesystem::path& audioURL) {
  const auto samples =
      AudioConverter::withSampleRate(SenseVoiceConfig::sampleRate).resampleAudioFile(audioURL);
  return transcribeDetailed(samples).text;
}

std::string SenseVoiceManager::transcribe(const std::vector<float>& audio) {
  return transcribeDetailed(audio).text;
}

SenseVoiceTranscription SenseVoiceManager::transcribeDetailed(const std::vector<float>& audio) {
  // std::mutex is not recursive, so code under this lock calls transcribeLocked and not the public
  // methods.
  std::lock_guard lock(mutex_);
  return transcribeLocked(audio);
}

SenseVoiceTranscription SenseVoiceManager::transcribeLocked(const std::vector<float>& audio) {
  auto features = runPreprocessor(audio);
  auto [logits, validFrames] = runEncoder(*features);
  SenseVoiceTranscription result = splitTags(greedyDecode(*logits, validFrames));
  auto rows = LogitRows::leading(*logits, SenseVoiceConfig::numQueryTokens);
  // Rows 0 to 2 answer the language, emotion and event queries; the fourth, text normalization, is
  // not scored. With fewer than three rows the scores keep their defaults.
  if (rows.size() >= 3) {
    result.scores.language = SenseVoiceTagScoring::scores(rows[0], tagCandidates_.language);
    result.scores.emotion = SenseVoiceTagScoring::scores(rows[1], tagCandidates_.emotion);
    result.scores.event = SenseVoiceTagScoring::scores(rows[2], tagCandidates_.event);
  }
  return result;
}

// For "<|en|><|HAPPY|> hello" the tags are en and HAPPY, the text is "hello" and the language is
// en.
SenseVoiceTranscription SenseVoiceManager::splitTags(const std::string& raw) {
  static const std::regex tag(R"(<\|([^|]*)\|>)");
  static const std::set<std::string> languages{"zh", "en", "yue", "ja", "ko", "nospeech"};
  SenseVoiceTranscription result;
  for (auto it = std::sregex_iterator(raw.begin(), raw.end(), tag); it != std::sregex_iterator();
       ++it) {
    result.tags.push_back((*it)[1].str());
  }
  result.text = Tokenizer::trimmed(std::regex_replace(raw, tag, ""));
  for (const auto& t : result.tags) {
    if (languages.count(t)) {
      result.language = t;
      break;
    }
  }
  // With no known language code among the tags, the first tag stands in, whatever it is. Without
  // tags the language stays unset.
  if (!result.language && !result.tags.empty()) result.language = result.tags.front();
  return result;
}

std::shared_ptr<coreml::MLMultiArray> SenseVoiceManager::runPreprocessor(
    const std::vector<float>& audio) {
  auto features = runner_.features(audio);
  if (!features) throw ASRError::processingFailed("SenseVoice preprocessor produced no `features`");
  return features;
}

std::pair<std::shared_ptr<coreml::MLMultiArray>, int> SenseVoiceManager::runEncoder(
    const coreml::MLMultiArray& features) {
  const auto& shape = features.shape();
  // The frame count is read from the middle dimension, so the rank and the feature width are
  // checked before it is used.
  if (shape.size() != 3 || shape[2] != SenseVoiceConfig::featureDim) {
    throw ASRError::processingFailed(
        "SenseVoice preprocessor produced features of an unexpected shape");
  }
  int frames = static_cast<int>(shape[1]);
  const int maxLength = runner_.longestFrameCount();
  // Audio beyond the longest accepted length is cut at the end and only a warning is logged; the
  // caller gets a transcription of the first part.
  if (frames > maxLength) {
    logger().warning("Audio exceeds max length; truncating " + std::to_string(frames) + " \u2192 " +
                     std::to_string(maxLength) + " frames");
    frames = maxLength;
  }
  auto logits = runner_.logits(features, frames, language_, textNorm_);
  if (!logits) throw ASRError::processingFailed("SenseVoice encoder produced no `ctc_logits`");
  // The query rows come ahead of the speech rows, so 100 frames make 104 rows to decode. Without
  // the addition the last four speech rows would be lost.
  return {std::move(logits), frames + SenseVoiceConfig::numQueryTokens};
}

// The query rows are decoded along with the speech, which is how the tags get into the raw text
// for splitTags.
std::string SenseVoiceManager::greedyDecode(const coreml::MLMultiArray& logits, int validFrames) {
  return decodeTokenIds(collapse(LogitRows::argmax(logits, validFrames)),
                        runner_.models().vocabulary);
}

std::vector<int> SenseVoiceManager::collapse(const std::vector<int>& ids) {
  std::vector<int> kept;
  int previous = -1;
  for (int id : ids) {
    if (id != SenseVoiceConfig::blankId && id != previous) kept.push_back(id);
    // Updated for blanks too, which is what lets a blank separate two equal ids: 5, 5, 0, 5, 7
    // becomes 5, 5, 7.
    previous = id;
  }
  return kept;
}

std::string SenseVoiceManager::decodeTokenIds(const std::vector<int>& ids,
                                              const SortedVocabulary& vocabulary) {
  return decodePieces(ids, vocabulary);
}

}  // namespace drovan
