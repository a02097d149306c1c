// The rescorer's entry points and the assembly of accepted replacements into the text.

#include <cmath>
#include <set>

#include "ASR/CustomVocabulary/CTCMatchCandidate.h"
#include "ASR/CustomVocabulary/CtcComparison.h"
#include "ASR/CustomVocabulary/ReplacementSelection.h"
#include "ASR/CustomVocabulary/RescoringTextOperations.h"
#include "ASR/CustomVocabulary/SpotterRescuePass.h"
#include "ASR/CustomVocabulary/TermCentricPass.h"
#include "ASR/CustomVocabulary/VocabularyRescorer.h"
#include "ASR/Types/TokenTiming.h"

namespace drovan {
namespace {

// The same limit gates the rescue pass and the early answer in hasCTCRescoringCandidates, so both
// must keep using it. With exactly 10 terms the rescue may run, with 11 it does not.
constexpr std::size_t spotterRescueMaxTerms = 10;

// The result for every early exit: the transcript as given, no replacements and wasModified false.
VocabularyRescorer::RescoreOutput unchanged(std::string_view transcript) {
  return VocabularyRescorer::RescoreOutput{std::string(transcript), {}, false, {}};
}

// Frames are seconds / frameDuration truncated to 64 bits; anything that makes that
// conversion meaningless is treated like missing log-probabilities.
bool framesAreComputable(std::span<const TokenTiming> tokens, double frameDuration,
                         double marginSeconds) {
  // This check comes first because the lambda below divides by frameDuration. A NaN, infinite,
  // zero or negative duration ends here.
  if (!std::isfinite(frameDuration) || frameDuration <= 0.0) return false;
  constexpr double limit = 9223372036854775807.0;  // rounds to 2^63
  const auto fits = [&](double seconds) {
    // The quotient is tested as well as the input, since a tiny duration can push an ordinary time
    // out of range: 1 second at 1e-300 per frame gives 1e300, far above 2^63. The strict
    // comparison also refuses 2^63 itself, which a signed 64-bit integer cannot hold.
    return std::isfinite(seconds) && std::fabs(seconds / frameDuration) < limit;
  };
  if (!fits(marginSeconds)) return false;
  // One unusable start or end time rejects the whole token list, so no partial rescoring happens.
  for (const TokenTiming& token : tokens) {
    if (!fits(token.startTime) || !fits(token.endTime)) return false;
  }
  return true;
}

}  // namespace

// The term table is built from the member vocabulary_, because the parameter has already been
// moved from. Members initialise in declaration order, so vocabulary_ must stay declared before
// normalizedTermForms_.
VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter,
                                       CustomVocabularyContext vocabulary,
                                       std::optional<CtcTokenizer> ctcTokenizer, Config config)
    : spotter_(std::move(spotter)),
      vocabulary_(std::move(vocabulary)),
      ctcTokenizer_(std::move(ctcTokenizer)),
      normalizedTermForms_(buildTermFormTable(vocabulary_.terms)),
      config_(config) {
  // Flattens the normalized forms of all terms into one set, which both passes receive next to the
  // per-term table.
  for (const auto& [key, forms] : normalizedTermForms_) {
    for (const NormalizedForm& form : forms) vocabularyNormalizedSet_.insert(form.normalized);
  }
}

// Loads the tokenizer before constructing, so a rescorer made here holds one. The default
// directory is looked up only when the caller gives none, and a load that throws leaves nothing
// constructed.
VocabularyRescorer VocabularyRescorer::create(
    CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
    const std::optional<std::filesystem::path>& ctcModelDirectory) {
  const std::filesystem::path folder =
      ctcModelDirectory ? *ctcModelDirectory : CtcTokenizer::defaultModelDirectory();
  CtcTokenizer tokenizer = CtcTokenizer::load(folder);
  return VocabularyRescorer(std::move(spotter), std::move(vocabulary), std::move(tokenizer),
                            config);
}

