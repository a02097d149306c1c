/*
 * Checks how text is turned into speakable words by the Nemo library and by the English rules that
 * step in when the library changes nothing. Text is cut into pieces at NUL characters and sentence
 * ends, each piece goes to the library, and the results are joined again. Fake libraries, each a
 * function paired with its release function, replace the real one where a test must control the
 * answer or see the pieces. The recording fake shares the handedOver list, which has to be cleared
 * before each count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TTS/Text/EnglishTextNormalizer.h"
#include "TTS/Text/NemoTextNormalizer.h"
#include "nemo_text_processing.h"

namespace drovan {
namespace english_text_normalizer_test {
namespace {

using Library = NemoTextNormalizer::Library;

// Allocates with strdup, so the result has to be released with free; that is why each fake library
// here pairs its function with freeText.
char* copyText(const char* text) { return strdup(text); }
void freeText(char* text) { std::free(text); }
// Null stands for a library that has no result for the text.
char* refuse(const char*, const char*) { return nullptr; }
char* unchanged(const char* text, const char*) { return copyText(text); }
// The answer keeps a digit on purpose: if the English rules still ran after a changed result, 42
// would come out as forty two.
char* shouted(const char*, const char*) { return copyText("library 42 wins"); }
// Hands back what it was given, in brackets, so a test sees each piece that went over.
char* bracketed(const char* text, const char*) {
  return copyText(("[" + std::string(text) + "]").c_str());
}

const Library refusing{&refuse, &freeText};
const Library echoing{&unchanged, &freeText};

TEST(EnglishTextNormalizerTest, FallbackRulesRunWhenTheLibraryGivesNothingOrNoChange) {
  // A time needs an am or pm mark, so 10:30 alone stays. 1980s is read as a decade but 1995s is
  // not, and 22th stays because its ending does not fit the number. Leading zeros make 007 read
  // digit by digit, while 1999 is split into two pairs. The twenty-digit number is beyond 64 bits
  // and comes back as written.
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"3:30 pm", "three thirty p m"},
      {"10:05 a.m.", "ten oh five a m"},
      {"12:00 PM", "twelve o'clock p m"},
      {"at 9:15am sharp", "at nine fifteen a m sharp"},
      {"10:30", "10:30"},
      {"the 1980s", "the nineteen eighties"},
      {"'90s", "nineties"},
      {"1995s", "1995s"},
      {"2000s", "two thousands"},
      {"3.14", "three point one four"},
      {"1.2.3", "1.2.3"},
      {"21st", "twenty first"},
      {"22th", "22th"},
      {"11th", "eleventh"},
      {"007", "zero zero seven"},
      {"1999", "nineteen ninety nine"},
      {"2100", "two thousand one hundred"},
      {"42", "forty two"},
      {"1,000", "1,000"},
      {"v2", "v2"},
      {"99999999999999999999", "99999999999999999999"},
      {"no numbers here", "no numbers here"},
  };
  for (const auto& c : cases) {
    // Each input runs twice, since a null result and an unchanged one must lead to the same rules.
    EXPECT_EQ(normalizeEnglishText(c.input, refusing), c.expected) << c.input;
    EXPECT_EQ(normalizeEnglishText(c.input, echoing), c.expected) << c.input;
  }
}

TEST(EnglishTextNormalizerTest, RomanNumeralMarkers) {
  // A marker is read in brackets or at the start of a line or clause, but not inside a word, as in
  // a(i)b. The single letters v and x stay as they are, and so does xl. Case matters for some
  // numerals: (iv) becomes four while (IV) is kept, yet (I) and (II) are read.
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"(iv) item", "(four) item"},
      {"(v) item", "(v) item"},
      {"(IV) item", "(IV) item"},
      {"(x) item", "(x) item"},
      {"(i) item", "(one) item"},
      {"(I) first (II) second", "(one) first (two) second"},
      {"(xl) item", "(xl) item"},
      {"ii. second point", "two. second point"},
      {"intro; ii. second", "intro; two. second"},
      {"  iii) indented", "  three) indented"},
      {"line\nii. next\niii. last", "line\ntwo. next\nthree. last"},
      {"a(i)b", "a(i)b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeEnglishText(c.input, echoing), c.expected) << c.input;
  }
}

TEST(EnglishTextNormalizerTest, AChangedLibraryResultIsFinal) {
  EXPECT_EQ(normalizeEnglishText("3:30 pm", Library{&shouted, &freeText}), "library 42 wins");
  // Through the real grammars: a change is taken as it is, no change lets the rules run.
  EXPECT_EQ(normalizeEnglishText("I have 3 apples"), "I have three apples");
  EXPECT_EQ(normalizeEnglishText("the 1980s"), "the nineteen eighties");
}

TEST(EnglishTextNormalizerTest, NulCharactersNeverCutTheText) {
  // The length is given because a plain literal would end at the first NUL: 8 bytes, the NUL and
  // 12 more make 21. The expected text has 12, 1 and 15, which makes 28.
  const std::string text("I have 3\0and 5 apples", 21);
  const std::string expected("I have three\0and five apples", 28);
  EXPECT_EQ(normalizeEnglishText(text), expected);
  EXPECT_EQ(NemoTextNormalizer::normalize(text, NemoTextNormalizer::Language::english), expected);
  // Through the fallback rules, when the library changes nothing.
  EXPECT_EQ(normalizeEnglishText(text, echoing), std::string("I have three\0and five apples", 28));

  // The two NULs in a row show that an empty piece is not handed over, or "[]" would appear. Each
  // NUL is put back in its place: 3 bytes for [a], 2 NULs, 3 for [b] and 1 NUL make 9.
  const std::string pieces("a\0\0b\0", 5);
  EXPECT_EQ(NemoTextNormalizer::libraryNormalize(pieces, NemoTextNormalizer::Language::english,
                                                 Library{&bracketed, &freeText}),
            std::string("[a]\0\0[b]\0", 9));
  EXPECT_EQ(
      NemoTextNormalizer::libraryNormalize(pieces, NemoTextNormalizer::Language::english, refusing),
      std::nullopt);
  // With nothing but a NUL there is no piece to hand over, so there is no result, even from a
  // library that answers everything.
  EXPECT_EQ(NemoTextNormalizer::libraryNormalize(std::string("\0", 1),
                                                 NemoTextNormalizer::Language::english, echoing),
            std::nullopt);
}

// The library's reading of a whole text in one call.
std::string wholeText(const std::string& text, const char* code) {
  char* result = nemo_tn_fst(text.c_str(), code);
  if (result == nullptr) return text;
  // Copied before the release, because the buffer belongs to the library and must go back through
  // nemo_free_string.
  std::string spoken(result);
  nemo_free_string(result);
  return spoken;
}

// Each piece handed over, and the longest.
std::vector<std::string> handedOver;
// A plain function has no state of its own, so the pieces go into the shared list. The brackets
// make each piece visible in the joined result as well.
char* recorded(const char* text, const char*) {
  handedOver.emplace_back(text);
  return copyText(("[" + std::string(text) + "]").c_str());
}

// Cutting must not alter the reading: the joined pieces are compared with the library's answer to
// the whole text in one call. The second run counts the pieces, since equal text alone would not
// show that any cutting took place.
TEST(NemoTextNormalizerTest, SentencesGoOverOneAtATimeAndReadAsTheWholeText) {
  using Language = NemoTextNormalizer::Language;
  // Sentences of the grammars' own tests, one text per language.
  const struct {
    Language language;
    const char* code;
    const char* text;
    std::size_t sentences;
  } cases[] = {
      {Language::english, "en",
       "The company raised $3.5 million last year. It lost $2 billion and \u20AC40m. Call +1 "
       "(555) 123-4567 today! Apples, pears, etc. are fine. Henry VIII had six wives? Mr. Smith "
       "met Dr. Jones at 5 p.m. Then they left. It was -5 degrees.",
       6},
      {Language::spanish, "es",
       "La empresa gan\u00F3 $3,5 millones en 2023. Hace -3 grados. Vino el Sr. Garc\u00EDa con "
       "la Sra. L\u00F3pez, etc. Compr\u00E9 1 casa y 200 manzanas. Eran las 10:30:15.",
       3},
      {Language::french, "fr", "J'ai 21 ans. Il fait -5 degr\u00E9s! Il est 10h30 maintenant.", 3},
      {Language::hindi, "hi",
       "\u0907\u0938\u0915\u0940 \u0932\u093E\u0917\u0924 \u20B95 \u0915\u0930\u094B\u0921\u093C "
       "\u0939\u0948\u0964 \u092E\u0947\u0930\u0947 \u092A\u093E\u0938 25 "
       "\u0915\u093F\u0924\u093E\u092C\u0947\u0902 \u0939\u0948\u0902\u0964",
       2},
      {Language::mandarin, "zh",
       "\u6211\u6709"
       "3\u4E2A\u82F9\u679C\u3002\u4ECA\u5929\u6C14\u6E29-5\u5EA6\u3002 "
       "\u516C\u53F8\u878D\u8D44$35\u4EBF\u3002\n\u6BCF\u5929"
       "3-5\u4E2A\u5C0F\u65F6\u3002",
       4},
      {Language::japanese, "ja",
       "\u308A\u3093\u3054\u304C"
       "3\u500B\u3042\u308A\u307E\u3059\u3002\u6C17\u6E29\u306F-5"
       "\u5EA6\u3067\u3059\u3002  \u58F2\u4E0A\u306F$35\u5104\u3067\u3057\u305F\u3002",
       3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NemoTextNormalizer::libraryNormalize(c.text, c.language), wholeText(c.text, c.code))
        << c.code;
    // The list still holds the pieces of the previous case.
    handedOver.clear();
    NemoTextNormalizer::libraryNormalize(c.text, c.language, Library{&recorded, &freeText});
    EXPECT_EQ(handedOver.size(), c.sentences) << c.code;
  }
}

TEST(NemoTextNormalizerTest, CutsOnlyWhereNoGrammarReadsAcross) {
  using Language = NemoTextNormalizer::Language;
  const Library marking{&recorded, &freeText};
  // What stands outside the brackets was never given to the library. Around a line break English
  // keeps one space, while Mandarin keeps the white space as written and is cut after its full
  // stop even with no space. White space at the very start and end of a text stays inside the
  // piece.
  const struct {
    Language language;
    const char* text;
    const char* pieces;
  } cases[] = {
      {Language::english, "It was over. Then 6! Why? \"Go home.\" OK",
       "[It was over.] [Then 6!] [Why?] [\"Go home.\"] [OK]"},
      // Titles, months, inner stops, lower-case abbreviations and digits read on.
      {Language::english, "Dr. Smith came on Jan. 5 at 5 p.m. Then etc. And 5. So",
       "[Dr. Smith came on Jan. 5 at 5 p.m. Then etc. And 5. So]"},
      {Language::german, "Am 5. Mai kam er. Dann ging er.", "[Am 5. Mai kam er.] [Dann ging er.]"},
      // Line breaks cut wherever they are; the white space around them goes.
      {Language::english, "one  \n\n  two\rthree", "[one] [two] [three]"},
      {Language::mandarin, "\u4E00\u3002\u4E8C\uFF01 \n\u4E09",
       "[\u4E00\u3002][\u4E8C\uFF01] \n[\u4E09]"},
      {Language::english, "  lead. Trail  ", "[  lead.] [Trail  ]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NemoTextNormalizer::libraryNormalize(c.text, c.language, marking), c.pieces)
        << c.text;
  }
  // A text the library leaves as it is comes back byte for byte, white space and all.
  EXPECT_EQ(NemoTextNormalizer::libraryNormalize("a b.  C d!\n\nE", Language::english, echoing),
            "a b.  C d!\n\nE");
  // A line break no longer glues two sentences ("five.Then" in one call).
  EXPECT_EQ(NemoTextNormalizer::normalize("It was 5.\nThen 6 came.", Language::english),
            "It was five. Then six came.");

  // Long text goes over in sentence-sized pieces, so the library's cost stays linear.
  std::string book;
  // The longest sentence, with number 19999, has 30 characters, so the bound of 40 below leaves a
  // little room but fails as soon as two sentences go over together.
  for (int i = 0; i < 20000; ++i) book += "Sentence number " + std::to_string(i) + " is here. ";
  handedOver.clear();
  NemoTextNormalizer::libraryNormalize(book, Language::english, marking);
  EXPECT_EQ(handedOver.size(), 20000u);
  std::size_t longest = 0;
  for (const auto& piece : handedOver) longest = std::max(longest, piece.size());
  EXPECT_LE(longest, 40u);
}

TEST(NemoTextNormalizerTest, LanguagesAndPassThrough) {
  using Language = NemoTextNormalizer::Language;
  // Listed in the order of the enumerators, because the loop casts the index to Language.
  // Inserting or reordering a language breaks the pairing.
  const char* codes[] = {"en", "zh", "ja", "fr", "es", "de", "hi"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(NemoTextNormalizer::rawValue(static_cast<Language>(i)), codes[i]);
    EXPECT_EQ(NemoTextNormalizer::fromRawValue(codes[i]), static_cast<Language>(i));
  }
  // Codes are matched by exact case, and an unsupported code gives no value rather than a default.
  EXPECT_EQ(NemoTextNormalizer::fromRawValue("EN"), std::nullopt);
  EXPECT_EQ(NemoTextNormalizer::fromRawValue("it"), std::nullopt);
  // Invalid UTF-8 is refused by the library and comes back identical.
  const std::string invalid = "caf\xC3 3";
  EXPECT_EQ(NemoTextNormalizer::normalize(invalid, Language::english), invalid);
  EXPECT_EQ(NemoTextNormalizer::normalize("I have 3", Language::english), "I have three");
  EXPECT_TRUE(NemoTextNormalizer::isAvailable);
}

// The text with the bytes the grammar's tokens wrote between brackets.
std::string shown(const NemoTextNormalizer::SpokenText& spoken) {
  // Flags are used by byte index, so they must match the text in length; otherwise the text is
  // returned with a mark that no expected value carries.
  if (spoken.verbalized.size() != spoken.text.size()) return "(no flags) " + spoken.text;
  std::string out;
  bool inside = false;
  for (std::size_t i = 0; i < spoken.text.size(); ++i) {
    // A bracket is written where the flag changes, before the byte that carries the new flag. For
    // 三個 with the first three bytes flagged this gives [三]個.
    if (spoken.verbalized[i] != inside) out += inside ? "]" : "[";
    inside = spoken.verbalized[i];
    out += spoken.text[i];
  }
  // Closes a run that reaches the end of the text, where no later byte would trigger the closing
  // bracket.
  return inside ? out + "]" : out;
}

// In process: the library's own text, cut into the same sentences and pieces and joined the same
// way, with the bytes its grammar's tokens wrote flagged.
TEST(NemoTextNormalizerTest, SpokenTextIsTheLibrarysWithWhatItsGrammarWrote) {
  using Language = NemoTextNormalizer::Language;
  // The mix covers line breaks, NULs, invalid UTF-8, unchanged text and empty text, so the marked
  // path is held to the plain one at its edges too. Lengths count bytes: in the Japanese row with
  // two NULs, 1 and 3 bytes, the NULs and 6 more make 12.
  const std::vector<std::pair<Language, std::string>> texts = {
      {Language::english, "It was 5.\nThen 6 came. Call +1 (555) 123-4567 today!"},
      {Language::english, "a b.  C d!\n\nE"},
      {Language::english, std::string("I have 3\0and 5 apples", 21)},
      {Language::english, "caf\xC3 3"},
      {Language::spanish, "Compr\u00E9 1 casa y 200 manzanas. Eran las 10:30:15."},
      {Language::french, "J'ai 21 ans. Il fait -5 degr\u00E9s!"},
      {Language::german, "Am 5. Mai kam er. Dann ging er."},
      {Language::hindi, "\u092E\u0947\u0930\u0947 \u092A\u093E\u0938 25 \u0939\u0948\u0902\u0964"},
      {Language::mandarin,
       "\u6211\u6709"
       "3\u4E2A\u3002 \n\u6BCF\u5929"
       "3-5\u4E2A\u5C0F\u65F6\u3002"},
      {Language::japanese,
       "\u308A\u3093\u3054\u304C"
       "3\u500B\u3002  \u58F2\u4E0A\u306F$35\u5104\u3002"},
      {Language::japanese, std::string("3\u500B\0\0\u516B\u767E", 12)},
      {Language::japanese, "\u4ECA\u65E5\u306F\u6674\u308C\u3002 \u660E\u65E5\u3082\u3002"},
      {Language::japanese, ""},
  };
  for (const auto& [language, text] : texts) {
    const auto spoken = NemoTextNormalizer::normalizeMarked(text, language);
    // Both paths must give the same text, so a change to cutting or joining in one has to be made
    // in the other.
    EXPECT_EQ(spoken.text, NemoTextNormalizer::normalize(text, language)) << text;
    // Flags for every byte, but where a post-processor rewrote the sentence (English, Hindi).
    EXPECT_TRUE(spoken.verbalized.size() == spoken.text.size() ||
                (spoken.verbalized.empty() &&
                 (language == Language::english || language == Language::hindi)))
        << text;
  }

  // Brackets tell words the grammar wrote from the same characters in the input: 800円 becomes
  // [八百]円, while the 八百 in 八百屋 stays unmarked. Joining words count as written too, so 1-800 gives
  // [一から八百], but the から after it comes from the input and is outside.
  const struct {
    std::string text;
    std::string shown;
  } japanese[] = {
      {"りんごが3個。\n\n800円、八百屋。", "りんごが[三]個。\n\n[八百]円、八百屋。"},
      {"1,000、八百万は神の数だ。", "[千]、八百万は神の数だ。"},
      {"電話03-1234-5678、受付は八時から。",
       "電話[ゼロサン、イチニーサンヨン、ゴーロクナナハチ]、受付は八時から。"},
      {"1/3の800", "[三分の一]の[八百]"},
      {"番号は1-800から。", "番号は[一から八百]から。"},
      // Nothing changed: the text as written, nothing flagged.
      {"今日は晴れ。 明日も。", "今日は晴れ。 明日も。"},
      {std::string("3個\0八百", 11), std::string("[三]個\0八百", 15)},
  };
  for (const auto& c : japanese) {
    EXPECT_EQ(shown(NemoTextNormalizer::normalizeMarked(c.text, Language::japanese)), c.shown)
        << c.text;
  }
}

TEST(EnglishTextNormalizerTest, AcronymsAndLetterNameWords) {
  // An acronym is two to five ASCII capitals: AI and ABCDE sit on the two bounds, A and ABCDEF
  // just outside them. Lower case, digits, accented letters and a trailing space rule a word out.
  for (const char* word : {"NASA", "AI", "ABCDE"}) EXPECT_TRUE(isAllCapsAcronym(word)) << word;
  for (const char* word : {"A", "ABCDEF", "NaN", "A1", "\xC3\x89T\xC3\x89", "", "AB "}) {
    EXPECT_FALSE(isAllCapsAcronym(word)) << word;
  }
  // Compared as sets, so order does not matter, but an added or removed word fails. The
  // parentheses keep the commas out of the macro's argument list.
  EXPECT_EQ(letterNameOverrideWords(), (std::unordered_set<std::string>{"AI", "US"}));
}

}  // namespace
}  // namespace english_text_normalizer_test
}  // namespace drovan
