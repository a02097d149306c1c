// The blank-span rescue: 80 ms windows at speech level are tracked as spans while chunks pass;
// a span that ends without a token of lexical content is decoded a second time, alone and from
// a fresh model state, and what that finds is merged into the transcript by time. Partial text
// is held back where such a merge could still insert tokens.
#include <cmath>
#include <cstdio>
#include <exception>

#include "ASR/Streaming/NemotronMultilingual/NemotronMultilingualTokenizer.h"
#include "ASR/Streaming/NemotronMultilingual/StreamingNemotronMultilingualAsrManager.h"
#include "coreml/MLMultiArray.h"
#include "coreml/MLState.h"
#include "foundation/Unicode.h"

namespace drovan {

namespace {

// Sets the grid for the rescue: windows, cursor, spans and pre-roll are all counted in this unit,
// so one window stands for one frame number.
constexpr std::size_t kWindowSamples = 1280;  // one encoder frame, 80 ms
// That is 3840 samples, 240 ms from before the first loud window, so that the second decode also
// gets a quiet onset of speech.
constexpr std::size_t kPreRollSamples = 3 * kWindowSamples;
constexpr std::size_t kMaxSpanSamples = 240000;  // 15 s
constexpr double kFrameSeconds = 0.08;

// Reads exactly 1280 samples, so the caller must pass a whole window. A NaN sample makes the
// result NaN, which is not below any threshold and so counts as speech in the scan.
float windowRms(const float* samples) {
  double sum = 0.0;
  for (std::size_t i = 0; i < kWindowSamples; ++i)
    sum += static_cast<double>(samples[i]) * samples[i];
  return static_cast<float>(std::sqrt(sum / static_cast<double>(kWindowSamples)));
}

// The index in `ids` in front of which `count` tokens that are not language tags stand, the
// first such token after them; the length when there is none.
std::size_t indexAfterTokens(const std::vector<std::int64_t>& ids,
                             const std::set<std::int64_t>& tags, std::size_t count) {
  // With ids {tag, a, b} and a count of 1 the tag is skipped, a is counted and the result is 2,
  // the place of b. A tag between the counted tokens and the next one stays in front of the
  // returned index.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (tags.count(ids[i])) continue;
    if (seen == count) return i;
    ++seen;
  }
  return ids.size();
}

// Expects the timings in order of start time, since counting stops at the first later one. An
// equal start time still counts.
std::size_t timingsAtOrBefore(const std::vector<TokenTiming>& timings, double time) {
  std::size_t n = 0;
  while (n < timings.size() && timings[n].startTime <= time) ++n;
  return n;
}

}  // namespace

// --- Tests over timings ----------------------------------------------------------------------

bool StreamingNemotronMultilingualAsrManager::hasLexicalContent(const std::string& text) {
  return NemotronHeldBackPrefix::hasLexicalContent(text);
}

bool StreamingNemotronMultilingualAsrManager::spanHasLexicalToken(
    const std::vector<TokenTiming>& timings, std::int64_t startFrame,
    std::int64_t lastSpeechFrame) {
  // A fresh search state: the caller's lists are not the live stream's.
  return NemotronHeldBackPrefix().spanHasLexicalToken(timings, startFrame, lastSpeechFrame);
}

std::vector<StreamingNemotronMultilingualAsrManager::Id>
StreamingNemotronMultilingualAsrManager::publishableTokenIds(
    const std::vector<Id>& ids, const std::vector<TokenTiming>& timings,
    const std::set<std::int64_t>& langTagTokenIds, std::int64_t spanStartFrame,
    std::int64_t spanLastSpeechFrame, std::int64_t spanPreRollFrames,
    std::optional<bool> spanOverflowed, std::int64_t tailStartFrame) {
  // The optional flag doubles as the sign that a span is open: without it the other three span
  // arguments are ignored.
  std::optional<NemotronHeldBackPrefix::Span> span;
  if (spanOverflowed) {
    span = NemotronHeldBackPrefix::Span{.startFrame = spanStartFrame,
                                        .lastSpeechFrame = spanLastSpeechFrame,
                                        .preRollFrames = spanPreRollFrames,
                                        .overflowed = *spanOverflowed};
  }
  const std::size_t end = NemotronHeldBackPrefix().publishableCount(ids, timings, langTagTokenIds,
                                                                    span, tailStartFrame);
  return std::vector<Id>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(end));
}

