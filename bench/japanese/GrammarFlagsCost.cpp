// What the flags of the "ja" grammar's spoken text cost beside the grammar, on one long line of
// numbers (N times "1/3の800、", one sentence for the grammar):
//   plain   the grammar through the library's C function (NemoTextNormalizer::normalize), the
//           text alone: the peer;
//   marked  the same text in process with a flag per byte (NemoTextNormalizer::normalizeMarked);
//   carried the flags carried to the front end's prepared characters
//           (JapaneseCutlet::verbalizedCharacters), the front end's share of the work.
// Each is timed best of three in one run, and the ratio marked / plain printed. With --only MODE
// the program runs that one alone and prints its peak resident memory (ru_maxrss), so that the
// peaks compare between separate runs:
//   build/bench/japanese_grammar_flags_cost [N] [--only plain|marked]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "TTS/Japanese/JapaneseCutlet.h"
#include "TTS/Text/NemoTextNormalizer.h"

namespace {

using Clock = std::chrono::steady_clock;
using drovan::NemoTextNormalizer::Language;

double bestOfThree(const std::function<void()>& work) {
  double best = 1e300;
  for (int run = 0; run < 3; ++run) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

long peakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 1000;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      repeat = std::max(1, std::atoi(argument.c_str()));
    }
  }
  std::string line;
  for (int k = 0; k < repeat; ++k) line += "1/3の800、";
  const std::string written = drovan::JapaneseCutlet::normalizeText(line);

  if (!only.empty()) {
    std::size_t size = 0;
    if (only == "plain") {
      size = drovan::NemoTextNormalizer::normalize(written, Language::japanese).size();
    } else if (only == "marked") {
      size = drovan::NemoTextNormalizer::normalizeMarked(written, Language::japanese).text.size();
    } else {
      std::fprintf(stderr, "japanese_grammar_flags_cost: --only plain or marked\n");
      return 2;
    }
    std::printf("N=%d %s: %zu bytes spoken, peak %ld KB\n", repeat, only.c_str(), size,
                peakKilobytes());
    return 0;
  }

  std::string plain;
  drovan::NemoTextNormalizer::SpokenText marked;
  const double plainSeconds = bestOfThree(
      [&] { plain = drovan::NemoTextNormalizer::normalize(written, Language::japanese); });
  const double markedSeconds = bestOfThree(
      [&] { marked = drovan::NemoTextNormalizer::normalizeMarked(written, Language::japanese); });
  std::size_t flagged = 0;
  const double carriedSeconds = bestOfThree([&] {
    flagged = drovan::JapaneseCutlet::verbalizedCharacters(marked.text, marked.verbalized).size();
  });
  if (marked.text != plain || flagged == 0) {
    std::fprintf(stderr, "japanese_grammar_flags_cost: the marked text differs from the plain\n");
    return 1;
  }
  std::printf("N=%d (%zu bytes written, %zu spoken, %zu characters)\n", repeat, written.size(),
              plain.size(), flagged);
  std::printf("  plain   %.3f s\n  marked  %.3f s  (marked / plain %.3f)\n  carried %.4f s\n",
              plainSeconds, markedSeconds, markedSeconds / plainSeconds, carriedSeconds);
  return 0;
}
