/*
 * Turns a speech signal into timed text tokens with a CTC model. The constructor compiles the
 * model if needed, then loads it with its vocabulary and precomputes the analysis window and mel
 * filterbank. transcribe cuts the signal into overlapping windows in frameIds, sends each through
 * logMelFeatures and runModel, and lets assembleTokens collapse the joined ids into text. Time is
 * carried by position alone: an id's index in the joined list gives its start and end. The methods
 * after construction are const and only read those members.
 */
#include "Engines/GraniteCTC.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <numbers>
#include <system_error>
#include <utility>

#include "Engine/ParluneError.h"
#include "Engines/CtcLogits.h"
#include "Engines/EngineError.h"
#include "Shared/ML/FeatureArrays.h"
#include "Shared/ML/ModelLoading.h"
#include "accelerate/FFT.h"
#include "coreml/Float16.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "foundation/FileError.h"
#include "foundation/FileManager.h"
#include "foundation/JsonValue.h"
#include "foundation/Unicode.h"

namespace parlune {

namespace fs = std::filesystem;

namespace {

constexpr const char* kModelName = "Granite model";
constexpr std::int64_t kHannLength = 400;
// Centres the 400-sample window in the 512-point transform, leaving 56 zeros on each side.
constexpr std::int64_t kHannStart = (GraniteCTC::fftSize - kHannLength) / 2;
constexpr std::int64_t kEdge = GraniteCTC::fftSize / 2;
// The mel value of 8000 Hz under the formula in melFilterbank: 2595 · log10(1 + 8000 / 700).
constexpr double kTopMel = 2840.023046708319;
constexpr float kLogFloor = 1e-10f;
constexpr float kDynamicRange = 8.0f;

// A periodic Hann window: the divisor is the length, not the length minus one, so the weight is 0
// at k = 0 and exactly 1 at k = 200.
std::vector<float> analysisWindow() {
  std::vector<float> window(GraniteCTC::fftSize, 0.0f);
  for (std::int64_t k = 0; k < kHannLength; ++k) {
    window[kHannStart + k] = static_cast<float>(
        0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / kHannLength)));
  }
  return window;
}

// Builds triangular filters with a peak of 1, stored bin by bin with the bands side by side. Band
// i rises from edge i to edge i + 1 and falls to edge i + 2, which is why there are two more edges
// than bands.
std::vector<float> melFilterbank() {
  constexpr std::int64_t edges = GraniteCTC::bands + 2;
  std::vector<double> hz(edges);
  for (std::int64_t j = 0; j < edges; ++j) {
    const double mel = kTopMel * static_cast<double>(j) / static_cast<double>(edges - 1);
    hz[j] = 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
  }
  std::vector<float> weights(GraniteCTC::bins * GraniteCTC::bands, 0.0f);
  for (std::int64_t m = 0; m < GraniteCTC::bins; ++m) {
    // Bins are 31.25 Hz apart, so bin 32 lies at 1000 Hz and the last one, 256, at 8000 Hz.
    const double f = static_cast<double>(m) * 8000.0 / 256.0;
    for (std::int64_t i = 0; i < GraniteCTC::bands; ++i) {
      const double rising = (f - hz[i]) / (hz[i + 1] - hz[i]);
      const double falling = (hz[i + 2] - f) / (hz[i + 2] - hz[i + 1]);
      const double w = std::max(0.0, std::min(rising, falling));
      weights[m * GraniteCTC::bands + i] = std::isnan(w) ? 0.0f : static_cast<float>(w);
    }
  }
  return weights;
}

