#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../G2P/G2PTestEnvironment.h"
#include "TTS/LuxTTS/LuxTtsG2p.h"
#include "TTS/LuxTTS/LuxTtsG2pResources.h"
#include "foundation/FileManager.h"
#include "foundation/Unicode.h"

// The resource bundle the build converts from CMUdict and places beside the executables.
namespace drovan {
namespace luxtts_bundle_test {

namespace fs = std::filesystem;

using Form = std::optional<std::string>;

LuxTtsG2p::Row lexiconRow(std::string mid, Form final = {}, Form unstr = {}, Form vowel = {}) {
  LuxTtsG2p::Row row;
  row.mid = std::move(mid);
  row.final = std::move(final);
  row.unstr = std::move(unstr);
  row.vowel = std::move(vowel);
  return row;
}

fs::path bundleDir() {
  return foundation::Bundle::executableDirectory() / std::string(LuxTtsG2pResources::bundleName);
}

// The symbols of the checked-in alphabet: one scalar a line, "#" lines are comments.
std::set<char32_t> checkedInAlphabet() {
  const std::string text = foundation::FileManager::readFile(
      fs::path(DROVAN_SOURCE_DIR) / "DrovanAudio/TTS/LuxTTS/G2pResources/alphabet.txt");
  std::set<char32_t> alphabet;
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const auto symbol = foundation::unicodeScalars(line.substr(0, line.find('\t')));
    EXPECT_EQ(symbol.size(), 1u) << line;
    if (!symbol.empty()) alphabet.insert(symbol[0]);
  }
  return alphabet;
}

class LuxTtsG2pBundle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      g2p_ = new LuxTtsG2p(LuxTtsG2p::load(bundleDir() / "luxtts_en_us_lexicon.tsv.zz",
                                           bundleDir() / "luxtts_en_us_g2p_aux.json"));
    } catch (const std::exception& e) {
      loadError_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete g2p_;
    g2p_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(g2p_, nullptr) << bundleDir() << ": " << loadError_; }

  // Every phoneme string of the tables with where it comes from.
  static std::vector<std::pair<std::string, std::string>> allForms() {
    std::vector<std::pair<std::string, std::string>> forms;
    for (const auto& [key, row] : g2p_->entries()) {
      forms.emplace_back(key, row.mid);
      for (const auto* form :
           {&row.final, &row.unstr, &row.vowel, &row.pause, &row.start, &row.rvar})
        if (*form) forms.emplace_back(key, **form);
    }
    for (const auto& [key, phrase] : g2p_->phrases())
      for (const auto* form : {&phrase.mid, &phrase.midcap, &phrase.final, &phrase.vowel,
                               &phrase.start, &phrase.startcap, &phrase.rvar})
        if (*form) forms.emplace_back("phrase " + key, **form);
    for (const auto& [word, tags] : g2p_->homographs())
      for (const auto& [tag, phonemes] : tags)
        forms.emplace_back("homograph " + word + " " + tag, phonemes);
    for (const auto& [letter, phonemes] : g2p_->letters())
      forms.emplace_back("letter " + letter, phonemes);
    return forms;
  }

  static inline LuxTtsG2p* g2p_ = nullptr;
  static inline std::string loadError_;
};

