/*
 * Runs whole texts through phonemize and compares the finished phoneme string, covering
 * punctuation, quotation marks, abbreviations, numbers and broken bytes together. One table of
 * cases serves both a plain pass and a pass with many threads on the same shared value. A last
 * test looks at the first splitting step alone, with the positions of its tokens.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "LuxTtsG2pFixture.h"
#include "TTS/LuxTTS/LuxTtsG2p.h"

namespace drovan {
namespace luxtts_g2p_road_test {

using luxtts_fixture::fixtureG2p;
using RawToken = LuxTtsG2p::RawToken;

struct Case {
  const char* text;
  const char* phonemes;
};

// A full stop, "!" or "?" that ends a sentence is followed by no space, as in hˈaɪ.ðˈɛə, while a
// comma, semicolon or colon keeps one. Between two glued words the marks differ: the comma in
// "hi,there" leaves just a space, and the full stop in "example.com" is read as dˈɑːt.
const std::vector<Case> kRoadCases = {
    {"", ""},
    {" \t\n ", ""},
    {"Hello, world.", "həlˈoʊ, wˈɜːld."},
    {"Hello， world！", "həlˈoʊ, wˈɜːld!"},
    {"Hello，world。", "həlˈoʊ wˈɜːld."},  // glued, like "a,b"
    {"  hello   world  ", "həlˈoʊ wˈɜːld"},
    {"Wait...", "wˈeɪt"},
    {"Wait… what", "wˈeɪtwˈʌt"},
    {"Hi. There", "hˈaɪ.ðˈɛə"},
    {"Hi! There? Red; world: it", "hˈaɪ!ðˈɛə?ɹˈɛd; wˈɜːld: ɪt"},
    {"example.com", "ɛɡzˈæmpəl dˈɑːt kˈɑːm"},
    {"hi,there", "hˈaɪ ðˈɛə"},
    {"hi?there", "hˈaɪðˈɛə"},
    {"hi!there", "hˈaɪ ˈɛkskləmˌeɪʃən ðˈɛə"},
    {"hi;there", "hˈaɪ; ðˈɛə"},
    // Punctuation against a quotation mark or bracket is not glued to it.
    {"\"Hello.\" World", "həlˈoʊ.wˈɜːld"},
    {"(hi!) 'there?'", "hˈaɪ!ðˈɛə?"},
    {"\"example.com\"", "ɛɡzˈæmpəl dˈɑːt kˈɑːm"},
    {"well-known", "wˈɛlnˈoʊn"},
    {"well - known", "wˌɛl nˈoʊn"},
    {"-well", "wˈɛlː"},
    {"well-", "wˈɛlː"},
    {"hello—world", "həlˈoʊ; wˈɜːld"},
    {"hello – world", "həlˈoʊ; wˈɜːld"},
    {"\"hello\" red \"world\"", "həlˈoʊ ɹˈɛdʔ wˈɜːld"},
    {"hello [red] (world)", "həlˈoʊ ɹˈɛdʔ wˈɜːld"},
    {"new york is", "nˌuː jˈɔːɹk ɪz"},
    {"new \u201cyork\u201d is", "nˈuː jˈɔːɹk ɪz"},  // the quotation splits the phrase
    {"Mr Smith", "mˈɪstɚ smˈɪθ"},
    {"Mr. Smith", "mˈɪstɚ.smˈɪθ"},  // the abbreviation's full stop ends the sentence
    {"DR. SMITH", "dˈɑːktɚ.ˌɛsˌɛmˌaɪtˌiːˈeɪtʃ"},
    {"I have 2 dogs.", "ˈaɪ hæv tˈuː dˈɔɡz."},
    {"there\u2019s", "ðˈɛəz"},
    {"a & b / red", "ɐ bˈiː ɹˈɛd"},
    {"hello, , world", "həlˈoʊ, , wˈɜːld"},
    {"hello \xff\x01 world\xc3", "həlˈoʊ wˈɜːld"},  // bytes that are no text are dropped
};

TEST(LuxTtsG2pRoad, TextToPhonemes) {
  for (const auto& c : kRoadCases) EXPECT_EQ(fixtureG2p().phonemize(c.text), c.phonemes) << c.text;
}

TEST(LuxTtsG2pRoad, ManyThreadsShareOneValue) {
  const auto& g2p = fixtureG2p();
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so no lock is needed, and the vector is never resized
  // while they run.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value because the loop changes it; the rest is captured by
    // reference and stays alive until the joins.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round)
        for (const auto& c : kRoadCases)
          if (g2p.phonemize(c.text) != c.phonemes) ++mismatches[t];
    });
  }
  // The counts may be read only after all the threads have been joined.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

TEST(LuxTtsG2pRoad, TokensCountUnicodeScalars) {
  struct TokenCase {
    const char* text;
    std::vector<RawToken> tokens;
  };
  // Positions are half-open and count scalars, not bytes: é takes two bytes in UTF-8 but spans 3
  // to 4. Skipped spaces still count, so "stop" starts at 6. An apostrophe stays with the letters
  // before it, but stands alone at the start.
  for (const auto& c : std::vector<TokenCase>{
           {"don't stop", {{"don't", 0, 5}, {"stop", 6, 10}}},
           {"café!", {{"caf", 0, 3}, {"é", 3, 4}, {"!", 4, 5}}},
           {"a\u0661\u06623b", {{"a", 0, 1}, {"\u0661\u06623", 1, 4}, {"b", 4, 5}}},
           {"x\u00a0y\u3000z", {{"x", 0, 1}, {"y", 2, 3}, {"z", 4, 5}}},
           {"'a'—", {{"'", 0, 1}, {"a'", 1, 3}, {"—", 3, 4}}},
           {"", {}},
       }) {
    EXPECT_EQ(LuxTtsG2p::rawTokens(c.text), c.tokens) << c.text;
  }
}

}  // namespace luxtts_g2p_road_test
}  // namespace drovan
