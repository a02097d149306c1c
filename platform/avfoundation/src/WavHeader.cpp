/*
 * Finds the format fields and the start of the sample data in the leading bytes of a RIFF or RF64
 * WAVE file by walking its chunks up to "data". An empty result means either that the bytes are
 * not WAVE or that the prefix ends before the data chunk; short or misordered chunks throw
 * std::invalid_argument.
 */
#include "avf/WavHeader.h"

#include <cstring>
#include <stdexcept>

namespace avf {

namespace {

// Assembles little-endian bytes by shifting, so the host's byte order doesn't matter. The caller
// must have checked that four bytes are present.
std::uint32_t read32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::uint64_t read64(std::span<const std::uint8_t> bytes, std::size_t at) {
  return read32(bytes, at) | static_cast<std::uint64_t>(read32(bytes, at + 4)) << 32;
}

bool tagIs(std::span<const std::uint8_t> bytes, std::size_t at, const char* tag) {
  return std::memcmp(bytes.data() + at, tag, 4) == 0;
}

}  // namespace

std::optional<WavHeader> WavHeader::parse(std::span<const std::uint8_t> prefix) {
  if (prefix.size() < 12 || !tagIs(prefix, 8, "WAVE")) return std::nullopt;
  const bool rf64 = tagIs(prefix, 0, "RF64");
  if (!rf64 && !tagIs(prefix, 0, "RIFF")) return std::nullopt;

  WavHeader header;
  bool haveFormat = false;
  std::optional<std::uint64_t> rf64DataSize;
  std::size_t at = 12;
  while (at + 8 <= prefix.size()) {
    const std::uint32_t size = read32(prefix, at + 4);
    const std::size_t body = at + 8;
    if (tagIs(prefix, at, "ds64") && rf64) {
      if (size < 24 || body + 24 > prefix.size()) throw std::invalid_argument("short ds64 chunk");
      // The data size is the second 64-bit field of the chunk, hence the skip of 8.
      rf64DataSize = read64(prefix, body + 8);
    } else if (tagIs(prefix, at, "fmt ")) {
      if (size < 16 || body + 16 > prefix.size()) throw std::invalid_argument("short fmt chunk");
      header.formatTag = read16(prefix, body);
      header.channels = read16(prefix, body + 2);
      header.sampleRate = read32(prefix, body + 4);
      header.blockAlign = read16(prefix, body + 12);
      haveFormat = true;
    } else if (tagIs(prefix, at, "data")) {
      if (!haveFormat) throw std::invalid_argument("data chunk before the fmt chunk");
      header.dataOffset = body;
      // In RF64 an all-ones size defers to the ds64 value, which is empty if no such chunk came
      // first. A size of 0, or all ones in plain RIFF, leaves dataSize unset, though the data
      // offset is still returned.
      if (rf64 && size == 0xFFFFFFFFu) {
        header.dataSize = rf64DataSize;
      } else if (size != 0 && size != 0xFFFFFFFFu) {
        header.dataSize = size;
      }
      return header;
    }
    // Chunks are padded to an even size.
    const std::uint64_t next = static_cast<std::uint64_t>(body) + size + (size & 1u);
    // The sum is 64-bit so a size near 4 GiB can't wrap. A 3-byte chunk with its body at 20 leads
    // to 24.
    if (next > prefix.size()) return std::nullopt;
    at = static_cast<std::size_t>(next);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> WavHeader::declaredFrames() const {
  if (!dataSize || blockAlign == 0) return std::nullopt;
  // Integer division drops a trailing partial frame: 1001 bytes at a blockAlign of 4 give 250.
  return *dataSize / blockAlign;
}

}  // namespace avf