TEST_F(LuxTtsG2pBundle, HoldsAllOfCmudictInTheLexiconStyle) {
  EXPECT_GT(g2p_->entries().size(), 125'000u);
  struct Case {
    const char* word;
    LuxTtsG2p::Row row;
  };
  const Case cases[] = {
      {"hello", lexiconRow("həlˈoʊ")},
      {"world", lexiconRow("wˈɜːld")},
      {"butter", lexiconRow("bˈʌtɚ")},
      {"father", lexiconRow("fˈɑːðɚ")},
      {"thought", lexiconRow("θˈɔːt")},
      {"measure", lexiconRow("mˈɛʒɚ")},
      {"singing", lexiconRow("sˈɪŋɪŋ")},
      {"judge", lexiconRow("dʒˈʌdʒ")},
      {"boy", lexiconRow("bˈɔɪ")},
      {"happy", lexiconRow("hˈæpi")},
      {"good", lexiconRow("ɡˈʊd")},
      {"understand", lexiconRow("ˌʌndɚstˈænd")},
      {"o'neil", lexiconRow("oʊnˈiːl")},
      // The first of several pronunciations.
      {"read", lexiconRow("ɹˈɛd")},
      // Function words: the weak form in running speech and when nothing stressed follows,
      // CMUdict's first pronunciation (when it differs) at the end of a chunk.
      {"the", lexiconRow("ðə", {}, "ðə", "ði")},
      {"to", lexiconRow("tə", "tˈuː", "tə", "tʊ")},
      {"of", lexiconRow("əv", "ˈʌv", "əv", "əv")},
      {"a", lexiconRow("ə", {}, "ə")},
  };
  for (const auto& c : cases) {
    const auto row = g2p_->lookupRow(c.word);
    ASSERT_TRUE(row) << c.word;
    EXPECT_EQ(*row, c.row) << c.word << ": " << row->mid;
  }
  // Keys are lower case; "Hello" is found through its lower-case form.
  for (const auto& [key, row] : g2p_->entries()) ASSERT_EQ(key, foundation::lowercased(key)) << key;
  EXPECT_EQ(g2p_->lookupRow("Hello"), g2p_->lookupRow("hello"));
}

TEST_F(LuxTtsG2pBundle, AuxTablesHoldLettersHomographsSetsAndPhrases) {
  ASSERT_EQ(g2p_->letters().size(), 26u);
  EXPECT_EQ(g2p_->letters().at("a"), "ˈeɪ");  // the letter's name, not the article
  EXPECT_EQ(g2p_->letters().at("h"), "ˈeɪtʃ");
  EXPECT_EQ(g2p_->letters().at("w"), "dˈʌbəljuː");
  EXPECT_EQ(g2p_->spellLetters("NASA"), "ˌɛnˌeɪˌɛsˈeɪ");

  const auto& read = g2p_->homographs().at("read");
  EXPECT_EQ(read.at("verb"), "ɹˈiːd");
  EXPECT_EQ(read.at("past"), "ɹˈɛd");
  const auto& record = g2p_->homographs().at("record");
  EXPECT_EQ(record.at("verb"), "ɹɪkˈɔːɹd");
  EXPECT_EQ(record.at("noun"), "ɹˈɛkɚd");
  for (const auto& [word, tags] : g2p_->homographs())
    for (const auto& [tag, phonemes] : tags)
      EXPECT_TRUE(tag == "verb" || tag == "past" || tag == "noun") << word << " " << tag;

  EXPECT_TRUE(g2p_->verbf().contains("to"));
  EXPECT_TRUE(g2p_->pastf().contains("have"));
  EXPECT_TRUE(g2p_->nounf().contains("the"));
  EXPECT_TRUE(g2p_->verbsf().contains("he"));
  EXPECT_TRUE(g2p_->verbextend().contains("not"));
  EXPECT_TRUE(g2p_->pauseWords().contains("and"));
  EXPECT_TRUE(g2p_->allcapsWords().contains("nasa"));
  // Words read rather than spelled must have a row to be read from.
  for (const auto& word : g2p_->allcapsWords()) EXPECT_TRUE(g2p_->lookupRow(word)) << word;

  EXPECT_EQ(g2p_->maxPhraseLength(), 2u);
  EXPECT_EQ(g2p_->phrases().at("used to").mid, "jˈuːstə");
}

// The tokenizer drops every symbol its token list lacks, so the tables keep to one checked-in
// alphabet; and the alphabet lists nothing the tables never emit.
TEST_F(LuxTtsG2pBundle, EmitsExactlyTheCheckedInAlphabet) {
  const auto alphabet = checkedInAlphabet();
  std::set<char32_t> used;
  for (const auto& [owner, form] : allForms())
    for (char32_t c : foundation::unicodeScalars(form)) {
      if (!alphabet.contains(c))
        ADD_FAILURE() << owner << ": " << form << " uses U+" << std::hex
                      << static_cast<unsigned>(c);
      used.insert(c);
    }
  for (char32_t c : alphabet)
    EXPECT_TRUE(used.contains(c)) << "never emitted: U+" << std::hex << static_cast<unsigned>(c);
}

// A stress mark stands right before the vowel it stresses, as the fallback's restress puts it.
TEST_F(LuxTtsG2pBundle, StressMarksStandBeforeVowels) {
  constexpr std::u32string_view kVowels = U"aeiouæɑɐɔəɛɜɪʊʌʉɒɚᵻ";
  std::size_t checked = 0;
  for (const auto& [owner, form] : allForms()) {
    const auto s = foundation::unicodeScalars(form);
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] != U'ˈ' && s[i] != U'ˌ') continue;
      ++checked;
      ASSERT_TRUE(i + 1 < s.size() && kVowels.find(s[i + 1]) != std::u32string_view::npos)
          << owner << ": " << form;
    }
  }
  EXPECT_GT(checked, 100'000u);
}

