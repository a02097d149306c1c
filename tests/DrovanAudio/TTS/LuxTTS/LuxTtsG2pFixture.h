/*
 * Gives the tests one small G2P value whose tables are known entry by entry. The lexicon text and
 * the JSON beside it are written to a temporary folder, the lexicon compressed first, and then
 * loaded from there. The result is built on first use and shared as a const reference, so tests
 * cannot alter it for one another.
 */
#pragma once

#include <string>

#include "TTS/LuxTTS/LuxTtsG2p.h"
#include "foundation/Compression.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan::luxtts_fixture {

// A lexicon of about thirty words whose columns exercise every positional form:
// key, mid, final, unstressed, before vowel, before pause, chunk-initial, before "ɹ".
inline const char* kLexicon =
    "hello\thəlˈoʊ\n"
    "world\twˈɜːld\n"
    "the\tðə\t\tðə\tði\n"
    "to\ttə\ttˈuː\n"
    "there\tðˈɛə\t\tðə\tðˈɛəɹ\n"
    "what\twˈʌt\t\twət\twˈʌɾ\n"
    "is\tɪz\n"
    "it\tɪt\n"
    "a\tɐ\n"
    "all\tˈɔːl\n"
    "and\tˈænd\n"
    "red\tɹˈɛd\t\t\t\tɹˈɛdʔ\n"
    "well\twˈɛl\twˈɛlː\t\t\t\twˌɛl\n"
    "four\tfˈɔːɹ\t\t\t\t\t\tfˈɔː\n"
    "known\tnˈoʊn\n"
    "x-ray\tˈɛksɹˌeɪ\n"
    "apple\tˈæpəl\n"
    "car\tkˈɑːɹ\n"
    "read\tɹˈiːd\n"
    "lead\tlˈɛd\n"
    "leads\tlˈiːdz\n"
    "live\tlˈaɪv\n"
    "but\tbˈʌt\n"
    "had\thˈæd\n"
    "have\thæv\n"
    "not\tnˈɑːt\n"
    "he\thˈiː\n"
    "I\tˈaɪ\n"
    "nasa\tnˈæsə\n"
    "new\tnˈuː\n"
    "york\tjˈɔːɹk\n"
    "thank\tθˈæŋk\n"
    "you\tjˈuː\n"
    "as\tæz\n"
    "example\tɛɡzˈæmpəl\n"
    "com\tkˈɑːm\n"
    "wait\twˈeɪt\n"
    "hi\thˈaɪ\n"
    "mister\tmˈɪstɚ\n"
    "smith\tsmˈɪθ\n"
    "doctor\tdˈɑːktɚ\n"
    "two\ttˈuː\n"
    "dog\tdˈɔɡ\n";

// Variants differ by small marks, such as the "!" in the final form of "of course" or the doubled
// k in the capitalised "new york", which lets a result show the form chosen. "lives" has no
// lexicon row of its own, only its homograph entry here.
inline const char* kAux = R"({
  "phrases": {
    "of course": {"mid": "əv kˈɔːɹs", "final": "əv kˈɔːɹs!", "vowel": "əv kˈɔːɹsə"},
    "new york": {"mid": "nˌuː jˈɔːɹk", "midcap": "nˌuː jˈɔːɹkk", "r": "nˌuː jˈɔːɹ"},
    "thank you": {"start": "θˈæŋkjuː", "flags": ["$atend"]},
    "as well as": {"mid": "æz wˌɛl æz"}
  },
  "homographs": {
    "read": {"verb": "ɹˈiːd", "past": "ɹˈɛd"},
    "lead": {"verb": "lˈiːd", "noun": "lˈɛd"},
    "leads": {"verb": "lˈiːdz", "noun": "lˈɛdz"},
    "lives": {"verb": "lˈɪvz", "noun": "lˈaɪvz"}
  },
  "flag_set": {
    "verbf": ["to"], "verbsf": ["he"], "nounf": ["the"], "pastf": ["had", "have"],
    "verbextend": ["not"], "pause": ["and"], "brk": ["but"],
    "allcaps": ["nasa"], "abbrev": ["ok"]
  },
  "letters": {"a": "ˈeɪ", "b": "bˈiː", "c": "sˈiː", "d": "dˈiː", "e": "ˈiː",
              "f": "ˈɛf", "h": "ˈeɪtʃ", "i": "ˈaɪ", "k": "kˈeɪ", "m": "ˈɛm", "n": "ˈɛn",
              "o": "ˈoʊ", "r": "ˈɑːɹ", "s": "ˈɛs", "t": "tˈiː"}
})";

// The fixture's tables, loaded once through the same reader the program uses.
inline const LuxTtsG2p& fixtureG2p() {
  // A local static is initialised once even when several threads arrive together. If loading
  // throws, it stays uninitialised and the next call tries again.
  static const LuxTtsG2p g2p = [] {
    // The directory object ends with the lambda, so load must have finished with both paths before
    // it returns.
    foundation::TemporaryDirectory dir;
    const auto lexicon = dir.path() / "luxtts_en_us_lexicon.tsv.zz";
    const auto aux = dir.path() / "luxtts_en_us_g2p_aux.json";
    // load takes the lexicon as raw deflate data, while the JSON is written as plain text.
    foundation::FileManager::writeFile(
        lexicon, foundation::compress(kLexicon, foundation::CompressionFormat::rawDeflate));
    foundation::FileManager::writeFile(aux, kAux);
    return LuxTtsG2p::load(lexicon, aux);
  }();
  return g2p;
}

}  // namespace drovan::luxtts_fixture
