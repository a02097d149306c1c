/*
 * Makes test signals as float vectors, stores them as WAV files, has command-line tools convert or
 * speak them, and measures sample vectors. A tone file goes from the sine generator through the
 * WAV writer and, for other formats, on to the encoder. External tools are started through one
 * shell helper, which turns a failing exit status into an exception carrying the tool's output.
 * The functions share no state, so they can be called in whatever order a test needs.
 */
#include "audio/TestAudio.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace test_support::audio {

std::vector<float> makeTone(double frequency, double sampleRate, std::size_t frames,
                            float amplitude) {
  std::vector<float> out(frames);
  // The phase comes from the index rather than a running sum, so rounding errors do not build up
  // over a long tone.
  for (std::size_t i = 0; i < frames; ++i)
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * frequency * i / sampleRate));
  return out;
}

std::vector<float> makeSilence(std::size_t frames) { return std::vector<float>(frames, 0.0f); }

std::vector<float> makeNoise(std::size_t frames, std::uint32_t seed, float amplitude) {
  // The standard fixes this engine's sequence but not how the distribution maps it, so the samples
  // for one seed may differ between standard libraries.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> out(frames);
  for (auto& v : out) v = dist(rng);
  return out;
}

namespace {

// Low byte first, as RIFF requires, whatever the host's byte order.
void put16(std::ofstream& f, std::uint16_t v) {
  const char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  f.write(b, 2);
}
void put32(std::ofstream& f, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) f.put(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Clamps while the value is still a double, because casting an out-of-range double to an integer
// is undefined. With scale 32768, 1.0 becomes 32768 and is clipped to 32767, while -1.0 gives
// exactly -32768.
long clampRound(double v, double scale, long lo, long hi) {
  double x = std::nearbyint(v * scale);
  if (x < lo) x = lo;
  if (x > hi) x = hi;
  return static_cast<long>(x);
}

}  // namespace

void writeWav(const std::filesystem::path& path, const Planes& channels, int sampleRate,
              WavEncoding encoding) {
  if (channels.empty()) throw std::runtime_error("writeWav: no channels");
  // The first plane sets the length; the others are indexed without a check, so they must be at
  // least as long.
  const std::size_t frames = channels[0].size();
  int bits = 16;
  bool isFloat = false;
  switch (encoding) {
    case WavEncoding::pcm8:
      bits = 8;
      break;
    case WavEncoding::pcm16:
      bits = 16;
      break;
    case WavEncoding::pcm24:
      bits = 24;
      break;
    case WavEncoding::pcm32:
      bits = 32;
      break;
    case WavEncoding::float32:
      bits = 32;
      isFloat = true;
      break;
    case WavEncoding::float64:
      bits = 64;
      isFloat = true;
      break;
  }
  const auto nch = static_cast<std::uint32_t>(channels.size());
  // Bytes of one sample across the channels: stereo at 24 bits gives 2 × 24 / 8 = 6. The header's
  // size fields have 32 bits, which limits the data to what they can hold.
  const std::uint32_t blockAlign = nch * bits / 8;
  const auto dataBytes = static_cast<std::uint32_t>(frames * blockAlign);
  std::ofstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("writeWav: cannot create " + path.string());
  f.write("RIFF", 4);
  // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 24 for the format chunk and 8
  // for the data chunk's header make 36.
  put32(f, 36 + dataBytes);
  f.write("WAVEfmt ", 8);
  put32(f, 16);
  // Format tag 3 is IEEE float, 1 is integer PCM.
  put16(f, isFloat ? 3 : 1);
  put16(f, static_cast<std::uint16_t>(nch));
  put32(f, static_cast<std::uint32_t>(sampleRate));
  put32(f, static_cast<std::uint32_t>(sampleRate) * blockAlign);
  put16(f, static_cast<std::uint16_t>(blockAlign));
  put16(f, static_cast<std::uint16_t>(bits));
  f.write("data", 4);
  put32(f, dataBytes);
  for (std::size_t i = 0; i < frames; ++i) {
    for (const auto& ch : channels) {
      const double v = ch[i];
      switch (encoding) {
        case WavEncoding::pcm8:
          // The offset moves the signed range to 0…255, so silence is stored as 128.
          f.put(static_cast<char>(clampRound(v, 128.0, -128, 127) + 128));
          break;
        case WavEncoding::pcm16:
          // The cast to unsigned keeps the two's complement bits: -1 is stored as FF FF.
          put16(f, static_cast<std::uint16_t>(clampRound(v, 32768.0, -32768, 32767)));
          break;
        case WavEncoding::pcm24: {
          const long s = clampRound(v, 8388608.0, -8388608, 8388607);
          for (int b = 0; b < 3; ++b) f.put(static_cast<char>((s >> (8 * b)) & 0xFF));
          break;
        }
        case WavEncoding::pcm32:
          put32(f,
                static_cast<std::uint32_t>(clampRound(v, 2147483648.0, -2147483648L, 2147483647L)));
          break;
        // The float encodings are neither scaled nor clipped, so values beyond ±1 survive in the
        // file.
        case WavEncoding::float32: {
          const float x = static_cast<float>(v);
          f.write(reinterpret_cast<const char*>(&x), 4);
          break;
        }
        case WavEncoding::float64:
          f.write(reinterpret_cast<const char*>(&v), 8);
          break;
      }
    }
  }
  // Stream errors stick, so a write that failed earlier in the loop still shows here.
  if (!f) throw std::runtime_error("writeWav: write failed for " + path.string());
}

void writeWav16(const std::filesystem::path& path, const std::vector<float>& mono, int sampleRate) {
  writeWav(path, Planes{mono}, sampleRate, WavEncoding::pcm16);
}

void writeWavFloat(const std::filesystem::path& path, const std::vector<float>& mono,
                   int sampleRate) {
  writeWav(path, Planes{mono}, sampleRate, WavEncoding::float32);
}

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

void run(const std::string& command) {
  // Merges the error stream into the pipe so that the tool's messages reach the exception.
  const std::string full = command + " 2>&1";
  FILE* pipe = ::popen(full.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run: " + command);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  // The output is read to its end first, so the command cannot stall on a full pipe. The status is
  // nonzero for a failing exit code and also when a signal ended the shell.
  const int status = ::pclose(pipe);
  if (status != 0) throw std::runtime_error("command failed: " + command + "\n" + output);
}

void encodeWith(const std::filesystem::path& input, const std::filesystem::path& output,
                int sampleRate, int channels) {
  const std::string ext = output.extension().string();
  std::string codec;
  // The match is case-sensitive: ".FLAC" ends in the exception.
  if (ext == ".flac")
    codec = "-c:a flac";
  else if (ext == ".mp3")
    codec = "-c:a libmp3lame -b:a 128k";
  else if (ext == ".ogg")
    codec = "-c:a libvorbis -q:a 4";
  else if (ext == ".opus")
    codec = "-c:a libopus -b:a 64k";
  else if (ext == ".m4a")
    codec = "-c:a aac -b:a 128k";
  else if (ext == ".aac")
    codec = "-c:a aac -b:a 128k -f adts";
  else if (ext == ".aiff")
    codec = "-c:a pcm_s16be";
  else if (ext == ".wav")
    codec = "-c:a pcm_s16le";
  else
    throw std::runtime_error("encodeWith: unknown extension " + ext);
  // Options after the input apply to the output, hence the codec, rate and channel count follow
  // it. -y replaces an existing file without asking, and -nostdin keeps ffmpeg off the test's
  // input.
  std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -i " +
                    shellQuote(input.string()) + " " + codec;
  // Appended piece by piece: GCC 12 warns falsely on "literal" + std::string temporaries.
  if (sampleRate > 0) cmd.append(" -ar ").append(std::to_string(sampleRate));
  if (channels > 0) cmd.append(" -ac ").append(std::to_string(channels));
  cmd.append(" ").append(shellQuote(output.string()));
  run(cmd);
}

void makeToneFile(const std::filesystem::path& path, double frequency, int sampleRate, int channels,
                  double seconds) {
  // Rounds because a product can fall just below the whole number: 0.29 × 100 is 28.999… in
  // doubles and would be cut to 28.
  const auto frames = static_cast<std::size_t>(std::llround(seconds * sampleRate));
  Planes planes(static_cast<std::size_t>(channels), makeTone(frequency, sampleRate, frames, 0.5f));
  if (path.extension() == ".wav") {
    writeWav(path, planes, sampleRate, WavEncoding::pcm16);
    return;
  }
  // The intermediate name extends the full target name (tone.mp3.src.wav), so it cannot equal the
  // target. Its float samples spare the encoder a first rounding to 16 bits.
  const std::filesystem::path wav = path.string() + ".src.wav";
  writeWav(wav, planes, sampleRate, WavEncoding::float32);
  encodeWith(wav, path);
  std::filesystem::remove(wav);
}

void speak(const std::string& text, const std::filesystem::path& wavPath) {
  run("espeak-ng -w " + shellQuote(wavPath.string()) + " " + shellQuote(text));
}

double measureFrequency(const std::vector<float>& samples, double sampleRate) {
  double first = -1, last = -1;
  long crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const float a = samples[i - 1], b = samples[i];
    // Strict on one side only, so a sample of exactly zero counts once: -1, 0, 1 is a single
    // crossing. It also keeps the divisor below above zero.
    if (a < 0.0f && b >= 0.0f) {
      // The fraction of the step at which the line from a to b meets zero: a = -0.25 and b = 0.75
      // give 0.25 of a sample after a.
      const double t = (i - 1) + static_cast<double>(-a) / (static_cast<double>(b) - a);
      if (first < 0) first = t;
      last = t;
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  // n crossings enclose n - 1 periods: 5 crossings spanning 400 samples at 16000 Hz give 4 × 16000
  // / 400 = 160 Hz.
  return (crossings - 1) * sampleRate / (last - first);
}

double rms(const std::vector<float>& samples) {
  // Avoids dividing zero by zero.
  if (samples.empty()) return 0.0;
  double sum = 0;
  for (float v : samples) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / samples.size());
}

}  // namespace test_support::audio