// The whole road on the shipped data: weak forms, homographs read by their left context,
// spelled capitals, numbers, phrases.
TEST_F(LuxTtsG2pBundle, PhonemizesSentencesWithTheShippedData) {
  struct Case {
    const char* text;
    const char* phonemes;
  };
  const Case cases[] = {
      {"Hello, world.", "həlˈoʊ, wˈɜːld."},
      {"I want to read the record.", "aɪ wˈɑːnt tə ɹˈiːd ðə ɹˈɛkɚd."},
      {"I have read the book, and she will record it.",
       "aɪ hæv ɹˈɛd ðə bˈʊk, ənd ʃi wɪl ɹɪkˈɔːɹd ˈɪt."},
      {"They live in a live show.", "ðeɪ lˈɪv ɪn ə lˈaɪv ʃˈoʊ."},
      {"The NASA team used to present the project to the FBI.",
       "ðə nˈæsə tˈiːm jˈuːstə pɹizˈɛnt ðə pɹˈɑːdʒɛkt tə ði ˌɛfbˌiːˈaɪ."},
      {"It costs $3.50 today!", "ɪt kˈɑːsts θɹˈiː dˈɑːlɚz, fˈɪfti sˈɛnts tədˈeɪ!"},
      {"Don't refuse the refuse of the iPhone users.",
       "dˈoʊnt ɹɪfjˈuːz ðə ɹˈɛfjˌuːz əv ði ˈaɪfˌoʊn jˈuːzɚz."},
      {"Who is it for?", "hu ɪz ɪt fˈɔːɹ?"},  // the strong form at the end
      {"Of all the people, he wanted to eat.", "əv ˈɔːl ðə pˈiːpəl, hi wˈɔːntɪd tʊ ˈiːt."},
  };
  for (const auto& c : cases) EXPECT_EQ(g2p_->phonemize(c.text), c.phonemes) << c.text;
}

// Ordinary text that the plain rules misread: street abbreviations (the stop of every
// abbreviation ends the sentence), clock times, decades, hyphenated numbers, Mrs. Homographs keep
// the reading their left context gives, whatever time word stands elsewhere in the sentence, as
// does "Read" opening a sentence. An unknown all-capital word is still spelled.
TEST_F(LuxTtsG2pBundle, ReadsWordsByTheirContext) {
  struct Case {
    const char* text;
    const char* phonemes;
  };
  const Case cases[] = {
      {"I will read it tomorrow.", "aɪ wɪl ɹˈiːd ɪt təmˈɑːɹˌoʊ."},
      {"A tear rolled down her face.", "ə tˈɛɹ ɹˈoʊld dˈaʊn hɚ fˈeɪs."},
      {"Do not tear the page.", "du nˈɑːt tˈɛɹ ðə pˈeɪdʒ."},
      {"He plays bass in a band.", "hi plˈeɪz bˈæs ɪn ə bˈænd."},
      {"She lives on Main St. near the park.", "ʃi lˈɪvz ɑːn mˈeɪn stɹˈiːt.nˈɪɹ ðə pˈɑːɹk."},
      {"We went to St. Louis.", "wi wˈɛnt tə sˈeɪnt.lˈuːɪs."},
      {"Turn onto Main St. The shop is there.", "tˈɜːn ˈɑːntuː mˈeɪn stɹˈiːt.ðə ʃˈɑːp ɪz ðˈɛɹ."},
      {"Yesterday. I read the book.", "jˈɛstɚdˌeɪ.aɪ ɹˈiːd ðə bˈʊk."},
      {"Yesterday, I will read it.", "jˈɛstɚdˌeɪ, aɪ wɪl ɹˈiːd ˈɪt."},
      {"The wound healed last week.", "ðə wˈuːnd hˈiːld lˈæst wˈiːk."},
      {"Read the last chapter.", "ɹˈɛd ðə lˈæst tʃˈæptɚ."},
      {"Did you read it last week?", "dˈɪd juː ɹˈiːd ɪt lˈæst wˈiːk?"},
      {"Come at 5 p.m. today.", "kˈʌm ət fˈaɪv pˈiː ˈɛm tədˈeɪ."},
      {"Music of the 1990s and the '80s.", "mjˈuːzɪk əv ðə nˈaɪntˈiːn nˈaɪntiz ənd ði ˈeɪtiz."},
      {"Mrs. Jones met Dr. Smith.", "mˈɪsɪz.dʒˈoʊnz mˈɛt dˈɑːktɚ.smˈɪθ."},
      {"twenty-one and one", "twˈɛntiwˌʌn ənd wˈʌn"},
      {"The XQZ unit.", "ði ˌɛkskjˌuːzˈiː jˈuːnət."},
  };
  for (const auto& c : cases) EXPECT_EQ(g2p_->phonemize(c.text), c.phonemes) << c.text;
}

