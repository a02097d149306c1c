// The French rules across words (liaison, elision, h aspiré) against an independent reader,
// espeak-ng (Debian's), on short phrases. Each word is given espeak-ng's own reading, so only
// what happens between the words is compared, without stress marks and word separators.
// Prints the share of phrases that agree. espeak-ng itself makes no liaison after "cent"; those
// phrases are read as French is spoken, counted apart. Without espeak-ng the test skips, and
// fails under CI.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "TTS/French/FrenchPhonology.h"
#include "ci/SkipOrFail.h"
#include "foundation/StringReplacing.h"
#include "process/Subprocess.h"

namespace drovan {
namespace {

namespace FP = FrenchPhonology;

const char* const kPhrases[] = {
    "les amis",    "des enfants", "un homme",       "nous avons",     "vous êtes",
    "mon ami",     "ton école",   "son oncle",      "trois enfants",  "deux heures",
    "dix ans",     "six amis",    "neuf heures",    "très important", "ils ont",
    "elles ont",   "en effet",    "tout à fait",    "quand il",       "bien aimé",
    "les héros",   "le chat",     "la maison",      "les chats",      "petit ami",
    "grand homme", "vingt ans",   "huit ans",       "sept enfants",   "mes amies",
    "aux enfants", "chez eux",    "sans elle",      "dans un",        "plus ou",
    "les oiseaux", "nos amis",    "vos idées",      "leurs enfants",  "ces hommes",
    "un ami",      "aucun homme", "on arrive",      "bon ami",        "ils aiment",
    "cent euros",  "cent ans",    "les oiseaux et", "des amis et",    "deux et",
};
const std::set<std::string> kAgainstEspeak = {"cent euros", "cent ans"};

std::string comparable(std::string phonemes) {
  for (const char* mark : {"ˈ", "ˌ", "-", " ", "‿"}) {
    foundation::replaceOccurrences(phonemes, mark, "");
  }
  return phonemes;
}

std::vector<std::string> espeak(const std::vector<std::string>& lines, bool& ran) {
  std::string input;
  for (const auto& line : lines) input += line + "\n";
  const auto result = testsupport::run({"espeak-ng", "-v", "fr", "-q", "--ipa"}, input);
  ran = result.exitStatus == 0;
  std::vector<std::string> out;
  std::istringstream stream(result.out);
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

TEST(FrenchEspeakOracleTest, LiaisonAgreesWithEspeak) {
  std::vector<std::string> phrases(std::begin(kPhrases), std::end(kPhrases));
  std::vector<std::string> words;
  for (const auto& phrase : phrases) {
    std::istringstream split(phrase);
    for (std::string word; split >> word;) words.push_back(word);
  }
  bool ran = false;
  const auto wordReadings = espeak(words, ran);
  if (!ran) SKIP_OR_FAIL_UNDER_CI() << "espeak-ng cannot run";
  const auto phraseReadings = espeak(phrases, ran);
  ASSERT_EQ(wordReadings.size(), words.size());
  ASSERT_EQ(phraseReadings.size(), phrases.size());

  std::map<std::string, std::string> lexicon;
  for (std::size_t i = 0; i < words.size(); ++i) lexicon[words[i]] = comparable(wordReadings[i]);
  const std::set<std::string> aspirated = {"héros"};
  const FP::Lookup lookup = [&](const std::string& word) -> std::optional<FP::LookupAnswer> {
    const auto found = lexicon.find(word);
    if (found == lexicon.end()) return std::nullopt;
    auto answer = FP::LookupAnswer::raw(found->second);
    answer.hAspire = aspirated.count(word) > 0;
    return answer;
  };
  int agreeing = 0, compared = 0, againstEspeak = 0;
  std::string report;
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    const std::string ours = comparable(FP::phonemize(phrases[i], lookup));
    const bool same = ours == comparable(phraseReadings[i]);
    if (kAgainstEspeak.count(phrases[i])) {
      againstEspeak += !same;
      continue;
    }
    ++compared;
    agreeing += same;
    if (!same) report += phrases[i] + ": " + ours + " / " + phraseReadings[i] + "\n";
  }
  std::printf(
      "French liaison against espeak-ng: %d of %d phrases agree (%.1f%%); %d of %zu read "
      "apart from it on purpose\n",
      agreeing, compared, 100.0 * agreeing / compared, againstEspeak, kAgainstEspeak.size());
  EXPECT_GE(agreeing * 100, compared * 80) << report;
}

}  // namespace
}  // namespace drovan
