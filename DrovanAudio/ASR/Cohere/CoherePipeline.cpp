/*
 * Turns audio samples into text by cutting long input into overlapping 35 s windows, running each
 * through the mel front end, the encoder and the greedy decoder, and joining the token lists.
 * transcribeLong plans the windows, calls runWindow on each in order and merges every result into
 * the tokens gathered so far; detokenize runs once, on the merged list. transcribe is the
 * single-window path, which transcribeLong also takes for input that fits one window. No state
 * survives a call, and an exception from a window discards the tokens of the earlier ones.
 */
#include "ASR/Cohere/CoherePipeline.h"

#include <chrono>
#include <cstdio>

#include "ASR/Cohere/CohereAsrError.h"
#include "Shared/Logging/AppLogger.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

// The hop is 80000 samples shorter than the window, so neighbouring windows share 5 s at 16 kHz.
// mergeOverlappingTokens depends on that shared speech to find the seam.
constexpr std::int64_t kWindowSamples = CohereAsrConfig::maxSamples;
constexpr std::int64_t kWindowHop = 480000;

const AppLogger& logger() {
  // A function-local static is built on first use, and C++ makes that initialization thread-safe,
  // so concurrent transcriptions can share the logger.
  static const AppLogger log("CoherePipeline");
  return log;
}

double now() {
  using namespace std::chrono;
  // The steady clock never runs backwards, so differences between two readings are valid
  // durations; a single reading means nothing as a time of day.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string seconds(double value) {
  char text[32];
  // snprintf cuts the text to the buffer, terminator included, so a huge value is shortened rather
  // than overrunning it.
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "<0xAB>": the byte it stands for.
std::optional<unsigned char> byteToken(const std::string& piece) {
  // The digits are checked by hand because std::stoi would accept a sign or leading space and
  // throws on text without digits. With this test passed, the conversion below cannot throw.
  if (piece.size() != 6 || piece.compare(0, 3, "<0x") != 0 || piece[5] != '>' ||
      !isHexDigit(piece[3]) || !isHexDigit(piece[4])) {
    return std::nullopt;
  }
  // Two hex digits give 0 to 255, which fits the byte: "<0xC3>" yields 195.
  return static_cast<unsigned char>(std::stoi(piece.substr(3, 2), nullptr, 16));
}

}  // namespace

std::vector<CoherePipeline::SampleRange> CoherePipeline::windowPlan(std::int64_t sampleCount) {
  // A negative count is treated as 0. The loop pushes before it tests, so the plan then holds the
  // single empty range [0, 0) and is never empty.
  const std::int64_t n = std::max<std::int64_t>(0, sampleCount);
  std::vector<SampleRange> plan;
  for (std::int64_t start = 0;; start += kWindowHop) {
    plan.push_back({start, std::min(n, start + kWindowSamples)});
    // Stops at the first window that reaches the end, so no window lies wholly inside its
    // predecessor. For n = 1500000 the plan is [0, 560000), [480000, 1040000), [960000, 1500000).
    // A further window is added only when more than 80000 samples remain past its start, so the
    // last of several is always longer than 5 s.
    if (start + kWindowSamples >= n) break;
  }
  return plan;
}

std::int64_t CoherePipeline::tokenBudget(std::optional<std::int64_t> maxNewTokens,
                                         std::int64_t cacheLength) {
  // The ten prompt tokens take ten steps, but the tenth already yields the first new token, so
  // only nine cache slots produce nothing. A cache of 108 slots leaves room for 99 new tokens.
  const std::int64_t room = std::max<std::int64_t>(0, cacheLength - 9);
  if (!maxNewTokens) return room;
  if (*maxNewTokens < 0) return 0;
  return std::min(*maxNewTokens, room);
}

