#pragma once

#include <span>
#include <vector>

namespace drovan {

// Log-mel frames of the LFM3 front end: 128 rows (mel bins, lowest first) by `frames`
// columns, bin-major: bin b of frame t at b x frames + t. Frames wait here until the audio
// encoder takes them in fixed blocks.
struct LFM3AudioMelBuffer {
  static constexpr int bins = 128;

  std::vector<float> data;
  int frames = 0;

  // Appends `count` columns given bin-major (count x 128 values); nothing for count <= 0.
  void append(std::span<const float> columns, int count);
  // Columns [from, to) of a bin-major array of `columnCount` columns, bin-major.
  static std::vector<float> slice(std::span<const float> data, int columnCount, int from, int to);
};

}  // namespace drovan
