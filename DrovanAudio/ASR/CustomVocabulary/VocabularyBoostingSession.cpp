/*
 * Gives a decoded span a second hearing: the spotter scans its audio against the custom
 * vocabulary, and the rescorer judges the transcript's words with the log-probabilities from that
 * same scan. Construction settles the vocabulary first, adding CTC ids where they are needed,
 * because the size-based thresholds and the rescorer both derive from the final term list.
 * Rescoring then only reads this state and combines two outcomes, the changed text and the list of
 * heard terms.
 */
#include "ASR/CustomVocabulary/VocabularyBoostingSession.h"

#include <algorithm>
#include <unordered_set>

#include "ASR/CustomVocabulary/CtcTokenizer.h"
#include "ASR/Types/TokenTiming.h"
#include "foundation/Unicode.h"
#include "platform/Error.h"

namespace drovan {
namespace {

// An id list that is present but empty counts as missing, so it triggers tokenizing just as an
// absent one does.
bool lacksCtcIds(const CustomVocabularyTerm& term) {
  return !term.ctcTokenIds || term.ctcTokenIds->empty();
}

}  // namespace

const VocabularyRescorer::Config& VocabularyBoostingSession::itnDefaultConfig() {
  // Values are positional and must follow the field order of Config. Unlike
  // Config::defaultConfig(), this one turns confidentWordBiasGate off and fixes both rescue
  // similarities.
  static const VocabularyRescorer::Config config{
      true,
      3,
      ContextBiasingConstants::defaultShortTermCbwTaperPivot(),
      ContextBiasingConstants::defaultShortTermCbwTaperExponent(),
      0.3f,
      0.5f,
      ContextBiasingConstants::defaultSpotterRescueEnabled(),
      false};
  return config;
}

VocabularyBoostingSession::VocabularyBoostingSession(
    CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
    std::optional<VocabularyRescorer::Config> config, Thresholds thresholds)
    : thresholds_(thresholds), spotter_(ctcModels, static_cast<int>(ctcModels.vocabulary.size())) {
  // The tokenizer below and the rescorer at the end load from this one folder, so term ids and
  // rescoring rest on the same token set.
  const std::filesystem::path folder = ctcModels.directory
                                           ? *ctcModels.directory
                                           : CtcModels::defaultCacheDirectory(ctcModels.variant);
  if (std::any_of(vocabulary.terms.begin(), vocabulary.terms.end(), lacksCtcIds)) {
    const CtcTokenizer tokenizer = CtcTokenizer::load(folder);
    auto attached = vocabulary.attachingCtcTokenIds(tokenizer);
    logger_.info("Tokenized " + std::to_string(attached.tokenizedCount) +
                 " vocabulary term(s) with the CTC tokenizer");
    for (const std::string& dropped : attached.droppedTerms) {
      logger_.warning("Vocabulary term '" + dropped + "' produced no CTC tokens; dropped");
    }
    // Replacing the whole vocabulary is what removes the dropped terms, so the empty check below
    // sees only what is left.
    vocabulary = std::move(attached.vocabulary);
  }
  if (vocabulary.terms.empty()) {
    logger_.warning(
        "Vocabulary boosting configured with no usable terms; rescoring will be a no-op");
  }
  // This must precede the next two statements, which read the member; the parameter is moved from
  // here on.
  vocabulary_ = std::move(vocabulary);
  // The count is taken after dropping: ten terms of which two gave no tokens get the configuration
  // for eight.
  vocabSizeConfig_ =
      ContextBiasingConstants::rescorerConfig(static_cast<std::int64_t>(vocabulary_.terms.size()));
  // The rescorer is optional only because it has to wait for the final vocabulary. Once the
  // constructor returns it is set, and the other methods dereference it without a check.
  rescorer_.emplace(VocabularyRescorer::create(
      spotter_, vocabulary_, config.value_or(VocabularyRescorer::Config::defaultConfig()), folder));
}

float VocabularyBoostingSession::effectiveCbw() const noexcept {
  return thresholds_.cbw.value_or(vocabSizeConfig_.cbw);
}

// The vocabulary's own minimum is a floor that the thresholds can raise but not lower: with 0.6 in
// the vocabulary, a threshold of 0.5 still gives 0.6, while 0.7 gives 0.7.
float VocabularyBoostingSession::effectiveMinSimilarity() const noexcept {
  return std::max(vocabulary_.minSimilarity,
                  thresholds_.minSimilarity.value_or(vocabSizeConfig_.minSimilarity));
}

// Uses the same minimum similarity as rescore(), so this check without audio applies the same bar
// to candidates.
bool VocabularyBoostingSession::hasCTCRescoringCandidates(
    std::string_view text, std::span<const TokenTiming> tokenTimings) const {
  return rescorer_->hasCTCRescoringCandidates(text, tokenTimings, effectiveMinSimilarity());
}

std::vector<std::string> VocabularyBoostingSession::detectedTerms(
    const std::vector<CtcKeywordSpotter::KeywordDetection>& detections, float minScore) {
  std::vector<const CtcKeywordSpotter::KeywordDetection*> ordered;
  for (const auto& detection : detections) ordered.push_back(&detection);
  // The sort is stable, so detections starting at the same time keep the spotter's order.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto* a, const auto* b) { return a->startTime < b->startTime; });
  std::vector<std::string> terms;
  std::unordered_set<std::string> taken;
  for (const auto* detection : ordered) {
    // Written so that a NaN score is skipped too.
    if (!(detection->score >= minScore)) continue;
    // Runs after the score test, so a weak early hit does not claim the term. The first hit that
    // passes decides the spelling reported.
    if (!taken.insert(foundation::lowercased(detection->term.text)).second) continue;
    terms.push_back(detection->term.text);
  }
  return terms;
}

std::optional<VocabularyRescorer::RescoreOutput> VocabularyBoostingSession::rescore(
    std::string_view text, std::span<const TokenTiming> tokenTimings,
    std::span<const float> audioSamples) const {
  if (tokenTimings.empty() || audioSamples.empty()) return std::nullopt;
  CtcKeywordSpotter::SpotKeywordsResult spotted;
  // A spotter failure costs only the boosting: the caller gets no result and can keep its
  // transcript.
  try {
    spotted = spotter_.spotKeywordsWithLogProbs(audioSamples, vocabulary_, std::nullopt);
  } catch (const platform::Error& error) {
    logger_.warning("Vocabulary rescoring failed: " + error.description());
    return std::nullopt;
  } catch (const std::exception& error) {
    logger_.warning(std::string("Vocabulary rescoring failed: ") + error.what());
    return std::nullopt;
  }
  if (spotted.logProbs.empty()) {
    logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
    return std::nullopt;
  }
  VocabularyRescorer::RescoreOutput output = rescorer_->ctcTokenRescore(
      text, tokenTimings, spotted.logProbs, spotted.frameDuration, effectiveCbw(),
      thresholds_.marginSeconds, effectiveMinSimilarity());
  std::vector<std::string> detected =
      detectedTerms(spotted.detections, thresholds_.detectionMinScore);
  if (output.wasModified) {
    logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) +
                 " replacement(s)");
    for (const auto& replacement : output.replacements) {
      if (!replacement.shouldReplace) continue;
      logger_.debug("  '" + replacement.originalWord + "' \u2192 '" +
                    replacement.replacementWord.value_or("") + "'");
    }
    output.detectedTerms = std::move(detected);
    return output;
  }
  // The text stands, but the heard terms are still worth reporting, so the input text goes back
  // with wasModified false.
  if (!detected.empty()) {
    return VocabularyRescorer::RescoreOutput{std::string(text), std::move(output.replacements),
                                             false, std::move(detected)};
  }
  return std::nullopt;
}

}  // namespace drovan
