// Checks that speech-segmenter makes on its inputs before handing them to whisper.cpp, which
// trusts both: a damaged model header (a tensor with more than four dimensions, a negative type
// code, sizes past the end of the file, ...) crashes the loader, and audio at an absurd sample
// rate makes the resampler allocate without bound. Audio that is cut off or damaged decodes
// without a word as a shorter recording (or, for a WAV header the WAV reader rejects, as noise
// found by the MP3 reader), and would be segmented as if whole: its structure is checked first.
// Each check prints one "error: ..." line that says what is wrong and returns false.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ggml.h"
#include "miniaudio.h"

namespace speech_input_checks {

class HeaderReader {
 public:
  explicit HeaderReader(const std::string& path) : in_(path, std::ios::binary) {
    in_.seekg(0, std::ios::end);
    size_ = static_cast<std::uint64_t>(in_.tellg());
    in_.seekg(0);
  }
  bool open() const { return static_cast<bool>(in_); }
  std::uint64_t position() { return static_cast<std::uint64_t>(in_.tellg()); }
  std::uint64_t size() const { return size_; }
  bool read(std::int32_t& value) {
    return static_cast<bool>(in_.read(reinterpret_cast<char*>(&value), sizeof value));
  }
  bool skip(std::uint64_t bytes) {
    if (bytes > size_ - position()) return false;
    in_.seekg(static_cast<std::streamoff>(bytes), std::ios::cur);
    return static_cast<bool>(in_);
  }

