// Checks that speech-segmenter makes on its inputs before handing them to whisper.cpp, which
// trusts both: a damaged model header (a tensor with more than four dimensions, a negative type
// code, sizes past the end of the file, ...) crashes the loader, and audio at an absurd sample
// rate makes the resampler allocate without bound. Each check prints one "error: ..." line
// that says what is wrong and returns false.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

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
  ma_decoder decoder;
  ma_decoder_config config = ma_decoder_config_init_default();
  if (!bytes.empty() &&
      ma_decoder_init_memory(bytes.data(), bytes.size(), &config, &decoder) == MA_SUCCESS) {
    const bool accepted = check_decoder(decoder, "standard input");
    ma_decoder_uninit(&decoder);
    if (!accepted) return false;
  }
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

// Reads the audio's format and length without decoding it. A file the decoder does not
// recognise is left to it; so is an empty standard input.
inline bool check_audio(const std::string& path) {
  if (path == "-") return check_standard_input();
  if (is_special_file(path)) {
    std::fprintf(stderr, "error: the audio file %s is not a regular file\n", path.c_str());
    return false;
  }
  ma_decoder decoder;
  ma_decoder_config config = ma_decoder_config_init_default();
  if (ma_decoder_init_file(path.c_str(), &config, &decoder) != MA_SUCCESS) return true;
  const bool accepted = check_decoder(decoder, path);
  ma_decoder_uninit(&decoder);
  return accepted;
}

}  // namespace speech_input_checks
