/*
 * Supplies the building blocks of rescoring: the configuration and its length-dependent boost, the
 * names and JSON form of results, the grouping of recognizer tokens into words, and the text
 * similarity. Word grouping keeps a link from each word back to its tokens where that link is
 * unbroken, along with the lowest confidence seen. Similarity works on lower-cased text and takes
 * a byte-wise path when both strings allow it. The functions share no mutable state; the default
 * configuration is a constant built on first use.
 */
#include "ASR/CustomVocabulary/VocabularyRescorer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "ASR/CustomVocabulary/ContextBiasingConstants.h"
#include "ASR/Types/ASRError.h"
#include "ASR/Types/TokenTiming.h"
#include "Shared/Config/ConfigField.h"
#include "Shared/Utils/StringUtils.h"
#include "foundation/JsonEncoder.h"
#include "foundation/JsonValue.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

// Indexed by the enum's numeric value, so the order must match the declaration of CandidateOrigin;
// a new enumerator needs its name at the same position.
constexpr std::array<std::string_view, 4> originNames = {"wordCentric", "termCentricSingleWord",
                                                         "termCentricMultiWord", "spotterRescue"};
// Follows the order of LegacyApplicationOutcome under the same rule.
constexpr std::array<std::string_view, 4> outcomeNames = {
    "applied", "rejectedByComparison", "unavailableEvidence", "supersededByOverlap"};

// Reverse lookup by exact, case-sensitive match. The position found becomes the enum value, which
// holds only while the enumerators count up from zero without gaps.
template <typename Enum, std::size_t N>
std::optional<Enum> enumFromRaw(const std::array<std::string_view, N>& names,
                                std::string_view raw) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == raw) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

constexpr std::string_view wordBoundaryMark = "\u2581";

// The result is a view into the argument, so it must not outlive that text. Other whitespace, such
// as a newline, is kept.
std::string_view trimmedSpacesAndTabs(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

const VocabularyRescorer::Config& VocabularyRescorer::Config::defaultConfig() {
  // Positional values again: inserting or reordering fields in Config means changing this list and
  // the one in itnDefaultConfig().
  static const Config config{ContextBiasingConstants::defaultUseAdaptiveThresholds,
                             ContextBiasingConstants::defaultReferenceTokenCount,
                             ContextBiasingConstants::defaultShortTermCbwTaperPivot(),
                             ContextBiasingConstants::defaultShortTermCbwTaperExponent(),
                             ContextBiasingConstants::defaultSpotterRescueMinSimilarity(),
                             ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity(),
                             ContextBiasingConstants::defaultSpotterRescueEnabled(),
                             true};
  return config;
}

// Scales the boost by term length. With base 3.0, pivot 4 and exponent 1, a term of 2 tokens gets
// 3.0 * 2/4 = 1.5. With reference count 3, a term of 6 tokens gets 3.0 * (1 + 0.3 * log2(2)) =
// 3.9.
float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, std::int64_t tokenCount) const {
  if (!useAdaptiveThresholds) return baseCbw;
  const std::int64_t pivot = shortTermCbwTaperPivot;
  // A pivot below 2 switches the taper off. The taper is tested before the growth, so a term under
  // the pivot is never grown, even if the reference count is smaller still. A token count of zero
  // or less is treated as 1, which keeps the fraction positive for any exponent.
  if (pivot >= 2 && tokenCount < pivot) {
    const float fraction =
        static_cast<float>(std::max<std::int64_t>(tokenCount, 1)) / static_cast<float>(pivot);
    return baseCbw * std::pow(fraction, shortTermCbwTaperExponent);
  }
  // The growth is only defined for a positive reference; anything else keeps the base.
  if (referenceTokenCount > 0 && tokenCount > referenceTokenCount) {
    const float ratio = static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount);
    return baseCbw * (1.0f + 0.3f * std::log2(ratio));
  }
  return baseCbw;
}

