/*
 * Turns 16 kHz samples into timed words. Mel frames are normalized over the whole recording,
 * encode() runs the encoder window by window and hands over its states, runCtcWindow() turns
 * stretches of states into token ids, and collapse() joins those into words. transcribe()
 * interleaves both models through encodeAndDecode(), while runEncoder() and runCtcHead() run the
 * stages separately with the full states in memory. The entry points that run models take mutex_
 * and the private helpers do not, so a new caller of encode() must hold it and call
 * encoderFrames() first to reject short audio.
 */
#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string_view>

#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteConfig.h"
#include "ASR/Types/ASRError.h"
#include "Shared/Audio/AudioConverter.h"
#include "Shared/Audio/AudioMel.h"
#include "Shared/ML/FeatureArrays.h"
#include "coreml/Float16.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLMultiArray.h"
#include "dispatch/Task.h"

namespace drovan {
namespace {

using Config = NemotronTranscribeLiteConfig;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

AudioMelSpectrogram::Options melOptions(const NemotronTranscribeLiteModels& models) {
  // Checked before the tables reach the spectrogram: 400 window values and 128 × 257 = 32896
  // filterbank values.
  if (models.melWindow.size() != Config::melWindowSize ||
      models.melFilterbank.size() != Config::melFilterbankSize) {
    throw ASRError::processingFailed("Unexpected mel table sizes: window " +
                                     std::to_string(models.melWindow.size()) + ", filterbank " +
                                     std::to_string(models.melFilterbank.size()));
  }
  AudioMelSpectrogram::Options o;
  o.sampleRate = Config::sampleRate;
  o.nMels = Config::nMels;
  o.nFFT = Config::nFFT;
  o.hopLength = Config::hopLength;
  o.winLength = Config::winLength;
  o.preemph = 0.97f;
  o.padTo = 1;
  o.logFloor = 5.960464477539063e-8f;
  o.logFloorMode = AudioMelSpectrogram::LogFloorMode::additive;
  o.windowPeriodic = false;
  o.window = models.melWindow;
  o.filterbank = models.melFilterbank;
  return o;
}

std::shared_ptr<MLMultiArray> int32Array(std::int32_t value) { return ml::int32Scalar(value); }

// Values of channel `channel` at frames [from, from + n) of a [1, C, T] output.
void readChannel(const MLMultiArray& out, std::int64_t channel, std::int64_t from, std::int64_t n,
                 float* into) {
  const auto& strides = out.strides();
  // Strides count elements, not bytes, because the offset is added to an already typed pointer.
  // The batch index is 0 and adds nothing.
  const std::int64_t base = channel * strides[1] + from * strides[2];
  switch (out.dataType()) {
    case MLMultiArrayDataType::float32: {
      const auto* p = static_cast<const float*>(out.dataPointer()) + base;
      for (std::int64_t k = 0; k < n; ++k) into[k] = p[k * strides[2]];
      return;
    }
    case MLMultiArrayDataType::float16: {
      const auto* p = static_cast<const std::uint16_t*>(out.dataPointer()) + base;
      for (std::int64_t k = 0; k < n; ++k) into[k] = coreml::halfToFloat(p[k * strides[2]]);
      return;
    }
    // Other element types go through the slower indexed accessor, which needs no knowledge of the
    // storage format.
    default: {
      std::int64_t index[3] = {0, channel, 0};
      for (std::int64_t k = 0; k < n; ++k) {
        index[2] = from + k;
        into[k] = static_cast<float>(out.number(index));
      }
      return;
    }
  }
}

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr() clamps the length, so a text shorter than the prefix compares unequal instead of
  // reading past its end.
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// melOptions() reads models_, not the parameter, which has been moved from by then. This depends
// on models_ being declared before mel_ in the class, since members are initialized in declaration
// order.
NemotronTranscribeLiteManager::NemotronTranscribeLiteManager(NemotronTranscribeLiteModels models)
    : models_(std::move(models)),
      mel_(std::make_unique<AudioMelSpectrogram>(melOptions(models_))) {}

// Defined here because the header only forward-declares AudioMelSpectrogram, and unique_ptr needs
// the complete type to delete it.
NemotronTranscribeLiteManager::~NemotronTranscribeLiteManager() = default;

std::unique_ptr<NemotronTranscribeLiteManager> NemotronTranscribeLiteManager::load(
    coreml::MLComputeUnits computeUnits, const DownloadProgressHandler& progressHandler,
    const std::optional<path>& modelsDirectory) {
  return std::make_unique<NemotronTranscribeLiteManager>(
      NemotronTranscribeLiteModels::downloadAndLoad(computeUnits, progressHandler,
                                                    modelsDirectory));
}

void NemotronTranscribeLiteManager::setDiarizerRunner(DiarizerRunner runner) {
  std::lock_guard lock(mutex_);
  diarizer_ = std::move(runner);
}

// Cores tile the range without gaps or overlap, and context is clipped at both ends. With 9000
// frames, core 4000 and context 400 the windows are {0, 4000, 0, 4400}, {4000, 8000, 3600, 8400}
// and {8000, 9000, 7600, 9000}. Zero frames give no windows; `core` must be positive or the loop
// would not advance.
std::vector<NemotronTranscribeLiteManager::Window> NemotronTranscribeLiteManager::windows(
    std::int64_t frames, std::int64_t core, std::int64_t context) {
  std::vector<Window> result;
  for (std::int64_t s = 0; s < frames; s += core) {
    const std::int64_t end = std::min(frames, s + core);
    result.push_back(
        {s, end, std::max<std::int64_t>(0, s - context), std::min(frames, end + context)});
  }
  return result;
}

void NemotronTranscribeLiteManager::warmup() {
  std::lock_guard lock(mutex_);
  auto mel = MLMultiArray::make({1, Config::nMels, Config::windowMelFrames},
                                MLMultiArrayDataType::float32);
  models_.encoder->prediction(
      coreml::MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{
          {"mel", mel}, {"enc_len", int32Array(Config::windowEncoderFrames)}}));
  auto states = MLMultiArray::make({1, Config::encoderChannels, Config::windowEncoderFrames},
                                   MLMultiArrayDataType::float32);
  models_.ctcHead->prediction(
      coreml::MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{
          {"states", states}, {"enc_len", int32Array(Config::windowEncoderFrames)}}));
}

