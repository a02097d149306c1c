/*
 * Turns keyword detections in the log-probabilities into proposed replacements of transcript
 * words. Detections are taken from the highest score down and mapped by time to a short run of
 * words, which is then screened: already correct, another vocabulary entry, nothing but stopwords,
 * or too unlike the term. What survives must respect the exact matches and then goes through the
 * CTC comparison. Evidence is recorded for each comparison made, while only accepted ones are
 * appended to the pending list.
 */
#include "ASR/CustomVocabulary/SpotterRescuePass.h"

#include <algorithm>
#include <cmath>

#include "ASR/CustomVocabulary/ReplacementSelection.h"
#include "ASR/CustomVocabulary/RescoringTextOperations.h"
#include "ASR/CustomVocabulary/TermCentricPass.h"
#include "foundation/Unicode.h"

namespace drovan::rescoring {
namespace {

constexpr float rescueMinSpotterScore = -10.0f;
constexpr double rescueTimeTolerance = 0.5;
// Detections that cover more words than this are dropped, not shortened.
constexpr std::size_t rescueMaxWords = 4;

}  // namespace

// Measures to each word's midpoint. The strict comparison lets the earlier word win a tie, and an
// empty transcript gives nothing.
std::optional<std::pair<std::int64_t, double>> nearestWordIndex(
    const std::vector<VocabularyRescorer::WordTiming>& words, double time) {
  std::optional<std::pair<std::int64_t, double>> nearest;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const double distance = std::fabs(time - (words[i].startTime + words[i].endTime) / 2.0);
    if (!nearest || distance < nearest->second) {
      nearest = std::pair(static_cast<std::int64_t>(i), distance);
    }
  }
  return nearest;
}

std::vector<std::int64_t> wordIndicesOverlapping(
    const std::vector<VocabularyRescorer::WordTiming>& words, double start, double end,
    double nearestTolerance) {
  // Written as a negation so that a NaN bound is rejected along with an empty or reversed range.
  if (words.empty() || !(start < end)) return {};
  std::vector<std::int64_t> collected;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].endTime < start) continue;
    // Stopping here relies on the words being in order of start time.
    if (words[i].startTime > end) break;
    collected.push_back(static_cast<std::int64_t>(i));
  }
  if (!collected.empty()) {
    // A word that ended before the range can sit between two that touch it, leaving a gap: indices
    // {1, 3} shrink to {1}. Callers can therefore treat the result as consecutive.
    std::size_t run = 1;
    while (run < collected.size() && collected[run] == collected[run - 1] + 1) ++run;
    collected.resize(run);
    return collected;
  }
  // For a range of 3.0 to 3.4 that touches no word, the midpoint is 3.2; a word from 2.6 to 2.9
  // has midpoint 2.75, and the distance of 0.45 is within a tolerance of 0.5.
  const auto nearest = nearestWordIndex(words, (start + end) * 0.5);
  if (nearest && nearest->second <= nearestTolerance) return {nearest->first};
  return {};
}

