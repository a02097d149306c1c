// Decoded tokens to text, timings and confidence (on the vocabulary), and the word-boundary
// rules of token lists.
#include <algorithm>

#include "ASR/Parakeet/AsrManager.h"
#include "Shared/ASR/ASRConstants.h"
#include "foundation/Unicode.h"

namespace drovan {

namespace {

const std::string kWordBoundary(ASRConstants::sentencePieceWordBoundary);
const std::string kUnknown(ASRConstants::sentencePieceUnknownToken);
// How far below the highest timestamp a token may lie and still count as trailing for tdtJa.
constexpr int tdtJaTrailingFrames = 12;

// substr stops at the end of the text, so a text shorter than the prefix compares unequal instead
// of reading past its end.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string AsrManager::convertTokensToText(const std::vector<int>& tokenIds) const {
  std::lock_guard lock(mutex_);
  return vocabulary_->convertTokensToText(tokenIds);
}

float AsrManager::calculateConfidence(int tokenCount, bool isEmpty,
                                      const std::vector<float>& tokenConfidences) const {
  std::lock_guard lock(mutex_);
  return vocabulary_->calculateConfidence(tokenCount, isEmpty, tokenConfidences);
}

int AsrManager::emissionDelayFrames() { return ParakeetVocabulary::emissionDelayFrames(); }

std::vector<TokenTiming> AsrManager::createTokenTimings(
    const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
    const std::vector<float>& confidences, const std::vector<int>& tokenDurations) const {
  std::lock_guard lock(mutex_);
  return vocabulary_->createTokenTimings(tokenIds, timestamps, confidences, tokenDurations);
}

AsrManager::TokenLists AsrManager::removeUnknownTokens(const std::vector<int>& tokenIds,
                                                       const std::vector<int>& timestamps,
                                                       const std::vector<float>& confidences,
                                                       const std::vector<int>& durations) const {
  std::lock_guard lock(mutex_);
  return vocabulary_->removeUnknownTokens(tokenIds, timestamps, confidences, durations);
}

// Pairing is all or nothing. When the timestamps are absent or differ in number from the tokens,
// every token gets -1: three tokens with two timestamps give -1 three times.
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
  // The namespace qualifier is needed. Without it the name would find this member first and the
  // call would recurse.
  return drovan::timedTokensMatch(a, b, frameTolerance);
}

std::optional<int> AsrManager::lastWordStartIndex(const std::vector<std::string>& pieces) {
  // Testing before decrementing lets the unsigned index reach 0 without wrapping, and an empty
  // list skips the loop.
  for (std::size_t i = pieces.size(); i-- > 0;) {
    if (startsWith(pieces[i], kWordBoundary) || startsWith(pieces[i], " ")) {
      // A boundary on the first piece means the whole list is one word, which is reported like no
      // boundary at all. Pieces " a", "b", " c", "d" give 2, while " a", "b" give no index.
      if (i == 0) return std::nullopt;
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

int AsrManager::trailingWordStartIndex(const std::vector<std::string>& pieces,
                                       const std::vector<int>& timestamps,
                                       std::optional<AsrModelVersion> version) {
  // An unset version also takes this branch. Without an inner word start the whole list counts as
  // trailing, hence 0.
  if (version != AsrModelVersion::tdtJa) return lastWordStartIndex(pieces).value_or(0);
  if (timestamps.empty() || timestamps.size() != pieces.size()) return 0;
  // The highest timestamp is searched for, so the list need not be in order.
  const int top = *std::max_element(timestamps.begin(), timestamps.end());
  // Timestamps 3, 20, 30, 35 put the limit at 35 - 12 = 23, so index 2 is returned. A token
  // exactly on the limit is included.
  for (std::size_t i = 0; i < timestamps.size(); ++i)
    if (timestamps[i] >= top - tdtJaTrailingFrames) return static_cast<int>(i);
  return 0;
}

int AsrManager::trailingWordStartIndex(const std::vector<int>& tokenIds,
                                       const std::vector<int>& timestamps) const {
  std::lock_guard lock(mutex_);
  // Pieces and version are read under one lock, so both belong to the same loaded state. The
  // static overload called here takes no lock.
  return trailingWordStartIndex(vocabulary_->piecesOf(tokenIds), timestamps, versionLocked());
}

std::string AsrManager::trailingWordText(const std::vector<int>& tokenIds) const {
  std::lock_guard lock(mutex_);
  return trailingWordText(*vocabulary_, tokenIds, versionLocked());
}

std::string AsrManager::trailingWordText(const ParakeetVocabulary& vocabulary,
                                         const std::vector<int>& tokenIds,
                                         std::optional<AsrModelVersion> version) {
  // No timestamps are passed, so for tdtJa the start is 0 and the whole list becomes text. The
  // index found among the pieces is applied to tokenIds, which needs one piece per token.
  const int start = trailingWordStartIndex(vocabulary.piecesOf(tokenIds), {}, version);
  return vocabulary.convertTokensToText(std::vector<int>(tokenIds.begin() + start, tokenIds.end()));
}

bool AsrManager::firstPieceContinuesWord(const std::vector<std::string>& pieces,
                                         std::optional<AsrModelVersion> version) {
  if (version == AsrModelVersion::tdtJa) return false;
  for (const auto& piece : pieces) {
    // Empty and unknown pieces say nothing about a word boundary, so the next piece decides. If no
    // piece is left to decide, the answer is false.
    if (piece.empty() || piece == kUnknown) continue;
    if (startsWith(piece, kWordBoundary)) return false;
    return !startsWith(piece, " ");
  }
  return false;
}

bool AsrManager::containsNonPunctuationScalar(std::string_view text) {
  // Works on whole scalars, so punctuation of several bytes is judged as one character. Empty text
  // gives false.
  for (char32_t c : foundation::unicodeScalars(text))
    if (!foundation::isPunctuation(c)) return true;
  return false;
}

}  // namespace drovan