// Shared core of the three public entry points. An empty probe means real rescoring; a probe
// holding a value, even false, means the caller only wants to know whether candidates exist. Both
// passes append to one pending list, and conflicts are settled afterwards in
// applyPendingReplacements.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreTermCentric(
    std::string_view transcript, const std::vector<WordTiming>& words, const Matrix& logProbs,
    EvidenceCollector& evidence, std::optional<bool>& probe, double frameDuration, float cbw,
    double marginSeconds, float minSimilarity) const {
  if (words.empty()) return unchanged(transcript);
  // Real rescoring needs log-probabilities, but a probe passes an empty matrix on purpose and must
  // get past this line.
  if (!probe && logProbs.empty()) return unchanged(transcript);
  // The tokenizer is optional, so the comparison gets a pointer into this object or null.
  const CtcComparison comparison(ctcTokenizer_ ? &*ctcTokenizer_ : nullptr, spotter_.blankId(),
                                 config_);
  const rescoring::TermCentricInputs inputs{
      words,         vocabulary_,  normalizedTermForms_, vocabularyNormalizedSet_,
      comparison,    logProbs,     frameDuration,        cbw,
      marginSeconds, minSimilarity};
  std::vector<PendingReplacement> pending;
  // A true result ends the run here and drops whatever is pending. The probe's answer travels back
  // through the reference, not through the returned output.
  if (rescoring::runTermCentricPass(inputs, pending, evidence, probe)) return unchanged(transcript);
  if (config_.spotterRescueEnabled && vocabulary_.terms.size() <= spotterRescueMaxTerms) {
    // Spans whose words already match a vocabulary term are worked out beforehand and handed to
    // the rescue pass along with its other inputs.
    const auto exact = rescoring::exactVocabularySpans(words, vocabulary_.terms);
    const rescoring::SpotterRescueInputs rescue{words,
                                                vocabulary_,
                                                normalizedTermForms_,
                                                vocabularyNormalizedSet_,
                                                comparison,
                                                spotter_,
                                                config_,
                                                logProbs,
                                                frameDuration,
                                                cbw,
                                                marginSeconds,
                                                exact};
    rescoring::applySpotterRescue(rescue, pending, evidence);
  }
  return applyPendingReplacements(std::move(pending), words, evidence);
}

// Turns competing proposals into the final text. Words are edited in a list with one slot per
// word, so span indices stay valid while replacements of different lengths are applied. Each index
// must lie within words, as none is checked here.
VocabularyRescorer::RescoreOutput VocabularyRescorer::applyPendingReplacements(
    std::vector<PendingReplacement> pending, const std::vector<WordTiming>& words,
    EvidenceCollector& evidence) const {
  std::set<std::int64_t> consumed;
  // Selection comes before any edit, so the loop below only sees accepted replacements.
  const auto accepted = rescoring::selectReplacements(std::move(pending), consumed);
  std::vector<std::string> texts;
  texts.reserve(words.size());
  for (const WordTiming& word : words) texts.push_back(word.word);

  RescoreOutput output;
  std::set<std::int64_t> appliedIDs;
  for (const PendingReplacement& replacement : accepted) {
    const auto& span = replacement.candidate.spanIndices;
    if (span.empty()) continue;
    std::vector<std::string> replaced;
    // The old words are copied before the first slot is overwritten, because the punctuation
    // helper needs them as they were.
    for (std::int64_t index : span) replaced.push_back(texts[static_cast<std::size_t>(index)]);
    texts[static_cast<std::size_t>(span.front())] =
        preserveSurroundingPunctuation(replacement.result.replacement, replaced);
    // The replacement sits in the first slot and the others are emptied instead of erased, which
    // would shift later indices. For the words "the", "dro", "van", "app" and span {1, 2}, the
    // slots become "the", "Drovan", "", "app" and join as "the Drovan app".
    for (std::size_t k = 1; k < span.size(); ++k) texts[static_cast<std::size_t>(span[k])].clear();
    output.replacements.push_back(
        RescoringResult{replacement.candidate.originalPhrase, replacement.result.originalScore,
                        replacement.result.replacement, replacement.result.boostedVocabScore, true,
                        replacement.result.reason});
    // The identifier is optional; only replacements that carry one can be matched to an evidence
    // entry afterwards.
    if (replacement.candidateID) appliedIDs.insert(*replacement.candidateID);
  }
  // Runs after the loop because the outcomes depend on the complete set of applied identifiers.
  if (evidence.isCollecting()) rescoring::finalizeEvidenceOutcomes(evidence.candidates, appliedIDs);
  // The text is rebuilt from the slots with single spaces and not cut from the transcript. Emptied
  // slots are skipped so that they leave no double space.
  for (const std::string& text : texts) {
    if (text.empty()) continue;
    if (!output.text.empty()) output.text += ' ';
    output.text += text;
  }
  output.wasModified = !output.replacements.empty();
  return output;
}