void applySpotterRescue(const SpotterRescueInputs& in, std::vector<PendingReplacement>& pending,
                        EvidenceCollector& evidence) {
  auto detections = in.spotter
                        .spotKeywordsFromLogProbs(in.logProbs, in.frameDuration, in.vocabulary,
                                                  rescueMinSpotterScore)
                        .detections;
  if (detections.empty()) return;
  // Higher scores come first, so they are also appended to pending first; equal scores keep the
  // spotter's order.
  std::stable_sort(detections.begin(), detections.end(),
                   [](const auto& a, const auto& b) { return a.score > b.score; });
  std::unordered_set<std::string> seen;
  for (const auto& detection : detections) {
    const CustomVocabularyTerm& term = detection.term;
    if (static_cast<std::int64_t>(foundation::graphemeCount(term.text)) <
        in.vocabulary.minTermLength) {
      continue;
    }
    const auto indices = wordIndicesOverlapping(in.words, detection.startTime, detection.endTime,
                                                rescueTimeTolerance);
    if (indices.empty() || indices.size() > rescueMaxWords) continue;
    // The indices are consecutive, so the first one and the count identify the span. The checks
    // below depend on term and span and not on the detection's score, so a repeat would only
    // produce the same result again.
    const std::string key = term.textLowercased + ":" + std::to_string(indices.front()) + ":" +
                            std::to_string(indices.size());
    if (!seen.insert(key).second) continue;

    std::string phrase;
    for (std::int64_t i : indices) {
      if (!phrase.empty()) phrase += ' ';
      phrase += in.words[static_cast<std::size_t>(i)].word;
    }
    const std::string normalizedPhrase = normalizedForMatching(phrase);
    const auto forms = normalizedForms(term, in.termForms, in.vocabulary.terms);
    std::unordered_set<std::string> formSet;
    for (const auto& form : forms) formSet.insert(form.normalized);
    // The words already read as a vocabulary entry that is not a form of this term, so they are
    // left to that entry.
    if (in.vocabularyNormalizedSet.contains(normalizedPhrase) &&
        !formSet.contains(normalizedPhrase)) {
      continue;
    }
    // Leaves "Acme's" alone for the term "Acme", whichever apostrophe either side uses.
    if (phrasesMatchIgnoringPossessive(normalizedForMatching(apostropheFolded(phrase)),
                                       normalizedForMatching(apostropheFolded(term.text)))) {
      continue;
    }
    if (formSet.contains(normalizedPhrase)) continue;
    // The fallback is used only when the CTC ids are absent; a present but empty list skips the
    // term.
    const auto& tokens = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
    if (!tokens || tokens->empty()) continue;
    const auto isStopword = [&](std::int64_t i) {
      return singleWordStopwords().contains(
          normalizedForMatching(in.words[static_cast<std::size_t>(i)].word));
    };
    // One word that is not a stopword is enough to go on.
    if (std::all_of(indices.begin(), indices.end(), isStopword)) continue;

    float best = 0.0f;
    std::optional<std::string> alias;
    for (const auto& form : forms) {
      const float similarity =
          VocabularyRescorer::stringSimilarity(normalizedPhrase, form.normalized);
      if (similarity > best) {
        best = similarity;
        alias = form.matchedAlias;
      }
    }
    // The term's own minimum can only raise the bar: with 0.5 configured, a term value of 0.7
    // gives 0.7 and one of 0.3 still gives 0.5.
    const float configured = indices.size() == 1 ? in.config.spotterRescueMinSimilarity
                                                 : in.config.spotterRescueMultiWordMinSimilarity;
    if (best < std::max(configured, term.minSimilarity.value_or(0.0f))) continue;

    CTCMatchCandidate candidate;
    candidate.origin = VocabularyRescorer::CandidateOrigin::spotterRescue;
    candidate.originalPhrase = phrase;
    candidate.vocabTerm = term.text;
    candidate.matchedAlias = alias;
    candidate.vocabTokens = *tokens;
    candidate.similarity = best;
    candidate.spanLength = static_cast<std::int64_t>(indices.size());
    candidate.spanIndices = indices;
    candidate.tokenRange = tokenRange(indices, in.words);
    // The times come from the transcript words, not from the detection, so they match the span
    // that would be replaced.
    candidate.spanStartTime = in.words[static_cast<std::size_t>(indices.front())].startTime;
    candidate.spanEndTime = in.words[static_cast<std::size_t>(indices.back())].endTime;
    if (!respectsExactMatches(candidate, in.exact.spans, in.words)) continue;
    CTCMatchResult result =
        in.comparison.compareWithCTC(candidate, in.words, in.exact.spansByForm, in.logProbs,
                                     in.frameDuration, in.cbw, in.marginSeconds);
    // Must come before the moves below, which empty candidate and result, and it supplies the id
    // that ties the replacement to its evidence.
    const auto id = recordEvidence(candidate, result, evidence);
    if (result.shouldReplace) {
      pending.push_back(PendingReplacement{id, std::move(candidate), std::move(result), best});
    }
  }
}

}  // namespace drovan::rescoring