// Sentences of the fortunes corpus (and their like) that the plain rules misread and the context
// rules mend: clock times that keep the full stop ending their sentence, decades, and a hyphenated
// number whose dictionary entry has the wrong last vowel (twenty-one) beside one whose entry is
// right (thirty-five). A word opening a sentence keeps the lexicon's reading, an order's as well
// (Use the time wisely): the words cannot tell it from the noun or the adjective that opens a
// sentence the same way (Use this quarter hit a new high; Close every single lap until the
// final bend). So does a tear, and a word after "play".
TEST_F(LuxTtsG2pBundle, MendsCorpusReadingsByContext) {
  struct Case {
    const char* text;
    const char* phonemes;
  };
  const Case cases[] = {
      {"Use the Force, Luke.", "jˈuːs ðə fˈɔːɹs, lˈuːk."},
      {"Live a balanced life.", "lˈaɪv ə bˈælənst lˈaɪf."},
      {"Close the door first, so that the cat does not wander off.",
       "klˈoʊs ðə dˈɔːɹ fˈɜːst, sˈoʊ ðæt ðə kˈæt dəz nˈɑːt wˈɑːndɚ ˈɔːf."},
      {"Dave Barry, \"Read This First!\"", "dˈeɪv bˈæɹi, ɹˈɛd ðɪs fˈɜːst!"},
      {"The man, in tears, confronts his son.", "ðə mˈæn, ɪn tˈɛɹz, kənfɹˈʌnts hɪz sˈʌn."},
      {"It is now 10 p.m.", "ɪt ɪz nˈaʊ tˈɛn pˈiː ˈɛm."},
      {"Come at 5 p.m. The shop closes then.", "kˈʌm ət fˈaɪv pˈiː ˈɛm.ðə ʃˈɑːp klˈoʊzɪz ðˈɛn."},
      {"Things will be bright in P.M.", "θˈɪŋz wɪl bi bɹˈaɪt ɪn pˈiː ˈɛm."},
      {"It's rare that you see an artist in his 30s or 40s able to really contribute something "
       "amazing.",
       "ˈɪts ɹˈɛɹ ðæt juː sˈiː ən ˈɑːɹtəst ɪn hɪz θˈɜːtiz ɔːɹ fˈɔːɹtiz ˈeɪbəl tə ɹˈɪli "
       "kəntɹˈɪbjuːt sˈʌmθɪŋ əmˈeɪzɪŋ."},
      {"They sang twenty-one songs and thirty-five hymns.",
       "ðeɪ sˈæŋ twˈɛntiwˌʌn sˈɔːŋz ənd θˈɜːdifˌaɪv hˈɪmz."},
      {"Use the level to check the shelf is straight.",
       "jˈuːs ðə lˈɛvəl tə tʃˈɛk ðə ʃˈɛlf ɪz stɹˈeɪt."},
      {"Close the lid or the soup will boil over.", "klˈoʊs ðə lˈɪd ɔːɹ ðə sˈuːp wɪl bˈɔɪl ˈoʊvɚ."},
      {"Use the stairs until the lift is repaired.", "jˈuːs ðə stˈɛɹz əntˈɪl ðə lˈɪft ɪz ɹɪpˈɛɹd."},
      {"Use the coupon and the shipping is free.", "jˈuːs ðə kˈuːpˌɔːn ənd ðə ʃˈɪpɪŋ ɪz fɹˈiː."},
      {"Close the door after the cat has come in.", "klˈoʊs ðə dˈɔːɹ ˈæftɚ ðə kˈæt hæz kˈʌm ɪn."},
      {"Use the back door, since the front one is locked.",
       "jˈuːs ðə bˈæk dˈɔːɹ, sˈɪns ðə fɹˈʌnt wˈʌn ɪz lˈɑːkt."},
      {"Use the values returned by the function called earlier.",
       "jˈuːs ðə vˈæljuːz ɹɪtˈɜːnd baɪ ðə fˈʌŋkʃən kˈɔːld ˈɜːliɚ."},
      {"Use the default settings, the ones listed below.",
       "jˈuːs ðə dɪfˈɔːlt sˈɛtɪŋz, ðə wˈʌnz lˈɪstəd bɪlˈoʊ."},
      {"Read the first chapter, the one marked in red.",
       "ɹˈɛd ðə fˈɜːst tʃˈæptɚ, ðə wˈʌn mˈɑːɹkt ɪn ɹˈɛd."},
      {"Use the time wisely.", "jˈuːs ðə tˈaɪm wˈaɪzli."},
      {"Use that as a starting point.", "jˈuːs ðæt əz ə stˈɑːɹtɪŋ pˈɔɪnt."},
      {"Use this quarter hit a new high.", "jˈuːs ðɪs kwˈɔːɹtɚ hˈɪt ə nˈuː hˈaɪ."},
      {"Close every single lap until the final bend.",
       "klˈoʊs ˈɛvɚi sˈɪŋɡəl lˈæp əntˈɪl ðə fˈaɪnəl bˈɛnd."},
      {"Use the supplied hex key, not the one included with the old model.",
       "jˈuːs ðə səplˈaɪd hˈɛks kˈiː, nˈɑːt ðə wˈʌn ˌɪnklˈuːdəd wɪð ði ˈoʊld mˈɑːdəl."},
  };
  for (const auto& c : cases) EXPECT_EQ(g2p_->phonemize(c.text), c.phonemes) << c.text;
}

