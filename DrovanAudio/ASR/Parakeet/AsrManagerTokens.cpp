// Decoded tokens to text, timings and confidence, and the word-boundary rules of token lists.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <numeric>

#include "ASR/ASRConstants.h"
#include "Parakeet/AsrManager.h"
#include "foundation/Unicode.h"

namespace drovan {

namespace {

const std::string kWordBoundary(ASRConstants::sentencePieceWordBoundary);
const std::string kUnknown(ASRConstants::sentencePieceUnknownToken);
constexpr double secondsPerFrame = ASRConstants::secondsPerEncoderFrame;
constexpr int tdtJaTrailingFrames = 12;

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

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
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::vector<std::string> AsrManager::piecesOf(const std::vector<int>& tokenIds) const {
  std::vector<std::string> pieces;
  pieces.reserve(tokenIds.size());
  for (int id : tokenIds) {
    auto it = vocabulary_.find(id);
    pieces.push_back(it == vocabulary_.end() ? std::string() : it->second);
  }
  return pieces;
}

std::string AsrManager::convertTokensToText(const std::vector<int>& tokenIds) const {
  std::lock_guard lock(mutex_);
  return convertTokensToTextLocked(tokenIds);
}

std::string AsrManager::convertTokensToTextLocked(const std::vector<int>& tokenIds) const {
  if (tokenIds.empty()) return "";
  std::string joined;
  for (int id : tokenIds) {
    auto it = vocabulary_.find(id);
    if (it == vocabulary_.end() || it->second.empty() || it->second == kUnknown) continue;
    joined += it->second;
  }
  return trimmedBlanks(replacingWordBoundaries(joined));
}

float AsrManager::calculateConfidence(int tokenCount, bool isEmpty,
                                      const std::vector<float>& tokenConfidences) const {
  return calculateConfidenceLocked(tokenCount, isEmpty, tokenConfidences);
}

float AsrManager::calculateConfidenceLocked(int tokenCount, bool isEmpty,
                                            const std::vector<float>& tokenConfidences) const {
  if (isEmpty) return ASRConstants::minConfidence;
  if (!tokenConfidences.empty() && static_cast<int>(tokenConfidences.size()) == tokenCount) {
    float sum = 0;
    for (float c : tokenConfidences) sum += c;
    const float mean = sum / static_cast<float>(tokenConfidences.size());
    return std::max(std::min(mean, ASRConstants::maxConfidence), ASRConstants::minConfidence);
  }
  logger_.warning("Expected token confidences but got none - this should not happen");
  return 0.5f;
}

int AsrManager::emissionDelayFrames() {
  const char* value = std::getenv("TDT_EMISSION_DELAY_FRAMES");
  if (!value || !*value) return 1;
  errno = 0;
  char* end = nullptr;
  const long parsed = std::strtol(value, &end, 10);
  // A whole decimal number with an optional sign, nothing around it.
  if (errno != 0 || *end != '\0' || value[0] == ' ' || value[0] == '\t' || value[0] == '\n' ||
      parsed < std::numeric_limits<int>::min() || parsed > std::numeric_limits<int>::max())
    return 1;
  return static_cast<int>(parsed);
}

std::vector<TokenTiming> AsrManager::createTokenTimings(
    const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
    const std::vector<float>& confidences, const std::vector<int>& tokenDurations) const {
  std::lock_guard lock(mutex_);
  return createTokenTimingsLocked(tokenIds, timestamps, confidences, tokenDurations);
}

std::vector<TokenTiming> AsrManager::createTokenTimingsLocked(
    const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
    const std::vector<float>& confidences, const std::vector<int>& tokenDurations) const {
  if (tokenIds.empty() || timestamps.size() != tokenIds.size() ||
      confidences.size() != tokenIds.size())
    return {};
  const bool hasDurations = !tokenDurations.empty();
  const std::vector<int> zeros(hasDurations ? 0 : tokenIds.size(), 0);
  const std::vector<int>& durations = hasDurations ? tokenDurations : zeros;
  struct Record {
    int id;
    int frame;
    float confidence;
    int duration;
  };
  std::vector<Record> records;
  const std::size_t n =
      std::min({tokenIds.size(), timestamps.size(), confidences.size(), durations.size()});
  for (std::size_t i = 0; i < n; ++i)
    records.push_back({tokenIds[i], timestamps[i], confidences[i], durations[i]});
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.frame < b.frame; });

  const int delay = emissionDelayFrames();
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
      end = std::max(startOf(records[k + 1].frame), start + secondsPerFrame);
    } else {
      end = start + secondsPerFrame;
    }
    end = std::max(end, start + 0.001);
    auto it = vocabulary_.find(r.id);
    std::string piece = it != vocabulary_.end() ? it->second : "token_" + std::to_string(r.id);
    timings.push_back(TokenTiming{replacingWordBoundaries(piece), r.id, start, end, r.confidence});
  }
  return timings;
}

