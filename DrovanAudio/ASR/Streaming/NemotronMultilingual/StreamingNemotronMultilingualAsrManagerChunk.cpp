// Decoding of one chunk: the silent-chunk gate, the cache-aware encoder step, the frame
// readers and the greedy transducer loop over whichever step models the folder provides.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <mutex>

#include "ASR/Streaming/NemotronMelExtractor.h"
#include "ASR/Streaming/NemotronMultilingual/NemotronMultilingualTokenizer.h"
#include "ASR/Streaming/NemotronMultilingual/NemotronVocabularyBias.h"
#include "ASR/Streaming/NemotronMultilingual/StreamingNemotronMultilingualAsrManager.h"
#include "ASR/Types/ASRError.h"
#include "Shared/ML/FeatureArrays.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/DownloadError.h"
#include "accelerate/Half.h"
#include "coreml/Float16.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLModel.h"
#include "coreml/MLMultiArray.h"
#include "coreml/MLPredictionOptions.h"
#include "coreml/MLState.h"
#include "dispatch/Task.h"
#include "foundation/FileManager.h"
#include "foundation/Unicode.h"

namespace drovan {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using ArrayPtr = std::shared_ptr<MLMultiArray>;
using ArrayMap = std::map<std::string, ArrayPtr>;

constexpr std::int64_t kSamplesPerFrame = 1280;
// Ends the work on a frame for which the models never give a blank.
constexpr int kMaxSymbolsPerFrame = 10;
// The width of the speculative window buffer. A chunk whose projection has another width is
// decoded by the plain greedy loop instead.
constexpr std::int64_t kProjectedWidth = 640;

std::uint64_t nowNanos() {
  // The steady clock does not jump when the system time is set, so differences between two
  // readings can be added up as durations.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// --- Environment -------------------------------------------------------------------------------

struct EnvironmentValues {
  // Guards the reader and the cached values. It is not recursive and `readEnvironment` takes it
  // too, so a method has to release it before reading a variable. An empty optional below means
  // the value has not been worked out yet.
  std::mutex mutex;
  StreamingNemotronMultilingualAsrManager::EnvironmentReader reader;
  std::optional<float> vadThreshold;
  std::optional<std::int64_t> vadHangover;
  std::optional<bool> biasLog;
  std::optional<bool> blankRescueEnabled;
  std::optional<float> rescueThreshold;
};

EnvironmentValues& environment() {
  // Built on first use and shared by all managers of the process, so a cached setting holds for
  // each of them.
  static EnvironmentValues values;
  return values;
}

std::optional<std::string> readEnvironment(const std::string& name) {
  StreamingNemotronMultilingualAsrManager::EnvironmentReader reader;
  {
    std::lock_guard lock(environment().mutex);
    // The reader is copied under the lock and called outside it; a reader that itself asks for one
    // of these settings would otherwise block on the mutex.
    reader = environment().reader;
  }
  if (reader) return reader(name);
  const char* value = std::getenv(name.c_str());
  // A variable that is set but empty comes back as an empty string, not as none. Settings that
  // test only for presence depend on that difference.
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// The whole text as a float, as strtof reads it in the C locale; none when it starts with
// white space or has anything left over.
std::optional<float> parseWholeFloat(const std::string& text) {
  // `strtof` would skip leading white space without a word, so it is refused here.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  char* end = nullptr;
  const float value = std::strtof(text.c_str(), &end);
  // A partly numeric text such as "0.5x" stops before its end and gives none. "inf" and "nan" are
  // read as numbers, so callers have to bear with those values.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// An optional sign and ASCII digits only, within 64 bits.
std::optional<std::int64_t> parseWholeInteger(const std::string& text) {
  // Steps over one sign. An empty text and a lone sign both end up with the index at the end and
  // give none.
  std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (std::size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  }
  // `strtoll` sets `errno` on overflow but does not clear it on success, so an older ERANGE would
  // make a good value look out of range.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// DROVANAUDIO_BIAS_LOG set to anything but "", "0" or "false" (any case); read once.
bool biasLogEnabled() {
  {
    std::lock_guard lock(environment().mutex);
    if (environment().biasLog) return *environment().biasLog;
  }
  bool enabled = false;
  if (const auto value = readEnvironment("DROVANAUDIO_BIAS_LOG")) {
    const std::string lower = foundation::lowercased(*value);
    enabled = !lower.empty() && lower != "0" && lower != "false";
  }
  std::lock_guard lock(environment().mutex);
  // The lock was open while the variable was read, so another thread may have stored a value
  // first. That one is kept and returned, and all callers agree. The other cached settings follow
  // the same pattern.
  if (!environment().biasLog) environment().biasLog = enabled;
  return *environment().biasLog;
}

// The shortest text that reads back as the same float, whole numbers with ".0".
std::string shortestFloat(float value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // Looks for any one of these characters, not for the whole string. "2" becomes "2.0", while
  // "0.5", "1e+20", "inf" and "nan" stay as they are.
  if (text.find_first_of(".einf") == std::string::npos) text += ".0";
  return text;
}

// --- Array access ------------------------------------------------------------------------------

bool isFloatArray(const MLMultiArray& a) {
  return a.dataType() == MLMultiArrayDataType::float32 ||
         a.dataType() == MLMultiArrayDataType::float16;
}

// The offset counts elements of the storage, not bytes and not logical positions. Whatever is not
// float32 is read as float16, so the type has to be checked beforehand.
float elementAt(const MLMultiArray& a, std::int64_t offset) {
  if (a.dataType() == MLMultiArrayDataType::float32) {
    return static_cast<const float*>(a.dataPointer())[offset];
  }
  return coreml::halfToFloat(static_cast<const std::uint16_t*>(a.dataPointer())[offset]);
}

// `count` values from `offset` on, `stride` apart, as float32 into `dst`: a dense run of
// float16 is widened in one pass.
void readFloats(const MLMultiArray& a, std::int64_t offset, std::int64_t stride, std::int64_t count,
                float* dst) {
  if (a.dataType() == MLMultiArrayDataType::float32) {
    const float* src = static_cast<const float*>(a.dataPointer()) + offset;
    // The stride is in elements. Stride 1 allows a plain copy; other strides gather the values one
    // at a time.
    if (stride == 1) {
      std::copy_n(src, count, dst);
    } else {
      for (std::int64_t i = 0; i < count; ++i) dst[i] = src[i * stride];
    }
  } else if (stride == 1) {
    accelerate::convertHalfToFloat(
        static_cast<const accelerate::Float16Bits*>(a.dataPointer()) + offset, dst,
        static_cast<std::size_t>(count));
  } else {
    for (std::int64_t i = 0; i < count; ++i) dst[i] = elementAt(a, offset + i * stride);
  }
}

// The index of the first largest of `count` floats (NaN never wins; all NaN gives 0), in
// eight lanes the compiler can keep in vector registers.
std::int64_t firstLargest(const float* values, std::int64_t count) {
  constexpr int kLanes = 8;
  float best[kLanes];
  // Positions are kept in 32 bits to match the width of the floats, so callers use this only for
  // counts below the 32-bit limit.
  std::int32_t at[kLanes];
  for (int l = 0; l < kLanes; ++l) {
    best[l] = -std::numeric_limits<float>::infinity();
    at[l] = 0;
  }
  std::int64_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    for (int l = 0; l < kLanes; ++l) {
      const float v = values[i + l];
      // The strict comparison keeps the earlier of two equal values within a lane and is false for
      // NaN, which therefore never replaces a number.
      const bool larger = v > best[l];
      best[l] = larger ? v : best[l];
      at[l] = larger ? static_cast<std::int32_t>(i + l) : at[l];
    }
  }
  float value = best[0];
  std::int64_t index = at[0];
  for (int l = 1; l < kLanes; ++l) {
    // Lanes are not in index order, so a tie goes to the lower index. With the largest value at 3
    // and at 8, lane 0 offers 8, lane 3 offers 3, and 3 wins.
    if (best[l] > value || (best[l] == value && at[l] < index)) {
      value = best[l];
      index = at[l];
    }
  }
  // The rest that does not fill eight lanes: of 20 values, 16 to 19 are compared here. They come
  // after all the others, so a tie leaves the earlier index in place.
  for (; i < count; ++i) {
    if (values[i] > value) {
      value = values[i];
      index = i;
    }
  }
  // Nothing above -infinity: the first element, as a plain scan would give.
  return value == -std::numeric_limits<float>::infinity() ? 0 : index;
}

// The bias rule over one row of logits: a candidate wins when its logit plus its boost beats
// the best so far, starting from the plain choice.
template <class ValueAt>
std::int64_t biasedChoice(NemotronVocabularyBias& bias, std::int64_t plain, std::int64_t count,
                          const ValueAt& valueAt) {
  // The plain choice enters with its bare logit, so a boost decides only when it closes the gap.
  // Against a plain logit of 5.0, a candidate at 3.0 with a boost of 2.5 reaches 5.5 and wins;
  // with a boost of 2.0 it only ties and loses.
  const auto& candidates = bias.currentCandidates();
  if (candidates.empty()) return plain;
  // A plain choice outside the row has no logit to read, so it starts from the lowest finite value
  // and nearly any candidate can beat it.
  float best = plain >= 0 && plain < count ? valueAt(plain) : -std::numeric_limits<float>::max();
  std::int64_t choice = plain;
  for (const auto& candidate : candidates) {
    // A candidate id outside this row must not be used as an index.
    if (candidate.tokenId < 0 || candidate.tokenId >= count) continue;
    const float boosted = valueAt(candidate.tokenId) + candidate.boost;
    if (boosted > best) {
      best = boosted;
      choice = candidate.tokenId;
    }
  }
  return choice;
}

// The prediction network's inputs for one step: the last token and its length (in the stored
// buffers unless fresh ones are asked for or none are stored) and the recurrent state.
ArrayMap predictionInputs(const StreamingNemotronMultilingualAsrManager::StepBuffers& buffers,
                          bool freshTokenBuffers, std::int32_t lastToken, const ArrayPtr& h,
                          const ArrayPtr& c) {
  // The stored buffer is overwritten at each step. That works because the prediction that reads it
  // has returned before the next token is written.
  ArrayPtr token = freshTokenBuffers ? nullptr : buffers.tokenInput;
  if (!token) token = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
  token->setNumber(0, lastToken);
  ArrayPtr tokenLength = freshTokenBuffers ? nullptr : buffers.tokenLength;
  if (!tokenLength) tokenLength = ml::int32Scalar(1);
  return {{"token", token}, {"token_length", tokenLength}, {"h_in", h}, {"c_in", c}};
}

[[noreturn]] void fail(const std::string& name, const std::string& what) {
  throw ASRError::processingFailed("Unexpected \"" + name + "\" output: " + what);
}

// A float source of rank 3 and first dimension 1.
void requireFrames(const MLMultiArray& a, const std::string& name) {
  if (!isFloatArray(a)) fail(name, "not float16 or float32");
  if (a.shape().size() != 3 || a.shape()[0] != 1) {
    fail(name, "shape " + ml::shapeText(a.shape()) + " is not [1, n, m]");
  }
}

// The first `count` elements of a dense float32 destination.
float* denseFloats(MLMultiArray& destination, std::int64_t count, const std::string& name) {
  // The values are written one after another from the start, which a padded or shorter destination
  // could not take. A larger one is accepted, and its remaining elements keep their old values.
  if (destination.dataType() != MLMultiArrayDataType::float32 || !destination.isContiguous() ||
      destination.count() < count) {
    fail(name, std::to_string(count) + " values do not fit the step buffer " +
                   ml::shapeText(destination.shape()));
  }
  return static_cast<float*>(destination.dataPointer());
}

ArrayPtr newFloats(std::vector<std::int64_t> shape) {
  return MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
}

// A dense copy of an array (the stateful encoder's state is changed in place by a prediction).
ArrayPtr cloneArray(const MLMultiArray& source) {
  auto copy = MLMultiArray::make(source.shape(), source.dataType());
  // Contiguous storage can be copied as one block. With gaps in the source, the elements are
  // copied by logical index so that the gaps are left behind.
  if (source.isContiguous()) {
    std::memcpy(copy->dataPointer(), source.dataPointer(),
                static_cast<std::size_t>(source.count()) * source.elementSize());
  } else {
    for (std::int64_t i = 0; i < source.count(); ++i) copy->setNumber(i, source.number(i));
  }
  return copy;
}

std::shared_ptr<coreml::MLState> cloneState(const coreml::MLState& state) {
  std::map<std::string, ArrayPtr> buffers;
  // Each buffer gets storage of its own, so a prediction that advances the clone leaves the source
  // as it was.
  for (const auto& [name, buffer] : state.buffers()) buffers[name] = cloneArray(*buffer);
  return std::make_shared<coreml::MLState>(std::move(buffers));
}

const coreml::MLPredictionOptions& optionsOr(
    const std::shared_ptr<coreml::MLPredictionOptions>& stored,
    const coreml::MLPredictionOptions& fresh) {
  // Returns a reference to one of the two arguments, so `fresh` has to be a named object that
  // lives through the prediction.
  return stored ? *stored : fresh;
}

// The next chunk's encoder output, computed while the current chunk decodes. It works on
// values captured at its start only and writes nothing of the session.
struct LookAhead {
  // An owned copy, so the job does not depend on the caller's samples. The arrays below are held
  // by shared pointers and stay alive even if the session replaces its own.
  std::vector<float> chunk;
  const NemotronMelExtractor* melExtractor = nullptr;  // lives as long as the chunk call
  std::shared_ptr<coreml::MLModel> encoder;
  ArrayPtr cacheChannel, cacheTime, cacheLen, melCache;
  std::int32_t promptId = 0;
  std::int64_t totalMelFrames = 0, melFeatures = 0, preEncodeCache = 0;
};

struct LookAheadResult {
  // All pointers empty means that the look-ahead brought nothing usable, and the next chunk then
  // runs its own encoder step.
  ArrayPtr encoded, encoderProj, cacheChannel, cacheTime, cacheLen, melCache;
};

LookAheadResult runLookAhead(const LookAhead& job) {
  const auto mel = job.melExtractor->extract(job.chunk);
  const ArrayMap inputs = {
      {"mel",
       StreamingNemotronMultilingualAsrManager::makeEncoderInput(
           job.melCache.get(), *mel, job.totalMelFrames, job.melFeatures, job.preEncodeCache)},
      {"mel_length", ml::int32Scalar(static_cast<std::int32_t>(job.totalMelFrames))},
      {"cache_channel", job.cacheChannel},
      {"cache_time", job.cacheTime},
      {"cache_len", job.cacheLen},
      {"prompt_id", ml::int32Scalar(job.promptId)}};
  // Fresh options: the stored ones back "encoded" with the array the decode is reading.
  const auto output = job.encoder->prediction(coreml::MLDictionaryFeatureProvider(inputs),
                                              coreml::MLPredictionOptions());
  LookAheadResult result;
  result.encoded = ml::arrayFeature(*output, "encoded");
  result.cacheChannel = ml::arrayFeature(*output, "cache_channel_out");
  result.cacheTime = ml::arrayFeature(*output, "cache_time_out");
  result.cacheLen = ml::arrayFeature(*output, "cache_len_out");
  // Output and caches are of use only together: without one of them the next chunk could not go on
  // from the right place, so the whole result is dropped.
  if (!result.encoded || !result.cacheChannel || !result.cacheTime || !result.cacheLen) {
    return {};
  }
  // May be missing. The decode then uses step models that take the encoder frame itself.
  result.encoderProj = ml::arrayFeature(*output, "encoder_proj");
  // The tail of this mel is the left context of the chunk after the one computed here.
  result.melCache = StreamingNemotronMultilingualAsrManager::makeMelCacheTail(*mel, job.melFeatures,
                                                                              job.preEncodeCache);
  return result;
}

float chunkRms(std::span<const float> chunk) {
  // Summed in double so that long chunks lose no precision. An empty chunk would divide zero by
  // zero and give NaN, so callers test for empty first.
  double sum = 0.0;
  for (const float x : chunk) sum += static_cast<double>(x) * x;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(chunk.size())));
}

}  // namespace

// --- Environment values ----------------------------------------------------------------------

std::optional<std::string> StreamingNemotronMultilingualAsrManager::environmentValue(
    const std::string& name) {
  return readEnvironment(name);
}

void StreamingNemotronMultilingualAsrManager::setEnvironmentReader(EnvironmentReader reader) {
  std::lock_guard lock(environment().mutex);
  environment().reader = std::move(reader);
  // Drops the values worked out with the old reader, so that the next question for each setting
  // goes to the new one.
  environment().vadThreshold.reset();
  environment().vadHangover.reset();
  environment().biasLog.reset();
  environment().blankRescueEnabled.reset();
  environment().rescueThreshold.reset();
}

bool StreamingNemotronMultilingualAsrManager::blankRescueActive() {
  std::optional<bool> enabled;
  {
    std::lock_guard lock(environment().mutex);
    enabled = environment().blankRescueEnabled;
  }
  if (!enabled) {
    // Any value switches the rescue off but "0", "false" and "no".
    bool value = true;
    if (const auto disabled = readEnvironment("DROVANAUDIO_DISABLE_BLANK_RESCUE")) {
      value = isExplicitlyDisabled(*disabled);
    }
    std::lock_guard lock(environment().mutex);
    if (!environment().blankRescueEnabled) environment().blankRescueEnabled = value;
    enabled = environment().blankRescueEnabled;
  }
  // A threshold of zero or less, or NaN, switches the rescue off as well. The mutex must be free
  // here because the threshold getter locks it.
  return *enabled && blankRescueRmsThreshold() > 0.0f;
}

float StreamingNemotronMultilingualAsrManager::blankRescueRmsThreshold() {
  {
    std::lock_guard lock(environment().mutex);
    if (environment().rescueThreshold) return *environment().rescueThreshold;
  }
  float threshold = 0.0025f;
  if (const auto text = readEnvironment("DROVANAUDIO_RESCUE_RMS_THRESHOLD")) {
    // Text that is not a number keeps the default. A number is taken as it is, even a negative
    // one, which then turns the rescue off in `blankRescueActive`.
    if (const auto value = parseWholeFloat(*text)) threshold = *value;
  }
  std::lock_guard lock(environment().mutex);
  if (!environment().rescueThreshold) environment().rescueThreshold = threshold;
  return *environment().rescueThreshold;
}

float StreamingNemotronMultilingualAsrManager::vadRmsThreshold() {
  {
    std::lock_guard lock(environment().mutex);
    if (environment().vadThreshold) return *environment().vadThreshold;
  }
  // Zero means that the gate is off, which is the default.
  float threshold = 0.0f;
  if (const auto text = readEnvironment("DROVANAUDIO_VAD_RMS_THRESHOLD")) {
    const auto value = parseWholeFloat(*text);
    // Only values strictly between 0 and 1 are taken. With "1.5", "0" or "nan" the gate stays off.
    if (value && *value > 0.0f && *value < 1.0f) threshold = *value;
  }
  std::lock_guard lock(environment().mutex);
  if (!environment().vadThreshold) environment().vadThreshold = threshold;
  return *environment().vadThreshold;
}

std::int64_t StreamingNemotronMultilingualAsrManager::vadHangoverChunks() {
  {
    std::lock_guard lock(environment().mutex);
    if (environment().vadHangover) return *environment().vadHangover;
  }
  std::int64_t hangover = 2;
  if (const auto text = readEnvironment("DROVANAUDIO_VAD_HANGOVER_CHUNKS")) {
    const auto value = parseWholeInteger(*text);
    // Zero, negative or unreadable values keep the default of 2.
    if (value && *value >= 1) hangover = *value;
  }
  std::lock_guard lock(environment().mutex);
  if (!environment().vadHangover) environment().vadHangover = hangover;
  return *environment().vadHangover;
}

// --- Frame layouts -----------------------------------------------------------------------------

std::shared_ptr<MLMultiArray> StreamingNemotronMultilingualAsrManager::makeEncoderInput(
    const MLMultiArray* melCache, const MLMultiArray& mel, std::int64_t totalMelFrames,
    std::int64_t melFeatures, std::int64_t preEncodeCache) {
  requireFrames(mel, "mel");
  if (mel.shape()[1] < melFeatures)
    fail("mel", "fewer than " + std::to_string(melFeatures) + " bins");
  // Laid out as bins by frames: in each bin the first `preEncodeCache` columns are for the tail of
  // the previous chunk, and the new frames follow.
  auto out = newFloats({1, melFeatures, totalMelFrames});
  float* dst = static_cast<float*>(out->dataPointer());
  if (melCache) {
    requireFrames(*melCache, "mel cache");
    if (melCache->shape()[1] < melFeatures) fail("mel cache", "too few bins");
    const auto width = std::min(melCache->shape()[2], preEncodeCache);
    // Source positions are worked out from the strides, so an array with gaps in its storage is
    // read correctly; the destination is dense and needs only its width.
    const auto& s = melCache->strides();
    for (std::int64_t i = 0; i < melFeatures; ++i) {
      for (std::int64_t j = 0; j < width; ++j) {
        dst[i * totalMelFrames + j] = elementAt(*melCache, i * s[1] + j * s[2]);
      }
    }
  }
  // With 121 frames in total and a cache of 9, at most 112 new frames go to columns 9 to 120.
  // Further ones are dropped, and a shorter mel fills fewer columns.
  const auto frames =
      std::max<std::int64_t>(0, std::min(totalMelFrames - preEncodeCache, mel.shape()[2]));
  const auto& s = mel.strides();
  for (std::int64_t i = 0; i < melFeatures; ++i) {
    for (std::int64_t j = 0; j < frames; ++j) {
      dst[i * totalMelFrames + preEncodeCache + j] = elementAt(mel, i * s[1] + j * s[2]);
    }
  }
  return out;
}

std::shared_ptr<MLMultiArray> StreamingNemotronMultilingualAsrManager::makeMelCacheTail(
    const MLMultiArray& mel, std::int64_t melFeatures, std::int64_t preEncodeCache) {
  requireFrames(mel, "mel");
  if (mel.shape()[1] < melFeatures) fail("mel", "too few bins");
  const auto frames = mel.shape()[2];
  // A mel shorter than the cache gives a narrower tail, and `makeEncoderInput` goes by the width
  // it finds.
  const auto n = std::min(frames, preEncodeCache);
  if (n < 1) return nullptr;  // nothing to keep: the next input starts with zeros
  auto out = newFloats({1, melFeatures, n});
  float* dst = static_cast<float*>(out->dataPointer());
  const auto& s = mel.strides();
  for (std::int64_t i = 0; i < melFeatures; ++i) {
    for (std::int64_t j = 0; j < n; ++j) {
      // Takes the last n columns: of 112 frames with n at 9, columns 103 to 111 become 0 to 8.
      dst[i * n + j] = elementAt(mel, i * s[1] + (frames - n + j) * s[2]);
    }
  }
  return out;
}

void StreamingNemotronMultilingualAsrManager::copyEncoderFrame(const MLMultiArray& source,
                                                               std::int64_t frame,
                                                               MLMultiArray& destination,
                                                               const std::string& name) {
  requireFrames(source, name);
  if (frame < 0 || frame >= source.shape()[2]) fail(name, "no frame " + std::to_string(frame));
  const auto d = source.shape()[1];
  float* dst = denseFloats(destination, d, name);
  // The encoder output is [1, channels, frames], so a frame is a column: the start moves by the
  // frame stride and the values lie one channel stride apart.
  readFloats(source, frame * source.strides()[2], source.strides()[1], d, dst);
}

std::shared_ptr<MLMultiArray> StreamingNemotronMultilingualAsrManager::makeEncoderFrame(
    const MLMultiArray& source, std::int64_t frame, const std::string& name) {
  requireFrames(source, name);
  auto out = newFloats({1, source.shape()[1], 1});
  // The copy does the check of the frame number, so a bad one throws here as well.
  copyEncoderFrame(source, frame, *out, name);
  return out;
}

void StreamingNemotronMultilingualAsrManager::copyProjectedFrame(const MLMultiArray& source,
                                                                 std::int64_t frame,
                                                                 MLMultiArray& destination,
                                                                 const std::string& name) {
  requireFrames(source, name);
  if (frame < 0 || frame >= source.shape()[1]) fail(name, "no row " + std::to_string(frame));
  const auto h = source.shape()[2];
  float* dst = denseFloats(destination, h, name);
  // The projection is [1, frames, width], the other way round from the encoder output: a frame is
  // a row, and its values are one width stride apart.
  readFloats(source, frame * source.strides()[1], source.strides()[2], h, dst);
}

std::shared_ptr<MLMultiArray> StreamingNemotronMultilingualAsrManager::makeProjectedFrame(
    const MLMultiArray& source, std::int64_t frame, const std::string& name) {
  requireFrames(source, name);
  auto out = newFloats({1, 1, source.shape()[2]});
  copyProjectedFrame(source, frame, *out, name);
  return out;
}

std::shared_ptr<MLMultiArray> StreamingNemotronMultilingualAsrManager::makeDecoderOutputStep(
    const MLMultiArray& source, const std::string& name) {
  requireFrames(source, name);
  auto out = newFloats({1, source.shape()[1], 1});
  // Keeps only the first time step of the prediction network's output, as a dense float32 array of
  // [1, channels, 1], which is what the joint models are given.
  copyEncoderFrame(source, 0, *out, name);
  return out;
}

std::int64_t StreamingNemotronMultilingualAsrManager::argmaxIndex(const MLMultiArray& logits,
                                                                  const std::string& name) {
  if (!isFloatArray(logits)) fail(name, "not float16 or float32");
  const auto count = logits.count();
  // The lane scan needs dense float32 and positions that fit 32 bits. Everything else takes the
  // loop below, which follows the same rules: the first of equal values wins, NaN never does, and
  // an empty or all-NaN array gives 0.
  if (logits.isContiguous() && logits.dataType() == MLMultiArrayDataType::float32 &&
      count < std::numeric_limits<std::int32_t>::max()) {
    return firstLargest(static_cast<const float*>(logits.dataPointer()), count);
  }
  std::int64_t best = 0;
  float bestValue = -std::numeric_limits<float>::infinity();
  for (std::int64_t i = 0; i < count; ++i) {
    // The loop counts logical positions, which have to be turned into storage offsets when the
    // array has gaps.
    const float value = elementAt(logits, logits.storageOffset(i));
    if (value > bestValue) {
      best = i;
      bestValue = value;
    }
  }
  return best;
}

// --- The chunk -------------------------------------------------------------------------------

// What one chunk works on until it completes: nothing of it reaches the session before then.
struct StreamingNemotronMultilingualAsrManager::ChunkRun {
  // The projection is null when the encoder gave none, which also rules out the speculative
  // windows.
  ArrayPtr encoded, encoderProj;
  std::int64_t frames = 0;
  // The recurrent state and the token that the next prediction starts from. They move together and
  // only when a token is emitted, so a blank leaves them as they are.
  ArrayPtr h, c;
  std::int32_t lastToken = 0;
  ChunkOutcome outcome;
  std::uint64_t decodeStart = 0;
  // Counted here and added to the session's totals only after the decode succeeded.
  std::int64_t windows = 0, allBlankWindows = 0, hitWindows = 0;
};

// How a decode step runs: in the greedy loop, or draining a speculative hit (always the stored
// token buffers, default options for the bare pair, and messages of its own).
struct StreamingNemotronMultilingualAsrManager::StepMode {
  bool freshTokenBuffers = false;
  bool drain = false;
};

bool StreamingNemotronMultilingualAsrManager::silentChunkGate(std::span<const float> chunk) {
  // Works with a run length: under a hangover of 2 the first low chunk is still decoded, the
  // second and the following ones are skipped, and one chunk that is not low starts the count
  // again.
  const float threshold = vadRmsThreshold();
  if (threshold <= 0.0f) return false;
  const bool low = chunk.empty() || chunkRms(chunk) < threshold;  // NaN is not low
  if (!low) {
    vadConsecutiveLowChunks_ = 0;
    return false;
  }
  ++vadConsecutiveLowChunks_;
  if (vadConsecutiveLowChunks_ < vadHangoverChunks()) return false;
  ++vadSkipCount_;
  // A skipped chunk still moves the time base, so tokens of later chunks keep their true place in
  // the stream. 17920 samples move it by 14 frames.
  absoluteFrameBase_ += static_cast<std::int64_t>(chunk.size()) / kSamplesPerFrame;
  // Skipped audio has been dealt with and must not be offered again, so it counts as consumed.
  ++consumedChunks_;
  return true;
}

void StreamingNemotronMultilingualAsrManager::processChunk(
    std::span<const float> chunk, std::optional<std::span<const float>> nextChunk) {
  // Models, caches, recurrent state and tokenizer must all be in place, and this is checked before
  // any counter moves.
  if (!melExtractor_ || !models_.encoder || !state_.cacheChannel || !state_.cacheTime ||
      !state_.cacheLen || !state_.hState || !state_.cState || !tokenizer_) {
    throw ASRError::notInitialized();
  }
  ++chunkCount_;
  // Both values are read before the gate runs, because the gate may change the run of low chunks.
  const auto lowRun = vadConsecutiveLowChunks_;
  const auto processedBefore = processedChunks_;
  if (silentChunkGate(chunk)) return;
  try {
    decodeChunkWithModels(chunk, nextChunk);
  } catch (...) {
    // A chunk that did not complete leaves the gate as it found it: it is decoded again.
    if (processedChunks_ == processedBefore) vadConsecutiveLowChunks_ = lowRun;
    throw;
  }
}

void StreamingNemotronMultilingualAsrManager::decodeChunkWithModels(
    std::span<const float> chunk, std::optional<std::span<const float>> nextChunk) {
  // Until the decode completes the chunk changes nothing of the session: the encoder's
  // streaming state and the hand-over slot are restored when any step fails (the stateful
  // encoder's state is advanced in place, so a copy is kept).
  const StreamingState before = state_;
  const auto prefetchedBefore = std::make_pair(prefetchedEncoded_, prefetchedEncoderProj_);
  // The session goes on with the clone and `before` keeps the untouched original, so restoring is
  // a matter of putting the old handles back.
  if (state_.encoderState) state_.encoderState = cloneState(*before.encoderState);
  const auto restore = [&] {
    state_ = before;
    prefetchedEncoded_ = prefetchedBefore.first;
    prefetchedEncoderProj_ = prefetchedBefore.second;
  };
  // The bias observes the chunk's tokens as they come; a failed chunk puts its context back.
  const auto biasContext =
      vocabularyBias_ ? std::optional<std::u32string>(vocabularyBias_->context()) : std::nullopt;
  // Remembers which bias object the context came from. A bias that was replaced meanwhile must not
  // receive the context of its predecessor.
  const auto* biasBefore = vocabularyBias_.get();
  const auto processedBefore = processedChunks_;
  ChunkRun run;
  std::future<LookAheadResult> lookAhead;
  try {
    // Has to come before the look-ahead, which starts from the caches and the mel tail that this
    // step leaves in the state.
    runEncoder(chunk, run);
    // The next chunk's mel and encoder step run meanwhile when it is already buffered, worth
    // decoding and the encoder keeps its caches in tensors.
    const float threshold = vadRmsThreshold();
    // The slot is used by whichever chunk comes next, so nothing is prepared for a chunk that the
    // silence gate could skip. The variable counts by its presence alone: even "0" turns the
    // look-ahead off.
    if (nextChunk && !state_.encoderState && prefetchMelExtractor_ &&
        !readEnvironment("DROVANAUDIO_DISABLE_TRIPLE_STAGE") &&
        (threshold <= 0.0f || (!nextChunk->empty() && !(chunkRms(*nextChunk) < threshold)))) {
      LookAhead job{std::vector<float>(nextChunk->begin(), nextChunk->end()),
                    prefetchMelExtractor_.get(),
                    models_.encoder,
                    state_.cacheChannel,
                    state_.cacheTime,
                    state_.cacheLen,
                    state_.melCache,
                    currentPromptId_,
                    config_.totalMelFrames,
                    config_.melFeatures,
                    config_.preEncodeCache};
      // Asks for a thread of its own. The default policy may put the work off until the result is
      // fetched, which would gain no time.
      lookAhead = std::async(std::launch::async, runLookAhead, std::move(job));
    }
    // The decode works on copies of the handles, so the session keeps its old state and last token
    // until the whole chunk has succeeded.
    run.h = state_.hState;
    run.c = state_.cState;
    run.lastToken = state_.lastToken;
    run.decodeStart = nowNanos();
    // Speculative blank windows need the bare prediction network, the batched joint and the
    // chunk's projection in the width the window holds; the switch is read for every chunk.
    const bool speculative =
        !isExplicitlyDisabled(readEnvironment("DROVANAUDIO_ENABLE_SMART_SPECULATIVE")) &&
        models_.jointNoEncProjBatched && models_.decoder && run.encoderProj &&
        run.encoderProj->shape()[2] == kProjectedWidth;
    // Both loops fill the same run in the same way, so nothing below depends on which of them was
    // used.
    if (speculative) {
      speculativeDecode(run);
    } else {
      greedyDecode(run);
    }
  } catch (...) {
    // The job reads the mel extractor through a plain pointer, so it has to end before this call
    // is left.
    if (lookAhead.valid()) lookAhead.wait();  // its result is dropped
    restore();
    if (vocabularyBias_ && vocabularyBias_.get() == biasBefore && biasContext) {
      vocabularyBias_->restoreContext(*biasContext);
    }
    throw;
  }
  decNanos_ += nowNanos() - run.decodeStart;
  // From here the results of the decode go into the session; up to this line a failure could drop
  // them together with the run.
  state_.hState = run.h;
  state_.cState = run.c;
  state_.lastToken = run.lastToken;
  specWindowsTotal_ += run.windows;
  specWindowsAllBlank_ += run.allBlankWindows;
  specWindowsHitNonBlank_ += run.hitWindows;
  run.outcome.frames = run.frames;
  // The chunk is complete: from here on it counts as consumed, and a failing look-ahead only
  // costs the next chunk its head start (its error is still reported).
  std::exception_ptr lookAheadError;
  if (lookAhead.valid()) {
    try {
      auto ahead = lookAhead.get();
      // An empty result leaves the caches as this chunk's encoder step left them, and the next
      // chunk is encoded in the normal way.
      if (ahead.encoded) {
        prefetchedEncoded_ = std::move(ahead.encoded);
        prefetchedEncoderProj_ = std::move(ahead.encoderProj);
        // These caches already stand behind the next chunk, so they belong to the output in the
        // slot: that output has to be used before the encoder runs again.
        state_.cacheChannel = std::move(ahead.cacheChannel);
        state_.cacheTime = std::move(ahead.cacheTime);
        state_.cacheLen = std::move(ahead.cacheLen);
        state_.melCache = std::move(ahead.melCache);
      }
    } catch (...) {
      lookAheadError = std::current_exception();
    }
  }
  try {
    adoptChunk(run.outcome);
  } catch (...) {
    // If the count has not moved, the chunk was not adopted and the session goes back to its
    // start, including the look-ahead results just stored.
    if (processedChunks_ == processedBefore) restore();
    throw;
  }
  // Thrown last, so that the tokens of this chunk are already adopted when the caller sees the
  // error.
  if (lookAheadError) std::rethrow_exception(lookAheadError);
}

void StreamingNemotronMultilingualAsrManager::runEncoder(std::span<const float> chunk,
                                                         ChunkRun& run) {
  const auto t0 = nowNanos();
  // The stored output is taken without a look at `chunk`, so the caller has to pass the same
  // samples here that it passed as the next chunk before. Caches and mel tail were moved on
  // together with the slot.
  if (prefetchedEncoded_) {
    run.encoded = std::move(prefetchedEncoded_);
    run.encoderProj = std::move(prefetchedEncoderProj_);
    prefetchedEncoded_.reset();
    prefetchedEncoderProj_.reset();
    prepNanos_ += nowNanos() - t0;
  } else {
    const auto mel = melExtractor_->extract(chunk);
    prepNanos_ += nowNanos() - t0;
    const auto tE = nowNanos();
    ArrayMap inputs = {
        {"mel", makeEncoderInput(state_.melCache.get(), *mel, config_.totalMelFrames,
                                 config_.melFeatures, config_.preEncodeCache)},
        {"mel_length", ml::int32Scalar(static_cast<std::int32_t>(config_.totalMelFrames))},
        {"cache_len", state_.cacheLen},
        {"prompt_id", ml::int32Scalar(currentPromptId_)}};
    const coreml::MLPredictionOptions fresh;
    const auto& options = optionsOr(options_.encoder, fresh);
    std::shared_ptr<coreml::MLFeatureProvider> output;
    // A stateful encoder keeps its channel and time caches in its own state and changes them in
    // place; only their length still travels as an array.
    if (state_.encoderState) {
      output = models_.encoder->prediction(coreml::MLDictionaryFeatureProvider(inputs),
                                           *state_.encoderState, options);
      if (auto length = ml::arrayFeature(*output, "cache_len_out")) state_.cacheLen = length;
    } else {
      inputs.emplace("cache_channel", state_.cacheChannel);
      inputs.emplace("cache_time", state_.cacheTime);
      output = models_.encoder->prediction(coreml::MLDictionaryFeatureProvider(inputs), options);
      // An output that the model does not give leaves the previous cache in place.
      if (auto a = ml::arrayFeature(*output, "cache_channel_out")) state_.cacheChannel = a;
      if (auto a = ml::arrayFeature(*output, "cache_time_out")) state_.cacheTime = a;
      if (auto a = ml::arrayFeature(*output, "cache_len_out")) state_.cacheLen = a;
    }
    run.encoded = ml::arrayFeature(*output, "encoded");
    if (!run.encoded) throw ASRError::processingFailed("Encoder failed to produce output");
    run.encoderProj = ml::arrayFeature(*output, "encoder_proj");
    // A backed output is refilled by the next prediction: keep this chunk's values.
    if (options_.encoder) {
      // The look-ahead or a later chunk may run the encoder while these values are still being
      // read.
      run.encoded = cloneArray(*run.encoded);
      if (run.encoderProj) run.encoderProj = cloneArray(*run.encoderProj);
    }
    encNanos_ += nowNanos() - tE;
    state_.melCache = makeMelCacheTail(*mel, config_.melFeatures, config_.preEncodeCache);
  }
  requireFrames(*run.encoded, "encoded");
  // Checked for prefetched and fresh outputs alike, since the frame copies and step buffers rely
  // on these dimensions.
  if (run.encoded->shape()[1] != config_.encoderDim) {
    fail("encoded", "shape " + ml::shapeText(run.encoded->shape()) + " is not [1, " +
                        std::to_string(config_.encoderDim) + ", T]");
  }
  // The number of frames comes from the output itself, and both decode loops run to it.
  run.frames = run.encoded->shape()[2];
  if (run.encoderProj) {
    requireFrames(*run.encoderProj, "encoder_proj");
    const auto& shape = run.encoderProj->shape();
    // A stored step buffer fixes the width of the projection; without one any width will do, as a
    // fitting frame is made for each step.
    const bool widthFits =
        !stepBuffers_.encoderProjStep || shape[2] == stepBuffers_.encoderProjStep->count();
    if (shape[1] != run.frames || !widthFits) {
      fail("encoder_proj", "shape " + ml::shapeText(shape) + " does not hold " +
                               std::to_string(run.frames) + " rows of the projected width");
    }
  }
}

void StreamingNemotronMultilingualAsrManager::frameInputs(const ChunkRun& run, std::int64_t frame,
                                                          ArrayPtr& encoderFrame,
                                                          ArrayPtr& projectedFrame) {
  // The stored buffers are refilled for each frame, so the arrays handed out are valid only until
  // the next call.
  encoderFrame = stepBuffers_.encoderStep;
  if (encoderFrame) {
    copyEncoderFrame(*run.encoded, frame, *encoderFrame, "encoded");
  } else {
    encoderFrame = makeEncoderFrame(*run.encoded, frame, "encoded");
  }
  // A null projection is the signal for `decodeStep` to leave out the model that needs one.
  projectedFrame.reset();
  if (run.encoderProj && models_.decoderJointNoEncProj) {
    projectedFrame = stepBuffers_.encoderProjStep;
    if (projectedFrame) {
      copyProjectedFrame(*run.encoderProj, frame, *projectedFrame, "encoder_proj");
    } else {
      projectedFrame = makeProjectedFrame(*run.encoderProj, frame, "encoder_proj");
    }
  }
}

void StreamingNemotronMultilingualAsrManager::emitToken(ChunkRun& run, std::int64_t token,
                                                        std::int64_t frame, ArrayPtr h,
                                                        ArrayPtr c) {
  run.outcome.tokenIds.push_back(token);
  // The bias has to see the token before the next choice is made, because its candidates depend on
  // what came before.
  if (vocabularyBias_) vocabularyBias_->observe(token);
  // Ids and frames grow together: entry n of one list belongs to entry n of the other.
  run.outcome.tokenFrames.push_back(frame);
  // The state that came out along with the token becomes the input of the next step. After a blank
  // this method is not called and the new state is dropped.
  run.h = std::move(h);
  run.c = std::move(c);
  run.lastToken = static_cast<std::int32_t>(token);
}

void StreamingNemotronMultilingualAsrManager::greedyDecode(ChunkRun& run) {
  // For each frame the step is repeated until it gives a blank or ten tokens are out. The next
  // frame then starts from the state and token of the last emission.
  for (std::int64_t t = 0; t < run.frames; ++t) {
    ArrayPtr encoderFrame, projectedFrame;
    frameInputs(run, t, encoderFrame, projectedFrame);
    StepMode mode;
    // Tests only whether the variable is present, so any value, even an empty one, asks for new
    // token buffers.
    mode.freshTokenBuffers = readEnvironment("DROVANAUDIO_DISABLE_TOKEN_PREALLOC").has_value();
    for (int symbols = 0; symbols < kMaxSymbolsPerFrame; ++symbols) {
      ArrayPtr hOut, cOut;
      const auto token = decodeStep(run, mode, encoderFrame, projectedFrame, hOut, cOut);
      if (token == config_.blankIdx) break;
      emitToken(run, token, t, std::move(hOut), std::move(cOut));
    }
  }
}

// Windows of K frames scored against one prediction-network output: a window whose frames are
// all blank is skipped whole; at the first frame that is not, its token is emitted and the
// frame is finished by the step models before the next window starts after it.
void StreamingNemotronMultilingualAsrManager::speculativeDecode(ChunkRun& run) {
  const auto k = jointNoEncProjBatchedK_;
  // Kept between chunks and made anew only when the window length has changed.
  if (!encProjBatchReusable_ || encProjBatchReusable_->shape()[1] != k) {
    encProjBatchReusable_ = newFloats({1, k, kProjectedWidth});
  }
  const auto& source = *run.encoderProj;
  const auto rowStride = source.strides()[1];
  const auto channelStride = source.strides()[2];
  const coreml::MLPredictionOptions fresh;
  // There is no step in the loop header, because the advance depends on the result: a whole window
  // after blanks, or just past the frame of a hit.
  for (std::int64_t start = 0; start < run.frames;) {
    // The last window can be short: 14 frames in windows of 4 start at 0, 4, 8 and 12, the last
    // with 2 valid rows.
    const auto valid = std::min(run.frames - start, k);
    // One prediction serves the whole window because blanks change neither the last token nor the
    // state. Each frame up to the first hit would have received the same output in the greedy
    // loop.
    const ArrayMap decoderInputs =
        predictionInputs(stepBuffers_, false, run.lastToken, run.h, run.c);
    const auto decoded = models_.decoder->prediction(
        coreml::MLDictionaryFeatureProvider(decoderInputs), optionsOr(options_.decoder, fresh));
    auto decoderOut = ml::arrayFeature(*decoded, "decoder_out");
    auto h = ml::arrayFeature(*decoded, "h_out");
    auto c = ml::arrayFeature(*decoded, "c_out");
    if (!decoderOut || !h || !c) throw ASRError::processingFailed("Speculative decoder failed");

    float* rows = static_cast<float*>(encProjBatchReusable_->dataPointer());
    for (std::int64_t i = 0; i < k; ++i) {
      float* row = rows + i * kProjectedWidth;
      if (i >= valid) {
        // Clears what an earlier window left in the rows past the end. The model still gets its
        // fixed K rows, but the results of these are not read.
        std::fill(row, row + kProjectedWidth, 0.0f);
        continue;
      }
      readFloats(source, (start + i) * rowStride, channelStride, kProjectedWidth, row);
    }
    const ArrayMap jointInputs = {{"encoder_proj", encProjBatchReusable_},
                                  {"decoder", makeDecoderOutputStep(*decoderOut, "decoder_out")}};
    const auto joined =
        models_.jointNoEncProjBatched->prediction(coreml::MLDictionaryFeatureProvider(jointInputs),
                                                  optionsOr(options_.jointNoEncProjBatched, fresh));
    const auto logits = ml::arrayFeature(*joined, "logits");
    if (!logits) throw ASRError::processingFailed("Speculative joint_noencproj_batched failed");
    const auto& shape = logits->shape();
    if (!isFloatArray(*logits)) fail("logits", "not float16 or float32");
    // A batch may hold more rows than are valid, but not fewer, and each row needs at least one
    // value.
    if (shape.size() != 4 || shape[1] < valid || shape[3] < 1) {
      fail("logits", "shape " + ml::shapeText(shape) + " does not hold " + std::to_string(valid) +
                         " rows of [1, K, 1, V]");
    }

    ++run.windows;
    std::int64_t hit = -1, emitted = config_.blankIdx;
    // Stops at the first row that is not blank. The rows after it were scored with a prediction
    // that the new token makes out of date.
    for (std::int64_t i = 0; i < valid && hit < 0; ++i) {
      emitted = windowRowToken(*logits, i);
      if (emitted != config_.blankIdx) hit = i;
    }
    if (hit < 0) {
      ++run.allBlankWindows;
      start += valid;
      continue;
    }
    ++run.hitWindows;
    const auto frame = start + hit;
    // The state computed for the window already includes the previous token, so it is the right
    // one to go with this emission.
    emitToken(run, emitted, frame, std::move(h), std::move(c));
    drainFrame(run, frame);
    // With a window at 4 and a hit in row 2, frame 6 is drained and the next window starts at 7,
    // under a new prediction.
    start = frame + 1;
  }
}

std::int64_t StreamingNemotronMultilingualAsrManager::windowRowToken(const MLMultiArray& logits,
                                                                     std::int64_t row) {
  const auto count = logits.shape()[3];
  const auto vocabularyStride = logits.strides()[3];
  // The logits are [1, K, 1, V], so a row starts at its number times the stride of the second
  // dimension.
  const auto base = row * logits.strides()[1];
  // A dense row is read in place (float32) or widened once into a reused buffer (float16).
  const float* dense = nullptr;
  if (vocabularyStride == 1 && count < std::numeric_limits<std::int32_t>::max()) {
    if (logits.dataType() == MLMultiArrayDataType::float32) {
      dense = static_cast<const float*>(logits.dataPointer()) + base;
    } else {
      // The buffer is a member, so its memory is reused from row to row. Its values last only
      // until the next call.
      windowRowValues_.resize(static_cast<std::size_t>(count));
      readFloats(logits, base, 1, count, windowRowValues_.data());
      dense = windowRowValues_.data();
    }
  }
  const auto valueAt = [&](std::int64_t j) {
    return dense ? dense[j] : elementAt(logits, base + j * vocabularyStride);
  };
  // Nothing above the most negative finite value (all -infinity or NaN) reads as blank.
  const float floor = -std::numeric_limits<float>::max();
  std::int64_t plain = config_.blankIdx;
  if (dense) {
    const auto index = firstLargest(dense, count);
    // For a row of NaN the scan returns index 0, whose value fails this test, and the blank chosen
    // above stays.
    if (valueAt(index) > floor) plain = index;
  } else {
    float best = floor;
    // The same rule for a row with gaps, or one too long for the lane scan: the first largest
    // value above the floor wins.
    for (std::int64_t j = 0; j < count; ++j) {
      const float value = valueAt(j);
      if (value > best) {
        best = value;
        plain = j;
      }
    }
  }
  if (!vocabularyBias_) return plain;
  const auto choice = biasedChoice(*vocabularyBias_, plain, count, valueAt);
  if (choice != plain) {
    // The blank id can lie past the end of the row. There is no logit to show then, and the floor
    // stands in for it in the log.
    logBiasFlip(plain, choice, plain < count ? valueAt(plain) : floor, valueAt(choice));
  }
  return choice;
}

// The rest of a speculative hit's frame, with the greedy loop's step models: the hit token
// counts against the frame's limit.
void StreamingNemotronMultilingualAsrManager::drainFrame(ChunkRun& run, std::int64_t frame) {
  ArrayPtr encoderFrame, projectedFrame;
  frameInputs(run, frame, encoderFrame, projectedFrame);
  StepMode mode;
  mode.drain = true;
  // Starts at 1 for the hit itself, so at most nine more tokens follow.
  for (int symbols = 1; symbols < kMaxSymbolsPerFrame; ++symbols) {
    ArrayPtr hOut, cOut;
    const auto token = decodeStep(run, mode, encoderFrame, projectedFrame, hOut, cOut);
    if (token == config_.blankIdx) break;
    emitToken(run, token, frame, std::move(hOut), std::move(cOut));
  }
}

std::int64_t StreamingNemotronMultilingualAsrManager::decodeStep(ChunkRun& run,
                                                                 const StepMode& mode,
                                                                 const ArrayPtr& encoderFrame,
                                                                 const ArrayPtr& projectedFrame,
                                                                 ArrayPtr& hOut, ArrayPtr& cOut) {
  const bool freshTokenBuffers = mode.freshTokenBuffers;
  const auto message = [&](const char* greedy, const char* drain) {
    return mode.drain ? drain : greedy;
  };
  // The run is only read here. The new state goes out through `hOut` and `cOut`, and the caller
  // adopts it only when the token is not blank.
  ArrayMap inputs = predictionInputs(stepBuffers_, freshTokenBuffers, run.lastToken, run.h, run.c);
  const coreml::MLPredictionOptions fresh;
  const bool biased = vocabularyBias_ != nullptr;
  // Serves the fused models that give logits: they differ in the name of the frame input, the
  // options and the error text.
  const auto fusedLogits = [&](const coreml::MLModel& model,
                               const std::shared_ptr<coreml::MLPredictionOptions>& options,
                               const char* frameName, const ArrayPtr& frameArray,
                               const char* failure) {
    inputs.emplace(frameName, frameArray);
    const auto output =
        model.prediction(coreml::MLDictionaryFeatureProvider(inputs), optionsOr(options, fresh));
    auto logits = ml::arrayFeature(*output, "logits");
    hOut = ml::arrayFeature(*output, "h_out");
    cOut = ml::arrayFeature(*output, "c_out");
    if (!logits || !hOut || !cOut) throw ASRError::processingFailed(failure);
    return biasedArgmax(*logits);
  };
  // The order of the paths is the order of preference. This one comes first when there is a
  // projection, and as it gives logits it serves with and without a bias.
  if (models_.decoderJointNoEncProj && projectedFrame) {
    return fusedLogits(*models_.decoderJointNoEncProj, options_.decoderJointNoEncProj,
                       "encoder_proj", projectedFrame,
                       message("B3+B1 fused decoder_joint_noencproj failed", "Drain B3+B1 failed"));
  }
  const bool bare = models_.decoder && models_.joint;
  bool argmaxStep = false;
  if (models_.decoderJointArgmax) {
    // This model returns a finished token id, to which no boost can be applied. With a bias it is
    // therefore passed over if another model gives logits, and used unbiased if none does.
    argmaxStep = !biased || (!models_.decoderJoint && !bare);
  }
  if (argmaxStep) {
    inputs.emplace("encoder", encoderFrame);
    const auto output = models_.decoderJointArgmax->prediction(
        coreml::MLDictionaryFeatureProvider(inputs), optionsOr(options_.decoderJointArgmax, fresh));
    auto id = ml::arrayFeature(*output, "token_id");
    hOut = ml::arrayFeature(*output, "h_out");
    cOut = ml::arrayFeature(*output, "c_out");
    if (!id || !hOut || !cOut) {
      throw ASRError::processingFailed(
          message("Triple-fused decoder_joint_argmax failed", "Drain B2 failed"));
    }
    if (id->count() < 1) fail("token_id", "no element");
    const double value = id->number(0);
    // The id arrives as a double, and converting NaN or a value out of range would be undefined.
    // The limit is that of 32 bits because the last token is stored in that width.
    if (!std::isfinite(value) || value < 0 || value > std::numeric_limits<std::int32_t>::max()) {
      fail("token_id", "not a token id");
    }
    return static_cast<std::int64_t>(value);
  }
  if (models_.decoderJoint) {
    return fusedLogits(*models_.decoderJoint, options_.decoderJoint, "encoder", encoderFrame,
                       message("Fused decoder_joint failed", "Drain B1 failed"));
  }
  if (bare) {
    // The drain runs the pair with default options.
    const auto decoded =
        models_.decoder->prediction(coreml::MLDictionaryFeatureProvider(inputs),
                                    mode.drain ? fresh : optionsOr(options_.decoder, fresh));
    // The pair needs two predictions: the output of the first is cut to one time step and goes
    // into the second together with the encoder frame.
    auto decoderOut = ml::arrayFeature(*decoded, "decoder_out");
    hOut = ml::arrayFeature(*decoded, "h_out");
    cOut = ml::arrayFeature(*decoded, "c_out");
    if (!decoderOut || !hOut || !cOut) {
      throw ASRError::processingFailed(message("Decoder failed", "Drain decoder failed"));
    }
    const ArrayMap jointInputs = {{"encoder", encoderFrame},
                                  {"decoder", makeDecoderOutputStep(*decoderOut, "decoder_out")}};
    const auto joined =
        models_.joint->prediction(coreml::MLDictionaryFeatureProvider(jointInputs),
                                  mode.drain ? fresh : optionsOr(options_.joint, fresh));
    auto logits = ml::arrayFeature(*joined, "logits");
    if (!logits) throw ASRError::processingFailed(message("Joint failed", "Drain joint failed"));
    return biasedArgmax(*logits);
  }
  // Reached when no combination of loaded models can run, for instance when only the projection
  // model is there and the chunk has no projection.
  throw ASRError::processingFailed(
      "No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");
}

// --- Vocabulary bias -------------------------------------------------------------------------

void StreamingNemotronMultilingualAsrManager::setCustomVocabulary(
    std::vector<CustomVocabularyTerm> terms) {
  isolated([&] {
    // The terms are kept even if no bias can be built yet, so a later rebuild can use them once
    // there is a tokenizer.
    vocabularyTerms_ = std::move(terms);
    rebuildVocabularyBias();
  });
}

bool StreamingNemotronMultilingualAsrManager::vocabularyBiasActive() const {
  return isolated([&] { return vocabularyBias_ != nullptr; });
}

void StreamingNemotronMultilingualAsrManager::rebuildVocabularyBias() {
  if (vocabularyTerms_.empty() || !tokenizer_) {
    vocabularyBias_.reset();
    return;
  }
  // True when the loaded models can decode but none of them gives logits. The projection model
  // rules it out, because it gives logits itself.
  const bool argmaxOnly = !models_.decoderJointNoEncProj && models_.decoderJointArgmax &&
                          !models_.decoderJoint && !(models_.decoder && models_.joint);
  if (argmaxOnly) {
    loadDecoderJointForVocabulary();
    // The loader reports failure only by leaving the model unset, so that is what is tested.
    if (!models_.decoderJoint) {
      vocabularyBias_.reset();
      logger_.error(
          "Custom vocabulary requires a logits-producing step decoder, but only the fused-argmax "
          "(decoder_joint_argmax) asset is loaded. Vocabulary biasing is DISABLED. Ship the "
          "decoder_joint_noencproj or decoder_joint asset to enable it.");
      return;
    }
  }
  std::size_t heavy = 0;
  for (const auto& term : vocabularyTerms_) {
    // Counted for the warning only; the terms are passed on with their weights unchanged.
    if (term.weight && *term.weight > NemotronVocabularyBias::maxTermWeight) ++heavy;
  }
  if (heavy != 0) {
    logger_.warning("Custom vocabulary: " + std::to_string(heavy) +
                    " term(s) with weight > 6.0 use the 4.5 default instead (a weight that large "
                    "is a CTC rescoring value, not a per-token logit bonus)");
  }
  std::map<std::int64_t, std::string> vocabulary;
  for (std::int64_t id = 0; id < config_.vocabSize; ++id) {
    // Ids without a piece are left out of the map, so it can have gaps.
    if (auto piece = tokenizer_->rawToken(id)) vocabulary.emplace(id, std::move(*piece));
  }
  vocabularyBias_ = NemotronVocabularyBias::make(vocabularyTerms_, vocabulary,
                                                 NemotronVocabularyBias::defaultTermWeight);
  // A null result means that no term was usable. Decoding then goes on unbiased, as if no
  // vocabulary had been set.
  if (!vocabularyBias_) {
    logger_.warning("Custom vocabulary: no usable terms after length/weight guards");
  } else if (!models_.decoderJointNoEncProj && models_.decoderJointArgmax) {
    logger_.info(
        "Custom vocabulary active: preferring the logits-producing step decoder over the "
        "fused-argmax (decoder_joint_argmax) asset so emissions can be biased");
  }
}

void StreamingNemotronMultilingualAsrManager::loadDecoderJointForVocabulary() {
  // Nothing to do when the model is already loaded, and nowhere to look without a model folder.
  if (models_.decoderJoint || !modelDirectory_) return;
  const auto& folder = *modelDirectory_;
  if (!foundation::FileManager::itemExists(folder / "decoder_joint.mlmodelc") &&
      !foundation::FileManager::itemExists(folder / "decoder_joint.mlpackage")) {
    // Returns without a message, since the caller reports the lack of a logits model itself.
    return;
  }
  try {
    const auto url = compiledModelURL(folder, "decoder_joint.mlmodelc", "decoder_joint.mlpackage",
                                      logger_, compiler_);
    models_.decoderJoint = ModelLoading::load(url, mlConfiguration_);
  } catch (const std::exception& error) {
    // A failed load costs only the bias: the error is logged and not passed on, and decoding
    // continues with the models at hand.
    logger_.warning("Custom vocabulary: failed to load decoder_joint from " + folder.string() +
                    ": " + errorDescription(error));
    return;
  }
  logger_.info(
      "Loaded decoder_joint for custom vocabulary \u2014 the fused-argmax (B2) path exposes no "
      "logits, so biased decoding uses B1");
}

std::int64_t StreamingNemotronMultilingualAsrManager::biasedArgmax(const MLMultiArray& logits) {
  // Found without the bias first, both as the value to beat and as the answer when there is no
  // bias.
  const auto plain = argmaxIndex(logits, "logits");
  if (!vocabularyBias_) return plain;
  const auto valueAt = [&](std::int64_t index) {
    // Logical index and storage offset are the same only when the array has no gaps.
    return elementAt(logits, logits.isContiguous() ? index : logits.storageOffset(index));
  };
  const auto choice = biasedChoice(*vocabularyBias_, plain, logits.count(), valueAt);
  if (choice != plain) logBiasFlip(plain, choice, valueAt(plain), valueAt(choice));
  return choice;
}

void StreamingNemotronMultilingualAsrManager::logBiasFlip(std::int64_t from, std::int64_t to,
                                                          float fromLogit, float toLogit) const {
  // Tested before the labels and numbers are put together, so with the log off a flip costs next
  // to nothing.
  if (!biasLogEnabled()) return;
  const auto label = [&](std::int64_t id) -> std::string {
    if (!tokenizer_) return "?";
    return tokenizer_->rawToken(id).value_or("?");
  };
  // The blank gets a fixed label instead of a tokenizer lookup; an id without a piece is shown as
  // "?".
  const std::string fromLabel = from == config_.blankIdx ? "<blank>" : label(from);
  const std::string line = "bias-flip: '" + fromLabel + "'(" + shortestFloat(fromLogit) + ") -> '" +
                           label(to) + "'(" + shortestFloat(toLogit) + ")\n";
  // The finished line goes out in one write, so that output from other threads is less likely to
  // land in the middle of it.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace drovan