// Collects the states of the whole recording in one channel-major buffer: each window's core
// frames are written at their absolute position `first` in every channel row, so the result can be
// passed straight to runCtcHead().
NemotronTranscribeLiteManager::EncoderStates NemotronTranscribeLiteManager::runEncoder(
    std::span<const float> audio) {
  std::lock_guard lock(mutex_);
  // Runs before the buffer is sized, so audio that is too short throws here and encode() sees at
  // least two mel frames.
  const std::int64_t frames = encoderFrames(audio);
  EncoderStates result{
      std::vector<float>(static_cast<std::size_t>(Config::encoderChannels * frames)), frames};
  encode(audio,
         [&](const MLMultiArray& out, std::int64_t offset, std::int64_t first, std::int64_t n) {
           for (std::int64_t j = 0; j < Config::encoderChannels; ++j) {
             readChannel(out, j, offset, n, result.states.data() + j * frames + first);
           }
         });
  return result;
}

void NemotronTranscribeLiteManager::encode(std::span<const float> audio, const StatesTaker& take) {
  // Whole hops only; leftover samples add no frame. The count must be at least 2, because the
  // deviation below divides by c - 1.
  const std::int64_t c = static_cast<std::int64_t>(audio.size()) / Config::hopLength;
  constexpr std::int64_t bins = Config::nMels;
  // The spectrogram is never held whole (about 180 MB an hour): frames are computed in blocks,
  // once for the bins' means, once for their deviations and once more window by window. Each
  // frame's values and the order of every sum are those of the whole spectrogram, so the
  // normalized windows are the same to the bit; the mel costs three passes, small beside the
  // encoder's.
  const auto melFrames = [&](std::int64_t first, std::int64_t count) {
    return mel_
        ->computeFlatTransposedFrames(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center,
                                      static_cast<long>(first), static_cast<long>(count))
        .mel;
  };
  constexpr std::int64_t block = 4096;
  const auto forEachFrame = [&](const auto& visit) {
    for (std::int64_t first = 0; first < c; first += block) {
      const std::int64_t count = std::min(block, c - first);
      const auto blockFrames = melFrames(first, count);
      for (std::int64_t t = 0; t < count; ++t) visit(blockFrames.data() + t * bins);
    }
  };
  // Sums are kept in double, since a long recording adds up hundreds of thousands of float values
  // per bin.
  std::vector<double> means(bins, 0.0), scales(bins, 0.0);
  forEachFrame([&](const float* frame) {
    for (std::int64_t m = 0; m < bins; ++m) means[m] += frame[m];
  });
  for (auto& mean : means) mean /= static_cast<double>(c);
  forEachFrame([&](const float* frame) {
    for (std::int64_t m = 0; m < bins; ++m) {
      const double d = frame[m] - means[m];
      scales[m] += d * d;
    }
  });
  // Sample deviation per bin. The added 1e-5 keeps a bin that is constant over the recording from
  // causing a division by zero.
  for (auto& scale : scales) scale = std::sqrt(scale / static_cast<double>(c - 1)) + 1e-5;

  auto input =
      MLMultiArray::make({1, bins, Config::windowMelFrames}, MLMultiArrayDataType::float32);
  auto* data = static_cast<float*>(input->dataPointer());
  for (const auto& w : windows(c, Config::coreMelFrames, Config::contextMelFrames)) {
    dispatch::Task::checkCancellation();
    // The input array is reused between windows, so it is cleared first; otherwise a short last
    // window would carry frames of the previous one in its tail.
    std::fill_n(data, bins * Config::windowMelFrames, 0.0f);
    const std::int64_t span = w.contextEnd - w.contextStart;
    // Frame c, past the normalized frames, stays 0.
    const std::int64_t last = std::min(w.contextEnd, c);
    const auto windowFrames = melFrames(w.contextStart, last - w.contextStart);
    for (std::int64_t t = w.contextStart; t < last; ++t) {
      const float* frame = windowFrames.data() + (t - w.contextStart) * bins;
      for (std::int64_t m = 0; m < bins; ++m) {
        // Transposes while normalizing: the spectrogram gives 128 bins per frame, the model takes
        // 4800 frames per bin.
        data[m * Config::windowMelFrames + (t - w.contextStart)] =
            static_cast<float>((frame[m] - means[m]) / scales[m]);
      }
    }
    // The length is given in encoder frames, rounded up so that a partial group of 8 mel frames
    // still counts: a span of 1403 mel frames gives 176.
    const auto outputs = models_.encoder->prediction(
        coreml::MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{
            {"mel", input}, {"enc_len", int32Array(static_cast<std::int32_t>((span + 7) / 8))}}));
    const auto out = ml::arrayFeature(*outputs, "states");
    if (!out) throw ASRError::processingFailed("Encoder returned no states");
    // Converts the core from mel to encoder frames. Window starts are multiples of 4000 and so
    // divide by 8 exactly; rounding up matters only for the end of the last window. With c = 9003
    // the last window has start 8000, end 9003 and contextStart 7600, giving first = 1000, n = 126
    // and offset = 50. The total of 1126 matches encoderFrames(), so the windows' outputs join
    // without a gap.
    const std::int64_t first = (w.start + 7) / 8;
    const std::int64_t n = (w.end + 7) / 8 - first;
    const std::int64_t offset = (w.start - w.contextStart) / 8;
    const auto& shape = out->shape();
    // The reads in `take` go through raw pointers, so the channel and frame counts are verified
    // before the output is handed over.
    if (shape.size() != 3 || shape[1] < Config::encoderChannels || shape[2] < offset + n) {
      throw ASRError::processingFailed("Encoder returned states of shape " + ml::shapeText(shape) +
                                       ", expected [1, " + std::to_string(Config::encoderChannels) +
                                       ", " + std::to_string(offset + n) + "]");
    }
    take(*out, offset, first, n);
  }
}