// Readings the plain rules get right and the context rules must leave alone: a homograph after a
// subject keeps its present reading whatever time word stands elsewhere in the sentence; one
// after a possessive and its ordinal, or after words such as with, old, world, keep or hold,
// takes the reading its left context gives, and bass reads as the lexicon has it; a plural opening
// a sentence, a word before "this week" or a relative "that", or the subject of a verb after its
// determiner's words (also a verb the words cannot tell from a participle, beyond a relative
// clause's own verb), a phrase before a clause after a comma, a headline or a listing's named days,
// is no order; an adverb before a verb is no adjective; a tear before "in" is a rip, and a word
// after "Play/" keeps its reading; "St" joined to a name by a hyphen, or before a name (also one
// with an accented capital), is a saint; "p.m." inside a longer abbreviation is not a clock
// time.
TEST_F(LuxTtsG2pBundle, LeavesRightReadingsAloneInContext) {
  struct Case {
    const char* text;
    const char* phonemes;
  };
  const Case cases[] = {
      {"I read every day, but last week I was ill.",
       "aɪ ɹˈiːd ˈɛvɚi dˈeɪ, bət lˈæst wˈiːk aɪ wəz ˈɪl."},
      {"You read more than you did a year ago.", "juː ɹˈiːd mˈɔːɹ ðən juː dˈɪd ə jˈɪɹ əɡˈoʊ."},
      {"I read books that you wrote last year.", "aɪ ɹˈiːd bˈʊks ðæt juː ɹˈoʊt lˈæst jˈɪɹ."},
      {"I always read my emails one last time before I hit send.",
       "aɪ ˈɔːlwˌeɪz ɹˈiːd maɪ imˈeɪlz wˈʌn lˈæst tˈaɪm bɪfˈɔːɹ aɪ hˈɪt sˈɛnd."},
      {"We read poems aloud on the last Friday of every month.",
       "wi ɹˈiːd pˈoʊəmz əlˈaʊd ɑːn ðə lˈæst fɹˈaɪdi əv ˈɛvɚi mˈʌnθ."},
      {"I gave you read access to the folder last week.",
       "aɪ ɡˈeɪv juː ɹˈiːd ˈæksˌɛs tə ðə fˈoʊldɚ lˈæst wˈiːk."},
      {"Whenever I read about what happened last year, I get angry all over again.",
       "wɛnˈɛvɚ aɪ ɹˈiːd əbˈaʊt wˈʌt hˈæpənd lˈæst jˈɪɹ, aɪ ɡˈɛt ˈæŋɡɹi ˈɔːl ˈoʊvɚ əɡˈɛn."},
      {"The town's last lead mine closed in 1958.",
       "ðə tˈaʊnz lˈæst lˈɛd mˈaɪn klˈoʊzd ɪn nˈaɪntˈiːn fˈɪftiˈeɪt."},
      {"Jake's first bass weighed almost four pounds.",
       "dʒˈeɪks fˈɜːst bˈæs wˈeɪd ˈɔːlmˌoʊst fˈɔːɹ pˈaʊndz."},
      {"Whoever's next records the minutes.", "huːˈɛvɚz nˈɛkst ɹəkˈɔːɹdz ðə mˈɪnəts."},
      {"The old pipes were lined with lead and had to be replaced.",
       "ði ˈoʊld pˈaɪps wɚ lˈaɪnd wɪð lˈɛd ənd hæd tə bi ɹˌiːplˈeɪst."},
      {"The whole world lives online these days.", "ðə hˈoʊl wˈɜːld lˈɪvz ˈɔːnlˌaɪn ðˈiːz dˈeɪz."},
      {"The bees we keep produce about forty pounds of honey a year.",
       "ðə bˈiːz wi kˈiːp pɹədˈuːs əbˈaʊt fˈɔːɹti pˈaʊndz əv hˈʌni ə jˈɪɹ."},
      {"Short breaks increase focus and reduce mistakes.",
       "ʃˈɔːɹt bɹˈeɪks ˌɪnkɹˈiːs fˈoʊkəs ənd ɹədˈuːs mɪstˈeɪks."},
      {"The license we hold permits commercial use.",
       "ðə lˈaɪsəns wi hˈoʊld pɚmˈɪts kəmˈɜːʃəl jˈuːs."},
      {"He caught a bass the size of his forearm.", "hi kˈɑːt ə bˈæs ðə sˈaɪz əv hɪz fɔːɹˈɑːɹm."},
      {"We grilled the bass with lemon and butter.", "wi ɡɹˈɪld ðə bˈæs wɪð lˈɛmən ənd bˈʌtɚ."},
      {"Objects this small are hard to see.", "ˈɑːbdʒɛkts ðɪs smˈɔːl ɑːɹ hˈɑːɹd tə sˈiː."},
      {"Progress this week has been slow.", "pɹˈɑːɡɹˌɛs ðɪs wˈiːk hæz bɪn slˈoʊ."},
      {"I read the news from last week every morning.",
       "aɪ ɹˈiːd ðə nˈuːz fɹəm lˈæst wˈiːk ˈɛvɚi mˈɔːɹnɪŋ."},
      {"Progress these days is slow.", "pɹˈɑːɡɹˌɛs ðˈiːz dˈeɪz ɪz slˈoʊ."},
      {"Conduct that is unbecoming of an officer.", "kˈɑːndəkt ðæt ɪz ˌʌnbɪkˈʌmɪŋ əv ən ˈɔːfəsɚ."},
      {"Project this size is hard to manage.", "pɹˈɑːdʒɛkt ðɪs sˈaɪz ɪz hˈɑːɹd tə mˈænədʒ."},
      {"Lead this pure is rare.", "lˈɛd ðɪs pjˈʊɹ ɪz ɹˈɛɹ."},
      {"Progress that we made last year was remarkable.",
       "pɹˈɑːɡɹˌɛs ðæt wi mˈeɪd lˈæst jˈɪɹ wəz ɹɪmˈɑːɹkəbəl."},
      {"Contract that we signed expired.", "kˈɑːntɹˌækt ðæt wi sˈaɪnd ɪkspˈaɪɹd."},
      {"Use that exceeds your monthly limit is billed separately.",
       "jˈuːs ðæt ɪksˈiːdz jɚ mˈʌnθli lˈɪmət ɪz bˈɪld sˈɛpɚətli."},
      {"Progress these past two academic years has been slow.",
       "pɹˈɑːɡɹˌɛs ðˈiːz pˈæst tˈuː ˌækədˈɛmɪk jˈɪɹz hæz bɪn slˈoʊ."},
      {"Object that when printed, prints the message.",
       "ˈɑːbdʒɛkt ðæt wˈɛn pɹˈɪntɪd, pɹˈɪnts ðə mˈɛsədʒ."},
      {"Progress that the team made this spring surprised everyone.",
       "pɹˈɑːɡɹˌɛs ðæt ðə tˈiːm mˈeɪd ðɪs spɹˈɪŋ sɚpɹˈaɪzd ˈɛvɹiwˌʌn."},
      {"Use that the court deemed fair is permitted.",
       "jˈuːs ðæt ðə kˈɔːɹt dˈiːmd fˈɛɹ ɪz pɚmˈɪtɪd."},
      {"Project that we abandoned in 2019 is back on the table.",
       "pɹˈɑːdʒɛkt ðæt wi əbˈændənd ɪn twˈɛnti nˈaɪntˈiːn ɪz bˈæk ɑːn ðə tˈeɪbəl."},
      {"Estimate that the surveyor gave us was too low.",
       "ˈɛstəmət ðæt ðə sɚvˈeɪɚ ɡˈeɪv əs wəz tˈuː lˈoʊ."},
      {"Rebel that he was, he still phoned his mother every Sunday.",
       "ɹˈɛbəl ðæt hi wˈɑːz, hi stˈɪl fˈoʊnd hɪz mˈʌðɚ ˈɛvɚi sˈʌndˌeɪ."},
      {"Contract this size expired.", "kˈɑːntɹˌækt ðɪs sˈaɪz ɪkspˈaɪɹd."},
      {"Progress the team made surprised everyone.",
       "pɹˈɑːɡɹˌɛs ðə tˈiːm mˈeɪd sɚpɹˈaɪzd ˈɛvɹiwˌʌn."},
      {"Object the size of a grapefruit found on beach.",
       "ˈɑːbdʒɛkt ðə sˈaɪz əv ə ɡɹˈeɪpfɹˌuːt fˈaʊnd ɑːn bˈiːtʃ."},
      {"Contract the club offered him expires in June.",
       "kˈɑːntɹˌækt ðə klˈʌb ˈɔːfɚd hɪm ɪkspˈaɪɚz ɪn dʒˈuːn."},
      {"Progress the team made in May surprised everyone.",
       "pɹˈɑːɡɹˌɛs ðə tˈiːm mˈeɪd ɪn mˈeɪ sɚpɹˈaɪzd ˈɛvɹiwˌʌn."},
      {"Use the researchers make of this data varies widely.",
       "jˈuːs ðə ɹˈiːsɚtʃɚz mˈeɪk əv ðɪs dˈeɪtə vˈɛɹiz wˈaɪdli."},
      {"Estimate the contractor gave us seemed far too high.",
       "ˈɛstəmət ðə kˈɑːntɹˌæktɚ ɡˈeɪv əs sˈiːmd fˈɑːɹ tˈuː hˈaɪ."},
      {"Read the right way, the poem is a love letter.",
       "ɹˈɛd ðə ɹˈaɪt wˈeɪ, ðə pˈoʊəm ɪz ə lˈʌv lˈɛtɚ."},
      {"Close the whole way, the race ended in a photo finish.",
       "klˈoʊs ðə hˈoʊl wˈeɪ, ðə ɹˈeɪs ˈɛndəd ɪn ə fˈoʊtˌoʊ fˈɪnɪʃ."},
      {"Live every Thursday at the Blue Note.", "lˈaɪv ˈɛvɚi θˈɜːzdˌeɪ ət ðə blˈuː nˈoʊt."},
      {"Progress the team and its partners made surprised everyone.",
       "pɹˈɑːɡɹˌɛs ðə tˈiːm ənd ɪts pˈɑːɹtnɚz mˈeɪd sɚpɹˈaɪzd ˈɛvɹiwˌʌn."},
      {"Use the money we raised went to the shelter.",
       "jˈuːs ðə mˈʌni wi ɹˈeɪzd wˈɛnt tə ðə ʃˈɛltɚ."},
      {"Record the judges set last Monday still stands.",
       "ɹəkˈɔːɹd ðə dʒˈʌdʒɪz sˈɛt lˈæst mˈʌndi stˈɪl stˈændz."},
      {"Present the committee chose, the gift pleased nobody.",
       "pɹˈɛzənt ðə kəmˈɪti tʃˈoʊz, ðə ɡˈɪft plˈiːzd nˈoʊbˌɑːdˌiː."},
      {"Live every weekday from noon at the Grand Hotel.",
       "lˈaɪv ˈɛvɚi wˈiːkdˌeɪ fɹəm nˈuːn ət ðə ɡɹˈænd hoʊtˈɛl."},
      {"Project the council approved in March stalls.",
       "pɹˈɑːdʒɛkt ðə kˈaʊnsəl əpɹˈuːvd ɪn mˈɑːɹtʃ stˈɔːlz."},
      {"Progress the firm made since the merger slowed.",
       "pɹˈɑːɡɹˌɛs ðə fˈɜːm mˈeɪd sˈɪns ðə mˈɜːdʒɚ slˈoʊd."},
      {"Contract the union signed expires tomorrow.",
       "kˈɑːntɹˌækt ðə jˈuːnjən sˈaɪnd ɪkspˈaɪɚz təmˈɑːɹˌoʊ."},
      {"Use the money raised goes to charity.", "jˈuːs ðə mˈʌni ɹˈeɪzd ɡˈoʊz tə tʃˈɛɹɪti."},
      {"Close the whole way, runners finished together.",
       "klˈoʊs ðə hˈoʊl wˈeɪ, ɹˈʌnɚz fˈɪnɪʃt təɡˈɛðɚ."},
      {"Progress the team made to date surprised everyone.",
       "pɹˈɑːɡɹˌɛs ðə tˈiːm mˈeɪd tə dˈeɪt sɚpɹˈaɪzd ˈɛvɹiwˌʌn."},
      {"Read the right way, it is a love letter.", "ɹˈɛd ðə ɹˈaɪt wˈeɪ, ɪt ɪz ə lˈʌv lˈɛtɚ."},
      {"Use the tool it found was wrong.", "jˈuːs ðə tˈuːl ɪt fˈaʊnd wəz ɹˈɔːŋ."},
      {"Present the children gave her delighted her.",
       "pɹˈɛzənt ðə tʃˈɪldɹən ɡˈeɪv hɚ dɪlˈaɪtəd hˈɜː."},
      {"Progress the team makes each year impresses everyone.",
       "pɹˈɑːɡɹˌɛs ðə tˈiːm mˈeɪks ˈiːtʃ jˈɪɹ ˌɪmpɹˈɛsɪz ˈɛvɹiwˌʌn."},
      {"To reduce someone's force, first increase it.",
       "tə ɹədˈuːs sˈʌmwˌʌnz fˈɔːɹs, fˈɜːst ˌɪnkɹˈiːs ˈɪt."},
      {"It left a tear in reality.", "ɪt lˈɛft ə tˈɛɹ ɪn ɹˌiːˈælətˌiː."},
      {"Play/Record Head", "plˈeɪ ɹəkˈɔːɹd hˈɛd"},
      {"Rue St-Denis", "ɹˈuː sˈeɪntdˈɛnɪs"},
      {"Edna St. Vincent Millay", "ˈɛdnə sˈeɪnt.vˈɪnsənt mɪlˈeɪ"},
      {"It is fatal in concentrations of as little as 0.000001 p.p.m.",
       "ɪt ɪz fˈeɪtəl ɪn kˌɑːnsəntɹˈeɪʃənz əv əz lˈɪtəl əz zˈɪɹoʊ pˈɔɪnt wˈʌn pˈiː dˈɑːt pˈiː "
       "dˈɑːt ˈɛm."},
  };
  for (const auto& c : cases) EXPECT_EQ(g2p_->phonemize(c.text), c.phonemes) << c.text;
  // The opening word alone: a past or participle (Read), an adverb (Live), a fish (Bass), the
  // noun of a headline, a caption or a reduced relative, a phrase before a clause after a comma.
  const Case openings[] = {
      {"Read the first chapter on the train yesterday.", "ɹˈɛd"},
      {"Read this way, the letter sounds almost cheerful.", "ɹˈɛd"},
      {"Live the choir sounds far warmer than on the record.", "lˈaɪv"},
      {"Bass this big seldom take a fly.", "bˈæs"},
      {"Object the size of a stadium to fly past the Moon next week.", "ˈɑːbdʒɛkt"},
      {"Use the farmers make of the river worries everyone.", "jˈuːs"},
      {"Object the size of a bus spotted near Mars.", "ˈɑːbdʒɛkt"},
      {"Object the size of a fridge found in a farmer's field.", "ˈɑːbdʒɛkt"},
      {"Object the size of a grapefruit found on Brighton beach.", "ˈɑːbdʒɛkt"},
      {"Object the size of a car orbits Earth every ninety minutes.", "ˈɑːbdʒɛkt"},
      {"Use the researchers make of this data varies from lab to lab.", "jˈuːs"},
      {"Use the public makes of the park depends on the weather.", "jˈuːs"},
      {"Progress the team made while we were away is remarkable.", "pɹˈɑːɡɹˌɛs"},
      {"Progress the students made over the term shows in their grades.", "pɹˈɑːɡɹˌɛs"},
      {"Progress the team made this year set a new standard for the department.", "pɹˈɑːɡɹˌɛs"},
      {"Progress the team made (see Figure 2) was faster than expected.", "pɹˈɑːɡɹˌɛs"},
      {"Progress this year's been slow.", "pɹˈɑːɡɹˌɛs"},
      {"Progress the project made before it stalled impressed everyone.", "pɹˈɑːɡɹˌɛs"},
      {"Contract the club offered to him expires in June.", "kˈɑːntɹˌækt"},
      {"Contract the club signed when he was seventeen will expire in June.", "kˈɑːntɹˌækt"},
      {"Contract the club offered him at the end of last season expires in June.", "kˈɑːntɹˌækt"},
      {"Project the council approved last year to be axed.", "pɹˈɑːdʒɛkt"},
      {"Project the city hopes to build by 2030 faces fresh delays.", "pɹˈɑːdʒɛkt"},
      {"Project the council approved after it was redesigned will need another vote.",
       "pɹˈɑːdʒɛkt"},
      {"Estimate the builder sent us hit my budget hard.", "ˈɛstəmət"},
      {"Estimate the plumber sent over with the quote looks far too low.", "ˈɛstəmət"},
      {"Conduct the officer showed during the arrest put the force to shame.", "kˈɑːndəkt"},
      {"Conduct this season's been appalling.", "kˈɑːndəkt"},
      {"Read the right way, it makes perfect sense.", "ɹˈɛd"},
      {"Read the way he read it, the line sounds angry.", "ɹˈɛd"},
      {"Read the right way, though, the poem is a love letter.", "ɹˈɛd"},
      {"Close the whole way, the race comes down to a photo finish.", "klˈoʊs"},
      {"Present the whole time, the nurse keeps a close watch on him.", "pɹˈɛzənt"},
      {"Live this Christmas from the Royal Albert Hall.", "lˈaɪv"},
      {"Live this June at Wembley Stadium.", "lˈaɪv"},
      {"Live each weeknight at six on Radio 4.", "lˈaɪv"},
      {"Contract The Union Signed Expires In June", "kˈɑːntɹˌækt"},
      {"Progress The Team Made This Year Is Remarkable", "pɹˈɑːɡɹˌɛs"},
      {"Read the other way round, the sentence means the opposite.", "ɹˈɛd"},
  };
  for (const auto& c : openings) {
    const std::string phonemes = g2p_->phonemize(c.text);
    EXPECT_EQ(phonemes.substr(0, phonemes.find(' ')), c.phonemes) << c.text;
  }
  EXPECT_TRUE(g2p_->phonemize("Rue St Étienne").starts_with("ɹˈuː sˈeɪnt "))
      << g2p_->phonemize("Rue St Étienne");
}

