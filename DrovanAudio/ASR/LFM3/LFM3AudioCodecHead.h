#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <vector>

namespace drovan {

// The codec's last stage: a linear map from 512-wide codec features to a 1282-value spectrum
// (641 log-magnitudes, then 641 phases), and a synthesis basis that turns a spectrum of 641
// real parts followed by 641 imaginary parts into one windowed 1280-sample frame. The basis is
// an inverse real DFT with the window and the 1/1280 scale folded in, computed once at load so
// that waveform synthesis is two matrix products. An immutable value shared by readers.
struct LFM3AudioCodecHead {
  static constexpr std::size_t featureWidth = 512;
  static constexpr std::size_t spectrumWidth = 1282;
  static constexpr std::size_t bins = 641;
  static constexpr std::size_t frameLength = 1280;
  static constexpr std::size_t fileFloats =
      spectrumWidth * featureWidth + spectrumWidth + frameLength;

  std::vector<float> linearWeight;  // 1282 x 512, row-major
  std::vector<float> linearBias;    // 1282
  std::vector<float> basis;         // 1282 x 1280, row-major
  std::vector<float> window;        // 1280

  // Reads "codec_head.f32.bin" (exactly 658946 little-endian floats: weight, bias, window);
  // file errors as the pack's raw tables report them.
  static LFM3AudioCodecHead load(const std::filesystem::path& url);
  // The synthesis basis for a 1280-sample window.
  static std::vector<float> makeBasis(std::span<const float> window);
};

}  // namespace drovan