// Number of encoder frames, with a partial last group counted as one: 16000 samples are 100 mel
// frames and give 13. The minimum of 320 samples also guarantees the two mel frames that encode()
// needs for its deviation.
std::int64_t NemotronTranscribeLiteManager::encoderFrames(std::span<const float> audio) {
  if (audio.size() < 2 * static_cast<std::size_t>(Config::hopLength)) {
    throw ASRError::invalidAudioData("Must be at least 20ms of 16kHz audio (320 samples).");
  }
  const std::int64_t c = static_cast<std::int64_t>(audio.size()) / Config::hopLength;
  return (c + Config::stack - 1) / Config::stack;
}

// Takes channel-major states with rows `frameCount` values apart, as runEncoder() returns them.
// Zero frames give an empty token list without running the model.
std::vector<std::int32_t> NemotronTranscribeLiteManager::runCtcHead(std::span<const float> states,
                                                                    std::int64_t frameCount) {
  std::lock_guard lock(mutex_);
  if (frameCount < 0 ||
      states.size() < static_cast<std::size_t>(Config::encoderChannels * frameCount)) {
    throw ASRError::processingFailed("Encoder states hold fewer than " +
                                     std::to_string(Config::encoderChannels) + " × " +
                                     std::to_string(frameCount) + " values");
  }
  std::vector<std::int32_t> tokens(static_cast<std::size_t>(2 * frameCount), Config::blankId);
  auto input = MLMultiArray::make({1, Config::encoderChannels, Config::windowEncoderFrames},
                                  MLMultiArrayDataType::float32);
  for (const auto& w :
       windows(frameCount, Config::coreEncoderFrames, Config::contextEncoderFrames)) {
    // Adding contextStart moves to the window's first frame in channel 0; the row stride of
    // frameCount then leads to the same frame in the other channels.
    runCtcWindow(states.data() + w.contextStart, frameCount, w, input, tokens);
  }
  return tokens;
}