// Stops at the first bad field. The two token counts need no check, because adaptiveCbw() handles
// any value of them.
void VocabularyRescorer::Config::validate() const {
  if (!std::isfinite(shortTermCbwTaperExponent)) {
    throw ASRError::processingFailed(
        configfield::invalid("shortTermCbwTaperExponent", "must be a finite number",
                             configfield::number(shortTermCbwTaperExponent)));
  }
  const std::pair<const char*, float> similarities[] = {
      {"spotterRescueMinSimilarity", spotterRescueMinSimilarity},
      {"spotterRescueMultiWordMinSimilarity", spotterRescueMultiWordMinSimilarity}};
  for (const auto& [field, value] : similarities) {
    // Written so that NaN fails too.
    if (!(value >= 0.0f && value <= 1.0f)) {
      throw ASRError::processingFailed(
          configfield::invalid(field, "must lie in [0, 1]", configfield::number(value)));
    }
  }
}

std::string VocabularyRescorer::Config::description() const {
  using configfield::flag;
  using configfield::number;
  return "useAdaptiveThresholds=" + flag(useAdaptiveThresholds) +
         " referenceTokenCount=" + std::to_string(referenceTokenCount) +
         " shortTermCbwTaperPivot=" + std::to_string(shortTermCbwTaperPivot) +
         " shortTermCbwTaperExponent=" + number(shortTermCbwTaperExponent) +
         " spotterRescueMinSimilarity=" + number(spotterRescueMinSimilarity) +
         " spotterRescueMultiWordMinSimilarity=" + number(spotterRescueMultiWordMinSimilarity) +
         " spotterRescueEnabled=" + flag(spotterRescueEnabled) +
         " confidentWordBiasGate=" + flag(confidentWordBiasGate);
}

std::string_view VocabularyRescorer::rawValue(CandidateOrigin origin) noexcept {
  return originNames[static_cast<std::size_t>(origin)];
}

std::string_view VocabularyRescorer::rawValue(LegacyApplicationOutcome outcome) noexcept {
  return outcomeNames[static_cast<std::size_t>(outcome)];
}

std::optional<VocabularyRescorer::CandidateOrigin> VocabularyRescorer::candidateOrigin(
    std::string_view raw) noexcept {
  return enumFromRaw<CandidateOrigin>(originNames, raw);
}

std::optional<VocabularyRescorer::LegacyApplicationOutcome>
VocabularyRescorer::legacyApplicationOutcome(std::string_view raw) noexcept {
  return enumFromRaw<LegacyApplicationOutcome>(outcomeNames, raw);
}

std::string VocabularyRescorer::RescoringResult::encoded() const {
  foundation::Json json = foundation::Json::object();
  json["originalWord"] = originalWord;
  json["originalScore"] = foundation::JsonEncoder::floatValue(originalScore);
  if (replacementWord) json["replacementWord"] = *replacementWord;
  if (replacementScore) {
    json["replacementScore"] = foundation::JsonEncoder::floatValue(*replacementScore);
  }
  json["shouldReplace"] = shouldReplace;
  json["reason"] = reason;
  return foundation::JsonEncoder().encode(json);
}

// Reads the same keys that encoded() writes, so a renamed key must change in both.
VocabularyRescorer::RescoringResult VocabularyRescorer::RescoringResult::decode(
    std::string_view text) {
  const foundation::Json document = foundation::parseJson(text);
  const foundation::JsonValue value(document);
  RescoringResult result;
  result.originalWord = value.decode<std::string>("originalWord");
  result.originalScore = value.decode<float>("originalScore");
  if (auto word = value.memberIfPresent("replacementWord"); word && !word->isNull()) {
    result.replacementWord = word->as<std::string>();
  }
  if (auto score = value.memberIfPresent("replacementScore"); score && !score->isNull()) {
    result.replacementScore = score->as<float>();
  }
  result.shouldReplace = value.decode<bool>("shouldReplace");
  result.reason = value.decode<std::string>("reason");
  return result;
}