// A whole text through the road: nothing but the alphabet, spaces and the six punctuation
// marks reaches the tokenizer.
TEST_F(LuxTtsG2pBundle, PhonemizedTextKeepsToTheAlphabet) {
  auto allowed = checkedInAlphabet();
  for (char32_t c : std::u32string_view(U" ,.!?;:")) allowed.insert(c);
  const std::string text = foundation::FileManager::readFile("/usr/share/common-licenses/GPL-3");
  const auto phonemes = foundation::unicodeScalars(g2p_->phonemize(text));
  EXPECT_GT(phonemes.size(), 20'000u);
  std::set<char32_t> stray;
  for (char32_t c : phonemes)
    if (!allowed.contains(c)) stray.insert(c);
  EXPECT_EQ(foundation::utf8String(std::u32string(stray.begin(), stray.end())), "");
}

// Without the override, construction finds the bundle beside the program: the same tables.
TEST_F(LuxTtsG2pBundle, InitFindsTheBundleBesideTheProgram) {
  ScopedEnvironment unset(LuxTtsG2pResources::bundleOverrideVariable, std::nullopt);
  const LuxTtsG2p g2p;
  EXPECT_EQ(g2p.entries().size(), g2p_->entries().size());
  EXPECT_EQ(g2p.lookupRow("world"), g2p_->lookupRow("world"));
  EXPECT_EQ(g2p.homographs().size(), g2p_->homographs().size());
  EXPECT_EQ(g2p.letters(), g2p_->letters());
}

TEST_F(LuxTtsG2pBundle, NoticeRecordsTheSource) {
  const std::string notice = foundation::FileManager::readFile(bundleDir() / "NOTICE");
  for (const char* part :
       {"CMU Pronouncing Dictionary", "cmu-pronouncing-dictionary 3.0.0", "public", "ISC License"})
    EXPECT_NE(notice.find(part), std::string::npos) << part;
}

}  // namespace luxtts_bundle_test
}  // namespace drovan