// Feeds one window with its context to the CTC head and stores the ids of its core alone. Because
// cores tile the recording, each call fills its own range of `tokens`, which must already hold two
// slots per encoder frame.
void NemotronTranscribeLiteManager::runCtcWindow(const float* states, std::int64_t rowStride,
                                                 const Window& w,
                                                 const std::shared_ptr<MLMultiArray>& input,
                                                 std::vector<std::int32_t>& tokens) {
  dispatch::Task::checkCancellation();
  auto* data = static_cast<float*>(input->dataPointer());
  // `input` is shared between windows, so values left by a longer one must not remain behind the
  // current span.
  std::fill_n(data, Config::encoderChannels * Config::windowEncoderFrames, 0.0f);
  const std::int64_t span = w.contextEnd - w.contextStart;
  // Repacks rows from the caller's stride to the model's 600. The span fits because a window is at
  // most 500 + 2 × 50 frames.
  for (std::int64_t i = 0; i < Config::encoderChannels; ++i) {
    std::memcpy(data + i * Config::windowEncoderFrames, states + i * rowStride,
                span * sizeof(float));
  }
  const auto outputs = models_.ctcHead->prediction(
      coreml::MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{
          {"states", input}, {"enc_len", int32Array(static_cast<std::int32_t>(span))}}));
  const auto out = ml::arrayFeature(*outputs, "token_ids");
  if (!out) throw ASRError::processingFailed("CTC head returned no token_ids");
  const auto& shape = out->shape();
  // Positions up to the end of the core are required, not those of the trailing context. For start
  // 500, end 1000 and contextStart 450 that is 1100; `skip` is then 100, and the 1000 ids after it
  // go to tokens 1000 to 1999.
  const std::int64_t needed = 2 * (w.end - w.contextStart);
  if (shape.empty() || shape.back() < needed) {
    throw ASRError::processingFailed("CTC head returned token_ids of shape " +
                                     ml::shapeText(shape) + ", expected " + std::to_string(needed) +
                                     " positions");
  }
  const std::int64_t stride = out->strides().back();
  std::vector<std::int64_t> index(shape.size(), 0);
  const std::int64_t skip = 2 * (w.start - w.contextStart);
  for (std::int64_t k = 0; k < 2 * (w.end - w.start); ++k) {
    std::int32_t id;
    if (out->dataType() == MLMultiArrayDataType::int32) {
      // Leading indices are 0, so the last stride alone locates the position.
      id = static_cast<const std::int32_t*>(out->dataPointer())[(skip + k) * stride];
    } else {
      index.back() = skip + k;
      const double value = out->number(index);
      // Converting a NaN or an out-of-range double to an integer is undefined, so such values
      // become -1, an id that collapse() skips.
      id = std::isfinite(value) && std::abs(value) < 2147483647.0 ? static_cast<std::int32_t>(value)
                                                                  : -1;
    }
    tokens[static_cast<std::size_t>(2 * w.start + k)] = id;
  }
}

