#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace avf {

// What a RIFF/WAVE (or RF64) header states, read by us before the decoder sees the file, so
// that impossible layouts are refused before any buffer is sized by them and a data chunk that
// runs past the end of the file is known (the decoder quietly takes such a file for a shorter
// one).
struct WavHeader {
  std::uint16_t formatTag = 0;
  std::uint32_t channels = 0;
  std::uint32_t sampleRate = 0;
  std::uint32_t blockAlign = 0;
  std::uint64_t dataOffset = 0;
  // The size the data chunk declares; nothing for a header written while streaming (size 0 or
  // 0xFFFFFFFF), which promises no length.
  std::optional<std::uint64_t> dataSize;

  // Reads the header from the first bytes of a file. Nothing when the bytes are not a WAVE
  // file or end before the "fmt " and "data" chunks; throws std::invalid_argument with a
  // description when the header is a WAVE header but malformed.
  static std::optional<WavHeader> parse(std::span<const std::uint8_t> prefix);

  // Frames the data chunk declares, or nothing.
  std::optional<std::uint64_t> declaredFrames() const;
};

}  // namespace avf