 private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
};

// True for a path that exists and is no regular file: a pipe without a writer would block the
// open for ever, and a device may never end. A missing path is left to the caller.
inline bool is_special_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

inline bool fail_model(const std::string& path, const std::string& why) {
  std::fprintf(stderr, "error: the VAD model %s is damaged: %s\n", path.c_str(), why.c_str());
  return false;
}

// Walks the model file as the loader will, checking every count and size against what the
// loader can take and against the file's length. A missing file is left to the loader.
inline bool check_vad_model(const std::string& path) {
  if (is_special_file(path)) {
    std::fprintf(stderr, "error: the VAD model %s is not a regular file\n", path.c_str());
    return false;
  }
  HeaderReader in(path);
  if (!in.open()) return true;
  std::int32_t magic = 0;
  if (!in.read(magic)) return fail_model(path, "it is too short to be a model");
  if (static_cast<std::uint32_t>(magic) != GGML_FILE_MAGIC) return true;  // the loader says so
  const auto bounded = [](std::int32_t v, std::int32_t lo, std::int32_t hi) {
    return v >= lo && v <= hi;
  };
  std::int32_t type_length = 0;
  if (!in.read(type_length) || !bounded(type_length, 0, 1024) || !in.skip(type_length))
    return fail_model(path, "the model type name is cut off or too long");
  std::int32_t header[6];
  for (auto& v : header)
    if (!in.read(v)) return fail_model(path, "the header is cut off");
  // header: version (3), window, context, encoder layer count
  if (!bounded(header[3], 1, 1 << 20) || !bounded(header[4], 1, 1 << 20))
    return fail_model(path, "the window or context size is out of range");
  // The loader indexes exactly four encoder layers.
  if (header[5] != 4)
    return fail_model(path, "it states " + std::to_string(header[5]) +
                                " encoder layers where the detector has 4");
  for (int i = 0; i < 4 * 3 + 4; ++i) {
    std::int32_t v = 0;
    if (!in.read(v)) return fail_model(path, "the layer sizes are cut off");
    if (!bounded(v, 1, 1 << 16))
      return fail_model(path, "a layer size of " + std::to_string(v) + " is out of range");
  }
  int tensors = 0;
  while (in.position() < in.size()) {
    std::int32_t dims = 0, name_length = 0, type = 0;
    if (!in.read(dims) || !in.read(name_length) || !in.read(type))
      return fail_model(path, "tensor " + std::to_string(tensors) + " is cut off");
    if (!bounded(dims, 1, 4))
      return fail_model(path, "tensor " + std::to_string(tensors) + " has " + std::to_string(dims) +
                                  " dimensions (at most 4)");
    if (type < 0 || type >= GGML_TYPE_COUNT || ggml_type_size(static_cast<ggml_type>(type)) == 0)
      return fail_model(path, "tensor " + std::to_string(tensors) + " has the unknown type code " +
                                  std::to_string(type));
    std::int64_t elements = 1;
    for (int d = 0; d < dims; ++d) {
      std::int32_t extent = 0;
      if (!in.read(extent))
        return fail_model(path, "tensor " + std::to_string(tensors) + " is cut off");
      if (extent < 1)
        return fail_model(
            path, "tensor " + std::to_string(tensors) + " has an empty or negative dimension");
      elements *= extent;
      if (elements > INT32_MAX)
        return fail_model(path, "tensor " + std::to_string(tensors) + " is too large");
    }
    if (!bounded(name_length, 1, 1024) || !in.skip(name_length))
      return fail_model(
          path, "the name of tensor " + std::to_string(tensors) + " is cut off or too long");
    const auto block = static_cast<std::uint64_t>(ggml_blck_size(static_cast<ggml_type>(type)));
    const std::uint64_t bytes =
        static_cast<std::uint64_t>(elements) * ggml_type_size(static_cast<ggml_type>(type)) / block;
    if (!in.skip(bytes))
      return fail_model(path, "the data of tensor " + std::to_string(tensors) + " is cut off");
    ++tensors;
  }
  return true;
}

// Rates outside these no recording has; the resampler's memory grows with the ratio.
constexpr std::uint32_t kMinSampleRate = 1000;
constexpr std::uint32_t kMaxSampleRate = 768000;
constexpr std::uint32_t kMaxChannels = 64;
// The library counts samples at 16 kHz in an int.
constexpr std::uint64_t kMaxSamples16k = 0x7FFFFFFF;

// The format and length of an opened decoder against what any recording has; `name` says
// where the audio came from in the error line.
inline bool check_decoder(ma_decoder& decoder, const std::string& name) {
  ma_format format;
  ma_uint32 channels = 0, rate = 0;
  ma_uint64 frames = 0;
  const bool known =
      ma_decoder_get_data_format(&decoder, &format, &channels, &rate, nullptr, 0) == MA_SUCCESS;
  const bool counted = ma_decoder_get_length_in_pcm_frames(&decoder, &frames) == MA_SUCCESS;
  if (!known) return true;
  if (rate < kMinSampleRate || rate > kMaxSampleRate) {
    std::fprintf(stderr, "error: the audio in %s has a sample rate of %u Hz, outside %u to %u Hz\n",
                 name.c_str(), rate, kMinSampleRate, kMaxSampleRate);
    return false;
  }
  if (channels < 1 || channels > kMaxChannels) {
    std::fprintf(stderr, "error: the audio in %s has %u channels, outside 1 to %u\n", name.c_str(),
                 channels, kMaxChannels);
    return false;
  }
  if (counted && frames / rate * 16000 > kMaxSamples16k) {
    std::fprintf(stderr, "error: the audio in %s is too long (%llu frames at %u Hz)\n",
                 name.c_str(), static_cast<unsigned long long>(frames), rate);
    return false;
  }
  return true;
}

// ---- The structure of the audio bytes --------------------------------------------------

inline bool fail_audio(const std::string& name, const char* kind, const std::string& why) {
  std::fprintf(stderr, "error: the audio in %s is %s: %s\n", name.c_str(), kind, why.c_str());
  return false;
}

inline std::uint32_t le32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint32_t be32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

inline bool check_rate_and_channels(std::uint64_t rate, std::uint64_t channels,
                                    const std::string& name) {
  if (rate < kMinSampleRate || rate > kMaxSampleRate) {
    std::fprintf(
        stderr, "error: the audio in %s has a sample rate of %llu Hz, outside %u to %u Hz\n",
        name.c_str(), static_cast<unsigned long long>(rate), kMinSampleRate, kMaxSampleRate);
    return false;
  }
  if (channels < 1 || channels > kMaxChannels) {
    std::fprintf(stderr, "error: the audio in %s has %llu channels, outside 1 to %u\n",
                 name.c_str(), static_cast<unsigned long long>(channels), kMaxChannels);
    return false;
  }
  return true;
}

// A RIFF/WAVE file: its format chunk is checked here because the WAV reader refuses absurd
// values by failing, after which the next reader tried (MP3) takes the bytes for noise; and a
// data chunk longer than the file is a cut recording, which the reader shortens silently.
// Chunks other than "fmt " and "data" are skipped wherever they are.
inline bool check_wav(const unsigned char* data, std::size_t size, const std::string& name) {
  std::size_t position = 12;
  bool format = false;
  std::uint32_t block = 0;
  while (position + 8 <= size) {
    const unsigned char* chunk = data + position;
    const std::uint64_t length = le32(chunk + 4);
    const std::uint64_t present = size - position - 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (length < 16 || length > present)
        return fail_audio(name, "damaged", "its format chunk is cut off");
      const std::uint32_t channels = chunk[10] | chunk[11] << 8;
      if (!check_rate_and_channels(le32(chunk + 12), channels, name)) return false;
      block = chunk[20] | chunk[21] << 8;
      if (block == 0)
        return fail_audio(name, "damaged", "its format chunk states frames of 0 bytes");
      format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!format)
        return fail_audio(name, "damaged", "its audio data comes before any format chunk");
      // 0 and 0xFFFFFFFF: a writer that could not go back to fill in the size (a stream).
      if (length != 0 && length != 0xFFFFFFFFu && length / block > present / block + 1) {
        return fail_audio(name, "cut off",
                          "its header declares " + std::to_string(length / block) +
                              " frames, the file holds " + std::to_string(present / block));
      }
      return true;
    }
    if (length > present) break;
    position += 8 + length + (length & 1);
  }
  return fail_audio(
      name, "damaged",
      format ? "its data chunk is missing or cut off" : "its format chunk is missing");
}

