#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace foundation {

// DEFLATE container formats. Note the platform's data API calls raw DEFLATE "zlib"; here
// the names follow the formats themselves.
enum class CompressionFormat {
  rawDeflate,  // RFC 1951 stream, no header (the platform's "zlib" algorithm)
  zlib,        // RFC 1950: two-byte header and Adler-32 trailer
  gzip,        // RFC 1952; several concatenated members are read as one stream
  detect,      // gzip or zlib by their headers, raw DEFLATE otherwise (decompression only)
};

// Default ceiling for decompressed output: protects against a small input that expands
// without bound.
inline constexpr std::size_t kDefaultMaxDecompressedSize = std::size_t(4) << 30;

// Decompresses a whole buffer. Throws CompressionError(decompressionFailed) on corrupt or
// truncated input, trailing garbage, or output beyond `maxSize` bytes.
std::string decompress(std::span<const std::uint8_t> data, CompressionFormat format,
                       std::size_t maxSize = kDefaultMaxDecompressedSize);
std::string decompress(std::string_view data, CompressionFormat format,
                       std::size_t maxSize = kDefaultMaxDecompressedSize);

// Compresses a whole buffer (level 0–9, -1 for zlib's default). `detect` is not accepted.
std::string compress(std::string_view data, CompressionFormat format, int level = -1);

}  // namespace foundation
