/*
 * Builds small PNG files byte by byte, writes them to a temporary directory and loads them, to
 * check what the loader returns, what it logs and how much memory it takes. The helpers stack up:
 * png assembles chunks, chunk adds length and checksum, and put32 writes the integers. The headers
 * can claim any size, because huge images carry only a few bytes of data.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "oslog/LogCapture.h"
#include "vision/ImageLoader.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// PNG integers are big-endian, so the top byte goes first: 30000 is 0x7530 and becomes 00 00 75
// 30.
void put32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The length counts the body alone, while the CRC covers type and body. Type must have at least
// four characters, since exactly four are read.
void chunk(Bytes& out, const char* type, const Bytes& body, bool goodCrc = true) {
  put32(out, static_cast<std::uint32_t>(body.size()));
  Bytes typed(type, type + 4);
  typed.insert(typed.end(), body.begin(), body.end());
  out.insert(out.end(), typed.begin(), typed.end());
  const auto crc = crc32(0, typed.data(), static_cast<uInt>(typed.size()));
  put32(out, goodCrc ? static_cast<std::uint32_t>(crc) : static_cast<std::uint32_t>(crc) ^ 1u);
}

// An 8-bit RGB image of `width` x `height` whose rows are all `fill`; `extra` chunks go before
// the image data.
Bytes png(std::uint32_t width, std::uint32_t height, std::uint8_t fill,
          const std::vector<std::pair<std::string, Bytes>>& extra = {}, bool badExtraCrc = false) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header;
  put32(header, width);
  put32(header, height);
  header.insert(header.end(), {8, 2, 0, 0, 0});
  chunk(out, "IHDR", header);
  for (const auto& [type, body] : extra) chunk(out, type.c_str(), body, !badExtraCrc);
  // Only small images get real rows; a huge one gets a token stream it never reaches.
  const std::size_t rowsBytes = width * height < 4096 ? height * (1 + 3 * width) : 16;
  Bytes raw(rowsBytes, fill);
  // Each row begins with a filter byte, where 0 means unfiltered; leaving the fill value there
  // would damage the image. At width 4 the rows start at 0, 13, 26 and 39.
  for (std::size_t row = 0; row < raw.size(); row += 1 + 3 * width) raw[row] = 0;
  // compress replaces size with the length really used, so the worst-case buffer is trimmed
  // afterwards.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes packed(size);
  compress(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
  packed.resize(size);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", {});
  return out;
}

// This is a high-water mark that never falls, so a difference between two readings shows growth
// even after the memory was released.
long peakResidentKilobytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

class ImageLoaderTest : public ::testing::Test {
 protected:
  fs::path dir_ = fs::temp_directory_path() / ("image-loader-" + std::to_string(::getpid()));
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const Bytes& bytes) {
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(dir_ / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return (dir_ / name).string();
  }
};

TEST_F(ImageLoaderTest, HugeDamagedAndOddPngsNeitherCostMemoryNorPrint) {
  Bytes truncated = png(8, 8, 0x80);
  // The closing IEND chunk takes 12 bytes and the IDAT checksum 4, so cutting 30 reaches into the
  // IDAT chunk itself.
  truncated.resize(truncated.size() - 30);
  struct Case {
    std::string name;
    Bytes bytes;
    bool loads;
    std::string logged;
  };
  // At three bytes a pixel the first two would decode to 2.7 GB and 360 MB, both above the memory
  // limit checked at the end. A bad checksum in a text chunk costs only a warning, and the image
  // still loads.
  const Case cases[] = {
      {"bomb.png", png(30000, 30000, 0), false, "refused"},
      {"wide.png", png(2000000, 60, 0), false, "refused"},
      {"truncated.png", truncated, false, "PNG not readable"},
      {"bad-text-crc.png", png(4, 4, 0x40, {{"tEXt", Bytes{'k', 0, 'v'}}}, true), true,
       "PNG warning"},
      {"plain.png", png(4, 4, 0x40), true, ""},
  };
  vision::ImageLoader loader;
  const long before = peakResidentKilobytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oslog::LogCapture capture;
    testing::internal::CaptureStderr();
    const auto image = loader.load(write(c.name, c.bytes));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(image.has_value(), c.loads);
    std::string log;
    for (const auto& record : capture.records()) log += record.message + "\n";
    // Searching for an empty string succeeds in any log, so a case that expects silence needs an
    // exact comparison.
    if (c.logged.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
  }
  EXPECT_LT(peakResidentKilobytes() - before, 200 * 1024);
}

}  // namespace
