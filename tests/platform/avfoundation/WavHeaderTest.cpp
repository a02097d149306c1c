/*
 * Builds WAV headers byte by byte and checks what the parser makes of them. Small helpers append
 * integers and tags, wrap bodies as chunks, and join chunks behind a RIFF or RF64 preamble, so a
 * test can put them in any order or leave a body out. Parsing has three outcomes here: a header,
 * an empty result, or std::invalid_argument for a malformed layout.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "avf/WavHeader.h"

namespace {

using avf::WavHeader;

// Low byte first, as RIFF stores integers: 4000 (0x0FA0) becomes A0 0F 00 00.
void put32(std::vector<std::uint8_t>& bytes, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads exactly four characters, so shorter tags must be padded, as in "fmt " with its trailing
// space.
void putTag(std::vector<std::uint8_t>& bytes, const char* tag) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(tag[i]));
}

// The stored size leaves out the pad byte that keeps chunks on even offsets: a 3-byte body is
// recorded as 3 but takes 8 + 3 + 1 = 12 bytes.
std::vector<std::uint8_t> chunk(const char* tag, std::vector<std::uint8_t> body) {
  std::vector<std::uint8_t> bytes;
  putTag(bytes, tag);
  put32(bytes, static_cast<std::uint32_t>(body.size()));
  bytes.insert(bytes.end(), body.begin(), body.end());
  if (body.size() % 2) bytes.push_back(0);
  return bytes;
}

// Describes 16-bit integer PCM, so a frame takes channels × 2 bytes. That product is written to a
// single byte, which limits this helper to 127 channels.
std::vector<std::uint8_t> format(std::uint16_t channels, std::uint32_t rate) {
  std::vector<std::uint8_t> body = {1, 0, static_cast<std::uint8_t>(channels),
                                    static_cast<std::uint8_t>(channels >> 8)};
  put32(body, rate);
  put32(body, rate * channels * 2);
  body.push_back(static_cast<std::uint8_t>(channels * 2));
  body.push_back(0);
  body.push_back(16);
  body.push_back(0);
  return chunk("fmt ", body);
}

// The overall size stays 0 in every header, so the cases that parse also show that the parser does
// not rely on it.
std::vector<std::uint8_t> wave(const char* riff, std::vector<std::vector<std::uint8_t>> chunks) {
  std::vector<std::uint8_t> bytes;
  putTag(bytes, riff);
  put32(bytes, 0);
  putTag(bytes, "WAVE");
  for (const auto& c : chunks) bytes.insert(bytes.end(), c.begin(), c.end());
  return bytes;
}

// A chunk's header alone, its body left out.
std::vector<std::uint8_t> chunkHeader(const char* tag, std::uint32_t size) {
  std::vector<std::uint8_t> bytes;
  putTag(bytes, tag);
  put32(bytes, size);
  return bytes;
}

TEST(WavHeaderTest, ReadsLayoutAndDeclaredLength) {
  std::vector<std::uint8_t> ds64Body(28, 0);
  ds64Body[8] = 0x40;  // data size 64 in the 64-bit field
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    bool parses;
    std::uint32_t channels, rate;
    std::optional<std::uint64_t> frames;
  };
  // Frames are data bytes over bytes per frame: 4000 / 4 = 1000 for 16-bit stereo, 10 / 2 = 5 for
  // mono. A size of 0xFFFFFFFF means unknown, which gives no count in plain RIFF, while RF64 takes
  // the 64 bytes from ds64, giving 32.
  const Case cases[] = {
      {"plain", wave("RIFF", {format(2, 44100), chunkHeader("data", 4000)}), true, 2, 44100, 1000},
      {"odd chunk first",
       wave("RIFF", {chunk("LIST", {1, 2, 3}), format(1, 16000), chunkHeader("data", 10)}), true, 1,
       16000, 5},
      {"streamed", wave("RIFF", {format(1, 8000), chunkHeader("data", 0xFFFFFFFFu)}), true, 1, 8000,
       std::nullopt},
      {"rf64",
       wave("RF64", {chunk("ds64", ds64Body), format(1, 8000), chunkHeader("data", 0xFFFFFFFFu)}),
       true, 1, 8000, 32},
      {"claimed rate", wave("RIFF", {format(1, 2100000000u), chunkHeader("data", 2)}), true, 1,
       2100000000u, 1},
      {"not wave", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '}, false, 0, 0, std::nullopt},
      {"no data chunk", wave("RIFF", {format(1, 8000)}), false, 0, 0, std::nullopt},
      {"chunk past the end", wave("RIFF", {chunkHeader("LIST", 100)}), false, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<WavHeader> header;
    // Input that is not WAVE, or that ends before a data chunk, must give an empty result and not
    // an exception.
    ASSERT_NO_THROW(header = WavHeader::parse(c.bytes));
    ASSERT_EQ(header.has_value(), c.parses);
    if (!header) continue;
    EXPECT_EQ(header->channels, c.channels);
    EXPECT_EQ(header->sampleRate, c.rate);
    EXPECT_EQ(header->declaredFrames(), c.frames);
  }
  // Every prefix of a header is read without going past its end.
  const auto whole = wave("RIFF", {chunk("LIST", {1}), format(1, 8000), chunkHeader("data", 8)});
  for (std::size_t n = 0; n <= whole.size(); ++n) {
    try {
      WavHeader::parse(std::span(whole.data(), n));
    } catch (const std::invalid_argument&) {
    }
  }
}

TEST(WavHeaderTest, MalformedHeadersSaySo) {
  // Four bytes cover only the encoding and channel count, so the rate and sample width are
  // missing.
  std::vector<std::uint8_t> shortFormat = chunk("fmt ", {1, 0, 1, 0});
  for (const auto& bytes : {wave("RIFF", {shortFormat, chunkHeader("data", 2)}),
                            wave("RIFF", {chunkHeader("data", 0), format(1, 8000)})}) {
    EXPECT_THROW(WavHeader::parse(bytes), std::invalid_argument);
  }
}

}  // namespace
