/*
 * Checks how LuxTtsG2p reads its two inputs, a compressed tab-separated lexicon and a JSON file of
 * side tables, and how it turns words into phonemes. Tests that need a loaded object write both
 * inputs through Files, with deflated() packing the lexicon, and pass the two paths to load().
 * Line parsing and the phoneme string helpers are static, so their tests touch no disk. Words
 * absent from the lexicon go to fallbackPhonemes(), whose expected results combine the plural,
 * case-split and letter rules that other tests check one at a time.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TTS/LuxTTS/LuxTtsError.h"
#include "TTS/LuxTTS/LuxTtsG2p.h"
#include "foundation/Compression.h"
#include "foundation/FileError.h"
#include "foundation/FileManager.h"
#include "foundation/JsonError.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace luxtts_g2p_test {

using foundation::CompressionFormat;
using foundation::FileManager;
using Row = LuxTtsG2p::Row;

// Holds odd values beside good ones: a number where a form belongs, a string where the flags array
// belongs, a key with two spaces, an empty phrase and an unknown top-level member. All of them
// must load without an error. "nounf" is left out of "flag_set", so its set has to come back
// empty.
const std::string kAux = R"({
  "phrases": {
    "of course": {"mid": "əv kˈɔːɹs", "final": "", "r": "əv kˈɔːɹsɹ", "flags": ["$atend", "x"]},
    "as  well as": {"midcap": "æz wˈɛl æz", "start": 7, "flags": "$atend"},
    "kind": {}
  },
  "homographs": {"read": {"verb": "ɹˈiːd", "past": "ɹˈɛd"}},
  "flag_set": {"verbf": ["read"], "pause": ["um"], "brk": ["uh", "um"],
               "allcaps": ["nasa"], "abbrev": ["etc"]},
  "letters": {"a": "ˈeɪ", "b": "bˈiː"},
  "ignored": 1
})";

// The order of the members matters: both paths are initialized from dir, so dir must stay declared
// first.
struct Files {
  foundation::TemporaryDirectory dir;
  std::filesystem::path lexicon = dir.path() / "luxtts_en_us_lexicon.tsv.zz";
  std::filesystem::path aux = dir.path() / "luxtts_en_us_g2p_aux.json";
  Files(const std::string& lexiconBytes, const std::string& auxText) {
    FileManager::writeFile(lexicon, lexiconBytes);
    FileManager::writeFile(aux, auxText);
  }
};

// Raw deflate carries no zlib header or checksum, so the lexicon bytes must be unpacked with the
// same format.
std::string deflated(const std::string& text) {
  return foundation::compress(text, CompressionFormat::rawDeflate);
}

using Form = std::optional<std::string>;

// A row from its forms in column order.
Row row(std::string mid, Form final = {}, Form unstr = {}, Form vowel = {}, Form pause = {},
        Form start = {}, Form rvar = {}) {
  // The seven forms follow the word itself, which makes eight columns in a line. Only mid is a
  // plain string; a form left out stays absent, which differs from an empty string.
  Row r;
  r.mid = std::move(mid);
  r.final = std::move(final);
  r.unstr = std::move(unstr);
  r.vowel = std::move(vowel);
  r.pause = std::move(pause);
  r.start = std::move(start);
  r.rvar = std::move(rvar);
  return r;
}

TEST(LuxTtsG2p, ParsesLexiconLinesByFixedColumns) {
  const std::string text =
      "hello\thəlˈoʊ\n"
      "\n"
      "lonely\n"                                   // one field: skipped
      "the\tðə\t\tðə\tði\t\t\t\n"                  // empty fields stay absent
      "empty\t\n"                                  // mid taken even when empty
      "many\tm1\tf\tu\tv\tp\ts\tr\textra\tmore\n"  // columns past the eighth ignored
      "crlf\tkɹ\r\n"                               // the carriage return stays
      "Polish\tpˈoʊlɪʃ\n"
      "polish\tpˈɑːlɪʃ\n"
      "hello\thɛlˈoʊ";  // a later line replaces the row
  const auto entries = LuxTtsG2p::parseLexicon(text);
  // Seven keys remain: hello, the, empty, many, crlf, Polish and polish. The blank line and
  // "lonely" add none, the second "hello" overwrites the first, and the two spellings of polish
  // stay apart because parsing keeps case.
  EXPECT_EQ(entries.size(), 7u);
  EXPECT_FALSE(entries.contains("lonely"));
  EXPECT_EQ(entries.at("hello"), row("hɛlˈoʊ"));
  // Position decides the column: after mid comes an empty final, then unstr and vowel, so an empty
  // field must still be counted.
  EXPECT_EQ(entries.at("the"), row("ðə", {}, "ðə", "ði"));
  EXPECT_EQ(entries.at("empty"), row(""));
  EXPECT_EQ(entries.at("many"), row("m1", "f", "u", "v", "p", "s", "r"));
  EXPECT_EQ(entries.at("crlf").mid, "kɹ\r");
}

TEST(LuxTtsG2p, LoadsTablesAndLooksUpWords) {
  Files files(deflated("Polish\tpˈoʊlɪʃ\npolish\tpˈɑːlɪʃ\ndon't\tdˈoʊnt\nhello\thəlˈoʊ\n"), kAux);
  const auto g2p = LuxTtsG2p::load(files.lexicon, files.aux);

  struct Lookup {
    const char* word;
    std::optional<std::string> mid;
  };
  // The exact spelling wins, so "Polish" and "polish" differ, while "POLISH" has no row of its own
  // and falls back to the lower-case one. A curly apostrophe finds the row written with a straight
  // one.
  const std::vector<Lookup> lookups = {
      {"Polish", "pˈoʊlɪʃ"},    {"polish", "pˈɑːlɪʃ"},    {"POLISH", "pˈɑːlɪʃ"},
      {"don\u2019t", "dˈoʊnt"}, {"DON\u2019T", "dˈoʊnt"}, {"Hello", "həlˈoʊ"},
      {"world", std::nullopt},
  };
  for (const auto& l : lookups) {
    SCOPED_TRACE(l.word);
    const auto row = g2p.lookupRow(l.word);
    // Must stop the test on a mismatch, since the body below reads *l.mid whenever a row was
    // found.
    ASSERT_EQ(row.has_value(), l.mid.has_value());
    if (row) {
      EXPECT_EQ(row->mid, *l.mid);
    }
  }

  using Set = LuxTtsG2p::WordSet;
  EXPECT_EQ(g2p.verbf(), Set{"read"});
  EXPECT_TRUE(g2p.nounf().empty());
  // The union of "pause" and "brk": "um" stands in both and is kept once. The next line joins
  // "allcaps" and "abbrev" in the same way.
  EXPECT_EQ(g2p.pauseWords(), (Set{"um", "uh"}));
  EXPECT_EQ(g2p.allcapsWords(), (Set{"nasa", "etc"}));
  EXPECT_EQ(g2p.homographs().at("read").at("past"), "ɹˈɛd");
  EXPECT_EQ(g2p.letters().at("b"), "bˈiː");
  // Counted in words, not in spaces: "as  well as" gives 3 although its double space would split
  // into four pieces. The key itself keeps both spaces, as the lookup below shows.
  EXPECT_EQ(g2p.maxPhraseLength(), 3u);

  const auto& course = g2p.phrases().at("of course");
  EXPECT_EQ(course.mid, "əv kˈɔːɹs");
  EXPECT_EQ(course.final, "");  // an empty string is present
  EXPECT_EQ(course.rvar, "əv kˈɔːɹsɹ");
  // "$atend" is found among the array's flags, and the unknown "x" beside it does no harm.
  EXPECT_TRUE(course.atEndOnly);
  const auto& asWell = g2p.phrases().at("as  well as");
  EXPECT_EQ(asWell.midcap, "æz wˈɛl æz");
  EXPECT_FALSE(asWell.start.has_value());  // not a string
  EXPECT_FALSE(asWell.atEndOnly);          // flags not an array
  EXPECT_FALSE(g2p.phrases().at("kind").mid.has_value());
}

TEST(LuxTtsG2p, NoPhrasesStillAllowOneWord) {
  Files files(deflated(""),
              R"({"phrases":{},"homographs":{},"flag_set":{"pause":["um"]},"letters":{}})");
  const auto g2p = LuxTtsG2p::load(files.lexicon, files.aux);
  // The length has a floor of 1 even when the phrase table is empty.
  EXPECT_EQ(g2p.maxPhraseLength(), 1u);
  EXPECT_TRUE(g2p.entries().empty());
  EXPECT_EQ(g2p.pauseWords(), LuxTtsG2p::WordSet{"um"});  // no "brk": the "pause" words alone
}

TEST(LuxTtsG2p, MalformedFilesFailWithTheirMessages) {
  const std::string goodLexicon = deflated("a\tə\n");
  const std::string tokenizer = "LuxTTS tokenizer failure: ";
  struct Case {
    const char* name;
    std::string lexicon;
    std::string aux;
    std::string messagePrefix;
  };
  // Each case breaks one thing, except the one with bad UTF-8, whose aux text is broken too: the
  // lexicon's message must win, so its check comes before the JSON is parsed. There \xc3 opens a
  // two-byte sequence that \x28 cannot continue.
  const std::vector<Case> cases = {
      {"lexicon not deflate", "\xff\xff\xff\xff", "{}", tokenizer + "cannot decompress lexicon: "},
      {"lexicon truncated", goodLexicon.substr(0, goodLexicon.size() / 2), kAux,
       tokenizer + "cannot decompress lexicon: "},
      {"lexicon not UTF-8", deflated("a\t\xc3\x28\n"), "not json",
       tokenizer + "lexicon is not UTF-8"},
      {"aux top level array", goodLexicon, "[]", tokenizer + "malformed G2P aux JSON"},
      {"aux member missing", goodLexicon, R"({"phrases":{},"homographs":{},"flag_set":{}})",
       tokenizer + "malformed G2P aux JSON"},
      {"phrase not object", goodLexicon,
       R"({"phrases":{"a b":"x"},"homographs":{},"flag_set":{},"letters":{}})",
       tokenizer + "malformed G2P aux JSON"},
      {"homograph tag not string", goodLexicon,
       R"({"phrases":{},"homographs":{"read":{"verb":1}},"flag_set":{},"letters":{}})",
       tokenizer + "malformed G2P aux JSON"},
      {"set not strings", goodLexicon,
       R"({"phrases":{},"homographs":{},"flag_set":{"pause":["a",2]},"letters":{}})",
       tokenizer + "malformed G2P aux JSON"},
      {"letter not string", goodLexicon,
       R"({"phrases":{},"homographs":{},"flag_set":{},"letters":{"a":null}})",
       tokenizer + "malformed G2P aux JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Files files(c.lexicon, c.aux);
    try {
      // A load that returns is reported by the next line; an exception of another type passes the
      // handler and fails the test.
      LuxTtsG2p::load(files.lexicon, files.aux);
      ADD_FAILURE() << "loaded";
    } catch (const LuxTtsError& error) {
      EXPECT_EQ(error.errorCase(), LuxTtsError::Kind::tokenizerFailed);
      // rfind with position 0 tests for a prefix, because the decompression messages end in a
      // detail that is not fixed here.
      EXPECT_EQ(error.description().rfind(c.messagePrefix, 0), 0u) << error.description();
    }
  }

  // JSON that cannot be parsed and a file that cannot be opened keep the foundation's own error
  // types. LuxTtsError covers JSON that parses but has the wrong shape.
  Files notJson(goodLexicon, "{\"phrases\":");
  EXPECT_THROW(LuxTtsG2p::load(notJson.lexicon, notJson.aux), foundation::JsonError);
  Files missing(goodLexicon, kAux);
  EXPECT_THROW(LuxTtsG2p::load(missing.dir.path() / "absent.zz", missing.aux),
               foundation::FileError);
}

TEST(LuxTtsG2p, PhonemeStringOperations) {
  struct Restress {
    const char* in;
    const char* mark;
    const char* out;
  };
  // Old stress marks are dropped and the new one goes before the first vowel: "həlˈoʊ" loses its
  // mark and gains one before "ə". With no vowel the mark goes in front, so an empty input yields
  // the mark alone.
  for (const auto& c : std::vector<Restress>{
           {"həlˈoʊ", "ˌ", "hˌəloʊ"}, {"ˌɛkˈs", "ˈ", "ˈɛks"}, {"mm", "ˈ", "ˈmm"}, {"", "ˈ", "ˈ"}}) {
    EXPECT_EQ(LuxTtsG2p::restress(c.in, c.mark), c.out) << c.in;
  }
  struct Plural {
    const char* in;
    const char* out;
  };
  // The last sound picks the ending: s, ʒ and ʃ take "ɪz", the voiceless t and θ take "s", and the
  // voiced ɡ and the vowel take "z". Empty input stays empty.
  for (const auto& c : std::vector<Plural>{{"", ""},
                                           {"bˈʌs", "bˈʌsɪz"},
                                           {"ɡəɹˈɑːʒ", "ɡəɹˈɑːʒɪz"},
                                           {"wˈɪʃ", "wˈɪʃɪz"},
                                           {"kˈæt", "kˈæts"},
                                           {"bˈæθ", "bˈæθs"},
                                           {"dˈɔɡ", "dˈɔɡz"},
                                           {"kˈiː", "kˈiːz"}}) {
    EXPECT_EQ(LuxTtsG2p::appendPluralSuffix(c.in), c.out) << c.in;
  }
  // Stress marks are skipped and a whole code point is returned; "ʃ" is two bytes in UTF-8, so
  // taking one byte would break it.
  EXPECT_EQ(LuxTtsG2p::firstPhoneme("ˈʃuː"), "ʃ");
  EXPECT_EQ(LuxTtsG2p::firstPhoneme("ˈˌ"), std::nullopt);
  EXPECT_EQ(LuxTtsG2p::firstPhoneme(""), std::nullopt);

  using Parts = std::vector<std::string>;
  struct Split {
    const char* in;
    Parts out;
  };
  // A run of capitals gives its last one to a following lower-case letter, hence "HTML" and
  // "Parser". Digits stand alone, an apostrophe stays with the part on its left, and accented
  // letters have case as well.
  for (const auto& c : std::vector<Split>{{"HTMLParser", {"HTML", "Parser"}},
                                          {"iPhone", {"i", "Phone"}},
                                          {"abc123", {"abc", "1", "2", "3"}},
                                          {"O'NEIL", {"O'", "NEIL"}},
                                          {"McDonald's", {"Mc", "Donald's"}},
                                          {"NASA", {"NASA"}},
                                          {"ÉtéCafé", {"Été", "Café"}},
                                          {"", {}}}) {
    EXPECT_EQ(LuxTtsG2p::splitCamelCase(c.in), c.out) << c.in;
  }
}

TEST(LuxTtsG2p, WordsOutsideTheLexiconReadByStemsCaseSplitsAndLetters) {
  // The letter table has no "q", which one case below depends on.
  Files files(deflated("dog\tdˈɔɡ\ncat\tkˈæt\nbus\tbˈʌs\nphone\tfˈoʊn\n"),
              R"({"phrases":{},"homographs":{},"flag_set":{},"letters":{
                   "a":"ˈeɪ","e":"ˈiː","i":"ˈaɪ","l":"ˈɛl","n":"ˈɛn","o":"ˈoʊ","s":"ˈɛs",
                   "x":"ˈɛks","y":"wˈaɪ","z":"zˈiː"}})");
  const auto g2p = LuxTtsG2p::load(files.lexicon, files.aux);
  struct Case {
    const char* word;
    const char* out;
  };
  // Suffixes are tried against lexicon stems, so "bus's" becomes "bˈʌs" plus "ɪz". "O'NEIL" splits
  // in two, each part is spelled, and a space joins them. Spelled letters take secondary stress
  // except the last, which takes the primary: N-A-S-A ends in "ˈeɪ".
  const std::vector<Case> cases = {
      {"dogs", "dˈɔɡz"},
      {"Dogs", "dˈɔɡz"},
      {"cat's", "kˈæts"},
      {"cat\u2019s", "kˈæts"},
      {"cats'", "kˈæts"},
      {"bus's", "bˈʌsɪz"},
      {"NASA", "ˌɛnˌeɪˌɛsˈeɪ"},
      {"O'NEIL", "ˈoʊ ˌɛnˌiːˌaɪˈɛl"},
      {"xyzzy", "ˌɛkswˌaɪzˌiːzˌiːwˈaɪ"},
      {"iPhone", "ˈaɪ fˈoʊn"},
      {"q", "ˈ"},  // a letter missing from the table reads as its bare mark
      {"123", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(g2p.fallbackPhonemes(c.word), c.out);
  }
  // Punctuation and spaces are passed over, so this equals the spelling of "NASA". Input without
  // letters gives an empty string rather than a bare mark.
  EXPECT_EQ(g2p.spellLetters("n-a.s a!"), "ˌɛnˌeɪˌɛsˈeɪ");
  EXPECT_EQ(g2p.spellLetters("42"), "");
}

}  // namespace luxtts_g2p_test
}  // namespace drovan
