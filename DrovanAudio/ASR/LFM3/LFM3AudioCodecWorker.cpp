/*
 * Decodes frames of codec codes into audio samples while carrying state from call to call. Each
 * batch is checked, cut into chunks that a loaded model function can take, and run chunk by chunk:
 * codes become latents, the model yields hidden rows, and the head turns those into windowed
 * frames for the overlap-add. The convolution and key/value state, the decoded row count and the
 * overlap-add all advance together, so chunks must arrive in stream order and reset must come
 * between separate streams.
 */
#include "ASR/LFM3/LFM3AudioCodecWorker.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "ASR/LFM3/LFM3AudioError.h"
#include "accelerate/Blas.h"
#include "accelerate/VForce.h"
#include "coreml/Float16.h"

namespace drovan {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Each state input is paired with the output that replaces it on the next call.
constexpr const char* kStateNames[][2] = {{"conv", "conv_out"}, {"k", "k_out"}, {"v", "v_out"}};

// Values are read and written through a raw pointer as one run, so the array has to be contiguous
// as well as binary16. Buffers filled here need the exact count; hidden may be larger because only
// its leading rows are read.
void requireHalfCount(const std::string& name, const MLMultiArray& array, std::int64_t count,
                      bool atLeast) {
  requireDataType(name, array, MLMultiArrayDataType::float16);
  if (!array.isContiguous() || array.count() < count || (!atLeast && array.count() != count)) {
    throw LFM3AudioError::invalidModel(name + " holds " + std::to_string(array.count()) +
                                       " values, expected " + (atLeast ? "at least " : "") +
                                       std::to_string(count));
  }
}

}  // namespace

// One loaded model function with its buffers. There is one set of inputs but two of outputs,
// because a call reads the state that the previous call left in an output buffer and must not
// write over it.
struct LFM3AudioCodecWorker::Function {
  std::shared_ptr<coreml::MLModel> model;
  LFM3AudioArrayMap inputs;
  std::array<LFM3AudioArrayMap, 2> outputs;
  std::array<std::unique_ptr<LFM3AudioInputs>, 2> providers;
  std::array<coreml::MLPredictionOptions, 2> options;
  std::vector<float> mask;
  bool steadyMask = false;

  Function(std::shared_ptr<coreml::MLModel> loaded, int frames)
      : model(std::move(loaded)), inputs(zeroInputs(*model)) {
    for (int set = 0; set < 2; ++set) {
      outputs[set] = zeroOutputs(*model);
      // The prediction writes straight into this output set, which is why decodeChunk reads the
      // arrays and ignores any returned value.
      options[set].outputBackings = outputs[set];
      providers[set] = std::make_unique<LFM3AudioInputs>(inputs);
    }
    const std::int64_t rows = static_cast<std::int64_t>(frames) * rowsPerFrame;
    requireHalfCount("lat48", *tensor("lat48", inputs), frames * 48, false);
    requireHalfCount("mask", *tensor("mask", inputs), rows * (rows + cacheRows), false);
    requireHalfCount("hidden", *tensor("hidden", outputs[0]),
                     rows * static_cast<std::int64_t>(LFM3AudioCodecHead::featureWidth), true);
    for (const auto& [in, out] : kStateNames) {
      const auto& state = *tensor(in, inputs);
      const auto& next = *tensor(out, outputs[0]);
      // A state output becomes the next input unchanged, so shape and type must agree exactly.
      // Checking set 0 is enough, as both sets come from the same model description.
      if (next.shape() != state.shape() || next.dataType() != state.dataType()) {
        throw LFM3AudioError::invalidModel(std::string(out) + " is shaped unlike " + in);
      }
    }
    mask.resize(static_cast<std::size_t>(rows * (rows + cacheRows)));
  }
};

// Work buffers sized for the largest function and reused by every chunk. Magnitude, sine and
// cosine hold a single row, since synthesize handles the spectrum row by row.
struct LFM3AudioCodecWorker::Scratch {
  std::vector<float> latents, projected, spectrum, magnitude, sine, cosine, frames;

