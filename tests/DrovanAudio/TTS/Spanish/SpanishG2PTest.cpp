/*
 * Tests the Spanish text-to-phoneme rules stage by stage and then as a whole. A word is reduced to
 * its letters, turned into segments, grouped into syllables and given stress; sounds are then
 * adjusted to their neighbours, and words and punctuation are joined into a line. The later tests
 * run full sentences through phonemize, where the stages act on one another, so a change in an
 * early stage can show up there too. Expected strings use IPA letters, such as ɡ in place of the
 * keyboard g, and the single letters I, W and A for the diphthongs ai, au and ei.
 */
#include <gtest/gtest.h>

#include <span>

#include "TTS/Spanish/SpanishG2P.h"

namespace drovan {
namespace spanish_g2p_test {

using SpanishG2P::Segment;
using SpanishG2P::SegmentKind;
using SpanishG2P::Stress;

std::string syllableText(const char* word) {
  auto segs = SpanishG2P::segments(SpanishG2P::normalizeLetters(word));
  auto syllables = SpanishG2P::syllabify(segs);
  if (!syllables) return "<none>";
  std::string out;
  for (const auto& syllable : *syllables) {
    if (!out.empty()) out += ".";
    for (int i : syllable.onset) out += segs[i].phone;
    out += "[";
    for (int i : syllable.nucleus) out += segs[i].phone;
    out += "]";
    for (int i : syllable.coda) out += segs[i].phone;
  }
  return out;
}

TEST(SpanishG2PWordTest, LettersBecomeSegments) {
  struct Case {
    const char* word;
    std::vector<Segment> expected;
  };
  const auto c = SegmentKind::consonant;
  const auto v = SegmentKind::vowel;
  const auto g = SegmentKind::glide;
  // An unaccented i is marked as a glide even where it ends up as the only vowel of its syllable,
  // as in chico; its role is settled later, by syllabify. The final field is true only for the í
  // of vía. A final y depends on the vowel before it: a consonant j in muy, a glide in rey. An h
  // inside ahora leaves an empty consonant, while the one opening honra leaves nothing.
  const Case cases[] = {
      {"muy", {{"m", c, false}, {"u", v, false}, {"j", c, false}}},
      {"rey", {{"r", c, false}, {"e", v, false}, {"i", g, false}}},
      {"yo", {{"ʝ", c, false}, {"o", v, false}}},
      {"chico", {{"ʧ", c, false}, {"i", g, false}, {"k", c, false}, {"o", v, false}}},
      {"guerra", {{"ɡ", c, false}, {"e", v, false}, {"r", c, false}, {"a", v, false}}},
      {"que", {{"k", c, false}, {"e", v, false}}},
      {"gente",
       {{"x", c, false}, {"e", v, false}, {"n", c, false}, {"t", c, false}, {"e", v, false}}},
      {"ring", {{"r", c, false}, {"i", g, false}, {"ŋ", c, false}}},
      {"ahora",
       {{"a", v, false}, {"", c, false}, {"o", v, false}, {"ɾ", c, false}, {"a", v, false}}},
      {"honra", {{"o", v, false}, {"n", c, false}, {"r", c, false}, {"a", v, false}}},
      {"calle", {{"k", c, false}, {"a", v, false}, {"ʎ", c, false}, {"e", v, false}}},
      {"taxi",
       {{"t", c, false}, {"a", v, false}, {"k", c, false}, {"s", c, false}, {"i", g, false}}},
      {"vía", {{"b", c, false}, {"i", v, true}, {"a", v, false}}},
      {"niño", {{"n", c, false}, {"i", g, false}, {"ɲ", c, false}, {"o", v, false}}},
  };
  for (const auto& test : cases) {
    // The words go in without normalizeLetters, which works because they are already lower-case
    // and hold only Spanish letters.
    EXPECT_EQ(SpanishG2P::segments(test.word), test.expected) << test.word;
  }
}

TEST(SpanishG2PWordTest, NormalizeLettersKeepsWordLettersOnly) {
  EXPECT_EQ(SpanishG2P::normalizeLetters("garçon"), "garcon");
  // A letter with no Spanish counterpart is dropped whole, so œ vanishes, whereas ç and à fall
  // back to their base letters.
  EXPECT_EQ(SpanishG2P::normalizeLetters("cœur"), "cur");
  EXPECT_EQ(SpanishG2P::normalizeLetters("àèñü"), "aeñü");
  EXPECT_EQ(SpanishG2P::normalizeLetters("a-b1"), "ab");
  // A decomposed diaeresis is a character outside the word letters: it loses its mark.
  EXPECT_EQ(SpanishG2P::normalizeLetters("pingu\u0308ino"), "pinguino");
}

TEST(SpanishG2PWordTest, Syllables) {
  // Two strong vowels are split (poeta), and an i after an r sound stays apart from the next vowel
  // (prior, riego), though after t it joins it (tiene). A consonant group that can open a syllable
  // stays together (otro); otherwise it is divided, as in perspectiva, where ɾs closes one
  // syllable and p opens the next. With no vowel at all there are no syllables.
  const std::pair<const char*, const char*> cases[] = {
      {"casa", "k[a].s[a]"},
      {"ciudad", "θ[iu].d[a]d"},
      {"aire", "[ai].ɾ[e]"},
      {"ahora", "[a].[o].ɾ[a]"},
      {"muy", "m[u]j"},
      {"otro", "[o].tɾ[o]"},
      {"perspectiva", "p[e]ɾs.p[e]k.t[i].b[a]"},
      {"psst", "<none>"},
      {"", "<none>"},
      {"poeta", "p[o].[e].t[a]"},
      {"prior", "pɾ[i].[o]ɾ"},
      {"riego", "r[i].[e].ɡ[o]"},
      {"tiene", "t[ie].n[e]"},
      {"y", "[i]"},
      {"hay", "[ai]"},
  };
  for (const auto& [word, expected] : cases) EXPECT_EQ(syllableText(word), expected) << word;
}

TEST(SpanishG2PWordTest, StressedWords) {
  struct Case {
    const char* word;
    Stress stress;
    const char* expected;
  };
  // The stress mark stands right before the vowel, not at the start of the syllable, so canción
  // has it after the glide: kanθjˈon. Without a written accent, casa and tienen are stressed on
  // the last syllable but one, and ciudad on the last. Adverbs in -mente keep the stress of their
  // stem and add one on the ending, but only under primary stress. In comunicación secondary marks
  // fall two and four syllables before the main one. The e opens to ɛ in siento and cuentan, yet
  // not in siempre or tienen, nor under secondary stress.
  const Case cases[] = {
      {"casa", Stress::primary, "kˈasa"},
      {"canción", Stress::primary, "kanθjˈon"},
      {"ciudad", Stress::primary, "θjudˈad"},
      {"aire", Stress::primary, "ˈIɾe"},
      {"muy", Stress::primary, "mˈuj"},
      {"guerra", Stress::primary, "ɡˈera"},
      {"ahora", Stress::primary, "aˈoɾa"},
      {"psst", Stress::primary, "psst"},
      {"rápidamente", Stress::primary, "rˈapidamˈente"},
      {"casa", Stress::none, "kasa"},
      {"casa", Stress::secondary, "kˌasa"},
      {"rápidamente", Stress::secondary, "rˌapidamente"},
      {"Árbol", Stress::primary, "ˈaɾbol"},
      {"tienen", Stress::primary, "tjˈenen"},
      {"siempre", Stress::primary, "sjˈempɾe"},
      {"siento", Stress::primary, "sjˈɛnto"},
      {"siento", Stress::secondary, "sjˌento"},
      {"cuentan", Stress::primary, "kwˈɛntan"},
      {"pensar", Stress::primary, "pensˈaɾ"},
      {"comunicación", Stress::primary, "kˌomunˌikaθjˈon"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(SpanishG2P::phonemizeWord(test.word, test.stress), test.expected) << test.word;
  }
}

TEST(SpanishG2PWordTest, Allophones) {
  struct Case {
    const char* phonemes;
    std::optional<char32_t> previous;
    bool firstOnly;
    const char* expected;
  };
  // The second column is the sound just before the text, or nothing at the start or after a pause.
  // After a vowel b, d and ɡ soften to β, ð and ɣ, even across a stress mark; after nothing, or
  // after m or n, an opening one stays hard. So ˈdedo becomes ˈðeðo after a, but ˈdeðo after n.
  // With the third column true only the opening sound is adjusted: ˈðedo. A d also softens after
  // l, but not at the end of a word, and n becomes ŋ before ɡ though not before k.
  const Case cases[] = {
      {"ˈdedo", std::nullopt, false, "ˈdeðo"},
      {"ˈdedo", U'n', false, "ˈdeðo"},
      {"ˈdedo", U'a', false, "ˈðeðo"},
      {"ˈdedo", U'a', true, "ˈðedo"},
      {"ˈbaba", U'a', false, "ˈβaβa"},
      {"ˈbaba", std::nullopt, false, "ˈbaβa"},
      {"ˈbaba", U'm', false, "ˈbaβa"},
      {"ˈaɡua", std::nullopt, false, "ˈaɣua"},
      {"ˈanka", std::nullopt, false, "ˈanka"},
      {"ˈanɡa", std::nullopt, false, "ˈaŋɡa"},
      {"ˈanfoɾa", std::nullopt, false, "ˈamfoɾa"},
      {"ˈapto", std::nullopt, false, "ˈapːto"},
      {"ˈdo", U'a', false, "ˈðo"},
      {"ad", U'a', false, "ad"},
      {"aldˈea", U'a', false, "alðˈea"},
      {"obtˈeneɾ", U'a', false, "obtˈeneɾ"},
      {"", U'a', false, ""},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(SpanishG2P::applyAllophones(test.phonemes, test.previous, test.firstOnly),
              test.expected)
        << test.phonemes;
  }
}

TEST(SpanishG2PFrontEndTest, TokenizeAcronymsAndJoining) {
  using Token = SpanishG2P::Token;
  // Digits, underscores and spaces produce no token, so only the x of "12_x" is left, as a word.
  EXPECT_EQ(
      SpanishG2P::tokenize("¿Qué tal, 12_x?"),
      (std::vector<Token>{
          {"¿", false}, {"Qué", true}, {"tal", true}, {",", false}, {"x", true}, {"?", false}}));
  // Capitals without a vowel are spelled out, single consonants included. Y counts as a vowel
  // here, a mix of cases does not qualify, and a run of six consonants is not taken as an acronym.
  const std::pair<const char*, bool> acronyms[] = {
      {"ONU", false}, {"PP", true},  {"PSC", true},     {"X", true}, {"A", false},
      {"Y", false},   {"Pp", false}, {"BCDFGH", false}, {"Ñ", true}, {"É", false},
  };
  for (const auto& [text, expected] : acronyms) {
    EXPECT_EQ(SpanishG2P::isAcronym(text), expected) << text;
  }
  // Each letter name takes secondary stress except the last, which takes the primary one.
  EXPECT_EQ(SpanishG2P::spellAcronym("PP"), "pˌepˈe");
  EXPECT_EQ(SpanishG2P::stripStressMarks("kˌomunˌikaθjˈon"), "komunikaθjon");
  // Here the word flag comes before the text, the reverse of Token. Opening marks cling to the
  // next word and closing marks to the previous one, while a dash gets a space on both sides.
  EXPECT_EQ(
      SpanishG2P::joinPieces(
          {{false, "¿"}, {true, "kˈe"}, {true, "tˈal"}, {false, "?"}, {false, "—"}, {true, "sˈi"}}),
      "¿kˈe tˈal? — sˈi");
}

// Words whose spelling the general rules misread: the x of México and its kin is a j (that of
// Texas and Xavier is read as written), a final y after a consonant is the vowel of a loan word
// (stress before it), and the initialisms known to be spelled are spelled even with a vowel
// among them; other capitals with a vowel are read as words, whatever consonants they begin or
// end with (HERTZ, TXOKO, TSADI, SIGN).
TEST(SpanishG2PFrontEndTest, SpellingExceptions) {
  const std::pair<const char*, const char*> words[] = {
      {"México", "mˈexiko"}, {"mexicano", "mˌexikˈano"}, {"Oaxaca", "ˌoaxˈaka"},
      {"Texas", "tˈeksas"},  {"texano", "teksˈano"},     {"Xavier", "ksaβjˈeɾ"},
      {"taxi", "tˈaksi"},    {"examen", "eksˈamen"},     {"whisky", "wˈiski"},
      {"rugby", "rˈuɡβi"},   {"hobby", "ˈoββi"},         {"estoy", "estˈoɪ"},
      {"jersey", "xeɾsˈA"},  {"Uruguay", "ˌuɾuɣwˈI"},
  };
  for (const auto& [word, expected] : words) {
    // Empty dictionaries leave the answer to the rules and the built-in exceptions.
    EXPECT_EQ(SpanishG2P::phonemize(word, {}, {}), expected) << word;
  }
  const std::pair<const char*, bool> acronyms[] = {
      {"FBI", true},    {"UGT", true},    {"DNI", true},    {"ADN", true},    {"ONU", false},
      {"OTAN", false},  {"IVA", false},   {"UE", false},    {"PRI", false},   {"ONCE", false},
      {"VALS", false},  {"ZINC", false},  {"GOLF", false},  {"TEST", false},  {"SPA", false},
      {"IRPF", true},   {"BBVA", true},   {"IBM", true},    {"CPU", true},    {"ATDT", true},
      {"ROCK", false},  {"JAZZ", false},  {"SHIFT", false}, {"THE", false},   {"RIGHT", false},
      {"LEFT", false},  {"DOWN", false},  {"HIGH", false},  {"OFF", false},   {"XVI", false},
      {"LXIII", false}, {"HERTZ", false}, {"TXOKO", false}, {"TSADI", false}, {"SIGN", false},
  };
  for (const auto& [text, expected] : acronyms) {
    EXPECT_EQ(SpanishG2P::isAcronym(text), expected) << text;
  }
  // The letter names efe, be and i are run together before the sounds are adjusted, so the b
  // between two vowels softens to β.
  EXPECT_EQ(SpanishG2P::phonemize("FBI", {}, {}), "ˌefeβˌeˈi");
  // Capitals that are not an acronym must read exactly like the same word in small letters.
  for (const auto& [capitals, word] : {std::pair{"VALS", "vals"}, std::pair{"ZINC", "zinc"}}) {
    EXPECT_EQ(SpanishG2P::phonemize(capitals, {}, {}), SpanishG2P::phonemize(word, {}, {}));
  }
}

// Sentences of the Spanish fortune cookies and manual pages. The known initialisms are spelled
// (IBM, CPU, DNI), other capitals stay words (English words, Roman numerals, HERTZ, TXOKO, the
// Hebrew letter TSADI); the x of mexicano is a j, that of Xavier, Texas, Texans and Ximenes is
// read as written; the final y of the known English loans takes no stress, also with a capital
// opening a sentence (Sorry, Whisky, Lady, Any), while other words keep it: names (the French
// Valery, Guitry, Vigny), retry, and deny, stressed so.
TEST(SpanishG2PFrontEndTest, CapitalsAndLoanWordsInRealText) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // These cases also show sounds changing across word borders: the d of DNI softens after the l of
  // "del", and so does the d of "de" after the ɾ of Fundador. Digits are dropped, so "4º de EGB."
  // begins with "de".
  const Case spelledOrRespelled[] = {
      {"Nadie es tan feo como en la foto del DNI.",
       "nˈaðje ˈes tˈan fˈeo kˌomo en la fˈoto ðel ðˌeˌeneˈi."},
      {"CPU solitaria busca periférico juerguista.",
       "θˌepˌeˈu sˌolitˈaɾja βˈuska pˌeɾifˈeɾiko xweɾɣˈista."},
      {"Fundador de IBM.", "fˌundaðˈoɾ ðe ˌiβˌeˈeme."},
      {"Preserve el planeta: use monitores CGA.",
       "pɾesˈeɾβe el planˈeta: ˈuse mˌonitˈoɾes θˌexˌeˈa."},
      {"ATDT Mundo...", "ˌatˌeðˌetˈe mˈundo..."},
      {"4º de EGB.", "de ˌexˌeβˈe."},
      {"Cantante mexicano.", "kantˈante mˌexikˈano."},
      {"y me beberé otro whisky.", "i me βˌeβeɾˈe ˈotɾo wˈiski."},
      {"No hay tag disponible en estos momentos, sorry.",
       "nˈo ˈI tˈaɡ ðˌisponˈiβle en ˈestos momˈɛntos, sˈori."},
      {"BUSY, Joee!", "bˈusi, xoˈee!"},
      {"Sorry, no queda whisky.", "sˈori, nˈo kˈeða wˈiski."},
      {"Whisky con hielo.", "wˈiski kon jˈelo."},
      {"Porque Lady Di no superó el casting.", "pˌoɾke lˈaði ðˈi nˈo sˌupeɾˈo el kastˈiŋ."},
      {"Any pathname is discarded.", "ˈani patnˈame ˈis ðˌiskaɾðˈed."},
      {"(Esto anula la opción copy).", "(ˈesto anˈula la opθjˈon kˈopi)."},
  };
  // Punctuation inside a word splits it: "(R)etry" is a lone R, spelled ˈeɾe, followed by the word
  // etry. Each hyphen is a piece of its own, so "--" comes out as "- -". The n of THEN turns into
  // m before the p of PRINT, in the next word.
  const Case keptAsWritten[] = {
      {"SHIFT TO THE RIGHT!", "sˈift tˈo tˈe rˈiɡt!"},
      {"POP UP, PUSH DOWN, BYTE!", "pˈop ˈup, pˈus ðˈown, bˈite!"},
      {"ON-LINE=OFF-MONEY", "ˈon - lˈine = ˈoff - monˈA"},
      {"HIGH SCORE", "ˈiɡ skˈoɾe"},
      {"IF A<>A THEN PRINT", "ˈif a < > a tˈem pɾˈint"},
      {"ROCK", "rˈokk"},
      {"JAZZ", "xˈaθθ"},
      {"Tao-Te-Chin, XXIII", "tˈao - te - ʧˈin, ksksjˈij"},
      {"Tao-Te-Chin, LXVI", "tˈao - te - ʧˈin, lksβˈi"},
      {"-- Paul Valery.", "- - pˈWl βˌaleɾˈi."},
      {"-- Sacha Guitry.", "- - sˈaʧa ɣitɾˈi."},
      {"-- Alfred De Vigny.", "- - alfɾˈed ðe βiɡnˈi."},
      {"(A)bort (R)etry", "(ˈa) bˈoɾt (ˈeɾe) etɾˈi"},
      {"La frecuencia se mide en HERTZ.", "la fɾekwˈɛnθja se mˈiðe en ˈeɾtθ."},
      {"Cena en el TXOKO.", "θˈena en el tksˈoko."},
      {"LETRA HEBREA TSADI FINAL", "lˈetɾa eβɾˈea tsˈaði finˈal"},
      {"EURO SIGN", "ˈeʊɾo sˈiɡn"},
      {"en /etc/at.deny.", "en / ˈetk / ˈat. denˈi."},
      {"Xavier Bettel, primer ministro de Luxemburgo, llegó ayer a Bruselas.",
       "ksaβjˈeɾ βettˈel, pɾimˈeɾ minˈistɾo ðe lˌuksembˈuɾɣo, ʎeɣˈo aʝˈeɾ a βɾusˈelas."},
      {"Los Texans de Houston ganaron el partido.",
       "los tˈeksans ðe ˈoʊstoŋ ɡanˈaɾon el paɾtˈiðo."},
      {"La banda escocesa Texas actuó anoche en Madrid.",
       "la βˈanda ˌeskoθˈesa tˈeksas aktwˈo anˈoʧe en maðɾˈid."},
      {"El obispo Ximenes Belo recibió el Nobel de la Paz.",
       "el oβˈispo ksimˈenes βˈelo rˌeθiβjˈo el noβˈel ðe la pˈaθ."},
  };
  // The spans give two arrays of different lengths one type, so a single loop can check both.
  for (const auto& cases :
       {std::span<const Case>(spelledOrRespelled), std::span<const Case>(keptAsWritten)}) {
    for (const auto& test : cases) {
      EXPECT_EQ(SpanishG2P::phonemize(test.text, {}, {}), test.expected) << test.text;
    }
  }
}

TEST(SpanishG2PFrontEndTest, PhonemizeText) {
  // The entries carry stress, but phonemize may take it away: "de" and "y" lose theirs inside a
  // phrase and keep it before a comma or full stop, as in "Es de, dijo" and "pan y.". Dictionary
  // readings are adjusted to their neighbours like any other, so ɡˈato becomes ɣˈato after "el"
  // and stays hard after "un", whose n turns into ŋ. A comma blocks such changes: "un, beso" keeps
  // its n.
  const SpanishG2P::Dictionary lexicon{{"de", "dˈe"}, {"y", "ˈi"}, {"gato", "ɡˈato"}};
  const SpanishG2P::Dictionary caseSensitive{};
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"", ""},
      {"¿Qué tal?", "¿kˈe tˈal?"},
      {"casa de Juan", "kˈasa ðe xwˈan"},
      {"Es de, dijo", "ˈes ðˈe, dˈixo"},
      {"un beso", "ˈum bˈeso"},
      {"un, beso", "ˈun, bˈeso"},
      {"un gato", "ˈuŋ ɡˈato"},
      {"la ciudad es", "la θjuðˈað ˈes"},
      {"pan y vino", "pˈan i βˈino"},
      {"pan y.", "pˈan ˈi."},
      {"12 gatos", "ɡˈatos"},
      {"l'amic", "l amˈik"},
      {"el PP gana", "el pˌepˈe ɣˈana"},
      {"«hola»", "“ˈola”"},
      {"el gato", "el ɣˈato"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(SpanishG2P::phonemize(test.text, lexicon, caseSensitive), test.expected) << test.text;
  }
}

}  // namespace spanish_g2p_test
}  // namespace drovan

namespace drovan {
namespace spanish_g2p_test {

TEST(SpanishG2PFrontEndTest, IllFormedTextIsReadWithoutFailing) {
  const SpanishG2P::Dictionary empty;
  // Each broken UTF-8 sequence, the stray byte as well as the cut-off one at the end, becomes one
  // U+FFFD (the bytes EF BF BD). It stands as a separate piece, which is why a space appears after
  // kˈasa although the input has none.
  EXPECT_EQ(SpanishG2P::phonemize("\xff casa\xc3", empty, empty),
            "\xEF\xBF\xBD kˈasa \xEF\xBF\xBD");
  // As a word on its own the bad byte holds no letters, so nothing is left to read and the result
  // is empty.
  EXPECT_EQ(SpanishG2P::phonemizeWord("\xff", Stress::primary), "");
}

}  // namespace spanish_g2p_test
}  // namespace drovan