// Runs both models in step over a sliding buffer of states. CTC windows need 50 frames of context
// from the following encoder window, so decoding lags behind encoding: the first 500 states do not
// complete CTC window 0, which ends at 550 in a long recording, and it runs once 1000 are held.
std::vector<std::int32_t> NemotronTranscribeLiteManager::encodeAndDecode(
    std::span<const float> audio, double& ctcSeconds) {
  const std::int64_t frames = encoderFrames(audio);
  std::vector<std::int32_t> tokens(static_cast<std::size_t>(2 * frames), Config::blankId);
  const auto ctcWindows = windows(frames, Config::coreEncoderFrames, Config::contextEncoderFrames);
  auto input = MLMultiArray::make({1, Config::encoderChannels, Config::windowEncoderFrames},
                                  MLMultiArrayDataType::float32);
  // States of frames held … held + count − 1, channel rows `capacity` values apart: room for
  // a CTC window and one encoder window's states beyond it.
  const std::int64_t capacity =
      Config::windowEncoderFrames + (Config::coreMelFrames + Config::stack - 1) / Config::stack;
  std::vector<float> held(static_cast<std::size_t>(Config::encoderChannels * capacity));
  std::int64_t heldStart = 0, heldCount = 0;
  std::size_t next = 0;  // the next CTC window
  const auto decodeReady = [&] {
    // A window runs as soon as its trailing context has arrived. Near the end contextEnd is
    // clipped to the frame count, so the last windows become ready with the final states.
    while (next < ctcWindows.size() && ctcWindows[next].contextEnd <= heldStart + heldCount) {
      const auto& w = ctcWindows[next];
      const auto start = Clock::now();
      runCtcWindow(held.data() + (w.contextStart - heldStart), capacity, w, input, tokens);
      ctcSeconds += secondsSince(start);
      ++next;
    }
  };
  // The absolute frame number is ignored, because encoder windows arrive in order and their cores
  // are contiguous: new states belong directly after the held ones.
  encode(audio, [&](const MLMultiArray& out, std::int64_t offset, std::int64_t, std::int64_t n) {
    // Frames before the next window's context are done with.
    const std::int64_t keepFrom =
        next < ctcWindows.size() ? ctcWindows[next].contextStart : heldStart + heldCount;
    // In a long recording the third encoder window finds 1000 frames held and CTC window 1 next,
    // with context from 450. So 450 frames are dropped, 550 kept, and the 500 new ones bring the
    // count to 1050, within the capacity.
    const std::int64_t drop = std::clamp<std::int64_t>(keepFrom - heldStart, 0, heldCount);
    if (drop > 0 || heldCount + n > capacity) {
      const std::int64_t keep = heldCount - drop;
      if (keep + n > capacity) {
        throw ASRError::processingFailed("Encoder states outgrew their window");
      }
      for (std::int64_t j = 0; j < Config::encoderChannels; ++j) {
        float* row = held.data() + j * capacity;
        // The old and new positions can overlap, which memmove allows and memcpy does not.
        std::memmove(row, row + drop, static_cast<std::size_t>(keep) * sizeof(float));
      }
      heldStart += drop;
      heldCount = keep;
    }
    for (std::int64_t j = 0; j < Config::encoderChannels; ++j) {
      readChannel(out, j, offset, n, held.data() + j * capacity + heldCount);
    }
    heldCount += n;
    // Decoding right after the append lets the next call drop the frames that these windows have
    // finished with.
    decodeReady();
  });
  decodeReady();
  return tokens;
}

