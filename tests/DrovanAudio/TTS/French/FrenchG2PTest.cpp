#include <gtest/gtest.h>

#include <future>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "TTS/French/FrenchG2P.h"
#include "TTS/French/FrenchPhonology.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace french_g2p_test {

namespace FP = FrenchPhonology;
using FP::Stress;

TEST(FrenchPhonologyTest, StressPlacement) {
  struct Case {
    const char* phonemes;
    Stress stress;
    const char* expected;
  };
  const Case cases[] = {
      {"mɔ̃d", Stress::primary, "mˈɔ̃d"},     {"ʒə", Stress::primary, "ʒˈə"},
      {"kaʁtə", Stress::primary, "kˈaʁtə"}, {"kaʁtə", Stress::secondary, "kˌaʁtə"},
      {"kaʁtə", Stress::none, "kaʁtə"},     {"pst", Stress::primary, "pst"},
      {"pst", Stress::secondary, "pst"},    {"", Stress::primary, ""},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(FP::applyStress(test.phonemes, test.stress), test.expected) << test.phonemes;
  }
  EXPECT_EQ(FP::stripStressMarks("ˌɛsˈɛf"), "ɛsɛf");
  EXPECT_EQ(FP::firstNonStressScalar("ˈab"), U'a');
  EXPECT_EQ(FP::lastNonStressIndex("abˈ"), 1u);
  EXPECT_EQ(FP::lastNonStressIndex("ˈˌ"), std::nullopt);
}

