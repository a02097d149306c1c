#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace drovan {

// Geometry and constants of one English Nemotron streaming model folder. The defaults
// describe a 2240 ms chunk; read() takes "metadata.json", whose missing keys fall back to a
// 1120 ms chunk's geometry.
struct NemotronStreamingConfig {
  std::int64_t sampleRate = 16000;
  std::int64_t melFeatures = 128;
  std::int64_t chunkMelFrames = 224;
  std::int64_t chunkMs = 2240;
  std::int64_t preEncodeCache = 9;
  std::int64_t totalMelFrames = 233;
  std::int64_t vocabSize = 1024;
  std::int64_t blankIdx = 1024;
  std::int64_t encoderDim = 1024;
  std::int64_t decoderHidden = 640;
  std::int64_t decoderLayers = 2;
  std::vector<std::int64_t> cacheChannelShape = {1, 24, 70, 1024};
  std::vector<std::int64_t> cacheTimeShape = {1, 24, 1024, 8};

  // One mel frame per 160 samples.
  std::int64_t chunkSamples() const { return chunkMelFrames * 160; }

  // Reads "metadata.json": every key that is missing or not an integer (a cache shape: not
  // an array of integers) takes its fallback, then the result is validated.
  // Errors: the file's read error and the JSON reader's error unchanged;
  // ASRError.processingFailed("Invalid metadata.json format") when the top level is not an
  // object; the validate() error.
  static NemotronStreamingConfig read(const std::filesystem::path& metadataFile);
  // Sizes the recognizer allocates and copies by: sizes positive and bounded,
  // "pre_encode_cache" below "total_mel_frames", "blank_idx" a non-negative 32-bit id, cache
  // dimensions positive. Throws ASRError.processingFailed naming the key.
  void validate() const;
  // One line for the log: every field as name=value.
  std::string description() const;
};

}  // namespace drovan
