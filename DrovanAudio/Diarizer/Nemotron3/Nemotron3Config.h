#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drovan {

// One deployment of the Nemotron 3 diarization model: the model's fixed geometry, the chunk
// cut (core with left and right context, in encoder frames of 80 ms), the FIFO and speaker
// cache sizes, the constants of the speaker-cache compression and the compiled model to
// load. Every preset is tied to a model compiled for exactly its chunk geometry.
//
// Units: a mel frame is 10 ms (hop 160 at 16 kHz); an encoder frame is subsamplingFactor
// mel frames; the model's high-resolution output has upsampleFactor frames per encoder
// frame, one per 10 ms.
struct Nemotron3Config {
  static constexpr std::int64_t numSpeakers = 8;
  static constexpr std::int64_t preEncoderDims = 512;
  static constexpr std::int64_t subsamplingFactor = 8;
  static constexpr std::int64_t melFeatures = 128;
  static constexpr std::int64_t sampleRate = 16000;
  static constexpr std::int64_t upsampleFactor = 8;
  // Marks an empty slot of the cache selection.
  static constexpr std::int64_t maxIndex = 99999;

  std::int64_t chunkLen = 0;
  std::int64_t chunkLeftContext = 0;
  std::int64_t chunkRightContext = 0;
  std::int64_t fifoLen = 0;
  std::int64_t spkcacheLen = 0;
  // Least number of frames moved from the FIFO to the cache when the FIFO overflows.
  std::int64_t spkcacheUpdatePeriod = 0;
  // Read by nothing; kept with the configuration it came with.
  float silenceThreshold = 0.2f;
  // Lower clip of the probabilities in the cache scores.
  float predScoreThreshold = 0.25f;
  float scoresBoostLatest = 0.05f;
  float strongBoostRate = 0.75f;
  float weakBoostRate = 1.5f;
  float minPosScoresRate = 0.5f;
  std::int64_t spkcacheSilFramesPerSpk = 1;
  bool debugMode = false;
  std::string modelFileName;
  bool splitGraph = false;

  Nemotron3Config() = default;
  Nemotron3Config(std::int64_t chunkLen, std::int64_t chunkLeftContext,
                  std::int64_t chunkRightContext, std::int64_t fifoLen, std::int64_t spkcacheLen,
                  std::int64_t spkcacheUpdatePeriod, std::string modelFileName, bool splitGraph);

  std::int64_t chunkEncFrames() const noexcept {
    return chunkLen + chunkLeftContext + chunkRightContext;
  }
  std::int64_t chunkMelFrames() const noexcept { return chunkEncFrames() * subsamplingFactor; }
  // Length of the model's input sequence: FIFO, speaker cache and one chunk.
  std::int64_t packedFrames() const noexcept { return fifoLen + spkcacheLen + chunkEncFrames(); }
  std::string hubSubdirectory() const { return splitGraph ? "split" : "monolithic/v2"; }
  static constexpr float outputFrameSeconds = 0.01f;
  double chunkSeconds() const noexcept { return double(chunkLen * subsamplingFactor) * 0.01; }
  double latencySeconds() const noexcept {
    return double((chunkLen + chunkRightContext) * subsamplingFactor) * 0.01;
  }

  // The presets, each a fresh copy.
  static Nemotron3Config offline();
  static Nemotron3Config low();
  static Nemotron3Config veryLow();
  static Nemotron3Config vantraLow();
  static Nemotron3Config fast();
  static Nemotron3Config efficient();
  static Nemotron3Config fast24();
  static Nemotron3Config fast32();
  static Nemotron3Config fast128();

  // The preset of that exact (case-sensitive) name, "offline", "low", "verylow", "vantra",
  // "fast", …, "c256-split"; a name ending in "-int8" gives the preset without that suffix
  // with "_int8" before every ".mlmodelc" of its model file name.
  static std::optional<Nemotron3Config> preset(std::string_view name);

  // Throws Nemotron3Error invalidState "<field> <rule> (got <value>)" for a chunk of no frame,
  // a negative context, FIFO or cache length, a cache update period below 1, a rate or
  // threshold that is not a finite number, or no model file name.
  void validate() const;
  // One line for the log: every field as name=value.
  std::string description() const;

  bool operator==(const Nemotron3Config&) const = default;
};

}  // namespace drovan