// --- Chunks through the span bookkeeping -----------------------------------------------------

void StreamingNemotronMultilingualAsrManager::processChunkWithBlankRescue(
    std::span<const float> chunk, std::optional<std::span<const float>> nextChunk) {
  // A chunk of the second decode must move neither the cursor nor the span, so it passes straight
  // through, as does every chunk when the rescue is off.
  if (!blankRescueActive() || inBlankRescue_) {
    processChunk(chunk, nextChunk);
    return;
  }
  const auto startFrame = rescueFrameCursor_;
  // Holds partial text back until the scan has had its chance to merge tokens. It is a depth and
  // not a flag because a rescue started by the scan raises it a second time.
  ++partialPublicationSuppressionDepth_;
  try {
    processChunk(chunk, nextChunk);
    // Moves on only once the chunk is decoded, so a chunk that failed can be passed again under
    // the same frame numbers. The division drops a rest shorter than a window, as the scan does:
    // 17920 samples add 14 frames.
    rescueFrameCursor_ += static_cast<std::int64_t>(chunk.size() / kWindowSamples);
    scanRescueWindows(chunk, startFrame);
  } catch (...) {
    --partialPublicationSuppressionDepth_;
    throw;
  }
  --partialPublicationSuppressionDepth_;
  publishPartialIfChanged(false);
}