  explicit Scratch(std::size_t maxRows)
      : latents(maxRows * LFM3AudioCodecHead::featureWidth),
        projected(maxRows * LFM3AudioCodecHead::spectrumWidth),
        spectrum(maxRows * LFM3AudioCodecHead::spectrumWidth),
        magnitude(LFM3AudioCodecHead::bins),
        sine(LFM3AudioCodecHead::bins),
        cosine(LFM3AudioCodecHead::bins),
        frames(maxRows * LFM3AudioCodecHead::frameLength) {}
};

LFM3AudioCodecWorker::LFM3AudioCodecWorker(
    const std::map<int, std::shared_ptr<coreml::MLModel>>& functions,
    std::shared_ptr<const LFM3AudioCodecHead> head)
    : head_(std::move(head)) {
  for (const auto& [frames, model] : functions) {
    if (frames < 1) {
      throw LFM3AudioError::invalidModel("CodecDecoder function f" + std::to_string(frames));
    }
    functions_[frames] = std::make_unique<Function>(model, frames);
  }
  const auto f1 = functions_.find(1);
  // Function f1 is mandatory: chunkSizes falls back to single frames, and the zero state below
  // takes its shapes from f1.
  if (f1 == functions_.end()) throw LFM3AudioError::modelNotFound("CodecDecoder function f1");
  if (!head_ || head_->window.size() != LFM3AudioCodecHead::frameLength ||
      head_->basis.size() != LFM3AudioCodecHead::spectrumWidth * LFM3AudioCodecHead::frameLength ||
      head_->linearWeight.size() !=
          LFM3AudioCodecHead::spectrumWidth * LFM3AudioCodecHead::featureWidth ||
      head_->linearBias.size() != LFM3AudioCodecHead::spectrumWidth) {
    throw LFM3AudioError::invalidModel("codec head");
  }
  // The map is ordered by frame count, so its last key gives the largest chunk.
  const std::size_t maxRows =
      static_cast<std::size_t>(rowsPerFrame) * static_cast<std::size_t>(functions_.rbegin()->first);
  const auto& inputs = f1->second->inputs;
  zeroConv_ = makeFloat16Array(tensor("conv", inputs)->shape());
  zeroK_ = makeFloat16Array(tensor("k", inputs)->shape());
  zeroV_ = makeFloat16Array(tensor("v", inputs)->shape());
  conv_ = zeroConv_;
  k_ = zeroK_;
  v_ = zeroV_;
  fsq_ = fsqTable();
  scratch_ = std::make_unique<Scratch>(maxRows);
  overlapAdd_ = std::make_unique<LFM3AudioOverlapAdd>(head_->window, maxRows);
}

// Defined here because Function and Scratch are complete types only in this source, and their
// owning pointers need that to delete them.
LFM3AudioCodecWorker::~LFM3AudioCodecWorker() = default;

// Splits a code into four mixed-radix digits and centres each one. Code 100 has digits 4, 5, 1, 0,
// which become 0, 2/3, -2/3 and -1. A precomputed table reduces decoding to copying four floats
// per code.
std::vector<float> LFM3AudioCodecWorker::fsqTable() {
  constexpr int levels[4] = {8, 7, 6, 6};
  constexpr int places[4] = {1, 8, 56, 336};
  std::vector<float> table(static_cast<std::size_t>(codes) * 4);
  for (int code = 0; code < codes; ++code) {
    for (int d = 0; d < 4; ++d) {
      const int digit = (code / places[d]) % levels[d];
      const int half = levels[d] / 2;
      table[static_cast<std::size_t>(code * 4 + d)] =
          static_cast<float>(digit - half) / static_cast<float>(half);
    }
  }
  return table;
}

// Greedy, largest first: 60 frames with both larger functions give 25, 25, 4, 4, 1, 1. The sizes
// always add up to the input count, and zero frames give an empty list.
std::vector<int> LFM3AudioCodecWorker::chunkSizes(std::size_t frames, bool hasF4, bool hasF25) {
  std::vector<int> sizes;
  for (std::size_t remaining = frames; remaining > 0;) {
    int size = 1;
    if (remaining >= 25 && hasF25) {
      size = 25;
    } else if (remaining > 3 && hasF4) {
      size = 4;
    }
    sizes.push_back(size);
    remaining -= static_cast<std::size_t>(size);
  }
  return sizes;
}