// Drops repeats and blanks, then builds words from the remaining pieces: a piece with the marker
// opens a word, one without it extends the last. A word's time is the position of its opening
// piece, so position 25 gives 1.0 s.
std::vector<NemotronTranscribeLiteWord> NemotronTranscribeLiteManager::collapse(
    std::span<const std::int32_t> tokens, const std::vector<std::string>& vocabulary) {
  constexpr std::string_view marker = Config::wordStart;
  std::vector<NemotronTranscribeLiteWord> words;
  std::int64_t previous = -1;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::int64_t id = tokens[i];
    const bool skip = id == previous || id == Config::blankId || id < 0 ||
                      id >= static_cast<std::int64_t>(vocabulary.size());
    // Updated for skipped ids too, so a blank between two equal ids separates them: 7 7 blank 7
    // yields piece 7 twice, while 7 7 7 yields it once.
    previous = id;
    if (skip) continue;
    std::string_view piece = vocabulary[static_cast<std::size_t>(id)];
    if (startsWith(piece, "<")) continue;
    // A piece without the marker still opens a word when there is none yet to extend.
    if (!piece.empty() && !startsWith(piece, marker) && !words.empty()) {
      words.back().text += piece;
      continue;
    }
    while (startsWith(piece, marker)) piece.remove_prefix(marker.size());
    words.emplace_back(std::string(piece), static_cast<double>(i) * Config::ctcFrameSeconds);
  }
  // Done after the loop, since an empty word may still gain text from later pieces.
  std::erase_if(words, [](const NemotronTranscribeLiteWord& w) { return w.text.empty(); });
  return words;
}

NemotronTranscribeLiteResult NemotronTranscribeLiteManager::transcribe(
    std::span<const float> audio) {
  std::lock_guard lock(mutex_);
  const auto t0 = Clock::now();
  NemotronTranscribeLiteResult result;
  // The CTC head runs between encoder windows; its windows' time counts as the CTC pass's.
  double ctcSeconds = 0;
  const auto tokens = encodeAndDecode(audio, ctcSeconds);
  // The decoding time is inside this interval and is subtracted, leaving the mel and encoder work
  // together with the buffer handling.
  result.timings.encoderSeconds = secondsSince(t0) - ctcSeconds;
  const auto t1 = Clock::now();
  result.words = collapse(tokens, models_.vocabulary);
  result.timings.ctcSeconds = ctcSeconds + secondsSince(t1);
  result.durationSeconds = static_cast<double>(audio.size()) / Config::sampleRate;
  result.timings.totalSeconds = secondsSince(t0);
  return result;
}

NemotronTranscribeLiteResult NemotronTranscribeLiteManager::transcribe(const path& audioURL) {
  // The conversion happens before the lock is taken, so a slow file does not hold up other calls
  // on this manager.
  const auto samples = AudioConverter().resampleAudioFile(audioURL);
  return transcribe(std::span<const float>(samples));
}

}  // namespace drovan
