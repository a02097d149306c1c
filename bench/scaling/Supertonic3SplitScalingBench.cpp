// Supertonic 3's splitter for chunks longer than the model's 128 positions, on an
// unpunctuated Japanese paragraph of n and 4n characters (16 000 and 64 000). Reports the
// times, their ratio (linear: about 4) and the peak memory beyond the input per MB of text.
// BM_Previous runs the earlier splitter, which bisected between each piece's start and the
// chunk's end, kept here as the baseline.
//
//   build/bench/supertonic3_split_scaling_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "PeakMemory.h"
#include "TTS/Supertonic3/Supertonic3Error.h"
#include "TTS/Supertonic3/Supertonic3UnicodeProcessor.h"
#include "TTS/Text/TextCharacters.h"
#include "foundation/Unicode.h"

namespace {

using namespace drovan;
using Processor = Supertonic3UnicodeProcessor;

// The stride of 7 shares no factor with the 25 characters of the set, so all 25 come up before the
// sequence repeats. None of them is blank, so the splitters find no space to cut at. Each takes
// three bytes in UTF-8: 16 000 characters make 0.048 MB.
std::string paragraph(std::size_t characters) {
  const std::u32string syllables = U"あいうえおかきくけこさしすせそたちつてと日本語文章";
  std::u32string text;
  for (std::size_t i = 0; i < characters; ++i) text += syllables[(i * 7) % syllables.size()];
  return foundation::utf8String(text);
}

// Cuts greedily from the left. Each piece starts a new bisection over all the text that remains,
// and each probe normalizes its whole span: with 16 000 clusters left, the first probe alone
// covers 8 000. Pieces times remaining length makes the time grow quadratically.
std::vector<std::string> previousFit(std::string_view chunk, std::string_view language) {
  constexpr std::size_t positions = 128;
  auto taggedLength = [&](std::string_view text) {
    return foundation::unicodeScalars(Processor::normalize(text, language)).size();
  };
  if (taggedLength(chunk) <= positions) return {std::string(chunk)};
  auto clusters = foundation::graphemeClusters(chunk);
  std::vector<std::size_t> offsets{0};
  // One entry more than there are clusters, so that span() can take clusters.size() as its end,
  // and cuts fall only between grapheme clusters.
  for (const auto& cluster : clusters) offsets.push_back(offsets.back() + cluster.size());
  auto span = [&](std::size_t from, std::size_t to) {
    return chunk.substr(offsets[from], offsets[to] - offsets[from]);
  };
  auto fits = [&](std::size_t from, std::size_t to) {
    return taggedLength(span(from, to)) <= positions;
  };
  auto isBlank = [&](std::size_t i) { return TextCharacters::isTrimmable(clusters[i]); };
  std::vector<std::string> pieces;
  auto emit = [&](std::size_t from, std::size_t to) {
    auto piece = TextCharacters::trimWhitespaceAndNewlines(span(from, to));
    if (!piece.empty()) pieces.push_back(std::move(piece));
  };
  std::size_t begin = 0;
  const std::size_t end = clusters.size();
  while (true) {
    while (begin < end && isBlank(begin)) ++begin;
    if (begin == end || fits(begin, end)) break;
    // hi starts at a span known not to fit, by the check above, and lo only moves to a mid that
    // fitted. They end one apart, with the cut at lo.
    std::size_t lo = begin, hi = end;
    while (hi - lo > 1) {
      std::size_t mid = lo + (hi - lo) / 2;
      (fits(begin, mid) ? lo : hi) = mid;
    }
    std::size_t cut = lo, next = lo;
    // The nearest blank at or before lo decides alone: the piece ends there and the blank is
    // dropped, unless the text before it normalizes to nothing or does not fit, when the cut stays
    // at lo.
    for (std::size_t i = std::min(lo, end - 1); i > begin; --i) {
      if (!isBlank(i)) continue;
      if (!Processor::normalizedBody(span(begin, i)).empty() && fits(begin, i)) {
        cut = i;
        next = i + 1;
      }
      break;
    }
    emit(begin, cut);
    begin = next;
  }
  emit(begin, end);
  return pieces;
}

template <class Fit>
void scaling(benchmark::State& state, Fit fit) {
  const auto characters = static_cast<std::size_t>(state.range(0));
  double seconds[2] = {0, 0}, growth[2] = {0, 0}, megabytes[2] = {0, 0};
  std::size_t pieces = 0;
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      const std::string text = paragraph(characters * (i == 0 ? 1 : 4));
      megabytes[i] = static_cast<double>(text.size()) / 1e6;
      // The text is built before the measurement, so the peak leaves the input out.
      growth[i] = scaling::peakGrowthMb([&] {
        const double start = scaling::threadSeconds();
        // The second run overwrites the count, which leaves that of the 4n text.
        pieces = fit(text, "ja").size();
        seconds[i] = scaling::threadSeconds() - start;
      });
    }
  }
  state.counters["n_chars"] = static_cast<double>(characters);
  state.counters["pieces_4n"] = static_cast<double>(pieces);
  state.counters["time_n_s"] = seconds[0];
  state.counters["time_4n_s"] = seconds[1];
  state.counters["ratio"] = seconds[1] / seconds[0];
  state.counters["peak_MB_per_MB"] = growth[1] / megabytes[1];
}

void BM_FitToPositions(benchmark::State& state) { scaling(state, &Processor::fitToPositions); }
BENCHMARK(BM_FitToPositions)->Arg(16000)->Iterations(1)->Unit(benchmark::kSecond);

void BM_Previous(benchmark::State& state) { scaling(state, &previousFit); }
BENCHMARK(BM_Previous)->Arg(16000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