// Exactly "<0x" + two hexadecimal digits + ">"; the byte, or -1.
int byteToken(const std::string& text) {
  // For example "<0xE4>" gives 228, while "<0xG1>" and "<unk>" give -1.
  if (text.size() != 6 || text.compare(0, 3, "<0x") != 0 || text[5] != '>') return -1;
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const int high = digit(text[3]), low = digit(text[4]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// Moves a freshly compiled model folder into place; a compiler output on another file system
// is copied next to its destination first, so the final step is a rename in one folder.
void moveCompiledModel(const fs::path& compiled, const fs::path& destination) {
  try {
    foundation::FileManager::moveItem(compiled, destination);
    return;
  } catch (const foundation::FileError& e) {
    // Only a move across file systems is worth retrying as a copy; other failures go to the
    // caller.
    if (e.posixCode() != EXDEV) throw;
  }
  fs::path staging = destination;
  staging += ".incomplete";
  // An interrupted earlier copy may have left this folder behind. Because copying happens under
  // the staging name, a half-copied model never appears under the final one.
  foundation::FileManager::removeItemIfExists(staging);
  std::error_code ec;
  fs::copy(compiled, staging, fs::copy_options::recursive, ec);
  if (ec) {
    foundation::FileManager::removeItemIfExists(staging);
    throw foundation::FileError::fromErrno(ec.value(), "copy", compiled, false);
  }
  foundation::FileManager::moveItem(staging, destination);
  foundation::FileManager::removeItemIfExists(compiled);
}

void compilePackage(const fs::path& directory) {
  const fs::path compiledPath = directory / "GraniteSpeech.mlmodelc";
  const fs::path package = directory / "GraniteSpeech.mlpackage";
  // Compiling comes before anything is deleted, so a failure here leaves the package in place for
  // another attempt.
  const fs::path compiled = drovan::ModelLoading::compile(package);
  std::error_code ec;
  fs::remove_all(compiledPath, ec);
  moveCompiledModel(compiled, compiledPath);
  fs::remove(compiled.parent_path(), ec);  // the compiler's own temporary folder, when empty
  // The package goes last, once the compiled model is in place. Errors are ignored because a
  // leftover package is not looked at again while the compiled folder exists.
  fs::remove_all(package, ec);
}

}  // namespace

GraniteCTC::GraniteCTC(const fs::path& directory) {
  if (!fs::exists(directory / "GraniteSpeech.mlmodelc")) compilePackage(directory);
  model_ = drovan::ModelLoading::load(directory / "GraniteSpeech.mlmodelc",
                                      coreml::MLComputeUnits::cpuAndGPU);
  vocab_ = parseTokenizer(foundation::FileManager::readFile(directory / "tokenizer.json"));
  window_ = analysisWindow();
  mel_ = melFilterbank();
}

// Reads the object model.vocab, which maps text to id, into a list indexed by id. Ids without a
// text stay empty strings, so ids 0 and 5 alone give six entries.
std::vector<std::string> GraniteCTC::parseTokenizer(const std::string& text) {
  const foundation::Json json = foundation::parseJson(text);
  if (!json.is_object()) throw ParluneError::badTokenizer();
  auto model = json.find("model");
  if (model == json.end() || !model->is_object()) throw ParluneError::badTokenizer();
  auto map = model->find("vocab");
  if (map == model->end() || !map->is_object()) throw ParluneError::badTokenizer();

  // Ids are checked before anything is allocated: the list is as long as the largest id.
  std::int64_t largest = -1;
  for (const auto& [piece, id] : map->items()) {
    if (!id.is_number_integer()) throw ParluneError::badTokenizer();
    // The unsigned case is compared as unsigned: a value above the int64 range would turn negative
    // if read as signed.
    if (id.is_number_unsigned()
            ? id.get<std::uint64_t>() >= static_cast<std::uint64_t>(tokenIdLimit)
            : (id.get<std::int64_t>() < 0 || id.get<std::int64_t>() >= tokenIdLimit)) {
      throw ParluneError::badTokenizer();
    }
    largest = std::max(largest, id.get<std::int64_t>());
  }
  // An empty vocabulary still gives one entry, the place of the blank id 0.
  std::vector<std::string> vocab(static_cast<std::size_t>(std::max<std::int64_t>(largest + 1, 1)));
  std::vector<bool> assigned(vocab.size(), false);
  for (const auto& [piece, id] : map->items()) {
    const auto index = static_cast<std::size_t>(id.get<std::int64_t>());
    // Of two texts with one id, the first in the file keeps it.
    if (assigned[index]) continue;
    assigned[index] = true;
    vocab[index] = piece;
  }
  return vocab;
}

GraniteCTC::Features GraniteCTC::logMelFeatures(std::span<const float> samples) const {
  Features out;
  auto n = static_cast<std::int64_t>(samples.size());
  if (n < hop) return out;
  // Rounds the frame count to an even number, because two frames form one model row. A signal of
  // 10 hops gives 10 frames; one of 11 hops gives 12, whose last centre at sample 11 · hop needs
  // one appended zero.
  const std::int64_t frames = 2 * ((n / hop + 1) / 2);

  // The last frame's centre must be a real sample: append zeros up to it.
  std::vector<float> extended;
  std::span<const float> x = samples;
  if (n < (frames - 1) * hop + 1) {
    extended.assign(samples.begin(), samples.end());
    extended.resize(static_cast<std::size_t>((frames - 1) * hop + 1), 0.0f);
    x = extended;
    n = static_cast<std::int64_t>(extended.size());
  }

  // Reflected edges without repeating the edge sample, clamped for very short runs.
  std::vector<float> padded(static_cast<std::size_t>(n + 2 * kEdge));
  // Sample s lands at index s + 256, so the frame that starts at k · hop in the padded signal is
  // centred on sample k · hop. At the edges, index 255 mirrors x[1] and index n + 256 mirrors x[n
  // - 2].
  std::copy(x.begin(), x.end(), padded.begin() + kEdge);
  for (std::int64_t j = 1; j <= kEdge; ++j) {
    padded[kEdge - j] = x[std::min(j, n - 1)];
    padded[n + kEdge - 1 + j] = x[std::max<std::int64_t>(n - 1 - j, 0)];
  }

  // 9 is the base-2 logarithm of the transform size 512. Without a setup the result has no rows,
  // which runModel turns into an empty id list.
  accelerate::FFTSetupPtr setup(accelerate::vDSP_create_fftsetup(9, accelerate::FFT_RADIX2));
  if (!setup) return out;

  // Each triangle covers a few bins only: the product with the filterbank walks each band's
  // non-zero span instead of all 257 bins (a dense product of small matrices costs more in
  // thread hand-offs than in arithmetic).
  std::vector<std::pair<std::int64_t, std::int64_t>> spans(bands, {0, 0});
  for (std::int64_t i = 0; i < bands; ++i) {
    std::int64_t lo = bins, hi = 0;
    for (std::int64_t m = 0; m < bins; ++m) {
      if (mel_[m * bands + i] != 0.0f) {
        lo = std::min(lo, m);
        hi = m + 1;
      }
    }
    // A band without any weight ends as {0, 0}, an empty span, instead of one that starts behind
    // its end.
    spans[i] = {std::min(lo, hi), hi};
  }

  std::vector<float> energies(static_cast<std::size_t>(frames * bands));
  std::vector<float> power(bins);
  std::vector<float> real(fftSize / 2), imag(fftSize / 2);
  accelerate::DSPSplitComplex split{real.data(), imag.data()};
  for (std::int64_t k = 0; k < frames; ++k) {
    const float* frame = padded.data() + k * hop;
    // The real transform expects its 512 inputs as 256 complex values, even samples in the real
    // part and odd ones in the imaginary part.
    for (std::int64_t j = 0; j < fftSize / 2; ++j) {
      real[j] = frame[2 * j] * window_[2 * j];
      imag[j] = frame[2 * j + 1] * window_[2 * j + 1];
    }
    accelerate::vDSP_fft_zrip(setup.get(), &split, 1, 9, accelerate::FFT_FORWARD);
    // The packed transform is twice the true DFT: (2X)² / 4 = |X|².
    power[0] = real[0] * real[0] / 4.0f;
    // Bins 0 and 256 have no imaginary part, so the packed format keeps the value of bin 256 in
    // imag[0]. Both are handled apart from the loop for that reason.
    power[bins - 1] = imag[0] * imag[0] / 4.0f;
    for (std::int64_t m = 1; m < bins - 1; ++m)
      power[m] = (real[m] * real[m] + imag[m] * imag[m]) / 4.0f;
    float* energy = energies.data() + k * bands;
    for (std::int64_t i = 0; i < bands; ++i) {
      float sum = 0.0f;
      for (std::int64_t m = spans[i].first; m < spans[i].second; ++m)
        sum += power[m] * mel_[m * bands + i];
      energy[i] = sum;
    }
  }

  float largest = -std::numeric_limits<float>::infinity();
  for (float& e : energies) {
    // -10 is the logarithm of the floor, so silence never reaches log10(0). A NaN fails the
    // comparison and ends up at -10 too.
    e = e > kLogFloor ? std::log10(e) : -10.0f;
    largest = std::max(largest, e);
  }
  // Limits values to 8 below the window's peak, then scales them. With a peak of 2, an energy of
  // -9 is raised to -6 and becomes -0.5, while the peak becomes 1.5. The peak must be known first,
  // hence the second pass.
  for (float& e : energies) e = std::max(e, largest - kDynamicRange) * 0.25f + 1.0f;

  out.values.resize(static_cast<std::size_t>(frames * frameWidth));
  for (std::int64_t l = 0; l < frames; ++l) {
    float* row = out.values.data() + l * frameWidth;
    const float* now = energies.data() + l * bands;
    const float* next = energies.data() + std::min(l + 1, frames - 1) * bands;
    const float* before = energies.data() + std::max<std::int64_t>(l - 1, 0) * bands;
    std::copy(now, now + bands, row);
    // The second half of a frame is its slope, half the difference between its neighbours. The
    // first and last frame stand in for their missing neighbour, so frame 0 gets (e1 - e0) / 2.
    for (std::int64_t i = 0; i < bands; ++i) row[bands + i] = (next[i] - before[i]) * 0.5f;
  }
  out.frames = frames;
  out.rows = frames / 2;
  return out;
}

std::vector<std::int32_t> GraniteCTC::runModel(std::span<const float> samples) const {
  const Features features = logMelFeatures(samples);
  // Fewer than 4 rows, that is under 8 frames, is treated as holding no speech ids.
  if (features.rows < 4) return {};
  // The input array has a fixed number of rows; valid_frames tells the model how many of them are
  // filled. Rows beyond maxRows are left out.
  const std::int64_t rows = std::min(features.rows, maxRows);

  auto input =
      coreml::MLMultiArray::make({1, maxRows, rowWidth}, coreml::MLMultiArrayDataType::float16);
  // Row r is frames 2r and 2r + 1 back to back, which is how the frames already lie.
  coreml::floatToHalf(features.values.data(), static_cast<std::uint16_t*>(input->dataPointer()),
                      static_cast<std::size_t>(rows * rowWidth));
  auto outputs = model_->prediction(coreml::MLDictionaryFeatureProvider(
      {{"features", input},
       {"valid_frames", drovan::ml::int32Scalar(static_cast<std::int32_t>(rows))}}));
  auto ids = drovan::ml::arrayFeature(*outputs, "frame_ids");
  auto valid = drovan::ml::arrayFeature(*outputs, "valid_output_frames");
  if (!ids || !valid) return {};
  if (ids->dataType() != coreml::MLMultiArrayDataType::int32) {
    throw EngineError::badModelOutput(kModelName, "frame_ids", "does not hold int32 values");
  }
  // The model's own count is held between 0 and the number of ids in the array, so a negative or
  // huge value cannot lead the loop outside it.
  const std::int64_t count = std::min(
      ids->count(),
      std::max<std::int64_t>(frameCountValue(*valid, kModelName, "valid_output_frames"), 0));
  std::vector<std::int32_t> result(static_cast<std::size_t>(count));
  const auto* data = static_cast<const std::int32_t*>(ids->dataPointer());
  // Goes through storageOffset because the output may be padded and not lie densely in memory.
  for (std::int64_t i = 0; i < count; ++i) result[i] = data[ids->storageOffset(i)];
  return result;
}

// Covers the signal with adjoining cores of at most coreSamples. Each core is recognised with up
// to contextSamples of extra signal on either side, and only the ids of the core itself are kept.
std::vector<std::int32_t> GraniteCTC::frameIds(std::span<const float> samples,
                                               const Progress& progress,
                                               const platform::CancellationToken& cancel) const {
  const auto n = static_cast<std::int64_t>(samples.size());
  std::vector<std::int32_t> ids;
  // Returns before the loop, so an empty signal reports no progress and never divides by n.
  if (n == 0) return ids;
  std::int64_t begin = 0;
  while (true) {
    cancel.checkCancellation();
    const std::int64_t coreEnd = begin + std::min(n - begin, coreSamples);
    const std::int64_t lo = std::max<std::int64_t>(begin - contextSamples, 0);
    const std::int64_t hi = std::min(coreEnd + contextSamples, n);
    const auto windowIds =
        runModel(samples.subspan(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi - lo)));
    // Skips the frames of the left context, none in the first window. Without this cut at both
    // ends the context would be recognised twice and shift all later token times.
    const std::int64_t first = (begin - lo) / samplesPerOutputFrame;
    // Rounded up so that a partly filled last frame is kept, then capped at the number of ids the
    // model returned.
    const std::int64_t last =
        std::min<std::int64_t>((coreEnd - lo + samplesPerOutputFrame - 1) / samplesPerOutputFrame,
                               static_cast<std::int64_t>(windowIds.size()));
    if (first < last) ids.insert(ids.end(), windowIds.begin() + first, windowIds.begin() + last);
    if (progress) progress(static_cast<double>(coreEnd) / static_cast<double>(n));
    if (coreEnd >= n) break;
    begin = coreEnd;
  }
  return ids;
}