// Numbers cached and new rows on one scale, so that a row sees itself and at most the 29 rows
// before it. The cache is filled from its end: with 6 rows decoded and a larger cache, the last
// cache column is q = 5, the chunk's first row is q = 6, and the unused columns before them are
// negative and masked.
void LFM3AudioCodecWorker::fillMask(int rows, int decodedRows, std::span<float> mask) {
  const int columns = rows + cacheRows;
  const int visible = std::min(decodedRows, cacheRows);
  for (int j = 0; j < rows; ++j) {
    const int p = j + visible;
    for (int t = 0; t < columns; ++t) {
      int q = 0;
      if (t < cacheRows) {
        q = decodedRows < cacheRows ? t + decodedRows - cacheRows : t;
      } else {
        q = visible + (t - cacheRows);
      }
      const bool allowed = q >= 0 && q <= p && q > p - 30;
      mask[static_cast<std::size_t>(j * columns + t)] = allowed ? 0.0f : maskedOut;
    }
  }
}

void LFM3AudioCodecWorker::reset() {
  // State is restarted by pointing back at the zero arrays, so results of the previous stream left
  // in the output buffers are not read again.
  for (const auto& zero : {zeroConv_, zeroK_, zeroV_}) {
    std::memset(zero->dataPointer(), 0, zero->storageByteLength());
  }
  conv_ = zeroConv_;
  k_ = zeroK_;
  v_ = zeroV_;
  flip_ = 0;
  decodedRows_ = 0;
  // The mask depends on the decoded row count until the cache is full. As the count restarts at 0,
  // a mask kept from the earlier stream would expose empty cache rows.
  for (auto& [frames, function] : functions_) function->steadyMask = false;
  overlapAdd_->reset();
}

std::vector<float> LFM3AudioCodecWorker::decode(const std::vector<Frame>& frames, bool final) {
  if (frames.empty()) {
    // A final call without frames still goes to the overlap-add, so a stream can be ended after
    // its last frames were delivered.
    return final ? overlapAdd_->process({}, 0, true) : std::vector<float>{};
  }
  // The whole batch is checked first, so a bad code leaves the decoder state untouched.
  for (const Frame& frame : frames) {
    if (frame.size() < static_cast<std::size_t>(codebooks)) {
      throw LFM3AudioError::processingFailed("codec frame of " + std::to_string(frame.size()) +
                                             " codes");
    }
    for (int c = 0; c < codebooks; ++c) {
      const std::int32_t code = frame[static_cast<std::size_t>(c)];
      if (code < 0 || code >= codes) {
        throw LFM3AudioError::processingFailed("codec code " + std::to_string(code));
      }
    }
  }
  const std::vector<int> sizes =
      chunkSizes(frames.size(), functions_.contains(4), functions_.contains(25));
  std::vector<float> samples;
  std::size_t first = 0;
  for (std::size_t c = 0; c < sizes.size(); ++c) {
    // Only the last chunk may carry the final flag; passing it earlier would end the overlap-add
    // in the middle of the batch.
    const bool last = c + 1 == sizes.size();
    std::vector<float> piece = decodeChunk(frames, first, sizes[c], last && final);
    samples.insert(samples.end(), piece.begin(), piece.end());
    first += static_cast<std::size_t>(sizes[c]);
  }
  return samples;
}

