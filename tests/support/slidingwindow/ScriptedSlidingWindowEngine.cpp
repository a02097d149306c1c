/*
 * Answers each window decode from a script, so a test thread can steer and watch the thread that
 * calls decodeWindow. A decode records its call under the mutex, takes the next index and a copy
 * of the script, may park on the hold flags, then runs the script unlocked and turns the answer
 * into a result or an exception. One condition variable serves both directions: the decode signals
 * that it is held or done, the test signals that it may go on. The text and timing helpers read
 * only the constant piece list and their arguments, so they take no lock.
 */
#include "slidingwindow/ScriptedSlidingWindowEngine.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "ASR/TDT/TdtDecoderState.h"
#include "dispatch/Task.h"

namespace test_support::slidingwindow {
namespace {

// Three bytes in UTF-8, which is why convertTokensToText cuts the mark off with substr(3).
constexpr const char* wordMark = "\xE2\x96\x81";  // "▁"

bool startsWord(const std::string& piece) { return piece.rfind(wordMark, 0) == 0; }

}  // namespace

DecodeAnswer answer(const std::vector<int>& tokens, float confidence, int retractedCount) {
  DecodeAnswer result;
  result.tokens = tokens;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // Odd frames leave one frame free between neighbours: in createTokenTimings the first token
    // runs from 0.08 to 0.16 s and the second starts at 0.24 s.
    result.frames.push_back(static_cast<int>(2 * i + 1));
    result.confidences.push_back(confidence);
  }
  result.retractedCount = retractedCount;
  return result;
}

DecodeAnswer failure(const std::string& message) {
  DecodeAnswer result;
  result.error = message;
  return result;
}

ScriptedSlidingWindowEngine::ScriptedSlidingWindowEngine(
    std::vector<std::string> pieces, std::optional<drovan::AsrModelVersion> version)
    : pieces_(std::move(pieces)), version_(version) {}

void ScriptedSlidingWindowEngine::setAnswers(std::vector<DecodeAnswer> answers) {
  // The index counts decodes since the engine was built and is not reset here: a list set after
  // two decodes starts with answers[2].
  setScript([answers = std::move(answers)](const DecodeCall&, std::size_t index) {
    return index < answers.size() ? answers[index] : DecodeAnswer{};
  });
}

void ScriptedSlidingWindowEngine::setScript(Script script) {
  std::lock_guard lock(mutex_);
  // A held decode has already copied the old script, so a change made while it waits applies from
  // the following decode on.
  script_ = std::move(script);
}

void ScriptedSlidingWindowEngine::holdNextDecode() {
  std::lock_guard lock(mutex_);
  holdNext_ = true;
  // released_ stays true after a release(), so without this reset the next hold would let its
  // decode straight through.
  released_ = false;
}

bool ScriptedSlidingWindowEngine::waitUntilHeld(double seconds) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return holding_; });
}

void ScriptedSlidingWindowEngine::release() {
  std::lock_guard lock(mutex_);
  // The flag outlasts the notification, so a release() that comes before the decode reaches its
  // wait still lets it pass.
  released_ = true;
  changed_.notify_all();
}

// `count` is a total since construction, not since this call: after three decodes, waiting for
// three returns at once.
bool ScriptedSlidingWindowEngine::waitForDecodes(std::size_t count, double seconds) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                           [&] { return returned_ >= count; });
}

std::vector<DecodeCall> ScriptedSlidingWindowEngine::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void ScriptedSlidingWindowEngine::setRecordsCalls(bool records) {
  std::lock_guard lock(mutex_);
  recordsCalls_ = records;
}

bool ScriptedSlidingWindowEngine::cleanedUp() const {
  std::lock_guard lock(mutex_);
  return cleanedUp_;
}

// With duplicate pieces the lowest index wins.
int ScriptedSlidingWindowEngine::id(const std::string& piece) const {
  auto it = std::find(pieces_.begin(), pieces_.end(), piece);
  if (it == pieces_.end()) throw std::invalid_argument("no piece " + piece);
  return static_cast<int>(it - pieces_.begin());
}

drovan::WindowDecodeResult ScriptedSlidingWindowEngine::decodeWindow(
    std::vector<float> samples, drovan::TdtDecoderState& decoderState,
    const std::vector<int>& previousTokens, const std::vector<int>& previousFrames,
    int startFrameOffset, bool isLastChunk, std::optional<drovan::Language>, int stableTokenCount,
    int lastWindowTokenStart) {
  DecodeCall call;
  call.sampleCount = samples.size();
  call.firstSample = samples.empty() ? 0.0f : samples.front();
  call.startFrameOffset = startFrameOffset;
  call.isLastChunk = isLastChunk;
  call.stableTokenCount = stableTokenCount;
  call.lastWindowTokenStart = lastWindowTokenStart;
  Script script;
  std::size_t index = 0;
  {
    std::unique_lock lock(mutex_);
    // With recording off the history vectors are not copied either, so the script then sees them
    // empty.
    if (recordsCalls_) {
      call.previousTokens = previousTokens;
      call.previousFrames = previousFrames;
      calls_.push_back(call);
    }
    index = callCount_++;
    script = script_;
    if (holdNext_) {
      // Cleared before waiting, so one holdNextDecode() holds one decode. The wait gives up the
      // mutex, which release() needs.
      holdNext_ = false;
      holding_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      holding_ = false;
    }
  }
  // Runs without the mutex, so a script may call locking methods such as calls() without deadlock.
  // An unset script decodes to nothing, because calling an empty std::function would throw.
  DecodeAnswer scripted = script ? script(call, index) : DecodeAnswer{};
  {
    std::lock_guard lock(mutex_);
    // Counted ahead of the cancellation and error checks, so failing decodes satisfy
    // waitForDecodes too.
    ++returned_;
    changed_.notify_all();
  }
  dispatch::Task::checkCancellation();
  if (scripted.error) throw std::runtime_error(*scripted.error);
  // The state a real decoder leaves: its last emitted token.
  if (!scripted.tokens.empty()) decoderState.lastToken = scripted.tokens.back();
  return drovan::WindowDecodeResult{.tokens = std::move(scripted.tokens),
                                    .timestamps = std::move(scripted.frames),
                                    .confidences = std::move(scripted.confidences),
                                    .dropPrevious = scripted.retractedCount};
}

