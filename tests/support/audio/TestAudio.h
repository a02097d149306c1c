#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "files/TempDir.h"

// Helpers for tests that need audio: signals, WAV files, files encoded by the system's
// command-line tools, and measurements. Test code only: failures throw std::runtime_error.
namespace test_support::audio {

// The shared temporary folder, under the name the audio tests know it by.
using TempDir = test_support::TempDir;

// A sine of `frequency` Hz, starting at phase 0.
std::vector<float> makeTone(double frequency, double sampleRate, std::size_t frames,
                            float amplitude = 0.5f);
std::vector<float> makeSilence(std::size_t frames);
// Uniform white noise in [-amplitude, amplitude], repeatable for a seed.
std::vector<float> makeNoise(std::size_t frames, std::uint32_t seed = 1, float amplitude = 0.5f);

// Channels are planes of equal length.
using Planes = std::vector<std::vector<float>>;

// RIFF/WAVE writers. 16-bit and 24-bit round to nearest and clip; 8-bit is unsigned.
enum class WavEncoding { pcm8, pcm16, pcm24, pcm32, float32, float64 };
void writeWav(const std::filesystem::path& path, const Planes& channels, int sampleRate,
              WavEncoding encoding = WavEncoding::pcm16);
void writeWav16(const std::filesystem::path& path, const std::vector<float>& mono, int sampleRate);
void writeWavFloat(const std::filesystem::path& path, const std::vector<float>& mono,
                   int sampleRate);

// Encodes a WAV file into another container/codec with ffmpeg, chosen by the output's
// extension: .flac, .mp3, .ogg (Vorbis), .opus, .m4a (AAC), .aac (ADTS), .aiff, .wav.
// Keeps the source's rate and channels unless given.
void encodeWith(const std::filesystem::path& input, const std::filesystem::path& output,
                int sampleRate = 0, int channels = 0);

// A tone of `seconds` at `frequency` in every channel, encoded to `path` (any extension
// encodeWith takes).
void makeToneFile(const std::filesystem::path& path, double frequency, int sampleRate, int channels,
                  double seconds);

// Speech from espeak-ng, as a WAV file at its native rate (22050 Hz, mono).
void speak(const std::string& text, const std::filesystem::path& wavPath);

// Frequency of a clean tone from its rising zero crossings, interpolated between samples.
// 0 when fewer than two crossings.
double measureFrequency(const std::vector<float>& samples, double sampleRate);

// Root mean square.
double rms(const std::vector<float>& samples);

// Runs a shell command, throwing with its output when it fails.
void run(const std::string& command);

// Single-quotes a path for the shell.
std::string shellQuote(const std::string& text);

}  // namespace test_support::audio
