// Reads English text line by line on standard input and prints, per line, the phonemes the
// LuxTTS manager hands its tokenizer (the English phonemizer road, its normalizer included),
// so that two builds' readings of a corpus can be set side by side:
//   build/bench/luxtts_corpus_reader < sentences.txt > readings.txt
// An argument names another resource bundle folder than the build's own.
#include <filesystem>
#include <iostream>
#include <string>

#include "TTS/LuxTTS/LuxTtsG2p.h"

int main(int argc, char** argv) {
  const std::filesystem::path bundle = argc > 1 ? argv[1] : DROVAN_LUXTTS_G2P_BUNDLE;
  const auto g2p = drovan::LuxTtsG2p::load(bundle / "luxtts_en_us_lexicon.tsv.zz",
                                           bundle / "luxtts_en_us_g2p_aux.json");
  std::string line;
  while (std::getline(std::cin, line)) std::cout << g2p.phonemize(line) << '\n';
  return 0;
}
