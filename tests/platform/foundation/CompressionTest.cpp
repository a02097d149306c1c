/*
 * Packs repetitive text with foundation::compress in each of three formats and unpacks it again,
 * both with the format named and with detection. A second test feeds damaged input to
 * foundation::decompress and expects CompressionError, then checks the code reported when the
 * output limit is exceeded.
 */
#include <gtest/gtest.h>

#include "foundation/Compression.h"
#include "foundation/CompressionError.h"

namespace {

using foundation::CompressionFormat;

// Only 97 distinct lines occur among the 5000, so the text packs far below the one-fifth bound the
// round trip checks.
std::string sample() {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "grammar line " + std::to_string(i % 97) + "\n";
  return text;
}

TEST(CompressionTest, RoundTripsInEveryFormat) {
  const std::string original = sample();
  for (auto format :
       {CompressionFormat::rawDeflate, CompressionFormat::zlib, CompressionFormat::gzip}) {
    std::string packed = foundation::compress(original, format, 9);
    EXPECT_LT(packed.size(), original.size() / 5);
    EXPECT_EQ(foundation::decompress(packed, format), original);
    EXPECT_EQ(foundation::decompress(packed, CompressionFormat::detect), original);
  }
  EXPECT_EQ(foundation::decompress(foundation::compress("", CompressionFormat::gzip),
                                   CompressionFormat::gzip),
            "");
  // Concatenated gzip members read as one stream, as gunzip does.
  std::string twoMembers = foundation::compress("first ", CompressionFormat::gzip) +
                           foundation::compress("second", CompressionFormat::gzip);
  EXPECT_EQ(foundation::decompress(twoMembers, CompressionFormat::gzip), "first second");
}

TEST(CompressionTest, RejectsCorruptTruncatedAndOversizedData) {
  const std::string original = sample();
  std::string packed = foundation::compress(original, CompressionFormat::gzip);
  std::string corrupt = packed;
  // XOR with a non-zero value is certain to change the byte, whatever it was.
  corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x55);
  std::string cases[] = {packed.substr(0, packed.size() / 2), corrupt, packed + "junk", "",
                         "not compressed at all"};
  for (const auto& bad : cases) {
    EXPECT_THROW(foundation::decompress(bad, CompressionFormat::gzip),
                 foundation::CompressionError);
  }
  try {
    // The sample has 5000 lines of at least 15 bytes, so its 75,000 or more bytes cannot fit the
    // 1000 allowed here.
    foundation::decompress(packed, CompressionFormat::gzip, 1000);
    FAIL();
  } catch (const foundation::CompressionError& e) {
    EXPECT_EQ(e.code(), 5378);
  }
}

}  // namespace