void StreamingNemotronMultilingualAsrManager::scanRescueWindows(std::span<const float> samples,
                                                                std::int64_t startFrame) {
  const float level = blankRescueRmsThreshold();
  // A failed second decode does not stop the scan: the cursor already covers the whole chunk,
  // so its later windows are tracked all the same and the first error is reported afterwards.
  std::exception_ptr failure;
  const std::size_t windows = samples.size() / kWindowSamples;
  for (std::size_t w = 0; w < windows; ++w) {
    const float* window = samples.data() + w * kWindowSamples;
    const std::int64_t frame = startFrame + static_cast<std::int64_t>(w);
    const bool silent = windowRms(window) < level;
    if (!rescueSpanOpen_) {
      if (!silent) {
        rescueSpanOpen_ = true;
        rescueSpanStartFrame_ = rescueSpanLastSpeechFrame_ = frame;
        rescueSpanSpeechWindows_ = 1;
        rescueSilentWindowRun_ = 0;
        // Only the pre-roll is copied here; the loud window itself is appended further down, like
        // each later window of the span.
        rescueSpanAudio_ = rescuePreRollTail_;
        // Can be fewer than 3 at the start of the stream or soon after another span closed.
        rescueSpanPreRollFrames_ =
            static_cast<std::int64_t>(rescuePreRollTail_.size() / kWindowSamples);
        rescueSpanOverflowed_ = false;
      }
    } else if (silent) {
      ++rescueSilentWindowRun_;
    } else {
      rescueSilentWindowRun_ = 0;
      rescueSpanLastSpeechFrame_ = frame;
      ++rescueSpanSpeechWindows_;
    }
    if (rescueSpanOpen_) {
      if (!rescueSpanOverflowed_) {
        rescueSpanAudio_.insert(rescueSpanAudio_.end(), window, window + kWindowSamples);
        // The pre-roll counts towards the limit. 187 windows are 239360 samples and still fit; the
        // 188th makes 240640 and overflows.
        if (rescueSpanAudio_.size() > kMaxSpanSamples) {
          // An overflowed span stays open without its audio, so that its end is still found and
          // the windows after it are not taken for a new span.
          rescueSpanOverflowed_ = true;
          rescueSpanAudio_.clear();
          rescueSpanAudio_.shrink_to_fit();
        }
      }
    } else {
      rescuePreRollTail_.insert(rescuePreRollTail_.end(), window, window + kWindowSamples);
      if (rescuePreRollTail_.size() > kPreRollSamples) {
        // Keeps the newest three windows: a fourth makes 5120 samples and the oldest 1280 go.
        rescuePreRollTail_.erase(
            rescuePreRollTail_.begin(),
            rescuePreRollTail_.end() - static_cast<std::ptrdiff_t>(kPreRollSamples));
      }
    }
    // One silent window does not end a span. In loud, silent, loud, silent, silent the fifth
    // window closes it, and the third remains the last speech frame. A span still open after the
    // last window goes on in the next chunk.
    if (rescueSpanOpen_ && rescueSilentWindowRun_ >= 2) {
      try {
        closeBlankRescueSpan();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void StreamingNemotronMultilingualAsrManager::closeBlankRescueSpan() {
  // The span is taken out and its members reset before the decode, which may throw: the next
  // window then meets a closed span in either case.
  std::vector<float> audio = std::move(rescueSpanAudio_);
  const auto start = rescueSpanStartFrame_;
  const auto last = rescueSpanLastSpeechFrame_;
  const auto speechWindows = rescueSpanSpeechWindows_;
  const auto preRoll = rescueSpanPreRollFrames_;
  const bool overflowed = rescueSpanOverflowed_;
  rescueSpanOpen_ = false;
  rescueSpanAudio_.clear();
  rescueSpanSpeechWindows_ = 0;
  rescueSilentWindowRun_ = 0;
  rescueSpanOverflowed_ = false;
  // The tail still holds the windows from before this span, which must not become the pre-roll of
  // the next one.
  rescuePreRollTail_.clear();
  // No rescue without the audio, for a single loud window of 80 ms, or where the live decode
  // already gave a lexical token between the first and last speech frame.
  if (overflowed || speechWindows < 2 ||
      heldBackPrefix_.spanHasLexicalToken(accumulatedTokenTimings_, start, last)) {
    return;
  }
  // Counts the spans handed to the second decode, while `blankRescueCount_` counts those that led
  // to a merge.
  ++detectedBlankSpanCount_;
  // The audio begins with the pre-roll, so its first frame is that much earlier, and the end is
  // exclusive. A span from frame 10 to 20 with 3 pre-roll frames is passed as 7 and 21.
  rescueBlankSpan(audio, start - preRoll, last + 1);
}

void StreamingNemotronMultilingualAsrManager::resetBlankRescueState() {
  rescueFrameCursor_ = 0;
  rescueSpanStartFrame_ = 0;
  rescueSpanLastSpeechFrame_ = 0;
  rescueSpanSpeechWindows_ = 0;
  rescueSpanPreRollFrames_ = 0;
  rescueSilentWindowRun_ = 0;
  detectedBlankSpanCount_ = 0;
  blankRescueCount_ = 0;
  rescueSpanOpen_ = false;
  rescueSpanOverflowed_ = false;
  inBlankRescue_ = false;
  rescueSpanAudio_.clear();
  rescuePreRollTail_.clear();
}

// --- The second decode -----------------------------------------------------------------------

void StreamingNemotronMultilingualAsrManager::rescueBlankSpan(const std::vector<float>& audio,
                                                              std::int64_t startFrame,
                                                              std::int64_t endFrame) {
  const auto chunkSamples = static_cast<std::size_t>(config_.chunkSamples());
  if (!models_.encoder || chunkSamples == 0 || !tokenizer_) return;

  // The live session, put back however the second decode ends.
  struct Snapshot {
    // Copying the handles is enough even for the stateful encoder's state, because each chunk
    // decode advances a clone of it. The token and timing lists are left out on purpose, as the
    // merge has to outlive the restore.
    StreamingState state;
    std::shared_ptr<coreml::MLMultiArray> prefetchedEncoded, prefetchedEncoderProj;
    std::int64_t absoluteFrameBase, chunkCount, processedChunks, vadConsecutiveLowChunks,
        consumedChunks;
  };
  const Snapshot saved{
      state_,      prefetchedEncoded_, prefetchedEncoderProj_,   absoluteFrameBase_,
      chunkCount_, processedChunks_,   vadConsecutiveLowChunks_, consumedChunks_};
  // Also undoes the suppression and the rescue flag set below, so each path after them has to call
  // it exactly once.
  const auto restore = [&] {
    state_ = saved.state;
    prefetchedEncoded_ = saved.prefetchedEncoded;
    prefetchedEncoderProj_ = saved.prefetchedEncoderProj;
    absoluteFrameBase_ = saved.absoluteFrameBase;
    chunkCount_ = saved.chunkCount;
    processedChunks_ = saved.processedChunks;
    vadConsecutiveLowChunks_ = saved.vadConsecutiveLowChunks;
    consumedChunks_ = saved.consumedChunks;
    --partialPublicationSuppressionDepth_;
    inBlankRescue_ = false;
  };
  ++partialPublicationSuppressionDepth_;
  inBlankRescue_ = true;
  // The second decode appends to the live lists, and these two lengths mark where its part begins.
  const auto idsBefore = accumulatedTokenIds_.size();
  const auto timingsBefore = accumulatedTokenTimings_.size();
  try {
    resetRescueModelState();
    seedForcedPrefix();
    // Puts the token times of the second decode on the time axis of the stream, never before its
    // start.
    absoluteFrameBase_ = std::max<std::int64_t>(startFrame, 0);
    std::vector<float> input(audio);
    // Rounds up to whole chunks and adds one of silence to let late tokens come out. With chunks
    // of 17920 samples, 30720 samples round up to 2 chunks and become 3.
    input.resize(((input.size() + chunkSamples - 1) / chunkSamples + 1) * chunkSamples, 0.0f);
    for (std::size_t offset = 0; offset < input.size(); offset += chunkSamples) {
      processChunk(std::span<const float>(input.data() + offset, chunkSamples), std::nullopt);
    }
  } catch (...) {
    // Nothing of a failed second decode stays in the transcript.
    accumulatedTokenIds_.resize(idsBefore);
    accumulatedTokenTimings_.resize(timingsBefore);
    heldBackPrefix_.changedFrom(idsBefore, timingsBefore);
    transcriptText_.clear();
    publishedText_.clear();
    restore();
    throw;
  }

  std::vector<Id> rescuedIds;
  for (auto i = idsBefore; i < accumulatedTokenIds_.size(); ++i) {
    // Timings exist for tokens other than language tags, so leaving the tags out keeps the merged
    // ids in step with the merged timings.
    if (!config_.langTagTokenIds.count(accumulatedTokenIds_[i])) {
      rescuedIds.push_back(accumulatedTokenIds_[i]);
    }
  }
  const double endTime = static_cast<double>(endFrame) * kFrameSeconds;
  std::vector<TokenTiming> rescuedTimings(
      accumulatedTokenTimings_.begin() + static_cast<std::ptrdiff_t>(timingsBefore),
      accumulatedTokenTimings_.end());
  // Tokens that came out during the padding are pulled back to the end of the span. With end frame
  // 21, a token at 2.00 s is moved to 1.68 s and ends at 1.76 s.
  for (auto& timing : rescuedTimings) {
    if (timing.startTime > endTime) {
      timing.startTime = endTime;
      timing.endTime = endTime + kFrameSeconds;
    }
  }
  // The lists must be back to the live tokens before the merge point is searched, or the rescued
  // timings would be counted too.
  accumulatedTokenIds_.resize(idsBefore);
  accumulatedTokenTimings_.resize(timingsBefore);
  heldBackPrefix_.changedFrom(idsBefore, timingsBefore);

  bool lexical = false;
  for (const auto id : rescuedIds) {
    lexical = lexical || hasLexicalContent(tokenizer_->rawToken(id).value_or(""));
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", static_cast<double>(audio.size()) / 16000.0);
  const std::string where = std::string(seconds) + "s span at frame " + std::to_string(startFrame);
  if (!lexical) {
    logger_.info("Blank-span rescue found no lexical content in a " + where);
  } else {
    const double anchor =
        rescuedTimings.empty()
            ? static_cast<double>(std::max<std::int64_t>(startFrame, 0)) * kFrameSeconds
            : rescuedTimings.front().startTime;
    // The rescued tokens go in as one block at the time of the first. With ids {tag, a, b}, a at
    // 0.4 s, b at 2.0 s and an anchor of 1.2 s, j is 1 and i is 2, just before b.
    const auto j = timingsAtOrBefore(accumulatedTokenTimings_, anchor);
    const auto i = indexAfterTokens(accumulatedTokenIds_, config_.langTagTokenIds, j);
    accumulatedTokenIds_.insert(accumulatedTokenIds_.begin() + static_cast<std::ptrdiff_t>(i),
                                rescuedIds.begin(), rescuedIds.end());
    // Changed inside, not at its end.
    transcriptText_.clear();
    publishedText_.clear();
    accumulatedTokenTimings_.insert(
        accumulatedTokenTimings_.begin() + static_cast<std::ptrdiff_t>(j), rescuedTimings.begin(),
        rescuedTimings.end());
    heldBackPrefix_.changedFrom(i, j);
    ++blankRescueCount_;
    logger_.info("Blank-span rescue recovered " + std::to_string(rescuedIds.size()) +
                 " token(s) from a " + where);
  }
  restore();
}

// --- Partial publication ---------------------------------------------------------------------

void StreamingNemotronMultilingualAsrManager::publishPartialIfChanged(bool isFinal) {
  if (partialPublicationSuppressionDepth_ != 0 || inBlankRescue_ || !partialCallback_ ||
      !tokenizer_) {
    return;
  }
  if (!blankRescueActive()) {
    // Without the rescue each call delivers the text, even when it has not changed.
    partialCallback_(transcriptText_.decode(accumulatedTokenIds_, tokenizer_).text);
    return;
  }
  std::string text;
  if (isFinal) {
    text = transcriptText_.decode(accumulatedTokenIds_, tokenizer_).text;
  } else {
    // A span opening in the next window would reach back over the pre-roll tail, so text is
    // settled only up to there: cursor 40 with three windows in the tail gives 37.
    const auto tailStart =
        rescueFrameCursor_ - static_cast<std::int64_t>(rescuePreRollTail_.size() / kWindowSamples);
    std::optional<NemotronHeldBackPrefix::Span> span;
    if (rescueSpanOpen_) {
      span = NemotronHeldBackPrefix::Span{.startFrame = rescueSpanStartFrame_,
                                          .lastSpeechFrame = rescueSpanLastSpeechFrame_,
                                          .preRollFrames = rescueSpanPreRollFrames_,
                                          .overflowed = rescueSpanOverflowed_};
    }
    const std::size_t shown = heldBackPrefix_.publishableCount(
        accumulatedTokenIds_, accumulatedTokenTimings_, config_.langTagTokenIds, span, tailStart);
    // The shortened list has a text decoder of its own, apart from the one that reads the whole
    // transcript.
    text = publishedText_.decode(std::span<const Id>(accumulatedTokenIds_).first(shown), tokenizer_)
               .text;
  }
  if (lastDeliveredPartialText_ == text) return;
  // Stored before the call, so the same text counts as delivered even if the callback throws.
  lastDeliveredPartialText_ = text;
  partialCallback_(text);
}

}  // namespace drovan
