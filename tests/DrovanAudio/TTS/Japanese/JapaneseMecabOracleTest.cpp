// Opt-in checks against real MeCab data, skipped unless the environment names them (see
// tests/support/mecab/prepare-mecab-check.sh, which unpacks Debian's packages into a scratch
// folder and prints the variables):
//   DROVAN_MECAB_PROGRAM     the mecab program, run with -r, -d and -Owakati
//   DROVAN_MECAB_RC          a mecabrc for it
//   DROVAN_MECAB_NAIST       a compiled UTF-8 dictionary folder (open-jtalk's naist-jdic, with
//                            a dicrc): the reader and the surfaces of the lattice
//   DROVAN_MECAB_IPADIC      ipadic compiled with features "part of speech,pronunciation,
//                            reading", plus "ja_words.txt": whole phoneme strings
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "TTS/Japanese/JapaneseG2P.h"
#include "TTS/Japanese/JapaneseTokenizer.h"
#include "process/Subprocess.h"

namespace drovan {
namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Sentences without unusual spaces, without same-category runs longer than 24 characters and
// without known ties, where MeCab's surfaces are the lattice's.
const std::vector<std::string>& sentences() {
  static const std::vector<std::string> texts = {
      "東京都に行く。",
      "私はコーヒーを飲みます、テレビを見た。",
      "今日は良い天気ですね。",
      "吾輩は猫である。名前はまだ無い。",
      "どこで生れたかとんと見当がつかぬ。",
      "明日の会議は午後三時から始まります。",
      "彼女は図書館で本を借りてきた。",
      "新しいパソコンを買いたいと思っています。",
      "この川の水はとても冷たい。",
      "日本語の文章を単語に分けるのは難しい。",
      "電車が遅れたので、学校に遅刻しました。",
      "「こんにちは」と彼は言った。",
      "インターネットで調べてみてください。",
      "東京タワーからの眺めは素晴らしかった。",
      "子供たちが公園で元気に遊んでいる。",
      "ABCとXYZは英字です。",
      "きょうはいいてんきですね",
      "カタカナだけのブンショウ",
  };
  return texts;
}

TEST(JapaneseMecabOracleTest, LatticeSurfacesMatchMecab) {
  const auto program = environment("DROVAN_MECAB_PROGRAM");
  const auto rc = environment("DROVAN_MECAB_RC");
  const auto folder = environment("DROVAN_MECAB_NAIST");
  if (!program || !rc || !folder) GTEST_SKIP() << "DROVAN_MECAB_* not set";

  const JapaneseTokenizer tokenizer(std::make_shared<const JapaneseMecabDictionary>(*folder));
  for (const std::string& text : sentences()) {
    const auto result =
        testsupport::run({*program, "-r", *rc, "-d", *folder, "-Owakati"}, text + "\n");
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    std::vector<std::string> expected;
    std::istringstream words(result.out);
    for (std::string word; words >> word;) expected.push_back(word);
    std::vector<std::string> surfaces;
    for (const auto& word : tokenizer.tokenize(text)) surfaces.push_back(word.surface);
    EXPECT_EQ(surfaces, expected) << text;
  }
}

TEST(JapaneseMecabOracleTest, PhonemesOverIpadic) {
  const auto folder = environment("DROVAN_MECAB_IPADIC");
  if (!folder) GTEST_SKIP() << "DROVAN_MECAB_IPADIC not set";
  JapaneseG2P g2p(*folder);
  struct Case {
    std::string text;
    std::string phonemes;
  };
  const std::vector<Case> cases = {
      {"東京都に行く。", "toːkʲoːto ɲi ikɯ."},
      {"私は学校に行きます。", "βataɕi βa ɡaʔkoː ɲi ikʲi masɨ."},
      {"コーヒーを飲みました。", "koːçiː o nomʲi maɕi ta."},
  };
  for (const Case& c : cases) EXPECT_EQ(g2p.phonemize(c.text), c.phonemes) << c.text;
}

}  // namespace
}  // namespace drovan
