/*
 * Checks a four-state character model that cuts Chinese text into words: how its tables are
 * decoded from bytes, refused when malformed, written back, and used to segment. Small helpers
 * assemble table bytes by hand, so that exact or damaged input can reach the byte constructor,
 * while pairTables goes through the constructor that takes scores directly. The last test builds
 * segmenters from such tables and compares both the words and the state labels behind them. Scores
 * are natural logarithms, so they add up along a path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>

#include "TTS/Mandarin/MandarinJiebaHmm.h"
#include "foundation/FileError.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace jieba_hmm_test {
namespace {

using Tables = MandarinJiebaHmmTables;
// Negated, this is the logarithm of probability zero: a start or transition holding it cannot be
// on a winning path.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Shifts by 0, 8, 16 and 24 bits, so the low byte comes first whatever the host's byte order:
// 0x4E00 becomes 00 4E 00 00.
std::string u32(std::uint32_t v) {
  std::string out;
  for (int s = 0; s < 32; s += 8) out += char((v >> s) & 0xFF);
  return out;
}
// Copies the bit pattern instead of converting the number, so infinities and the sign of zero
// reach the table unchanged.
std::string f32(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return u32(bits);
}
// One emission entry is 20 bytes, a four-byte scalar and four floats, which is where the multiple
// of 20 in the messages below comes from.
std::string record(std::uint32_t scalar, float b, float m, float e, float s) {
  return u32(scalar) + f32(b) + f32(m) + f32(e) + f32(s);
}

// Only LoadError is turned into text; another exception escapes and fails the test, and "no error"
// shows that bad input was accepted.
std::string describe(const std::function<void()>& action) {
  try {
    action();
  } catch (const Tables::LoadError& error) {
    return error.description();
  }
  return "no error";
}

// Words of two characters are likely (begin → end), single words less so.
Tables pairTables(std::unordered_map<std::string, std::vector<double>> emit = {}) {
  // Rows and columns run begin, middle, end, single. For 中国人民 the path begin, end, begin, end has
  // probability 0.6 × 0.9 × 0.5 × 0.9 = 0.243, while four singles reach 0.4 × 0.5 × 0.5 × 0.5 =
  // 0.05, so pairs win.
  const double l = std::log(0.5);
  return Tables({std::log(0.6), -kInf, -kInf, std::log(0.4)},
                {{-kInf, std::log(0.1), std::log(0.9), -kInf},
                 {-kInf, std::log(0.5), std::log(0.5), -kInf},
                 {l, -kInf, -kInf, l},
                 {l, -kInf, -kInf, l}},
                emit);
}

TEST(MandarinJiebaHmmTablesTest, DecodingFaultsHaveTheirMessages) {
  const std::string start(16, '\0');
  const std::string trans(64, '\0');
  struct Case {
    std::string start, trans, emit, message;
  };
  // Sizes are tried both below and above the expected one, since surplus bytes are refused too.
  // 0x110000 is one past the last Unicode scalar and 0xD800 is a surrogate, so neither can be a
  // character.
  const Case cases[] = {
      {std::string(15, '\0'), trans, "", "Jieba HMM table start has size 15 bytes, expected 16"},
      {std::string(17, '\0'), trans, "", "Jieba HMM table start has size 17 bytes, expected 16"},
      {start, std::string(63, '\0'), "", "Jieba HMM table trans has size 63 bytes, expected 64"},
      {start, std::string(80, '\0'), "", "Jieba HMM table trans has size 80 bytes, expected 64"},
      {start, trans, std::string(21, '\0'),
       "Jieba HMM table emit (size not a multiple of 20) is truncated"},
      {start, trans, record(0x4E00, 0, 0, 0, 0).substr(0, 19),
       "Jieba HMM table emit (size not a multiple of 20) is truncated"},
      {start, trans, record(0x4E00, 0, 0, 0, 0) + record(0x110000, 0, 0, 0, 0),
       "Jieba HMM table emit codepoint U+110000 is truncated"},
      {start, trans, record(0xD800, 0, 0, 0, 0),
       "Jieba HMM table emit codepoint U+D800 is truncated"},
      // The start check comes first.
      {std::string(15, '\0'), std::string(63, '\0'), std::string(21, '\0'),
       "Jieba HMM table start has size 15 bytes, expected 16"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe([&] { Tables tables(c.start, c.trans, c.emit); }), c.message);
  }
}

TEST(MandarinJiebaHmmTablesTest, TablesBuiltInCodeMustHaveFourValuesPerRow) {
  const std::vector<double> four = {0, 0, 0, 0};
  const std::vector<std::vector<double>> square(4, four);
  EXPECT_EQ(describe([&] {
              Tables t({0, 0, 0}, square, {});
            }),
            "Jieba HMM table start has 3 values, expected 4");
  // Rows are counted from zero in the message, so the short fourth row is reported as row 3.
  EXPECT_EQ(describe([&] {
              Tables t(four, {four, four, four, {0, 0}}, {});
            }),
            "Jieba HMM table trans row 3 has 2 values, expected 4");
  EXPECT_EQ(describe([&] {
              Tables t(four, square, {{"中", {0, 0, 0}}});
            }),
            "Jieba HMM table emit 中 has 3 values, expected 4");
  EXPECT_EQ(describe([&] {
              Tables t(four, square, {{"中", {0, 0, 0, 0, 0}}});
            }),
            "Jieba HMM table emit 中 has 5 values, expected 4");
}

TEST(MandarinJiebaHmmTablesTest, EncodeDecodeRoundTripAndLoad) {
  std::string start, trans;
  // Index 0 gives negative zero here and negative infinity in the next loop; the byte comparisons
  // below need both to survive decoding and encoding.
  for (int i = 0; i < 4; ++i) start += f32(-1.5f * float(i));
  for (int i = 0; i < 16; ++i) trans += f32(i % 3 == 0 ? -INFINITY : -0.25f * float(i));
  // The scalars ascend, and the encoded bytes must match exactly, so the encoder has to give the
  // records back in this order.
  const std::string emit = record(0x4E00, -1, -2, -3, -4) + record(0x4E2D, -5, -6, -7, -8) +
                           record(0x20000, -9, -10, -11, -12);
  const Tables tables(start, trans, emit);
  const auto encoded = tables.encoded();
  EXPECT_EQ(encoded.start, start);
  EXPECT_EQ(encoded.trans, trans);
  EXPECT_EQ(encoded.emit, emit);
  EXPECT_TRUE(Tables(start, trans, "").emit().empty());

  // A later record for the same scalar wins.
  const Tables repeated(start, trans,
                        record(0x4E00, -1, -2, -3, -4) + record(0x4E00, -9, -9, -9, -9));
  EXPECT_EQ(repeated.emission("一"), (Tables::Emission{-9, -9, -9, -9}));

  // A key of several scalars is written under its first scalar.
  const Tables code({0, 0, 0, 0}, std::vector<std::vector<double>>(4, {0, 0, 0, 0}),
                    {{"e\u0301", {-1, -1, -1, -1}}});
  const Tables back(code.encoded().start, code.encoded().trans, code.encoded().emit);
  EXPECT_EQ(back.emission("\u00E9"), (Tables::Emission{-1, -1, -1, -1}));  // NFC of e + acute

  foundation::TemporaryDirectory folder(std::filesystem::temp_directory_path(), "jieba");
  foundation::FileManager::writeFile(folder.path() / "jieba_hmm_start.bin", start);
  foundation::FileManager::writeFile(folder.path() / "jieba_hmm_trans.bin", trans);
  // The emit file does not exist yet, so this has to run before it is written; a missing file
  // surfaces as FileError, not LoadError.
  EXPECT_THROW(Tables::load(folder.path()), foundation::FileError);
  foundation::FileManager::writeFile(folder.path() / "jieba_hmm_emit.bin", emit);
  EXPECT_EQ(Tables::load(folder.path()).emit().size(), 3u);
  EXPECT_EQ(JiebaHmmStates::fromRawValue(3), JiebaHmmState::single);
  EXPECT_EQ(JiebaHmmStates::fromRawValue(4), std::nullopt);
}

TEST(MandarinJiebaHmmTest, SegmentsByViterbi) {
  const MandarinJiebaHmm hmm(pairTables());
  EXPECT_TRUE(hmm.segment("").empty());
  EXPECT_EQ(hmm.segment("中"), (std::vector<std::string>{"中"}));
  // Without emission entries the tables alone decide: two-character words.
  EXPECT_EQ(hmm.segment("中国人民"), (std::vector<std::string>{"中国", "人民"}));

  // Emissions that make 的 a single word.
  const double lo = -20;
  // In 的中国的, the path single, begin, end, single pays 0.1 per character in emissions; each other
  // permitted path takes at least one score of -20.
  const MandarinJiebaHmm withEmit(pairTables(
      {{"的", {lo, lo, lo, -0.1}}, {"中", {-0.1, lo, lo, -5}}, {"国", {lo, lo, -0.1, lo}}}));
  EXPECT_EQ(withEmit.segment("的中国的"), (std::vector<std::string>{"的", "中国", "的"}));

  // Equal final scores end the path in "end": begin→end and single→single score alike.
  const Tables tie({0, -kInf, -kInf, 0},
                   {{-kInf, -kInf, 0, -kInf},
                    {-kInf, -kInf, -kInf, -kInf},
                    {0, -kInf, -kInf, 0},
                    {0, -kInf, -kInf, 0}},
                   {});
  // Both paths total 0, so the tie rule alone decides; if single won, the result would be two
  // words, 甲 and 乙.
  EXPECT_EQ(MandarinJiebaHmm(tie).segment("甲乙"), (std::vector<std::string>{"甲乙"}));

  // The labelling behind the words tells where the path went through a tie.
  using S = JiebaHmmState;
  const auto tied = MandarinJiebaHmm(tie).label("甲乙");
  EXPECT_EQ(tied.states, (std::vector<S>{S::begin, S::end}));
  EXPECT_TRUE(tied.tieOnPath);
  const auto clear = withEmit.label("的中国的");
  EXPECT_EQ(clear.states, (std::vector<S>{S::single, S::begin, S::end, S::single}));
  EXPECT_FALSE(clear.tieOnPath);
  // On score alone begin would win, log 0.6 - 0.1 ≈ -0.61 against log 0.4 - 5 ≈ -5.92, but a word
  // may not be left open at the end of the text.
  EXPECT_EQ(withEmit.label("中").states, std::vector<S>{S::single});

  // Whatever the tables, the words concatenate to the input.
  const std::string text = "我们在北京天安门广场e\u0301看升旗";
  // The comparison is by bytes, so the decomposed e and accent must come back as written, not in
  // composed form.
  std::string joined;
  for (const auto& word : withEmit.segment(text)) joined += word;
  EXPECT_EQ(joined, text);
}

}  // namespace
}  // namespace jieba_hmm_test
}  // namespace drovan