std::vector<TextToken> GraniteCTC::transcribe(std::span<const float> samples,
                                              const Progress& progress,
                                              const platform::CancellationToken& cancel) const {
  return assembleTokens(frameIds(samples, progress, cancel), vocab_);
}

// Collapses repeated ids, drops blanks and joins byte tokens into characters. With "ab" as id 5,
// the ids 0, 5, 5, 0, 5 give two tokens: one over frames 1 and 2, and one over frame 4.
std::vector<TextToken> GraniteCTC::assembleTokens(const std::vector<std::int32_t>& ids,
                                                  const std::vector<std::string>& vocab) {
  std::vector<TextToken> tokens;
  std::int32_t previous = 0;
  std::string pending;
  double groupStart = 0;
  const auto vocabularySize = static_cast<std::int64_t>(vocab.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::int32_t id = ids[i];
    const double start = static_cast<double>(i) * outputFrameSeconds;
    const double end = static_cast<double>(i + 1) * outputFrameSeconds;
    if (id == 0) {
      // blank
    } else if (id == previous) {
      // A repeat lengthens the last token. While bytes are pending, that token belongs to earlier
      // text and must keep its end.
      if (pending.empty() && !tokens.empty()) tokens.back().end = end;
    } else if (id < 0 || id >= vocabularySize) {
      // Not in the vocabulary (the model may return any int32): nothing to read.
    } else {
      const std::string& text = vocab[static_cast<std::size_t>(id)];
      const int byte = byteToken(text);
      if (byte >= 0) {
        if (pending.empty()) groupStart = start;
        pending.push_back(static_cast<char>(byte));
        // The bytes E4, BD and A0 form one character: the first two only wait, and the third
        // completes a token that starts at the first byte's frame and ends with the third's.
        if (foundation::isValidUtf8(pending)) {
          tokens.push_back({pending, groupStart, end});
          pending.clear();
        } else if (pending.size() > 3) {
          // A UTF-8 character has at most four bytes, so four that are still invalid can never
          // become one and are dropped.
          pending.clear();
        }
      } else {
        // Pieces in angle brackets are markers, not text, and are left out. Either way a non-byte
        // piece discards an unfinished byte sequence.
        if (!(text.size() >= 2 && text.front() == '<' && text.back() == '>')) {
          tokens.push_back({text, start, end});
        }
        pending.clear();
      }
    }
    // Updated for blanks as well, which is what makes the same id after a blank count as a new
    // token.
    previous = id;
  }
  return tokens;
}

}  // namespace parlune
