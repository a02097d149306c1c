/*
 * Patches custom terms into a finished transcript using keyword detections from the same audio.
 * Boosting fills in missing token ids, runs the spotter, keeps one best detection per term and
 * then edits a list of transcript words term by term. The edits accumulate, so the order of terms
 * matters: a later term is compared with the words as earlier terms left them. The spotter and the
 * encoder are plain callables, which lets the same logic run on the CTC models or on substitutes.
 */
#include "ASR/Canary/CanaryKeywordBooster.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "ASR/CustomVocabulary/CtcModelVariant.h"
#include "ASR/CustomVocabulary/CtcModels.h"
#include "ASR/CustomVocabulary/VocabularyRescorer.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

constexpr int kCtcBlankId = 1024;
// An exclusive upper bound: a run must score below it to be replaced, so near-identical wording is
// not rewritten.
constexpr float kLoadedMaxSimilarity = 0.97f;

// Pieces of `text` between single spaces, empty pieces dropped.
std::vector<std::string> spaceSeparated(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  // Without a further space, end becomes the text size and start moves one past it, which ends the
  // loop. For "a  b" the starts are 0, 2, 3 and 5; the empty piece at 2 is dropped.
  while (start <= text.size()) {
    const auto end = std::min(text.find(' ', start), text.size());
    if (end > start) words.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

std::string joined(std::span<const std::string> words) {
  std::string text;
  for (const auto& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

// A term's strongest detection, with its word count (at least 1) kept for sorting longer terms
// first.
struct BestDetection {
  CustomVocabularyTerm term;
  float score;
  double startTime;
  std::size_t wordCount;
};

// The highest-scoring detection of each term (by lower-cased text) at or above `minScore`;
// a later detection replaces an earlier one only with a strictly higher score.
std::vector<BestDetection> bestDetections(
    const std::vector<CtcKeywordSpotter::KeywordDetection>& detections, float minScore) {
  // The map's key order makes the result independent of detection order, and the stable sort in
  // boost() keeps that order for terms equal in length and score.
  std::map<std::string, BestDetection> best;
  for (const auto& detection : detections) {
    // NaN needs its own test because it compares false with minScore and would pass; it would also
    // break the ordering that the later sort relies on.
    if (std::isnan(detection.score) || detection.score < minScore) continue;
    const auto& key = detection.term.textLowercased;
    const auto it = best.find(key);
    if (it != best.end() && !(detection.score > it->second.score)) continue;
    BestDetection entry{detection.term, detection.score, detection.startTime,
                        std::max<std::size_t>(1, spaceSeparated(detection.term.text).size())};
    if (it == best.end()) {
      best.emplace(key, std::move(entry));
    } else {
      it->second = std::move(entry);
    }
  }
  std::vector<BestDetection> entries;
  for (auto& [key, entry] : best) entries.push_back(std::move(entry));
  return entries;
}

}  // namespace

CanaryKeywordBooster::CanaryKeywordBooster(CtcKeywordSpotter spotter, CtcTokenizer tokenizer,
                                           float minScore, float minSimilarity, float maxSimilarity,
                                           bool insertOnMiss, float insertScoreFloor)
    : CanaryKeywordBooster(
          [spot = std::make_shared<const CtcKeywordSpotter>(std::move(spotter))](
              std::span<const float> samples, const CustomVocabularyContext& vocabulary,
              float score) {
            // The shared pointer keeps this lambda copyable, as std::function requires, and copies
            // of a booster then share one spotter.
            return spot->spotKeywordsWithLogProbs(samples, vocabulary, score).detections;
          },
          [tokens = std::move(tokenizer)](std::string_view text) { return tokens.encode(text); },
          minScore, minSimilarity, maxSimilarity, insertOnMiss, insertScoreFloor) {}

CanaryKeywordBooster::CanaryKeywordBooster(Spotter spotter, TermEncoder encoder, float minScore,
                                           float minSimilarity, float maxSimilarity,
                                           bool insertOnMiss, float insertScoreFloor)
    : spotter_(std::move(spotter)),
      encoder_(std::move(encoder)),
      minScore_(minScore),
      minSimilarity_(minSimilarity),
      maxSimilarity_(maxSimilarity),
      insertOnMiss_(insertOnMiss),
      insertScoreFloor_(insertScoreFloor) {}

CanaryKeywordBooster CanaryKeywordBooster::load(float minScore, float minSimilarity,
                                                bool insertOnMiss, float insertScoreFloor) {
  auto models = CtcModels::load(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m),
                                CtcModelVariant::ctc110m);
  auto tokenizer = CtcTokenizer::load(CtcTokenizer::defaultModelDirectory());
  return CanaryKeywordBooster(CtcKeywordSpotter(std::move(models), kCtcBlankId),
                              std::move(tokenizer), minScore, minSimilarity, kLoadedMaxSimilarity,
                              insertOnMiss, insertScoreFloor);
}

std::string CanaryKeywordBooster::normalizeWord(std::string_view word) {
  std::u32string kept;
  for (const char32_t c : foundation::unicodeScalars(foundation::lowercased(word))) {
    // Punctuation is dropped without leaving a space, so "Don't" becomes "dont". Working on whole
    // scalars instead of bytes also catches punctuation outside ASCII.
    if (!foundation::isPunctuation(c)) kept += c;
  }
  return foundation::utf8String(kept);
}

CustomVocabularyContext CanaryKeywordBooster::prepareVocabulary(
    const CustomVocabularyContext& vocabulary) const {
  // Works on a copy, so the caller's vocabulary stays unchanged and ids already present are kept.
  CustomVocabularyContext prepared = vocabulary;
  for (auto& term : prepared.terms) {
    if (term.ctcTokenIds && !term.ctcTokenIds->empty()) continue;
    term = CustomVocabularyTerm(term.text, term.weight, term.aliases, term.tokenIds,
                                encoder_(term.text), std::nullopt);
  }
  return prepared;
}

CanaryKeywordBooster::Result CanaryKeywordBooster::boost(
    const std::string& transcript, std::span<const float> audioSamples,
    const CustomVocabularyContext& vocabulary) const {
  // The threshold goes to the spotter and is applied again in bestDetections, so it holds for a
  // custom Spotter that ignores it.
  const auto detections = spotter_(audioSamples, prepareVocabulary(vocabulary), minScore_);
  auto entries = bestDetections(detections, minScore_);

  Result result;
  for (const auto& entry : entries) result.detected.push_back(entry.term.text);
  // Entries arrive ordered by lower-cased text, so the original spellings need a sort of their
  // own.
  std::sort(result.detected.begin(), result.detected.end());
  if (entries.empty()) {
    // With nothing detected the transcript keeps its exact spacing; past this point it is rebuilt
    // with single spaces.
    result.text = transcript;
    return result;
  }
  // Longer terms first so that a short term cannot claim part of a longer one; then by score.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.wordCount != b.wordCount) return a.wordCount > b.wordCount;
    return a.score > b.score;
  });

  auto words = spaceSeparated(transcript);
  // The floor of one millisecond keeps the later division defined when there is no audio.
  const double duration =
      std::max(0.001, static_cast<double>(audioSamples.size()) / CtcKeywordSpotter::sampleRate);
  for (const auto& entry : entries) {
    const std::string& term = entry.term.textLowercased;
    // The text is joined afresh for every term, so a term brought in by a longer one is skipped:
    // once "new york city" is in place, "new york" needs no edit.
    if (foundation::lowercased(joined(words)).find(term) != std::string::npos) continue;
    const auto termWords = spaceSeparated(entry.term.text);
    const std::size_t n = std::max<std::size_t>(1, termWords.size());

    std::optional<std::size_t> bestRun;
    float bestSimilarity = 0.0f;
    // Adding n to start, instead of subtracting it from the size, avoids unsigned wrap-around when
    // the transcript has fewer words than the term; no run is tried then.
    for (std::size_t start = 0; start + n <= words.size(); ++start) {
      const auto run = std::span<const std::string>(words).subspan(start, n);
      const float similarity =
          VocabularyRescorer::stringSimilarity(normalizeWord(joined(run)), term);
      // The strict comparison keeps the leftmost run on a tie and leaves bestRun empty when every
      // similarity is zero.
      if (similarity > bestSimilarity) {
        bestSimilarity = similarity;
        bestRun = start;
      }
    }
    if (bestRun && bestSimilarity >= minSimilarity_ && bestSimilarity < maxSimilarity_) {
      const auto at = words.begin() + static_cast<std::ptrdiff_t>(*bestRun);
      words.erase(at, at + static_cast<std::ptrdiff_t>(n));
      // Erasing invalidates the iterator, so the insertion point is computed again from the index.
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(*bestRun), termWords.begin(),
                   termWords.end());
      result.applied.push_back(entry.term.text);
      continue;
    }
    if (insertOnMiss_ && entry.score >= insertScoreFloor_ && !words.empty()) {
      double ratio = entry.startTime / duration;
      // NaN is handled first because clamp would pass it on to llround. The clamp puts a start
      // time beyond the audio at the end of the text.
      ratio = std::isnan(ratio) ? 0.0 : std::clamp(ratio, 0.0, 1.0);
      const auto count = static_cast<double>(words.size());
      // Assumes words are spread evenly over time: a term starting at 6 s of 10 s, with 5 words
      // present, goes in at index 3.
      const auto position =
          std::min(words.size(), static_cast<std::size_t>(std::llround(ratio * count)));
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(position), termWords.begin(),
                   termWords.end());
      result.applied.push_back(entry.term.text);
    }
  }
  result.text = joined(words);
  return result;
}

}  // namespace drovan
