/*
 * Turns decoded token ids into text, timings and one confidence value, using a piece table that is
 * filled at construction and only read afterwards. assembleResult drives the whole path: it splits
 * the tokens into four parallel lists, drops the unknown tokens from all of them at once, and
 * derives text, timings and confidence from the same filtered lists so that they describe the same
 * tokens. The other public methods can also be called alone, so they check list lengths
 * themselves.
 */
#include "ASR/Parakeet/ParakeetVocabulary.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "Shared/ASR/ASRConstants.h"

namespace drovan {

namespace {

const std::string kWordBoundary(ASRConstants::sentencePieceWordBoundary);
const std::string kUnknown(ASRConstants::sentencePieceUnknownToken);
constexpr double secondsPerFrame = ASRConstants::secondsPerEncoderFrame;

// substr clamps at the end of the text, so a text shorter than the prefix compares unequal instead
// of reading past the end.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Works on bytes: the mark is matched as a whole, and bytes of other multi-byte characters are
// copied through unchanged.
std::string replacingWordBoundaries(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (startsWith(text.substr(i), kWordBoundary)) {
      out += ' ';
      i += kWordBoundary.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Spaces and tabs only: line breaks inside a text are kept.
std::string trimmedBlanks(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  // For "  a b " the first kept index is 2 and the last is 4, so the length is 4 - 2 + 1 = 3 and
  // the inner space stays.
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Counts line breaks as blank, unlike trimmedBlanks, so a text of newlines survives trimming yet
// still counts as empty for the confidence.
bool isBlank(const std::string& text) {
  return text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

}  // namespace

ParakeetVocabulary::ParakeetVocabulary() : logger_("ASR") {
  for (int id : ASRConstants::punctuationTokens()) punctuationTokenIds_.insert(id);
}

// The punctuation ids are read from the member, not from the moved-from parameter. This needs
// vocabulary_ to be declared before punctuationTokenIds_ in the class.
ParakeetVocabulary::ParakeetVocabulary(Map vocabulary)
    : vocabulary_(std::move(vocabulary)),
      punctuationTokenIds_(ASRConstants::punctuationTokenIds(vocabulary_)),
      logger_("ASR") {
  // Several ids may carry the unknown piece, so all of them are collected.
  for (const auto& [id, piece] : vocabulary_)
    if (piece == kUnknown) unknownTokenIds_.insert(id);
}

std::vector<std::string> ParakeetVocabulary::piecesOf(const std::vector<int>& tokenIds) const {
  std::vector<std::string> pieces;
  pieces.reserve(tokenIds.size());
  for (int id : tokenIds) {
    auto it = vocabulary_.find(id);
    // An unlisted id still gets an entry, so a position in the result is also a position in
    // tokenIds. The window merges rely on that.
    pieces.push_back(it == vocabulary_.end() ? std::string() : it->second);
  }
  return pieces;
}

std::string ParakeetVocabulary::convertTokensToText(const std::vector<int>& tokenIds) const {
  if (tokenIds.empty()) return "";
  std::string joined;
  for (int id : tokenIds) {
    auto it = vocabulary_.find(id);
    if (it == vocabulary_.end() || it->second.empty() || it->second == kUnknown) continue;
    joined += it->second;
  }
  // Marks are replaced after joining, so one whose bytes are split over two pieces is still
  // recognised.
  return trimmedBlanks(replacingWordBoundaries(joined));
}

float ParakeetVocabulary::calculateConfidence(int tokenCount, bool isEmpty,
                                              const std::vector<float>& tokenConfidences) const {
  if (isEmpty) return ASRConstants::minConfidence;
  // The mean is used only with one confidence per token: 0.5 and 0.7 for two tokens give 0.6, then
  // clamped to the allowed range.
  if (!tokenConfidences.empty() && static_cast<int>(tokenConfidences.size()) == tokenCount) {
    float sum = 0;
    for (float c : tokenConfidences) sum += c;
    const float mean = sum / static_cast<float>(tokenConfidences.size());
    return std::max(std::min(mean, ASRConstants::maxConfidence), ASRConstants::minConfidence);
  }
  // Also reached when the lengths differ, for example three tokens with two confidences.
  logger_.warning("Expected token confidences but got none - this should not happen");
  return 0.5f;
}

int ParakeetVocabulary::emissionDelayFrames() {
  const char* value = std::getenv("TDT_EMISSION_DELAY_FRAMES");
  if (!value || !*value) return 1;
  // strtol reports overflow through errno but does not clear it on success, so an old error would
  // otherwise reject a good value.
  errno = 0;
  char* end = nullptr;
  const long parsed = std::strtol(value, &end, 10);
  // A whole decimal number with an optional sign, nothing around it.
  if (errno != 0 || *end != '\0' || value[0] == ' ' || value[0] == '\t' || value[0] == '\n' ||
      parsed < std::numeric_limits<int>::min() || parsed > std::numeric_limits<int>::max())
    return 1;
  // Negative values pass: -2 moves each start two frames later.
  return static_cast<int>(parsed);
}

std::vector<TokenTiming> ParakeetVocabulary::createTokenTimings(
    const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
    const std::vector<float>& confidences, const std::vector<int>& tokenDurations) const {
  if (tokenIds.empty() || timestamps.size() != tokenIds.size() ||
      confidences.size() != tokenIds.size())
    return {};
  const bool hasDurations = !tokenDurations.empty();
  // Zeros stand in for missing durations, as an empty list would make the minimum length below 0
  // and lose all timings.
  const std::vector<int> zeros(hasDurations ? 0 : tokenIds.size(), 0);
  const std::vector<int>& durations = hasDurations ? tokenDurations : zeros;
  struct Record {
    int id;
    int frame;
    float confidence;
    int duration;
  };
  std::vector<Record> records;
  // A duration list shorter than the tokens cuts the result: five tokens with three durations give
  // three timings.
  const std::size_t n =
      std::min({tokenIds.size(), timestamps.size(), confidences.size(), durations.size()});
  records.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    records.push_back({tokenIds[i], timestamps[i], confidences[i], durations[i]});
  // Stable, so tokens on the same frame keep their decoding order.
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.frame < b.frame; });

  const int delay = emissionDelayFrames();
  // The subtraction is done in 64 bits because an extreme delay would overflow int. With a delay
  // of 1, frame 10 starts at 9 frames, and frames 0 and 1 both start at 0.
  auto startOf = [&](int frame) {
    return static_cast<double>(
               std::max<std::int64_t>(static_cast<std::int64_t>(frame) - delay, 0)) *
           secondsPerFrame;
  };
  std::vector<TokenTiming> timings;
  timings.reserve(records.size());
  for (std::size_t k = 0; k < records.size(); ++k) {
    const Record& r = records[k];
    const double start = startOf(r.frame);
    double end;
    if (hasDurations && r.duration > 0) {
      end = start + std::max(r.duration * secondsPerFrame, secondsPerFrame);
    } else if (k + 1 < records.size()) {
      // Without a duration a token lasts until the next one starts, but at least one frame. With a
      // delay of 1, frames 10 and 14 give 9 to 13; two tokens on frame 10 both run from 9 to 10.
      end = std::max(startOf(records[k + 1].frame), start + secondsPerFrame);
    } else {
      end = start + secondsPerFrame;
    }
    end = std::max(end, start + 0.001);
    auto it = vocabulary_.find(r.id);
    // An id outside the vocabulary stays visible here, while convertTokensToText skips it.
    std::string piece = it != vocabulary_.end() ? it->second : "token_" + std::to_string(r.id);
    timings.push_back(TokenTiming{replacingWordBoundaries(piece), r.id, start, end, r.confidence});
  }
  return timings;
}

TokenLists ParakeetVocabulary::removeUnknownTokens(const std::vector<int>& tokenIds,
                                                   const std::vector<int>& timestamps,
                                                   const std::vector<float>& confidences,
                                                   const std::vector<int>& durations) const {
  const bool any = std::any_of(tokenIds.begin(), tokenIds.end(),
                               [&](int id) { return unknownTokenIds_.count(id) > 0; });
  if (!any) return {tokenIds, timestamps, confidences, durations};
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < tokenIds.size(); ++i)
    if (!unknownTokenIds_.count(tokenIds[i])) kept.push_back(i);
  auto filtered = [&](const auto& list) {
    using List = std::decay_t<decltype(list)>;
    // A list of another length cannot be matched to the tokens by index, so it is returned as it
    // is.
    if (list.size() != tokenIds.size()) return list;
    List out;
    out.reserve(kept.size());
    for (std::size_t i : kept) out.push_back(list[i]);
    return out;
  };
  return {filtered(tokenIds), filtered(timestamps), filtered(confidences), filtered(durations)};
}

ASRResult ParakeetVocabulary::assembleResult(const std::vector<DecodedToken>& tokens,
                                             double duration, double processingTime) const {
  std::vector<int> ids, timestamps, durations;
  std::vector<float> confidences;
  ids.reserve(tokens.size());
  timestamps.reserve(tokens.size());
  durations.reserve(tokens.size());
  confidences.reserve(tokens.size());
  for (const auto& t : tokens) {
    ids.push_back(t.token);
    timestamps.push_back(t.timestamp);
    confidences.push_back(t.confidence);
    durations.push_back(t.duration);
  }
  const TokenLists kept = removeUnknownTokens(ids, timestamps, confidences, durations);
  ASRResult result;
  result.text = convertTokensToText(kept.tokenIds);
  result.tokenTimings =
      createTokenTimings(kept.tokenIds, kept.timestamps, kept.confidences, kept.durations);
  // Both counts come from the same filtered lists, so a text that is not blank gets the mean here
  // and not the 0.5 fallback.
  result.confidence = calculateConfidence(static_cast<int>(kept.tokenIds.size()),
                                          isBlank(result.text), kept.confidences);
  result.duration = duration;
  result.processingTime = processingTime;
  return result;
}

}  // namespace drovan