// The Ogg page checksum: CRC-32 with polynomial 0x04c11db7, not reflected, starting at 0.
inline std::uint32_t ogg_crc(const unsigned char* data, std::size_t size, std::size_t skip_from) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) {
    // The stored checksum's own four bytes count as zeros.
    const unsigned char b = i >= skip_from && i < skip_from + 4 ? 0 : data[i];
    crc = (crc << 8) ^ table[((crc >> 24) ^ b) & 0xFF];
  }
  return crc;
}

// Every Ogg page, with its checksum: the Vorbis reader skips damaged pages and bytes that are
// no page without a word. Bytes after a page that ends its stream are left alone.
inline bool check_ogg(const unsigned char* data, std::size_t size, const std::string& name) {
  std::size_t position = 0;
  bool ended = false;
  while (position < size) {
    const std::size_t left = size - position;
    const unsigned char* page = data + position;
    if (left < 27 || std::memcmp(page, "OggS", 4) != 0) {
      if (ended) return true;
      if (left < 27 && std::memcmp(page, "OggS", left < 4 ? left : 4) == 0)
        return fail_audio(name, "cut off", "its last Ogg page is incomplete");
      return fail_audio(name, "damaged", "no Ogg page starts at byte " + std::to_string(position));
    }
    const std::size_t segments = page[26];
    std::size_t length = 27 + segments;
    if (left < length) return fail_audio(name, "cut off", "its last Ogg page is incomplete");
    for (std::size_t i = 0; i < segments; ++i) length += page[27 + i];
    if (left < length) return fail_audio(name, "cut off", "its last Ogg page is incomplete");
    if (ogg_crc(page, length, 22) != le32(page + 22)) {
      return fail_audio(
          name, "damaged",
          "the Ogg page at byte " + std::to_string(position) + " does not match its checksum");
    }
    if (page[5] & 0x04) ended = true;
    position += length;
  }
  return true;
}

// One MPEG audio frame header: its length in bytes, 0 when the four bytes are no header.
struct Mp3Frame {
  std::size_t length = 0;
  unsigned version = 0, layer = 0, rate = 0;
  bool mono = false;
};

inline Mp3Frame mp3_frame(const unsigned char* p) {
  Mp3Frame f;
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return f;
  const unsigned version = (p[1] >> 3) & 3;  // 0: 2.5, 2: 2, 3: 1
  const unsigned layer = (p[1] >> 1) & 3;    // 1: III, 2: II, 3: I
  const unsigned bitrate_index = p[2] >> 4, rate_index = (p[2] >> 2) & 3, padding = (p[2] >> 1) & 1;
  // Free-format frames (bit rate index 0) state no length: they are left to the decoder.
  if (version == 1 || layer == 0 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3)
    return f;
  static const unsigned kbps[2][3][15] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
  static const unsigned rates[3] = {44100, 48000, 32000};
  const bool mpeg1 = version == 3;
  const unsigned rate = rates[rate_index] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  const unsigned bitrate = kbps[mpeg1 ? 0 : 1][3 - layer][bitrate_index] * 1000;
  if (layer == 3) {
    f.length = (12 * bitrate / rate + padding) * 4;
  } else {
    f.length = (layer == 1 && !mpeg1 ? 72 : 144) * bitrate / rate + padding;
  }
  f.version = version;
  f.layer = layer;
  f.rate = rate;
  f.mono = (p[3] >> 6) == 3;
  return f;
}