std::string CoherePipeline::detokenize(std::span<const int> ids, const Vocabulary& vocabulary) {
  std::string text, bytes;
  // Byte tokens are collected and decoded as one run, because a character may span several of
  // them: "<0xC3>" and "<0xA9>" together are one letter, while each alone is invalid UTF-8.
  const auto flush = [&] {
    if (bytes.empty()) return;
    text += foundation::decodeUtf8Lossy(bytes);
    bytes.clear();
  };
  for (const int id : ids) {
    // Ids up to and including the start token are dropped by number alone; special pieces with
    // higher ids are caught below by their "<|" prefix. Ids absent from the vocabulary are skipped
    // silently.
    if (id <= CohereAsrConfig::SpecialTokens::startToken) continue;
    const auto it = vocabulary.find(id);
    if (it == vocabulary.end() || it->second.empty() || it->second.starts_with("<|")) continue;
    if (const auto byte = byteToken(it->second)) {
      bytes += static_cast<char>(*byte);
      continue;
    }
    // Pending bytes must be written out before the ordinary piece, or they would land after text
    // that follows them.
    flush();
    text += it->second;
  }
  // Covers a token list that ends in byte tokens.
  flush();
  std::string spaced;
  static constexpr std::string_view kWordMark = "\u2581";
  for (std::size_t i = 0; i < text.size();) {
    // The mark takes three bytes in UTF-8, so it is matched and skipped as a unit; other bytes are
    // copied one by one, which leaves multi-byte characters intact.
    if (text.compare(i, kWordMark.size(), kWordMark) == 0) {
      spaced += ' ';
      i += kWordMark.size();
    } else {
      spaced += text[i++];
    }
  }
  const auto first = spaced.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return spaced.substr(first, spaced.find_last_not_of(" \t") - first + 1);
}

// Finds the longest run of equal tokens shared by the last `window` tokens of `previous` and the
// first `window` of `next`, then keeps `previous` up to the end of that run and `next` from just
// after it. For 1 2 3 4 5 9 and 7 2 3 4 5 6 the run is 2 3 4 5, and the result is 1 2 3 4 5 6: the
// 9 and the 7 at the window edges are dropped.
std::vector<int> CoherePipeline::mergeOverlappingTokens(const std::vector<int>& previous,
                                                        const std::vector<int>& next,
                                                        std::size_t window, std::size_t minMatch) {
  if (previous.empty()) return next;
  if (next.empty()) return previous;
  const std::size_t tailLength = std::min(window, previous.size());
  const std::size_t headLength = std::min(window, next.size());
  const int* tail = previous.data() + (previous.size() - tailLength);
  const int* head = next.data();

  // Two rows are enough for the run-length table, since a cell needs only its upper-left
  // neighbour. Column 0 stays zero in both, and the other cells are overwritten in each pass, so
  // stale values after the swap do no harm.
  std::vector<std::size_t> above(headLength + 1, 0), row(headLength + 1, 0);
  std::size_t best = 0, tailEnd = 0, headEnd = 0;
  for (std::size_t i = 1; i <= tailLength; ++i) {
    for (std::size_t j = 1; j <= headLength; ++j) {
      row[j] = tail[i - 1] == head[j - 1] ? above[j - 1] + 1 : 0;
      // Longest wins; among equals the later end in the tail, then the first found.
      if (row[j] > best || (row[j] == best && row[j] > 0 && i > tailEnd)) {
        best = row[j];
        tailEnd = i;
        headEnd = j;
      }
    }
    std::swap(above, row);
  }
  std::vector<int> merged = previous;
  const std::size_t drop = tailLength - tailEnd;
  // A run shorter than `minMatch` may be chance, and a seam that discards more than `window`
  // tokens in total is not believed. In both cases the lists are simply concatenated, which may
  // repeat words but loses none.
  if (best < minMatch || drop + headEnd > window) {
    merged.insert(merged.end(), next.begin(), next.end());
    return merged;
  }
  merged.resize(previous.size() - drop);
  merged.insert(merged.end(), next.begin() + static_cast<std::ptrdiff_t>(headEnd), next.end());
  return merged;
}

