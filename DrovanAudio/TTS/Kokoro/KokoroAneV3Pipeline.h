#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "TTS/Kokoro/KokoroAneComputeUnits.h"
#include "TTS/Kokoro/KokoroAnePauses.h"
#include "TTS/Kokoro/KokoroAneV3NativeSource.h"
#include "platform/CancellationToken.h"

namespace coreml {
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace drovan {

// The third-generation Kokoro model chain: text encoder (fixed-length buckets, or the general
// model for longer input), durations, alignment, prosody, then either the fast generator
// (processor-side harmonic source, a fixed-length decoder bucket and the source generator,
// optionally the tail) or the static one (noise, vocoder, tail).
//
//   KokoroAneV3Pipeline pipeline(folder / "base", folder / "fast", folder / "decoder", units);
//   std::lock_guard hold(pipeline.lock());
//   auto out = pipeline.run(ids, style, spans, 1.0f, token);   // 600 samples per frame
//
// Construction loads every model (a package is compiled once, next to it) and throws
// KokoroAneV3Error missingModel ("Static buckets" or a file name) or the platform's error; no
// partial pipeline remains. The fast path is installed only when the tail runs on CPU and GPU.
// After construction nothing changes; the owner takes lock() around run(), which checks the
// token before each prediction. run() relies on its owner for the range of its arguments but
// checks every model output it reads (presence, element count, rank) and reports a bad model
// as KokoroAneV3Error missingOutput or invalidInput, never reading past an output's end.
class KokoroAneV3Pipeline {
 public:
  using Path = std::filesystem::path;
  using Model = std::shared_ptr<coreml::MLModel>;

  struct Result {
    std::vector<float> samples;  // 24 kHz, 600 per acoustic frame
    std::int64_t acousticFrames = 0;
    std::vector<std::int32_t> predictedDurations;  // per input id, after pauses
    std::map<std::string, double> timings;         // model key (or "NativeSource") → ms
    bool usedFastVocoder = false;
  };

  KokoroAneV3Pipeline(const Path& baseDirectory, const Path& fastDirectory,
                      const Path& decoderDirectory, const KokoroAneComputeUnits& computeUnits);
  KokoroAneV3Pipeline(const KokoroAneV3Pipeline&) = delete;
  KokoroAneV3Pipeline& operator=(const KokoroAneV3Pipeline&) = delete;

  // `style`: 256 values (timbre 0…127, then style 128…255).
  Result run(std::span<const std::int32_t> inputIds, std::span<const float> style,
             const std::vector<KokoroAnePauses::Span>& pauses, float speed,
             const platform::CancellationToken& token = {}) const;

  std::mutex& lock() const noexcept { return lock_; }
  const std::vector<std::int64_t>& albertBuckets() const noexcept { return albertBuckets_; }
  const std::vector<std::int64_t>& decoderBuckets() const noexcept { return decoderBuckets_; }
  bool hasFastPath() const noexcept { return source_.has_value(); }
  // The loaded model under a key ("Albert", "Albert_64", "Decoder_200", "SourceGenerator"…).
  Model model(const std::string& key) const;

  // Sizes n of the entries `prefix` + n + ".mlmodelc"/".mlpackage" in a folder, unique and
  // ascending. Listing errors pass through.
  static std::vector<std::int64_t> bucketSizes(const Path& folder, std::string_view prefix);

  // Loads `name`.mlmodelc from `folder`, compiling `name`.mlpackage first when there is no
  // usable compiled folder. The compiled result is staged under a unique name and renamed into
  // place, so concurrent loaders never see half a folder. Throws missingModel(name) when
  // neither form exists.
  static Model loadModel(const std::string& name, const Path& folder,
                         coreml::MLComputeUnits computeUnits,
                         bool allowLowPrecisionAccumulationOnGPU);

  // The package compiler: returns a temporary compiled folder. The platform's by default.
  using Compiler = std::function<Path(const Path& package)>;
  static Compiler setCompilerForTesting(Compiler compiler);

  // A float16 copy of a rank-2 or rank-3 array (first dimension 1) with its last axis cut or
  // zero-padded to `length`; throws invalidInput "Invalid resize shape" otherwise.
  static std::shared_ptr<coreml::MLMultiArray> resizeLastAxis(const coreml::MLMultiArray& array,
                                                              std::int64_t length);

 private:
  std::map<std::string, Model> models_;
  std::vector<std::int64_t> albertBuckets_;
  std::vector<std::int64_t> decoderBuckets_;
  std::optional<KokoroAneV3NativeSource> source_;
  mutable std::mutex lock_;
};

}  // namespace drovan