// The size of an ID3v2 tag at `p` (header, body and footer), 0 when none starts there.
inline std::size_t id3v2_size(const unsigned char* p, std::size_t left) {
  if (left < 10 || std::memcmp(p, "ID3", 3) != 0) return 0;
  const std::size_t body =
      (p[6] & 0x7F) << 21 | (p[7] & 0x7F) << 14 | (p[8] & 0x7F) << 7 | (p[9] & 0x7F);
  return 10 + body + ((p[5] & 0x10) ? 10 : 0);
}

// Walks the MPEG audio frames from the first to the last: the MP3 reader skips bytes that are
// no frame (a damaged header) and drops a last frame the end cuts off, without a word. After
// the frames only tags may follow (ID3v1, APE, Lyrics3, an appended ID3v2) or zeros. A file
// whose first frame is not where its tags end is left to the decoder. A Xing or Info header
// that counts the frames shows a file cut at a frame's end.
inline bool check_mp3(const unsigned char* data, std::size_t size, const std::string& name) {
  std::size_t position = 0;
  while (std::size_t tag = id3v2_size(data + position, size - position)) {
    if (tag > size - position) return fail_audio(name, "cut off", "its ID3 tag is incomplete");
    position += tag;
  }
  if (size - position < 4) return true;
  const Mp3Frame first = mp3_frame(data + position);
  if (first.length == 0) return true;
  const std::size_t side_info = first.version == 3 ? (first.mono ? 17 : 32) : (first.mono ? 9 : 17);
  std::uint64_t declared = 0;
  if (first.length >= 4 + side_info + 12) {
    const unsigned char* xing = data + position + 4 + side_info;
    if ((std::memcmp(xing, "Xing", 4) == 0 || std::memcmp(xing, "Info", 4) == 0) &&
        (be32(xing + 4) & 1))
      declared = be32(xing + 8);
  }
  std::uint64_t frames = 0;
  while (size - position >= 4) {
    const Mp3Frame f = mp3_frame(data + position);
    if (f.length == 0 || f.version != first.version || f.layer != first.layer ||
        f.rate != first.rate)
      break;
    if (f.length > size - position) {
      return fail_audio(
          name, "cut off",
          "its MP3 frame at byte " + std::to_string(position) + " runs past the end of the file");
    }
    position += f.length;
    ++frames;
  }
  const unsigned char* rest = data + position;
  const std::size_t left = size - position;
  auto starts = [&](const char* text) {
    const std::size_t n = std::strlen(text);
    return left >= n && std::memcmp(rest, text, n) == 0;
  };
  if (left > 0 && !starts("TAG") && !starts("APETAGEX") && !starts("LYRICSBEGIN") &&
      !starts("ID3")) {
    for (std::size_t i = 0; i < left; ++i) {
      if (rest[i] != 0) {
        return fail_audio(name, "damaged",
                          "no MP3 frame starts at byte " + std::to_string(position) + ", after " +
                              std::to_string(frames) + " frames");
      }
    }
  }
  // The count leaves out the header's own frame in some writers and holds it in others.
  if (declared > frames) {
    return fail_audio(name, "cut off",
                      "its header declares " + std::to_string(declared) +
                          " MP3 frames, the file holds " + std::to_string(frames));
  }
  return true;
}

