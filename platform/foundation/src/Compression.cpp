/*
 * Turns compressed bytes into a string and back through zlib, in raw deflate, zlib or gzip form.
 * One mapping to window bits serves both directions, while guessing the format works only for
 * decompression. Decompression feeds the input in chunks, drains the output through a fixed buffer
 * and checks the size limit before each append. Failures are thrown as CompressionError, so a
 * partial result is not returned.
 */
#include "foundation/Compression.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "foundation/CompressionError.h"

namespace foundation {

namespace {

[[noreturn]] void failDecompress(const std::string& why) {
  throw CompressionError(CompressionError::Code::decompressionFailed,
                         "The data could not be decompressed: " + why + ".");
}

// zlib selects the container through this number: 15 is the largest window, a negative value means
// no header or trailer, 16 added means gzip, and 32 added lets inflate tell zlib from gzip by the
// header. deflate has no such detection, so compress turns `detect` away before it gets here.
int windowBitsFor(CompressionFormat format) {
  switch (format) {
    case CompressionFormat::rawDeflate:
      return -15;
    case CompressionFormat::zlib:
      return 15;
    case CompressionFormat::gzip:
      return 15 + 16;
    case CompressionFormat::detect:
      return 15 + 32;
  }
  return 15;
}

// Gzip is known by its two magic bytes. A zlib header has method 8 in the low four bits, a window
// size of at most 7 above them, and a big-endian value divisible by 31: 0x78 0x9c is 30876, or 31
// × 996. Input shorter than two bytes matches neither.
bool looksLikeZlibOrGzip(std::span<const std::uint8_t> data) {
  if (data.size() >= 2 && data[0] == 0x1f && data[1] == 0x8b) return true;
  return data.size() >= 2 && (data[0] & 0x0f) == 8 && (data[0] >> 4) <= 7 &&
         ((data[0] << 8) | data[1]) % 31 == 0;
}

// The destructor frees zlib's state on every exit, the throwing ones included; `open` keeps
// inflateEnd away from a stream that never started.
struct Inflate {
  z_stream stream{};
  bool open = false;
  ~Inflate() {
    if (open) inflateEnd(&stream);
  }
};

}  // namespace

std::string decompress(std::span<const std::uint8_t> data, CompressionFormat format,
                       std::size_t maxSize) {
  // Raw deflate has no header for zlib to detect, so it is the fallback when neither known header
  // is there.
  if (format == CompressionFormat::detect && !looksLikeZlibOrGzip(data)) {
    format = CompressionFormat::rawDeflate;
  }
  bool gzip =
      format == CompressionFormat::gzip || (format == CompressionFormat::detect &&
                                            data.size() >= 2 && data[0] == 0x1f && data[1] == 0x8b);
  Inflate z;
  if (inflateInit2(&z.stream, windowBitsFor(format)) != Z_OK)
    failDecompress("zlib could not start");
  z.open = true;

  std::string out;
  const std::uint8_t* next = data.data();
  std::size_t left = data.size();
  char buffer[65536];
  for (;;) {
    // avail_in is narrower than size_t, so a very large input has to go in by pieces.
    auto chunk = static_cast<uInt>(std::min<std::size_t>(left, UINT_MAX));
    z.stream.next_in = const_cast<Bytef*>(next);
    z.stream.avail_in = chunk;
    int status = Z_OK;
    // A full buffer may mean that zlib still holds output, so inflate is called again even when no
    // input is left.
    do {
      z.stream.next_out = reinterpret_cast<Bytef*>(buffer);
      z.stream.avail_out = sizeof buffer;
      status = inflate(&z.stream, Z_NO_FLUSH);
      if (status == Z_NEED_DICT || status == Z_DATA_ERROR || status == Z_MEM_ERROR) {
        failDecompress(z.stream.msg ? z.stream.msg : "the data is corrupt");
      }
      std::size_t produced = sizeof buffer - z.stream.avail_out;
      // Tested before the append, so `out` never grows past maxSize however far a small input
      // expands; exactly maxSize bytes still pass.
      if (out.size() + produced > maxSize) {
        failDecompress("the result is larger than " + std::to_string(maxSize) + " bytes");
      }
      out.append(buffer, produced);
    } while (status == Z_OK && (z.stream.avail_out == 0 || z.stream.avail_in > 0));
    std::size_t consumed = chunk - z.stream.avail_in;
    next += consumed;
    left -= consumed;
    if (status == Z_STREAM_END) {
      // gzip files may hold several members one after the other.
      if (gzip && left >= 2 && next[0] == 0x1f && next[1] == 0x8b) {
        // The reset keeps the format settings and `out` keeps growing, so the members' contents
        // are joined and maxSize covers their sum.
        inflateReset(&z.stream);
        continue;
      }
      if (left != 0) failDecompress("there is data after the end of the compressed stream");
      return out;
    }
    if (left == 0 && status != Z_STREAM_END) {
      // Everything consumed and the stream is not finished: the input was cut short.
      if (status == Z_BUF_ERROR || status == Z_OK) failDecompress("the data is truncated");
    }
    if (status == Z_BUF_ERROR && consumed == 0) failDecompress("the data is truncated");
  }
}

std::string decompress(std::string_view data, CompressionFormat format, std::size_t maxSize) {
  return decompress(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                    format, maxSize);
}

std::string compress(std::string_view data, CompressionFormat format, int level) {
  if (format == CompressionFormat::detect) {
    throw CompressionError(CompressionError::Code::compressionFailed,
                           "The data could not be compressed: no format was chosen.");
  }
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, windowBitsFor(format), 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw CompressionError(CompressionError::Code::compressionFailed,
                           "The data could not be compressed: zlib could not start.");
  }
  std::string out;
  // deflateBound gives the worst-case size, which lets a single Z_FINISH call complete the stream
  // without an output loop.
  out.resize(deflateBound(&stream, static_cast<uLong>(data.size())) + 64);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int status = deflate(&stream, Z_FINISH);
  std::size_t written = stream.total_out;
  deflateEnd(&stream);
  // A longer input would have been cut when stored in avail_in and could still end with
  // Z_STREAM_END, so its size is tested as well.
  if (status != Z_STREAM_END || data.size() > UINT_MAX) {
    throw CompressionError(CompressionError::Code::compressionFailed,
                           "The data could not be compressed.");
  }
  out.resize(written);
  return out;
}

}  // namespace foundation