CoherePipeline::WindowResult CoherePipeline::runWindow(
    std::span<const float> audio, const LoadedModels& models, Language language,
    std::optional<std::int64_t> maxNewTokens, float repetitionPenalty, int noRepeatNgram) const {
  auto features = melExtractor_.compute(audio);
  auto padded = CohereMelSpectrogram::padOrTruncate(std::move(features.mel), features.validFrames,
                                                    encoderMelFrames);
  // Tested before the encoder runs, because encoderValidFrames would raise a zero length to one
  // valid frame.
  if (padded.featureLength < 1) {
    throw CohereAsrError::invalidInput("Audio too short to extract mel features");
  }
  WindowResult window;
  double start = now();
  const auto encoded = encode(padded.mel, padded.featureLength, models);
  window.encoderSeconds = now() - start;

  const std::int64_t budget = tokenBudget(maxNewTokens, models.cacheLength);
  start = now();
  auto generated = generate(encoded, models, language, budget, repetitionPenalty, noRepeatNgram);
  window.decoderSeconds = now() - start;
  window.tokens = std::move(generated.tokens);
  window.capped = generated.capped;
  // Also true when the caller's own token limit ran out, not just when the cache was full. The
  // tokens decoded so far are kept.
  if (window.capped) {
    logger().warning("Window hit the " + std::to_string(budget) +
                     "-token decode cap without EOS (" + std::to_string(models.cacheLength) +
                     "-slot cache); trailing speech in this window was dropped.");
  }
  return window;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribe(
    std::span<const float> audio, const LoadedModels& models, Language language,
    std::optional<std::int64_t> maxNewTokens, float repetitionPenalty, int noRepeatNgram) const {
  const double start = now();
  if (audio.size() > static_cast<std::size_t>(kWindowSamples)) {
    logger().warning("Audio " + std::to_string(audio.size()) +
                     " samples > 35 s; only the first 35 s are transcribed (use transcribeLong)");
  }
  auto window = runWindow(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
  TranscriptionResult result;
  // The text must be built before the next line moves the tokens away.
  result.text = detokenize(window.tokens, models.vocabulary);
  result.tokenIds = std::move(window.tokens);
  result.encoderSeconds = window.encoderSeconds;
  result.decoderSeconds = window.decoderSeconds;
  result.cappedWindows = window.capped ? 1 : 0;
  result.totalSeconds = now() - start;
  return result;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeLong(
    std::span<const float> audio, const LoadedModels& models, Language language,
    std::optional<std::int64_t> maxNewTokens, float repetitionPenalty, int noRepeatNgram) const {
  if (audio.size() <= static_cast<std::size_t>(kWindowSamples)) {
    return transcribe(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
  }
  const double start = now();
  TranscriptionResult result;
  const auto plan = windowPlan(static_cast<std::int64_t>(audio.size()));
  for (std::size_t k = 0; k < plan.size(); ++k) {
    const auto& range = plan[k];
    auto window = runWindow(audio.subspan(static_cast<std::size_t>(range.start),
                                          static_cast<std::size_t>(range.end - range.start)),
                            models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
    logger().debug("Window " + std::to_string(k) + " [" + std::to_string(range.start / 16000) +
                   "s, " + std::to_string(range.end / 16000) +
                   "s): " + std::to_string(window.tokens.size()) + " tokens, encoder " +
                   seconds(window.encoderSeconds) + "s, decoder " + seconds(window.decoderSeconds) +
                   "s" + (window.capped ? ", hit cap" : ""));
    // The accumulated list is always the left side, so windows have to be merged in time order.
    // The first merge has an empty left side and returns the window's tokens unchanged.
    result.tokenIds = mergeOverlappingTokens(result.tokenIds, window.tokens);
    result.encoderSeconds += window.encoderSeconds;
    result.decoderSeconds += window.decoderSeconds;
    result.cappedWindows += window.capped ? 1 : 0;
  }
  result.text = detokenize(result.tokenIds, models.vocabulary);
  result.totalSeconds = now() - start;
  return result;
}

}  // namespace drovan
