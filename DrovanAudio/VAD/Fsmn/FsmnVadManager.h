#pragma once

#include <filesystem>
#include <mutex>
#include <span>
#include <vector>

#include "Shared/ASR/ASRError.h"
#include "Shared/Audio/AudioConverter.h"
#include "VAD/Fsmn/FsmnVadModels.h"
#include "VAD/Fsmn/FsmnVadSegment.h"

namespace drovan {

// The FSMN voice-activity detector: a feature front end and a frame scorer over windows of
// 30.52 s, then a 20-frame voting segmenter. Detections are serialized.
class FsmnVadManager {
 public:
  static constexpr std::int64_t windowSamples = 488320;
  static constexpr std::int64_t frameHop = 160;
  static constexpr int maxBucket = 3072;

  explicit FsmnVadManager(FsmnVadModels models) : models_(std::move(models)) {}

  static FsmnVadManager load(const DownloadProgressHandler& progressHandler = {});

  const FsmnVadModels& models() const { return models_; }

  std::vector<FsmnVadSegment> detect(const std::filesystem::path& audioURL);
  std::vector<FsmnVadSegment> detect(std::span<const float> audio);

 private:
  std::vector<float> computeScores(std::span<const float> audio);
  std::vector<float> scoreWindow(std::span<const float> window);

  FsmnVadModels models_;
  std::mutex mutex_;
};

namespace fsmn_detail {
// Per-frame scores (class 0, 10 ms frames) to segments: a frame at or below 0.2 votes for
// speech; a 20-frame window enters speech at 15 votes and stays while above 15.
std::vector<FsmnVadSegment> segmentsFromScores(std::span<const float> scores);
}  // namespace fsmn_detail

}  // namespace drovan