std::string ScriptedSlidingWindowEngine::convertTokensToText(
    const std::vector<int>& tokenIds) const {
  // Pieces "▁he", "llo", "▁you" build " hello you", and the trim below gives "hello you". Ids
  // outside the vocabulary add nothing.
  std::string text;
  for (int id : tokenIds) {
    auto p = piece(id);
    if (!p || *p == "<unk>") continue;
    if (startsWord(*p)) {
      text += ' ';
      text += p->substr(3);
    } else {
      text += *p;
    }
  }
  const auto first = text.find_first_not_of(' ');
  // Text that is empty or all spaces stops here, since substr(npos) would throw.
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

drovan::WindowDecodeResult ScriptedSlidingWindowEngine::removeUnknownTokens(
    const drovan::WindowDecodeResult& tokens) const {
  drovan::WindowDecodeResult kept;
  for (std::size_t i = 0; i < tokens.tokens.size(); ++i) {
    // An id outside the vocabulary has no piece, compares unequal and is kept.
    if (piece(tokens.tokens[i]) == "<unk>") continue;
    kept.tokens.push_back(tokens.tokens[i]);
    if (i < tokens.timestamps.size()) kept.timestamps.push_back(tokens.timestamps[i]);
    if (i < tokens.confidences.size()) kept.confidences.push_back(tokens.confidences[i]);
  }
  return kept;
}

std::vector<drovan::TokenTiming> ScriptedSlidingWindowEngine::createTokenTimings(
    const drovan::WindowDecodeResult& tokens) const {
  std::vector<drovan::TokenTiming> timings;
  // Each token needs its own frame and confidence; a mismatch gives no timings at all instead of a
  // partial list.
  if (tokens.timestamps.size() != tokens.tokens.size() ||
      tokens.confidences.size() != tokens.tokens.size()) {
    return timings;
  }
  for (std::size_t i = 0; i < tokens.tokens.size(); ++i) {
    const double start = tokens.timestamps[i] * 0.08;
    timings.push_back({.token = piece(tokens.tokens[i]).value_or(""),
                       .tokenId = tokens.tokens[i],
                       .startTime = start,
                       .endTime = start + 0.08,
                       .confidence = tokens.confidences[i]});
  }
  return timings;
}

float ScriptedSlidingWindowEngine::calculateConfidence(
    int tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const {
  // Also keeps the mean below from dividing by zero. The divisor is the number of confidences, not
  // tokenCount.
  if (isEmpty || tokenCount == 0 || tokenConfidences.empty()) return 0.1f;
  float sum = 0;
  for (float c : tokenConfidences) sum += c;
  return sum / static_cast<float>(tokenConfidences.size());
}

std::optional<std::string> ScriptedSlidingWindowEngine::piece(int tokenId) const {
  if (tokenId < 0 || static_cast<std::size_t>(tokenId) >= pieces_.size()) return std::nullopt;
  return pieces_[static_cast<std::size_t>(tokenId)];
}

std::string ScriptedSlidingWindowEngine::trailingWordText(const std::vector<int>& tokenIds) const {
  const auto start = static_cast<std::size_t>(trailingWordStartIndex(tokenIds, {}));
  return convertTokensToText(
      std::vector<int>(tokenIds.begin() + static_cast<std::ptrdiff_t>(start), tokenIds.end()));
}

int ScriptedSlidingWindowEngine::trailingWordStartIndex(const std::vector<int>& tokenIds,
                                                        const std::vector<int>&) const {
  // i stays one above the index it reads, so the unsigned counter can stop at 0 without wrapping.
  // For "▁he", "llo", "▁you", "r" the result is 2; with no marked piece the whole list counts as
  // one word and the result is 0.
  for (std::size_t i = tokenIds.size(); i > 0; --i) {
    if (auto p = piece(tokenIds[i - 1]); p && startsWord(*p)) return static_cast<int>(i - 1);
  }
  return 0;
}

void ScriptedSlidingWindowEngine::cleanup() {
  std::lock_guard lock(mutex_);
  cleanedUp_ = true;
}

}  // namespace test_support::slidingwindow
