// Reads lines of Japanese text on standard input and prints, one line each, the phonemes the
// Kokoro manager's Japanese road gives them: JapaneseCutlet::normalizeText, the text
// normalizer's "ja" grammar, then JapaneseG2P::phonemize with the grammar's output and the flags
// of what the grammar wrote in it. A line that fails prints "!" and the error. With --normalized
// the grammar's text is printed before the phonemes, a tab between. The dictionary folder (ipadic
// compiled for the front end, with "ja_words.txt") is the first argument, or DROVAN_MECAB_IPADIC,
// or .deps/oracles/mecab/ipadic under the working folder:
//   build/bench/japanese_readings [folder] [--normalized] < lines.txt > readings.txt
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "TTS/Japanese/JapaneseCutlet.h"
#include "TTS/Japanese/JapaneseG2P.h"
#include "TTS/Text/NemoTextNormalizer.h"

int main(int argc, char** argv) {
  std::filesystem::path folder = ".deps/oracles/mecab/ipadic";
  if (const char* variable = std::getenv("DROVAN_MECAB_IPADIC"); variable && *variable) {
    folder = variable;
  }
  bool printNormalized = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--normalized") {
      printNormalized = true;
    } else {
      folder = argument;
    }
  }
  try {
    drovan::JapaneseG2P g2p(folder);
    for (std::string line; std::getline(std::cin, line);) {
      const std::string written = drovan::JapaneseCutlet::normalizeText(line);
      const auto spoken = drovan::NemoTextNormalizer::normalizeMarked(
          written, drovan::NemoTextNormalizer::Language::japanese);
      if (printNormalized) std::cout << spoken.text << '\t';
      try {
        std::cout << g2p.phonemize(spoken.text, spoken.verbalized) << '\n';
      } catch (const std::exception& error) {
        std::cout << "! " << error.what() << '\n';
      }
    }
  } catch (const std::exception& error) {
    std::cerr << "japanese_readings: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