std::vector<float> LFM3AudioCodecWorker::decodeChunk(const std::vector<Frame>& frames,
                                                     std::size_t first, int count, bool final) {
  const auto found = functions_.find(count);
  if (found == functions_.end()) {
    throw LFM3AudioError::modelNotFound("CodecDecoder function f" + std::to_string(count));
  }
  Function& function = *found->second;
  const int rows = count * rowsPerFrame;

  auto* lat48 = static_cast<std::uint16_t*>(tensor("lat48", function.inputs)->dataPointer());
  float values[48];
  for (int f = 0; f < count; ++f) {
    const Frame& frame = frames[first + static_cast<std::size_t>(f)];
    for (int c = 0; c < codebooks; ++c) {
      // The code is used directly as a table index, which relies on the range check in decode.
      // Each frame fills 48 values, four per code.
      std::copy_n(fsq_.begin() + frame[static_cast<std::size_t>(c)] * 4, 4, values + c * 4);
    }
    coreml::floatToHalf(values, lat48 + f * 48, 48);
  }

  // Once the cache is full the mask no longer changes with the row count. It is then written one
  // last time for this function and reused. Each function has its own mask array and therefore its
  // own flag.
  if (!function.steadyMask || decodedRows_ <= cacheRows - 1) {
    fillMask(rows, decodedRows_, function.mask);
    coreml::floatToHalf(function.mask.data(),
                        static_cast<std::uint16_t*>(tensor("mask", function.inputs)->dataPointer()),
                        function.mask.size());
    function.steadyMask = decodedRows_ > cacheRows - 1;
  }

  // The state comes from the set used by the previous call, whichever function ran it, so writing
  // to the current set cannot overwrite what is being read.
  auto& provider = *function.providers[flip_];
  provider.set(conv_, "conv");
  provider.set(k_, "k");
  provider.set(v_, "v");
  function.model->prediction(provider, function.options[flip_]);

  const auto& outputs = function.outputs[flip_];
  // State, flip and row count move on only after the prediction returns, so a prediction that
  // throws leaves them at the previous chunk.
  conv_ = tensor("conv_out", outputs);
  k_ = tensor("k_out", outputs);
  v_ = tensor("v_out", outputs);
  flip_ ^= 1;
  decodedRows_ += rows;

  synthesize(*tensor("hidden", outputs), rows);
  return overlapAdd_->process(scratch_->frames, static_cast<std::size_t>(rows), final);
}

// Turns hidden rows into time frames in scratch_->frames. The rows must not exceed the largest
// function's, for which the buffers were sized.
void LFM3AudioCodecWorker::synthesize(const MLMultiArray& hidden, int rows) {
  constexpr int features = static_cast<int>(LFM3AudioCodecHead::featureWidth);
  constexpr int width = static_cast<int>(LFM3AudioCodecHead::spectrumWidth);
  constexpr int bins = static_cast<int>(LFM3AudioCodecHead::bins);
  constexpr int length = static_cast<int>(LFM3AudioCodecHead::frameLength);
  Scratch& s = *scratch_;
  coreml::halfToFloat(static_cast<const std::uint16_t*>(hidden.dataPointer()), s.latents.data(),
                      static_cast<std::size_t>(rows) * features);
  for (int r = 0; r < rows; ++r) {
    // The product below uses a factor of 1 for the existing contents, so placing the bias there
    // first adds it in the same call.
    std::copy(head_->linearBias.begin(), head_->linearBias.end(), s.projected.begin() + r * width);
  }
  accelerate::sgemm(false, true, rows, width, features, 1.0f, s.latents.data(), features,
                    head_->linearWeight.data(), features, 1.0f, s.projected.data(), width);
  for (int r = 0; r < rows; ++r) {
    const float* row = s.projected.data() + r * width;
    float* spectrum = s.spectrum.data() + r * width;
    // The first 641 values of a row are log-magnitudes and the next 641 are phases. Magnitude
    // times cosine and sine gives the real and imaginary halves in the order the basis expects.
    accelerate::vvexpf(s.magnitude.data(), row, &bins);
    accelerate::vvsinf(s.sine.data(), row + bins, &bins);
    accelerate::vvcosf(s.cosine.data(), row + bins, &bins);
    for (int i = 0; i < bins; ++i) {
      spectrum[i] =
          s.magnitude[static_cast<std::size_t>(i)] * s.cosine[static_cast<std::size_t>(i)];
      spectrum[bins + i] =
          s.magnitude[static_cast<std::size_t>(i)] * s.sine[static_cast<std::size_t>(i)];
    }
  }
  // The zero factor overwrites the frames of the previous chunk instead of adding to them.
  accelerate::sgemm(false, false, rows, length, width, 1.0f, s.spectrum.data(), width,
                    head_->basis.data(), length, 0.0f, s.frames.data(), length);
}

}  // namespace drovan
