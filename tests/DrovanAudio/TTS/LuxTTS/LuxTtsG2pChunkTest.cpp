/*
 * Checks how a chunk of split words turns into phonemes, mostly through tables of compact notation
 * set against the joined result. Each such row passes through a small parser that builds the items
 * and bracket flags for phonemizeChunk, and the comparison prints the row's notation on failure.
 * The last two tests call the context and phrase helpers directly, so a rule can be checked apart
 * from the walk over a chunk. The expected strings rest on the shared fixture tables, so changing
 * an entry there can change results here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "LuxTtsG2pFixture.h"
#include "TTS/LuxTTS/LuxTtsG2p.h"

namespace drovan {
namespace luxtts_g2p_chunk_test {

using Item = LuxTtsG2p::Item;
using luxtts_fixture::fixtureG2p;

// A chunk written as space-separated items: "a-b" is a compound, "<…>" a literal, and a
// leading '"' puts a bracket flag on the item. The units' phonemes come back joined by "|".
std::string chunk(const std::string& notation) {
  std::vector<Item> items;
  std::vector<bool> flags;
  std::istringstream in(notation);
  for (std::string word; in >> word;) {
    // The quote is stripped before the kind of item is chosen, so a word, a compound or a literal
    // can carry the flag. Something must follow the quote, because front() is read again below.
    const bool flagged = word.front() == '"';
    if (flagged) word.erase(0, 1);
    // Tested before the hyphen, so a literal may contain one. The first and last bytes are cut
    // off, so "<x>" gives "x" and the closing bracket is required.
    if (word.front() == '<') {
      items.push_back(Item::literal(word.substr(1, word.size() - 2)));
    } else if (word.find('-') != std::string::npos) {
      std::vector<std::string> parts;
      std::istringstream pieces(word);
      for (std::string part; std::getline(pieces, part, '-');) parts.push_back(part);
      items.push_back(Item::hyph(parts));
    } else {
      items.push_back(Item::word(word));
    }
    // One flag is pushed for each item, which keeps the two lists the same length and in step.
    flags.push_back(flagged);
  }
  std::string out;
  for (const auto& unit : fixtureG2p().phonemizeChunk(items, flags)) {
    if (!out.empty()) out += '|';
    out += unit;
  }
  return out;
}

struct Case {
  const char* chunk;
  const char* phonemes;
};

void expectChunks(const std::vector<Case>& cases) {
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(chunk(c.chunk), c.phonemes) << c.chunk;
}

// For "well" the lexicon has mid wˈɛl, final wˈɛlː and chunk-initial wˌɛl, so its place alone
// decides the result. In "there is" the unstressed ðə is chosen, and the ɹ that ends the
// before-vowel form ðˈɛəɹ is carried over to it.
TEST(LuxTtsG2pChunk, PositionalFormsOfWords) {
  expectChunks({
      {"well", "wˈɛlː"},  // first and last: the final form wins
      {"well hello", "wˌɛl|həlˈoʊ"},
      {"hello well", "həlˈoʊ|wˈɛlː"},
      {"the apple", "ði|ˈæpəl"},  // stressed word after: the vowel form
      {"the car", "ðə|kˈɑːɹ"},
      {"there is", "ðəɹ|ɪz"},  // no stress after: unstressed, linking "ɹ" kept
      {"what is", "wəɾ|ɪz"},   // and the flap
      {"what it is", "wəɾ|ɪt|ɪz"},
      {"there", "ðˈɛə"},
      {"there red", "ðˈɛə|ɹˈɛd"},
      {"four red", "fˈɔː|ɹˈɛd"},  // before "ɹ"
      {"to", "tˈuː"},
      {"hello red \"world", "həlˈoʊ|ɹˈɛdʔ|wˈɜːld"},  // a bracket is a break
      {"hello <dˈɑːt> com", "həlˈoʊ|dˈɑːt|kˈɑːm"},
  });
}

// The fixture's flag_set says which word opens which context. After "to", lead takes its verb form
// lˈiːd, but an "it" in between ends that context. The noun form of lead equals its lexicon form,
// so lˈɛd shows only that the verb form was not taken.
TEST(LuxTtsG2pChunk, HomographsByLeftContext) {
  expectChunks({
      {"to lead", "tə|lˈiːd"},
      {"to not lead", "tə|nˈɑːt|lˈiːd"},  // "not" keeps the context pending
      {"to it lead", "tə|ɪt|lˈɛd"},
      {"had read", "hˈæd|ɹˈɛd"},
      {"had it read", "hˈæd|ɪt|ɹˈɛd"},
      {"had it all read", "hˈæd|ɪt|ˈɔːl|ɹˈiːd"},  // past reaches two words only
      {"the leads", "ðə|lˈɛdz"},
      {"he lives", "hˈiː|lˈɪvz"},
      {"he lead", "hˈiː|lˈɛd"},  // the "verbsf" context wants a word in "s"
      {"lead", "lˈɛd"},
  });
}

// Of these words only "red" has a before-pause form, so ɹˈɛdʔ is the visible sign of a break after
// it and plain ɹˈɛd the sign of none.
TEST(LuxTtsG2pChunk, BreaksBeforePauseWords) {
  expectChunks({
      {"hello red and world", "həlˈoʊ|ɹˈɛdʔ|ˈænd|wˈɜːld"},
      {"hello red but world", "həlˈoʊ|ɹˈɛdʔ|bˈʌt|wˈɜːld"},
      {"red and world", "ɹˈɛd|ˈænd|wˈɜːld"},                 // fewer than two items before it
      {"hello red and", "həlˈoʊ|ɹˈɛd|ˈænd"},                 // last item
      {"hello \"red and world", "həlˈoʊ|ɹˈɛd|ˈænd|wˈɜːld"},  // the bracket restarted the count
  });
}

// Spelling joins the letter names and keeps the main stress on the last one: ˈɑːɹ, ˈiː and dˈiː
// become ˌɑːɹˌiːdˈiː. RED is spelled even though the lexicon has "red", while NASA is listed under
// allcaps.
TEST(LuxTtsG2pChunk, CapitalsAreSpelledUnlessListedOrSingle) {
  expectChunks({
      {"RED", "ˌɑːɹˌiːdˈiː"},
      {"NASA", "nˈæsə"},
      {"I", "ˈaɪ"},
      {"A", "ɐ"},
      {"CAB red", "sˌiːˌeɪbˈiː|ɹˈɛd"},
  });
}

// A matched phrase is a single unit, so a missing bar shows the match. "thank you" has just a
// start form and the $atend flag, so a word on either side sends it back to two separate words.
TEST(LuxTtsG2pChunk, PhrasesLongestFirstAndOnlyWhereUsable) {
  expectChunks({
      {"of course", "əv kˈɔːɹs!"},
      {"of course it is", "əv kˈɔːɹsə|ɪt|ɪz"},
      {"new york is", "nˌuː jˈɔːɹk|ɪz"},
      {"New York is", "nˌuː jˈɔːɹkk|ɪz"},
      {"new york red", "nˌuː jˈɔːɹ|ɹˈɛd"},
      {"new \"york is", "nˈuː|jˈɔːɹk|ɪz"},
      {"hello new york", "həlˈoʊ|nˈuː jˈɔːɹk"},  // at the end without a final form
      {"thank you", "θˈæŋkjuː"},
      {"thank you all", "θˈæŋk|jˈuː|ˈɔːl"},
      {"hello thank you", "həlˈoʊ|θˈæŋk|jˈuː"},
      {"as well as it", "æz wˌɛl æz|ɪt"},
      {"as well <x> as", "æz|wˈɛl|x|æz"},
  });
}

// A compound the lexicon holds whole, such as x-ray, is read from there; the others are joined
// part by part. The last part still follows its place: "red-well" ends in the final wˈɛlː, but in
// wˈɛl once "hello" follows.
TEST(LuxTtsG2pChunk, Compounds) {
  expectChunks({
      {"x-ray", "ˈɛksɹˌeɪ"},
      {"well-known", "wˈɛlnˈoʊn"},
      {"well-RED", "wˈɛlˌɑːɹˌiːdˈiː"},
      {"red-well", "ɹˈɛdwˈɛlː"},
      {"red-well hello", "ɹˈɛdwˈɛl|həlˈoʊ"},  // no chunk-initial form for the last part
      {"dogs-red", "dˈɔɡzɹˈɛd"},              // a part outside the lexicon falls back
  });
}

TEST(LuxTtsG2pChunk, ContextKeysAndTags) {
  struct Key {
    const char* word;
    std::optional<std::string> key;
  };
  // A contraction is keyed by its verb, so "we'll" gives "will", and the typographic apostrophe
  // works like the plain one. The pronoun is known by its capital, which is why "i" has no key.
  for (const auto& c : std::vector<Key>{{"won't", "will"},
                                        {"Can't", "can"},
                                        {"shan\u2019t", "shall"},
                                        {"don't", "do"},
                                        {"we'll", "will"},
                                        {"I've", "have"},
                                        {"it\u2019s", "is"},
                                        {"I", "i"},
                                        {"i", std::nullopt},
                                        {"Read", "read"}}) {
    EXPECT_EQ(LuxTtsG2p::flagKey(c.word), c.key) << c.word;
  }
  using G = LuxTtsG2p;
  // Read downwards, the rows show the precedence: the first number gives verb, the second does so
  // for a word in "s", then the last gives past and the third noun. With only the second left,
  // "read" has no context.
  EXPECT_EQ(G::homographContext("x", 1, 1, 1, 1), "verb");
  EXPECT_EQ(G::homographContext("Reads", 0, 1, 1, 1), "verb");
  EXPECT_EQ(G::homographContext("read", 0, 1, 1, 1), "past");
  EXPECT_EQ(G::homographContext("read", 0, 1, 1, 0), "noun");
  EXPECT_EQ(G::homographContext("read", 0, 1, 0, 0), std::nullopt);
}

TEST(LuxTtsG2pChunk, PhraseFormForItsPlace) {
  // Each form is a distinct string, so the result names the branch that was taken.
  LuxTtsG2p::PhraseEntry all;
  all.mid = "M", all.midcap = "MC", all.final = "F", all.vowel = "V", all.start = "S",
  all.startcap = "SC", all.rvar = "R";
  LuxTtsG2p::PhraseEntry midOnly;
  midOnly.mid = "M";
  const std::vector<std::string> lower{"new", "york"}, capital{"New", "York"}, dogs{"dogs"};
  const std::optional<std::string> r = "ɹ", vowel = "ə", consonant = "k", none;
  // The reference members need the named locals above, which outlive the table; a temporary
  // written in a row would be gone before the loop reads it.
  struct PhraseCase {
    const LuxTtsG2p::PhraseEntry& entry;
    const std::vector<std::string>& words;
    bool atEnd, isFirst;
    const std::optional<std::string>& next;
    bool breakFollows;
    const char* out;
  };
  const auto& g2p = fixtureG2p();
  // A phrase both first and last prefers its start form to its final one. A break hides the next
  // sound, so ə then gives M instead of V. At the end without a final form, the words are looked
  // up singly rather than taken from mid.
  for (const auto& c : std::vector<PhraseCase>{
           {all, capital, true, true, none, false, "SC"},
           {all, lower, true, true, none, false, "S"},
           {all, lower, true, false, none, false, "F"},
           {all, lower, false, false, r, false, "R"},
           {all, lower, false, false, vowel, false, "V"},
           {all, lower, false, false, vowel, true, "M"},
           {all, capital, false, false, consonant, false, "MC"},
           {all, lower, false, false, none, false, "M"},
           {midOnly, capital, false, false, none, false, "M"},
           {midOnly, lower, true, false, none, false, "nˈuː jˈɔːɹk"},
           {midOnly, dogs, true, false, none, false, "dˈɔɡz"},
       }) {
    EXPECT_EQ(g2p.phrasePhonemes(c.entry, c.words, c.atEnd, c.isFirst, c.next, c.breakFollows),
              c.out)
        << c.words.front() << " end " << c.atEnd << " first " << c.isFirst;
  }
}

}  // namespace luxtts_g2p_chunk_test
}  // namespace drovan