// Collects one word at a time in the locals below and emits it when the next word starts. For
// example, "▁New" and "ton" at indices 0 and 1 give "Newton" with token range [0, 2); with a
// "<blank>" between them the word is the same but has no range.
std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::wordTimings(
    std::span<const TokenTiming> tokens) {
  std::vector<WordTiming> words;
  std::string text;
  double startTime = 0.0;
  double endTime = 0.0;
  std::int64_t firstIndex = 0;
  std::int64_t lastIndex = 0;
  // Infinity stands for no usable confidence so far; emit() then leaves minConfidence unset.
  float lowest = std::numeric_limits<float>::infinity();
  bool contiguous = true;
  bool skippedSinceLastToken = false;

  // Writes out the collected word but does not reset anything; the code that starts the next word
  // overwrites the state. Empty or blank text yields no word, which also makes the call before the
  // very first word harmless.
  auto emit = [&] {
    const std::string_view trimmed = trimmedSpacesAndTabs(text);
    if (trimmed.empty()) return;
    WordTiming word{std::string(trimmed), startTime, endTime, std::nullopt, std::nullopt};
    // The upper bound is exclusive, hence the one added to the last index.
    if (contiguous) word.tokenRange = Range{firstIndex, lastIndex + 1};
    if (std::isfinite(lowest)) word.minConfidence = lowest;
    words.push_back(std::move(word));
  };

  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const TokenTiming& token = tokens[i];
    const auto index = static_cast<std::int64_t>(i);
    // A skipped token does not end the word: an unmarked token after it is still appended. Its
    // times are ignored as well, so a trailing blank does not lengthen the word.
    if (token.token.empty() || token.token == "<blank>" || token.token == "<pad>") {
      skippedSinceLastToken = true;
      continue;
    }
    const bool marked = token.token.starts_with(wordBoundaryMark) || token.token.starts_with(' ');
    // An unmarked token also starts a word when nothing has been collected, as at the beginning or
    // after a token that was only the mark. So "▁" at index 0 and "cat" at index 1 give "cat" with
    // range [1, 2) and the start time of the second token.
    if (marked || text.empty()) {
      emit();
      if (token.token.starts_with(wordBoundaryMark)) {
        // Removes the mark by its length in bytes, since it takes several in UTF-8.
        text = token.token.substr(wordBoundaryMark.size());
      } else if (token.token.starts_with(' ')) {
        text = token.token.substr(1);
      } else {
        text = token.token;
      }
      startTime = token.startTime;
      firstIndex = index;
      // NaN never lowers the minimum, so it never starts one either.
      lowest =
          std::isnan(token.confidence) ? std::numeric_limits<float>::infinity() : token.confidence;
      // The skip flag is not consulted here, because a blank between two words breaks neither of
      // them.
      contiguous = true;
    } else {
      text += token.token;
      // Must be read before the flag is cleared below. Once broken, the range stays broken for the
      // rest of this word.
      if (skippedSinceLastToken) contiguous = false;
      if (token.confidence < lowest) lowest = token.confidence;
    }
    endTime = token.endTime;
    lastIndex = index;
    skippedSinceLastToken = false;
  }
  // No further token follows to push out the last word, so it is emitted here.
  emit();
  return words;
}

namespace {

// Plain ASCII without carriage returns: every byte is one character, and lower-casing is the
// ASCII mapping. The rescorer compares normalized words against every term, so this is hot.
bool isPlainAscii(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // A carriage return followed by a line feed forms a single grapheme cluster, which would break
    // the rule of one character per byte.
    if (byte >= 0x80 || byte == '\r') return false;
  }
  return true;
}

// Both arguments must have passed isPlainAscii(), as lengths are taken in bytes. "Kitten" and
// "sitting" differ by 3 edits over a longer length of 7, giving 1 - 3/7, about 0.57.
float asciiSimilarity(std::string_view a, std::string_view b) {
  const std::size_t longer = std::max(a.size(), b.size());
  if (longer == 0) return 1.0f;
  std::string lowerA(a), lowerB(b);
  for (char& c : lowerA) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : lowerB) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t distance =
      StringUtils::levenshteinDistance(std::span<const char>(lowerA.data(), lowerA.size()),
                                       std::span<const char>(lowerB.data(), lowerB.size()));
  return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
}

}  // namespace

float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
  // One string outside plain ASCII sends both down the general path, so the two lengths are always
  // counted in the same unit.
  if (isPlainAscii(a) && isPlainAscii(b)) return asciiSimilarity(a, b);
  const std::string lowerA = foundation::lowercased(a);
  const std::string lowerB = foundation::lowercased(b);
  // Length is counted in grapheme clusters, so a letter with a combining accent counts once, and
  // on the lower-cased text that the distance is also computed from.
  const std::size_t longer =
      std::max(foundation::graphemeCount(lowerA), foundation::graphemeCount(lowerB));
  // Avoids dividing zero by zero for two empty strings.
  if (longer == 0) return 1.0f;
  const std::size_t distance = StringUtils::levenshteinDistance(lowerA, lowerB);
  return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
}

}  // namespace drovan