TEST(FrenchPhonologyTest, AcronymsAreSpelled) {
  const std::pair<const char*, bool> cases[] = {
      {"SNCF", true},    {"TGV", true},     {"K", true},  {"ONU", false},
      {"Paris", false},  {"A", false},      {"Y", false}, {"12", false},
      {"ABCDEF", false}, {"BCDFGH", false}, {"É", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(FP::isAcronym(text), expected) << text;
  EXPECT_EQ(FP::spellAcronym("sncf"), "ˌɛsˌɛnsˌeˈɛf");
  EXPECT_EQ(FP::spellAcronym("k"), "kˈa");
  EXPECT_EQ(FP::spellAcronym("1"), "");
}

TEST(FrenchPhonologyTest, AdjustPhonemes) {
  struct Case {
    const char* phonemes;
    const char* word;
    const char* expected;
  };
  const Case cases[] = {
      {"gaʁɥ\u02BC\u207F", "", "ɡaʁy"},  // symbol clean-up without a word
      {"apsɑ̃", "absent", "absɑ̃"},        // written b before t/s/c
      {"ʁvəniʁ", "revenir", "ʁəvniʁ"},   // schwa inserted, then the inner one dropped
      {"pti", "petit", "pəti"},          // schwa inserted between two consonants
      {"pʁi", "premier", "pʁi"},         // not before a liquid
      {"tɛs", "tesse", "tɛs"},           // third and fourth letters equal: no schwa
      {"bel", "belle", "bɛl"},           // e before a doubled consonant opens
      {"teʁ", "terre", "tɛʁ"},           // "rr" is ʁ
      {"œʁø", "", "øʁø"},                // œ before the stress
      {"nœf", "neuf", "nœf"},            // stressed œ before f stays
      {"œf", "œuf", "œf"},               // the word has œ
      {"œv", "", "øv"},
      {"pɔmɛl", "pommelle", "pɔmɛl"},  // doubled o keeps ɔ
      {"pɔʁte", "porter", "pɔʁte"},    // ɔ before two consonants (not liquid) stays
      {"kɔʁi", "cori", "koʁi"},
      {"mɔ̃tɛ", "", "mɔ̃tɛ"},       // nasal ɔ untouched
      {"aɲo", "agneau", "anjo"},  // inner ɲ becomes nj
      {"baɲ", "", "banj"},        // final ɲ after a
      {"liɲ", "", "liɲ"},         // final ɲ after i stays
      {"tʁija", "", "tʁia"},      // ij after consonant and liquid before a vowel
      {"ʁol", "rôle", "ʁoːl"},    // ô: long o
      {"fly", "flûte", "flyː"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(FP::adjustPhonemes(test.phonemes, test.word), test.expected) << test.word;
  }
  EXPECT_EQ(FP::captures("e(ll|ss)", "bellesse"), (std::vector<std::string>{"ll", "ss"}));
  EXPECT_TRUE(FP::captures("e(ll", "belle").empty());
}

TEST(FrenchPhonologyTest, LiaisonForms) {
  struct Case {
    const char* word;
    const char* phonemes;
    const char* expected;
  };
  const Case cases[] = {
      {"dix", "dˈis", "dˈiz"},
      {"six", "sis", "siz"},
      {"neuf", "nˈœf", "nˈœv"},
      {"tous", "tu", "tu"},
      {"vous", "vu", "vuz"},
      {"les", "le", "lez"},
      {"amies", "amˈi", "amˈiz"},
      {"mes", "mes", "mesz"},
      {"gris", "ɡʁi", "ɡʁi"},
      {"bien", "bjɛ̃", "bjɛ̃n"},
      {"vin", "vɛ̃", "vɛ̃"},
      {"bon", "bɔ̃", "bɔ̃n"},
      {"grand", "ɡʁɑ̃", "ɡʁɑ̃t"},
      {"chaud", "ʃo", "ʃo"},
      {"font", "fɔ̃", "fɔ̃t"},
      {"était", "etɛ", "etɛt"},
      {"disent", "diz", "dizt"},
      {"sept", "sɛt", "sɛt"},
      {"trop", "tʁo", "tʁop"},
      {"trop", "tʁop", "tʁop"},
      {"coup", "ku", "ku"},
      {"chat", "ʃa", "ʃa"},
      {"'", "a", "a"},
      {"vous", "", ""},
      {"vous", "vuˈ", "vuˈz"},
      {"grand", "ˈɡʁɑ̃", "ˈɡʁɑ̃t"},
      {"cent", "sɑ̃", "sɑ̃"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(FP::liaisonForm(test.word, test.phonemes), test.expected) << test.word;
  }
}

TEST(FrenchPhonologyTest, TokensPhrasesAndJoining) {
  using Token = FP::Token;
  EXPECT_EQ(FP::tokenize("L'homme, 12 a-t-il jusqu' ici"),
            (std::vector<Token>{{"L'homme", true, false},
                                {",", false, false},
                                {"a-t-il", true, true},
                                {"jusqu'", true, true},
                                {"ici", true, true}}));
  EXPECT_EQ(FP::tokenize("x- y"),
            (std::vector<Token>{{"x", true, false}, {"-", false, false}, {"y", true, true}}));
  auto tokens = FP::tokenize("Tout le monde");
  auto phrase = FP::matchPhrase(tokens, 0);
  ASSERT_TRUE(phrase);
  EXPECT_EQ(phrase->first, 3);
  EXPECT_FALSE(FP::matchPhrase(tokens, 1));
  EXPECT_EQ(FP::joinItems({{true, "a", "a", false, false},
                           {true, "", "x", false, true},
                           {false, ",", "", false, false},
                           {true, "b", "b", false, true},
                           {false, "(", "", false, false},
                           {true, "c", "c", false, false}}),
            "a , b(c");  // the skipped item's space carries over
}

PronunciationLexicon fixtureLexicon() {
  return PronunciationLexicon({{"chats", "ʃˈa"},
                               {"homme", "ˈɔm"},
                               {"ami", "amˈi"},
                               {"amis", "amˈi"},
                               {"les", "le"},
                               {"hibou", "ibˈu"},
                               {"de", "də"},
                               {"a", "a"},
                               {"et", "e"},
                               {"il", "il"},
                               {"vous", "vu"},
                               {"êtes", "ˈɛt"},
                               {"monde", "mɔ̃d"},
                               {"le", "lə"}},
                              {{"Paris", "paʁˈi"}}, {"hibou", "Hache"});
}

TEST(FrenchPhonologyTest, PhonemizeWithTheLexicon) {
  const PronunciationLexicon lexicon = fixtureLexicon();
  const FP::Lookup lookup = [&](const std::string& word) {
    return FP::lexiconLookup(word, lexicon);
  };
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"", ""},
      {"12 chats", "ʃˈa"},
      {"l'homme", "lˈɔm"},
      {"jusqu'", "ʒysk"},
      {"Tout le monde", "tulmˈɔ̃d"},
      {"les amis", "lez amˈi"},
      {"les, amis", "lˈe, amˈi"},
      {"les hibou", "le ibˈu"},
      {"vous êtes", "vuz ˈɛt"},
      {"a-t-il", "atil"},
      {"de", "dˈə"},
      {"SNCF", "ˌɛsˌɛnsˌeˈɛf"},
      {"inconnu", ""},
      {"dix amis", "dˈiz amˈi"},
      {"« ami »", "“ amˈi ”"},
  };
  for (const auto& test : cases)
    EXPECT_EQ(FP::phonemize(test.text, lookup), test.expected) << test.text;
  // Exact written forms come first; the text path looks words up lower-cased.
  auto exact = FP::lexiconLookup("Paris", lexicon);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->phonemes, "paʁˈi");
  EXPECT_EQ(exact->source, FP::LookupAnswer::Source::lexicon);
  auto exception = FP::lexiconLookup("est", lexicon);
  ASSERT_TRUE(exception);
  EXPECT_EQ(exception->source, FP::LookupAnswer::Source::raw);
  EXPECT_TRUE(FP::lexiconLookup("hibou", lexicon)->hAspire);
  EXPECT_FALSE(FP::lexiconLookup("Hache", lexicon));
}

// Liaison is made into "et" as into any vowel (les Eaux et Forêts), and made after the numerals
// that take it: cent links to "ans" alone, which it always counts, never to the numbers after
// it (cent un, cent onze, deux cent huit, huit read as espeak-ng reads it), a verb, an adverb,
// a preposition or an adjective, whatever their last letter (cent après, cent alors, cent aux,
// cent pour cent opaques), a word that takes no liaison (cent yens), nor inside a number
// written with hyphens (cent-un).
TEST(FrenchPhonologyTest, LiaisonAcrossWords) {
  std::map<std::string, std::string> words = {
      {"les", "le"},    {"oiseaux", "wazo"}, {"et", "e"},          {"chats", "ʃa"},
      {"cent", "sɑ̃"},   {"euros", "øʁo"},    {"deux", "dø"},       {"vingt", "vɛ̃"},
      {"ans", "ɑ̃"},     {"amis", "ami"},     {"sont", "sɔ̃"},       {"ici", "isi"},
      {"un", "œ̃"},      {"onze", "ɔ̃z"},      {"cents", "sɑ̃"},      {"huit", "yit"},
      {"est", "ɛ"},     {"ils", "il"},       {"étaient", "etɛ"},   {"après", "apʁɛ"},
      {"la", "la"},     {"guerre", "ɡɛʁ"},   {"alors", "alɔʁ"},    {"aux", "o"},
      {"hommes", "ɔm"}, {"autres", "otʁ"},   {"pour", "puʁ"},      {"opaques", "opak"},
      {"yens", "jɛn"},  {"années", "ane"},   {"lumière", "lymjɛʁ"}};
  // Words of the sentences where cent names a number.
  words.insert({{"en", "ɑ̃"},
                {"an", "ɑ̃"},
                {"femmes", "fam"},
                {"vivaient", "vivɛ"},
                {"déjà", "deʒa"},
                {"sur", "syʁ"},
                {"cette", "sɛt"},
                {"île", "il"},
                {"à", "a"},
                {"page", "paʒ"},
                {"exemples", "ɛɡzɑ̃pl"},
                {"exercices", "ɛɡzɛʁsis"},
                {"se", "sə"},
                {"succèdent", "syksɛd"},
                {"kilomètre", "kilɔmɛtʁ"},
                {"au", "o"},
                {"mille", "mil"},
                {"voir", "vwaʁ"},
                {"chapitre", "ʃapitʁ"},
                {"article", "aʁtikl"},
                {"de", "də"},
                {"numéro", "nymeʁo"},
                {"le", "lə"},
                {"vécu", "veky"},
                {"a", "a"},
                {"donnés", "dɔne"},
                {"bout", "bu"},
                {"élèves", "elɛv"},
                {"partis", "paʁti"},
                {"il", "il"},
                {"articles", "aʁtikl"},
                {"découlent", "dekul"},
                {"dix", "dis"},
                {"mesure", "məzyʁ"},
                {"voix", "vwa"},
                {"entrent", "ɑ̃tʁ"},
                {"p", "pe"},
                {"pages", "paʒ"},
                {"point", "pwɛ̃"},
                {"kilométrique", "kilɔmetʁik"},
                {"acteurs", "aktœʁ"},
                {"on", "ɔ̃"},
                {"trouvera", "tʁuvʁa"},
                {"annexe", "anɛks"},
                {"tome", "tɔm"},
                {"épuisé", "epɥize"},
                {"dans", "dɑ̃"},
                {"chambre", "ʃɑ̃bʁ"},
                {"enfants", "ɑ̃fɑ̃"},
                {"parents", "paʁɑ̃"},
                {"dorment", "dɔʁm"},
                {"mil", "mil"},
                {"adultes", "adylt"},
                {"y", "i"},
                {"neuf", "nœf"}});
  // Words of the set phrases with "et".
  words.insert({{"arts", "aʁ"},
                {"métiers", "metje"},
                {"des", "de"},
                {"ponts", "pɔ̃"},
                {"chaussées", "ʃose"},
                {"eaux", "o"},
                {"forêts", "foʁɛ"},
                {"pieds", "pje"},
                {"poings", "pwɛ̃"},
                {"liés", "lje"},
                {"temps", "tɑ̃"},
                {"lieu", "ljø"}});
  const FP::Lookup lookup = [&](const std::string& word) -> std::optional<FP::LookupAnswer> {
    const auto found = words.find(word);
    if (found == words.end()) return std::nullopt;
    return FP::LookupAnswer::raw(found->second);
  };
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"les oiseaux et les chats", "lez wazˈoz e le ʃˈa"},
      {"deux amis et", "dˈøz amˈi ˈe"},
      {"cent euros", "sˈɑ̃ øʁˈo"},
      {"vingt ans", "vˈɛ̃t ˈɑ̃"},
      {"amis et amis", "amˈi e amˈi"},
      {"sont ici", "sˈɔ̃t isˈi"},
      {"vingt et un", "vˈɛ̃t e ˈœ̃"},
      {"aux Arts et Métiers", "oz ˈaʁz e metjˈe"},
      {"des Ponts et Chaussées", "de pˈɔ̃z e ʃosˈe"},
      {"les Eaux et Forêts", "lez ˈoz e foʁˈɛ"},
      {"pieds et poings liés", "pjˈez e pwˈɛ̃ ljˈe"},
      {"en temps et lieu", "ɑ̃ tˈɑ̃z e ljˈø"},
      {"cent un", "sˈɑ̃ ˈœ̃"},
      {"cent onze", "sˈɑ̃ ˈɔ̃z"},
      {"cent ans", "sˈɑ̃t ˈɑ̃"},
      {"deux cents ans", "dˈø sˈɑ̃z ˈɑ̃"},
      {"deux cent huit", "dˈø sˈɑ̃ yˈit"},
      {"cent est", "sˈɑ̃ ˈɛ"},
      {"ils étaient cent après la guerre", "ilz etˈɛ sˈɑ̃ apʁˌɛ la ɡˈɛʁ"},
      {"cent alors", "sˈɑ̃ alˈɔʁ"},
      {"cent aux autres", "sˈɑ̃ oz ˈotʁ"},
      {"cent hommes", "sˈɑ̃ ˈɔm"},
      {"cent autres", "sˈɑ̃ ˈotʁ"},
      {"cent-un", "sˈɑ̃ˈœ̃"},
      {"cent pour cent opaques", "sˈɑ̃ puʁ sˈɑ̃ opˈak"},
      {"cent yens", "sˈɑ̃ jˈɛn"},
      {"cent années-lumière", "sˈɑ̃ anˈelymjˈɛʁ"},
      // After a noun that names the number spelt after it, cent is a year, a page, a
      // kilometre post, and after another number word it ends a year or a larger number: the
      // plural after it is not counted and takes no t, nor "ans" after a number word.
      {"En l'an cent hommes et femmes vivaient déjà sur cette île.",
       "ɑ̃ lˈɑ̃ sˈɑ̃ ˈɔmz e fˈam vivˈɛ deʒˈa syʁ sɛt ˈil."},
      {"À la page cent exemples et exercices se succèdent.",
       "a la pˈaʒ sˈɑ̃ ɛɡzˈɑ̃plz e ɛɡzɛʁsˈis sə syksˈɛd."},
      {"En l'an mille cent hommes vivaient sur cette île.",
       "ɑ̃ lˈɑ̃ mˈil sˈɑ̃ ˈɔm vivˈɛ syʁ sɛt ˈil."},
      {"Au kilomètre cent hommes et femmes se succèdent.",
       "o kilomˈɛtʁ sˈɑ̃ ˈɔmz e fˈam sə syksˈɛd."},
      {"Voir chapitre cent exemples et exercices.", "vwˈaʁ ʃapˈitʁ sˈɑ̃ ɛɡzˈɑ̃plz e ɛɡzɛʁsˈis."},
      {"De l'article cent autres articles découlent.", "də laʁtˈikl sˈɑ̃ otʁz aʁtˈikl dekˈul."},
      {"Le numéro cent exemples et exercices.", "lə nymeʁˈo sˈɑ̃ ɛɡzˈɑ̃plz e ɛɡzɛʁsˈis."},
      {"De la page dix à cent exemples se succèdent.", "də la pˈaʒ dˈiz a sˈɑ̃ ɛɡzˈɑ̃pl sə syksˈɛd."},
      {"À la page deux cent exemples et exercices se succèdent.",
       "a la pˈaʒ dˈø sˈɑ̃ ɛɡzˈɑ̃plz e ɛɡzɛʁsˈis sə syksˈɛd."},
      {"À la mesure cent autres voix entrent.", "a la məzˈyʁ sˈɑ̃ otʁ vwˈaz ˈɑ̃tʁ."},
      {"Voir p. cent exemples et exercices.", "vwˈaʁ pˈe. sˈɑ̃ ɛɡzˈɑ̃plz e ɛɡzɛʁsˈis."},
      {"Aux pages dix à cent exemples et exercices se succèdent.",
       "o pˈaʒ dˈiz a sˈɑ̃ ɛɡzˈɑ̃plz e ɛɡzɛʁsˈis sə syksˈɛd."},
      {"Au point kilométrique cent hommes et femmes se succèdent.",
       "o pwˈɛ̃ kilometʁˈik sˈɑ̃ ˈɔmz e fˈam sə syksˈɛd."},
      {"Ils sont cent pour cent acteurs.", "il sˈɔ̃ sˈɑ̃ puʁ sˈɑ̃ aktˈœʁ."},
      {"Dans la chambre cent enfants et parents dorment.", "dɑ̃ la ʃˈɑ̃bʁ sˈɑ̃ ɑ̃fˈɑ̃z e paʁˈɑ̃ dˈɔʁm."},
      {"En mil huit cent enfants et adultes vivaient sur cette île.",
       "ɑ̃ mˈil yˈit sˈɑ̃ ɑ̃fˈɑ̃z e adˈylt vivˈɛ syʁ sɛt ˈil."},
      {"Il y a dix-neuf cent ans.", "il i a dˈisnˈœf sˈɑ̃ ˈɑ̃."},
      {"Huit cent ans.", "yˈit sˈɑ̃ ˈɑ̃."},
      // cent ans counts wherever it stands; the other plurals keep no t where they may be
      // counted too, as the words cannot tell.
      {"Il a vécu jusqu'à cent ans.", "il a vekˈy ʒyska sˈɑ̃t ˈɑ̃."},
      {"Sur cette page cent exemples sont donnés.", "syʁ sɛt pˈaʒ sˈɑ̃ ɛɡzˈɑ̃pl sˈɔ̃ dɔnˈe."},
      {"Au bout d'un an cent élèves sont partis.", "o bˈu dœ̃n ˈɑ̃ sˈɑ̃ elˈɛv sˈɔ̃ paʁtˈi."},
      {"On trouvera en annexe cent exemples.", "ɔ̃ tʁuvʁˈa ɑ̃n anˈɛks sˈɑ̃ ɛɡzˈɑ̃pl."},
      {"Le tome un à cent euros est épuisé.", "lə tˈɔm œ̃n a sˈɑ̃ øʁˈoz ɛt epyizˈe."},
  };
  for (const auto& test : cases)
    EXPECT_EQ(FP::phonemize(test.text, lookup), test.expected) << test.text;
}