AsrManager::TokenLists AsrManager::removeUnknownTokens(const std::vector<int>& tokenIds,
                                                       const std::vector<int>& timestamps,
                                                       const std::vector<float>& confidences,
                                                       const std::vector<int>& durations) const {
  std::lock_guard lock(mutex_);
  return removeUnknownTokensLocked(tokenIds, timestamps, confidences, durations);
}

AsrManager::TokenLists AsrManager::removeUnknownTokensLocked(
    const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
    const std::vector<float>& confidences, const std::vector<int>& durations) const {
  std::set<int> unknown;
  for (const auto& [id, piece] : vocabulary_)
    if (piece == kUnknown) unknown.insert(id);
  const bool any =
      std::any_of(tokenIds.begin(), tokenIds.end(), [&](int id) { return unknown.count(id) > 0; });
  if (!any) return {tokenIds, timestamps, confidences, durations};
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < tokenIds.size(); ++i)
    if (!unknown.count(tokenIds[i])) kept.push_back(i);
  auto filtered = [&](const auto& list) {
    using List = std::decay_t<decltype(list)>;
    if (list.size() != tokenIds.size()) return list;
    List out;
    out.reserve(kept.size());
    for (std::size_t i : kept) out.push_back(list[i]);
    return out;
  };
  return {filtered(tokenIds), filtered(timestamps), filtered(confidences), filtered(durations)};
}

std::vector<AsrManager::TimedToken> AsrManager::timedTokens(
    const std::vector<int>& tokenIds, const std::optional<std::vector<int>>& timestamps) {
  std::vector<TimedToken> out;
  out.reserve(tokenIds.size());
  const bool paired = timestamps && timestamps->size() == tokenIds.size();
  for (std::size_t i = 0; i < tokenIds.size(); ++i)
    out.push_back(TimedToken{tokenIds[i], paired ? (*timestamps)[i] : -1});
  return out;
}

bool AsrManager::timedTokensMatch(const TimedToken& a, const TimedToken& b, int frameTolerance) {
  return drovan::timedTokensMatch(a, b, frameTolerance);
}

std::optional<int> AsrManager::lastWordStartIndex(const std::vector<std::string>& pieces) {
  for (std::size_t i = pieces.size(); i-- > 0;) {
    if (startsWith(pieces[i], kWordBoundary) || startsWith(pieces[i], " ")) {
      if (i == 0) return std::nullopt;
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

int AsrManager::trailingWordStartIndex(const std::vector<std::string>& pieces,
                                       const std::vector<int>& timestamps,
                                       std::optional<AsrModelVersion> version) {
  if (version != AsrModelVersion::tdtJa) return lastWordStartIndex(pieces).value_or(0);
  if (timestamps.empty() || timestamps.size() != pieces.size()) return 0;
  const int top = *std::max_element(timestamps.begin(), timestamps.end());
  for (std::size_t i = 0; i < timestamps.size(); ++i)
    if (timestamps[i] >= top - tdtJaTrailingFrames) return static_cast<int>(i);
  return 0;
}

int AsrManager::trailingWordStartIndex(const std::vector<int>& tokenIds,
                                       const std::vector<int>& timestamps) const {
  std::lock_guard lock(mutex_);
  std::optional<AsrModelVersion> version;
  if (asrModels_) version = asrModels_->version;
  return trailingWordStartIndex(piecesOf(tokenIds), timestamps, version);
}

std::string AsrManager::trailingWordText(const std::vector<int>& tokenIds) const {
  std::lock_guard lock(mutex_);
  std::optional<AsrModelVersion> version;
  if (asrModels_) version = asrModels_->version;
  const int start = trailingWordStartIndex(piecesOf(tokenIds), {}, version);
  return convertTokensToTextLocked(std::vector<int>(tokenIds.begin() + start, tokenIds.end()));
}

bool AsrManager::firstPieceContinuesWord(const std::vector<std::string>& pieces,
                                         std::optional<AsrModelVersion> version) {
  if (version == AsrModelVersion::tdtJa) return false;
  for (const auto& piece : pieces) {
    if (piece.empty() || piece == kUnknown) continue;
    if (startsWith(piece, kWordBoundary)) return false;
    return !startsWith(piece, " ");
  }
  return false;
}

bool AsrManager::containsNonPunctuationScalar(std::string_view text) {
  for (char32_t c : foundation::unicodeScalars(text))
    if (!foundation::isPunctuation(c)) return true;
  return false;
}

}  // namespace drovan
