/*
 * Checks that the grammars built into the program are the expected set and are intact. For each
 * one it tests the gzip header, inflates the data with zlib and compares the first 30 bytes of the
 * result with an OpenFST header; the names gathered on the way are compared at the end.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <set>
#include <string>

#include "fst/embedded_grammars.h"

namespace {

// Inflates one member exactly as stored; fails on a bad CRC or length trailer.
bool inflatesCompletely(const textproc::fst::EmbeddedGrammar& g, std::string& out) {
  z_stream zs{};
  // Adding 16 makes zlib expect a gzip wrapper instead of a zlib one.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return false;
  zs.next_in = const_cast<Bytef*>(g.data);
  zs.avail_in = static_cast<uInt>(g.size);
  char buf[1 << 16];
  int rc = Z_OK;
  // A full buffer returns Z_OK and goes round again; cut-off input ends the loop with an error
  // code.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  // Leftover input means extra bytes after the trailer, which also fails.
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return whole;
}

}  // namespace

TEST(EmbeddedGrammars, CarriesTheSixteenNamedGzipMembers) {
  const std::set<std::string> expected = {
      "en_classify.fst",  "en_verbalize.fst", "en_postprocess.fst", "de_classify.fst",
      "de_verbalize.fst", "es_classify.fst",  "es_verbalize.fst",   "fr_classify.fst",
      "fr_verbalize.fst", "hi_classify.fst",  "hi_verbalize.fst",   "hi_postprocess.fst",
      "ja_classify.fst",  "ja_verbalize.fst", "zh_classify.fst",    "zh_verbalize.fst"};
  std::set<std::string> names;
  for (const auto& g : textproc::fst::embedded_grammars()) {
    const std::string name(g.file_name);
    SCOPED_TRACE(name);
    names.insert(name);
    // Fatal, because the checks below read the 10-byte header and the name behind it.
    ASSERT_GT(g.size, 10u + name.size());
    // Magic, deflate, file-name flag, extra flags 0, operating system 3, then the name.
    EXPECT_EQ(g.data[0], 0x1F);
    EXPECT_EQ(g.data[1], 0x8B);
    EXPECT_EQ(g.data[2], 8);
    EXPECT_EQ(g.data[3] & 0x08, 0x08);
    EXPECT_EQ(g.data[8], 0);
    EXPECT_EQ(g.data[9], 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(g.data) + 10), name);
    std::string raw;
    ASSERT_TRUE(inflatesCompletely(g, raw));
    // An OpenFST vector transducer with tropical weights, version 2.
    ASSERT_GT(raw.size(), 40u);
    EXPECT_EQ(raw.substr(0, 4), std::string("\xD6\xFD\xB2\x7E", 4));
    // Strings are stored as a four-byte little-endian length and then the text: 4 + 6 bytes for
    // "vector", 4 + 8 for "standard", hence offsets 4, 14 and 26. The explicit sizes keep the zero
    // bytes from ending the literals early.
    EXPECT_EQ(raw.substr(4, 10), std::string("\x06\0\0\0vector", 10));
    EXPECT_EQ(raw.substr(14, 12), std::string("\x08\0\0\0standard", 12));
    EXPECT_EQ(raw.substr(26, 4), std::string("\x02\0\0\0", 4));
  }
  EXPECT_EQ(names, expected);
}