// Times are validated before words are built or any pass runs. The evidence collector is a local
// that is dropped on return, and the probe stays empty to request real rescoring.
VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(
    std::string_view transcript, std::span<const TokenTiming> tokens, const Matrix& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
  if (!framesAreComputable(tokens, frameDuration, marginSeconds)) return unchanged(transcript);
  const auto words = wordTimings(tokens);
  EvidenceCollector evidence;
  std::optional<bool> probe;
  return rescoreTermCentric(transcript, words, logProbs, evidence, probe, frameDuration, cbw,
                            marginSeconds, minSimilarity);
}

// Runs the same passes as ctcTokenRescore but keeps the evidence and discards the rewritten text,
// so the returned transcript is the caller's own. If the times are unusable, the base words are
// still returned, without candidates from a pass.
VocabularyRescorer::CandidateEvidenceOutput VocabularyRescorer::ctcTokenEvaluateCandidates(
    std::string_view transcript, std::span<const TokenTiming> tokens, const Matrix& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
  const auto words = wordTimings(tokens);
  EvidenceCollector evidence;
  evidence.baseText = std::string(transcript);
  for (const WordTiming& word : words) evidence.baseWords.push_back(word.word);
  if (framesAreComputable(tokens, frameDuration, marginSeconds)) {
    // The base text, words and ranges must be in the collector before the passes run, since they
    // receive it as their evidence store.
    evidence.wordUTF8Ranges = rescoring::locateWordUTF8Ranges(transcript, evidence.baseWords);
    std::optional<bool> probe;
    rescoreTermCentric(transcript, words, logProbs, evidence, probe, frameDuration, cbw,
                       marginSeconds, minSimilarity);
  }
  return CandidateEvidenceOutput{std::string(transcript), std::move(evidence.baseWords),
                                 std::move(evidence.candidates)};
}

// A cheap check without log-probabilities. Where the spotter rescue may run, it answers true
// without looking at the words, so true means only that rescoring could find something.
bool VocabularyRescorer::hasCTCRescoringCandidates(std::string_view transcript,
                                                   std::span<const TokenTiming> tokens,
                                                   float minSimilarity) const {
  if (vocabulary_.terms.empty() || tokens.empty()) return false;
  if (config_.spotterRescueEnabled && vocabulary_.terms.size() <= spotterRescueMaxTerms) {
    return true;
  }
  const auto words = wordTimings(tokens);
  EvidenceCollector evidence;
  // Starting from false rather than empty selects probe mode. It also makes false the answer when
  // the tokens yield no words, because the core then returns before the pass.
  std::optional<bool> probe = false;
  // The probe stops before any frame arithmetic, so a frame duration of 0 is safe here.
  rescoreTermCentric(transcript, words, {}, evidence, probe, 0.0, 0.0f, 0.0, minSimilarity);
  return probe.value_or(false);
}

}  // namespace drovan
