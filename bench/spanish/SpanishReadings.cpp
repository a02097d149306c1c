// Reads lines of Spanish text on standard input and prints, a line each, the phonemes the
// Kokoro Spanish voices get: the normalization grammar, then the Spanish front end with the
// empty lexicon the rule tests use. Used to set the readings of two versions of the front end
// side by side over real text (fortune_sentences.py makes such text).
//
//   spanish_readings [--normalize-only | --normalized] < sentences.txt
//
// --normalize-only prints the normalized lines; --normalized takes lines normalized already,
// so that two versions of the front end read the very same text.
#include <iostream>
#include <string>
#include <string_view>

#include "TTS/Spanish/SpanishG2P.h"
#include "TTS/Text/NemoTextNormalizer.h"

int main(int argc, char** argv) {
  using namespace drovan;
  const std::string_view mode = argc > 1 ? argv[1] : "";
  const SpanishG2P::Dictionary empty;
  for (std::string line; std::getline(std::cin, line);) {
    const std::string normalized =
        mode == "--normalized"
            ? line
            : NemoTextNormalizer::normalize(line, NemoTextNormalizer::Language::spanish);
    std::cout << (mode == "--normalize-only" ? normalized
                                             : SpanishG2P::phonemize(normalized, empty, empty))
              << '\n';
  }
  return 0;
}
