// Reads Mandarin text line by line on standard input and prints, per line, the reading that
// the Kokoro Mandarin voice gets: the "zh" normalization grammar, then the Mandarin G2P when
// the normalized text holds a Han character, as KokoroAneManager::normalizeText chains them.
// The front end is built from a folder of converted data (scripts/mandarin-data/convert.py,
// .deps/oracles/mandarin/out) without a polyphone model, as the real-data tests build it.
//
//   build/bench/mandarin_readings DATA_DIR < sentences.txt > readings.tsv
//   build/bench/mandarin_readings --encode < pinyin.txt > phonemes.tsv
//
// The second form writes each tone-marked pinyin syllable of its input beside its phonemes
// ("pinyin<TAB>phonemes", empty when it has none), so that a reference reading can be set
// beside the front end's.
//
// Output: "line<TAB>normalized<TAB>phonemes" (phonemes "!error" when the front end throws).
// Used to compare the front end's readings of real text across revisions
// (bench/mandarin/compare.py).
#include <filesystem>
#include <iostream>
#include <string>

#include "TTS/Mandarin/MandarinBopomofoMap.h"
#include "TTS/Mandarin/MandarinG2P.h"
#include "TTS/Mandarin/MandarinPinyinNormalizer.h"
#include "TTS/Text/NemoTextNormalizer.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--encode") {
    std::string pinyin;
    while (std::getline(std::cin, pinyin)) {
      const auto syllable = drovan::MandarinPinyinNormalizer::normalize(pinyin);
      std::cout
          << pinyin << '\t'
          << drovan::MandarinBopomofoMap::encode(syllable.base, syllable.tone, false).value_or("")
          << '\n';
    }
    return 0;
  }
  if (argc != 2) {
    std::cerr << "usage: mandarin_readings DATA_DIR < lines\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  try {
    const drovan::MandarinG2P g2p(
        drovan::MandarinPinyinDict::load(folder / "pinyin_single.bin",
                                         folder / "pinyin_phrases.bin"),
        drovan::MandarinJiebaHmm(drovan::MandarinJiebaHmmTables::load(folder)), nullptr);
    std::string line;
    while (std::getline(std::cin, line)) {
      std::string normalized, reading;
      try {
        normalized = drovan::NemoTextNormalizer::normalize(
            line, drovan::NemoTextNormalizer::Language::mandarin);
        reading = drovan::MandarinG2P::looksLikeHanziImpl(normalized)
                      ? g2p.phonemizeImpl(normalized).phonemes
                      : normalized;
      } catch (const std::exception& error) {
        reading = std::string("!") + error.what();
      }
      std::cout << line << '\t' << normalized << '\t' << reading << '\n';
    }
  } catch (const std::exception& error) {
    std::cerr << "mandarin_readings: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
