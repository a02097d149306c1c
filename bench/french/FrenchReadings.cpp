// Reads lines of French text on standard input and prints, a line each, the phonemes the
// Kokoro French voices get: the normalization grammar, then FrenchG2P with an empty lexicon
// whose fallback answers from a table of word readings (espeak_words.sh makes one with
// espeak-ng, the reader the oracle tests use). Used to set the readings of two versions of
// the front end side by side over real text (manpage_sentences.py makes such text).
//
//   french_readings --normalize-only < lines.txt > normalized.txt
//   french_readings --missing < normalized.txt > words.txt     (the words the fallback gets)
//   french_readings --words readings.tsv < normalized.txt      (word TAB phonemes)
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "TTS/French/FrenchG2P.h"
#include "TTS/Text/NemoTextNormalizer.h"

int main(int argc, char** argv) {
  using namespace drovan;
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--normalize-only") {
    for (std::string line; std::getline(std::cin, line);) {
      std::cout << NemoTextNormalizer::normalize(line, NemoTextNormalizer::Language::french)
                << '\n';
    }
    return 0;
  }
  if (mode == "--missing") {
    std::set<std::string> asked;
    FrenchG2P g2p({}, [&](const std::string& word) -> std::optional<std::string> {
      if (asked.insert(word).second) std::cout << word << '\n';
      return std::nullopt;
    });
    for (std::string line; std::getline(std::cin, line);) g2p.phonemize(line);
    return 0;
  }
  if (mode != "--words" || argc < 3) {
    std::cerr << "usage: french_readings --normalize-only | --missing | --words FILE\n";
    return 2;
  }
  std::unordered_map<std::string, std::string> readings;
  std::ifstream table(argv[2]);
  for (std::string row; std::getline(table, row);) {
    const auto tab = row.find('\t');
    if (tab != std::string::npos) readings.emplace(row.substr(0, tab), row.substr(tab + 1));
  }
  FrenchG2P g2p({}, [&](const std::string& word) -> std::optional<std::string> {
    const auto found = readings.find(word);
    if (found == readings.end() || found->second.empty()) return std::nullopt;
    return found->second;
  });
  for (std::string line; std::getline(std::cin, line);) std::cout << g2p.phonemize(line) << '\n';
  return 0;
}