// Decodes a FLAC stream whole: the reader drops a frame whose checksum fails and stops at a
// cut, so fewer frames than the stream header states come out. A stream that states no
// length (0) is not compared.
inline bool check_flac(const unsigned char* data, std::size_t size, const std::string& name) {
  ma_decoder decoder;
  ma_decoder_config config = ma_decoder_config_init_default();
  config.encodingFormat = ma_encoding_format_flac;
  if (ma_decoder_init_memory(data, size, &config, &decoder) != MA_SUCCESS) return true;
  ma_uint64 stated = 0;
  ma_format format;
  ma_uint32 channels = 0, rate = 0;
  bool accepted = true;
  if (ma_decoder_get_length_in_pcm_frames(&decoder, &stated) == MA_SUCCESS && stated > 0 &&
      ma_decoder_get_data_format(&decoder, &format, &channels, &rate, nullptr, 0) == MA_SUCCESS &&
      channels >= 1 && channels <= kMaxChannels) {
    std::vector<unsigned char> buffer(4096 * ma_get_bytes_per_frame(format, channels));
    ma_uint64 decoded = 0;
    for (;;) {
      ma_uint64 got = 0;
      const ma_result result = ma_decoder_read_pcm_frames(&decoder, buffer.data(), 4096, &got);
      decoded += got;
      if (result != MA_SUCCESS || got == 0) break;
    }
    if (decoded < stated) {
      accepted = fail_audio(name, "cut off or damaged",
                            "decoding ends at frame " + std::to_string(decoded) + " of the " +
                                std::to_string(stated) + " its header states");
    }
  }
  ma_decoder_uninit(&decoder);
  return accepted;
}

// The structure of the bytes of a WAV, FLAC, Ogg or MP3 file, told apart by their start.
inline bool check_structure(const unsigned char* data, std::size_t size, const std::string& name) {
  if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WAVE", 4) == 0)
    return check_wav(data, size, name);
  if (size >= 4 && std::memcmp(data, "OggS", 4) == 0) return check_ogg(data, size, name);
  std::size_t tags = 0;
  while (std::size_t tag = id3v2_size(data + tags, size - tags)) {
    if (tag >= size - tags) break;
    tags += tag;
  }
  if (size - tags >= 4 && std::memcmp(data + tags, "fLaC", 4) == 0)
    return check_flac(data, size, name);
  return check_mp3(data, size, name);
}

// The structure of the bytes, then the format and length the decoder reads from them. Bytes
// the decoder does not recognise are left to it; so are none at all.
inline bool check_bytes(const unsigned char* data, std::size_t size, const std::string& name) {
  if (size == 0) return true;
  if (!check_structure(data, size, name)) return false;
  ma_decoder decoder;
  ma_decoder_config config = ma_decoder_config_init_default();
  if (ma_decoder_init_memory(data, size, &config, &decoder) != MA_SUCCESS) return true;
  const bool accepted = check_decoder(decoder, name);
  ma_decoder_uninit(&decoder);
  return accepted;
}

// Standard input can be read only once: it is read whole here, checked, and put back as a
// temporary file on descriptor 0, where the decoder reads the same bytes. Input the decoder
// does not recognise is left to it. False, with the error line, when the audio is refused or
// standard input cannot be put back.
inline bool check_standard_input() {
  std::vector<unsigned char> bytes;
  unsigned char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n > 0) {
      bytes.insert(bytes.end(), buffer, buffer + n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (!check_bytes(bytes.data(), bytes.size(), "standard input")) return false;
  std::FILE* copy = std::tmpfile();
  bool restored = copy != nullptr;
  if (restored && !bytes.empty())
    restored = std::fwrite(bytes.data(), 1, bytes.size(), copy) == bytes.size();
  restored = restored && std::fflush(copy) == 0 && ::lseek(::fileno(copy), 0, SEEK_SET) == 0 &&
             ::dup2(::fileno(copy), 0) == 0;
  if (copy) std::fclose(copy);
  if (!restored) {
    std::fprintf(stderr, "error: standard input could not be kept for decoding: %s\n",
                 std::strerror(errno));
    return false;
  }
  std::clearerr(stdin);
  return true;
}

// Checks the audio file's bytes (mapped, not copied). A file that cannot be opened or mapped
// is left to the decoder, which says so.
inline bool check_audio(const std::string& path) {
  if (path == "-") return check_standard_input();
  if (is_special_file(path)) {
    std::fprintf(stderr, "error: the audio file %s is not a regular file\n", path.c_str());
    return false;
  }
  // Never waits: a pipe put in the place of the file since the check above is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return true;
  struct stat info {};
  void* mapped = MAP_FAILED;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
    mapped = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return true;
  const bool accepted = check_bytes(static_cast<const unsigned char*>(mapped),
                                    static_cast<std::size_t>(info.st_size), path);
  ::munmap(mapped, static_cast<std::size_t>(info.st_size));
  return accepted;
}

}  // namespace speech_input_checks