// Lines of the French manual pages, each word read as espeak-ng reads it alone: a plural noun,
// devant and on link to "et" as to any other vowel, like les options, vingt heures and the t
// of vingt et un.
TEST(FrenchPhonologyTest, LiaisonInManualPages) {
  const std::map<std::string, std::string> words = {{"les", "le"},
                                                    {"noms", "nɔ̃"},
                                                    {"des", "de"},
                                                    {"pages", "paʒ"},
                                                    {"et", "e"},
                                                    {"leur", "lœʁ"},
                                                    {"description", "dɛskʁipsjɔ̃"},
                                                    {"variables", "vaʁjabl"},
                                                    {"fonctions", "fɔ̃ksjɔ̃"},
                                                    {"on", "ɔ̃"},
                                                    {"off", "ɔf"},
                                                    {"devant", "dəvɑ̃"},
                                                    {"sous", "su"},
                                                    {"le", "lə"},
                                                    {"curseur", "kyʁsœʁ"},
                                                    {"commandes", "kɔmɑ̃d"},
                                                    {"internes", "ɛ̃tɛʁn"},
                                                    {"composées", "kɔ̃poze"},
                                                    {"arguments", "aʁɡymɑ̃"},
                                                    {"options", "ɔpsjɔ̃"},
                                                    {"vingt", "vɛ̃"},
                                                    {"un", "œ̃"},
                                                    {"heures", "œʁ"}};
  const FP::Lookup lookup = [&](const std::string& word) -> std::optional<FP::LookupAnswer> {
    const auto found = words.find(word);
    if (found == words.end()) return std::nullopt;
    return FP::LookupAnswer::raw(found->second);
  };
  const std::pair<const char*, const char*> cases[] = {
      {"les noms des pages et leur description", "le nˈɔ̃ de pˈaʒz e lœʁ dɛskʁipsjˈɔ̃"},
      {"les variables et les fonctions", "le vaʁjˈablz e le fɔ̃ksjˈɔ̃"},
      {"on et off", "ɔ̃n e ˈɔf"},
      {"devant et sous le curseur", "dəvˈɑ̃t e su lə kyʁsˈœʁ"},
      {"les commandes internes et composées", "le kɔmˈɑ̃dz ɛ̃tˈɛʁnz e kɔ̃pozˈe"},
      {"les arguments et les options", "lez aʁɡymˈɑ̃z e lez ɔpsjˈɔ̃"},
      {"vingt et un", "vˈɛ̃t e ˈœ̃"},
      {"vingt heures", "vˈɛ̃t ˈœʁ"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(FP::phonemize(text, lookup), expected) << text;
}

TEST(FrenchG2PTest, TwoPassesWithACachedFallback) {
  std::vector<std::string> calls;
  FrenchG2P g2p(fixtureLexicon(), [&](const std::string& word) -> std::optional<std::string> {
    calls.push_back(word);
    if (word == "rien") return std::nullopt;
    if (word == "bœuf") return "bœf";
    return std::string("ʁɔbɛʁ");
  });
  // A fallback word is adjusted (ɔ before one consonant closes); a lexicon word never is.
  EXPECT_EQ(g2p.phonemize("les robert"), "le ʁobˈɛʁ");
  EXPECT_EQ(calls, (std::vector<std::string>{"robert"}));
  // Cached words are not asked again; words with an apostrophe or hyphen are never sent,
  // only their pieces; an empty answer is cached and leaves the word silent.
  EXPECT_EQ(g2p.phonemize("robert rien chats-robert aujourd'hui"), "ʁobˈɛʁ ʃˈaʁobˈɛʁ ʁobɛʁʁobˈɛʁ");
  EXPECT_EQ(calls, (std::vector<std::string>{"robert", "rien", "aujourd", "hui"}));
  EXPECT_EQ(g2p.phonemize("rien"), "");
  EXPECT_EQ(calls.size(), 4u);
}

// One slow word holds up no other caller: while the fallback is busy with it, another call
// (another word for the fallback, and a word already cached) goes through. Without the mend
// the second call waits for the lock forever.
TEST(FrenchG2PTest, ASlowFallbackHoldsUpNoOtherCaller) {
  std::promise<void> asking, released;
  std::shared_future<void> release = released.get_future().share();
  FrenchG2P g2p(PronunciationLexicon(), [&](const std::string& word) -> std::optional<std::string> {
    if (word == "lent") {
      asking.set_value();
      release.wait();
      return std::string("lɑ̃");
    }
    return std::string("vit");
  });
  EXPECT_EQ(g2p.phonemize("vite"), "vˈit");
  auto slow = std::async(std::launch::async, [&] { return g2p.phonemize("lent"); });
  asking.get_future().wait();
  EXPECT_EQ(g2p.phonemize("vite rapide"), "vˈit vˈit");
  released.set_value();
  EXPECT_EQ(slow.get(), "lˈɑ̃");
}

TEST(FrenchG2PTest, AFallbackErrorEndsTheCallAndKeepsEarlierAnswers) {
  std::vector<std::string> calls;
  FrenchG2P g2p(PronunciationLexicon(), [&](const std::string& word) -> std::optional<std::string> {
    calls.push_back(word);
    if (word == "panne") throw std::runtime_error("model failed");
    return std::string("bɔ̃");
  });
  EXPECT_THROW(g2p.phonemize("bon panne"), std::runtime_error);
  EXPECT_EQ(g2p.phonemize("bon"), "bˈɔ̃");
  EXPECT_EQ(calls, (std::vector<std::string>{"bon", "panne"}));
  FrenchG2P silent(PronunciationLexicon(), nullptr);
  EXPECT_EQ(silent.phonemize("bon"), "");
}

}  // namespace french_g2p_test
}  // namespace drovan

namespace drovan {
namespace french_g2p_test {

TEST(FrenchPhonologyTest, IllFormedTextIsReadWithoutFailing) {
  const FP::Lookup none = [](const std::string&) { return std::nullopt; };
  EXPECT_EQ(FP::phonemize("\xff\xfe'-", none), "\xEF\xBF\xBD\xEF\xBF\xBD'-");
  EXPECT_EQ(FP::adjustPhonemes("\xff", "\xc3"), "\xEF\xBF\xBD");
  EXPECT_EQ(FP::liaisonForm("", "a"), "a");
}

}  // namespace french_g2p_test
}  // namespace drovan
