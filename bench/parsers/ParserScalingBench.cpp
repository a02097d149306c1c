// Growth of the toolkit's readers with the size of what they read, each at n and 4n:
//   BM_LexiconLoad       a pronunciation lexicon loaded into LexiconAssetCache (100 000 and
//                        400 000 words in "lower", a tenth of that in "caseSensitive");
//   BM_SafetensorsHeader a safetensors header listing 50 000 and 200 000 tensors;
//   BM_ArpaLoad          an ARPA bigram model of about 9 and 36 MB read from disk (bytes per
//                        second is the figure to compare with the disk's).
// The fixtures are written once per size into a temporary folder, before timing. The
// counter "peak_rss_mb" is the process's peak resident size after the case: run one case per
// process (bench/parsers/scaling.sh does, and prints time(4n)/time(n) for each reader; the goal
// is at most 4.5, linear growth).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_set>

#include "ASR/CustomVocabulary/ARPALanguageModel.h"
#include "TTS/Chatterbox/SafetensorsFile.h"
#include "TTS/G2P/LexiconAssetCache.h"

namespace {

namespace fs = std::filesystem;

fs::path folder() {
  static const fs::path path = [] {
    const fs::path p = fs::temp_directory_path() / ("parser-scaling-" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  return path;
}

struct Cleanup {
  // The folder's path is made first, so that it is still there when this is destroyed.
  Cleanup() { folder(); }
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(folder(), ec);
  }
} cleanup;

double peakRssMegabytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A word made of letters from its number, distinct for distinct numbers.
std::string word(std::uint64_t n) {
  std::string w;
  do {
    w += static_cast<char>('a' + n % 26);
    n /= 26;
  } while (n > 0);
  return w + "q";
}

const std::unordered_set<std::string> kTokens = {"h", "ə", "l", "oʊ", "k", "æ", "t"};

fs::path lexiconFile(std::int64_t words) {
  const fs::path file = folder() / ("lexicon-" + std::to_string(words) + ".json");
  if (fs::exists(file)) return file;
  std::ofstream out(file, std::ios::binary);
  const auto table = [&](std::int64_t count, bool capital) {
    out << '{';
    for (std::int64_t i = 0; i < count; ++i) {
      std::string w = word(static_cast<std::uint64_t>(i));
      if (capital) w[0] = static_cast<char>(w[0] - 'a' + 'A');
      out << (i ? "," : "") << '"' << w << R"(":["h","ə","x","l","oʊ","k"])";
    }
    out << '}';
  };
  out << R"({"lower":)";
  table(words, false);
  out << R"(,"caseSensitive":)";
  table(words / 10, true);
  out << '}';
  return file;
}

void BM_LexiconLoad(benchmark::State& state) {
  const fs::path file = lexiconFile(state.range(0));
  for (auto _ : state) {
    drovan::LexiconAssetCache cache;
    cache.ensureLoaded(folder(), kTokens, file.filename().string());
    benchmark::DoNotOptimize(cache);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["peak_rss_mb"] = peakRssMegabytes();
}
BENCHMARK(BM_LexiconLoad)->Arg(100000)->Arg(400000)->Unit(benchmark::kMillisecond)->Iterations(1);

std::string safetensors(std::int64_t tensors) {
  std::string header = "{";
  for (std::int64_t i = 0; i < tensors; ++i) {
    header += (i ? ",\"" : "\"") + std::string("layers.") + std::to_string(i) +
              R"(.weight":{"dtype":"F32","shape":[1],"data_offsets":[)" + std::to_string(4 * i) +
              "," + std::to_string(4 * i + 4) + "]}";
  }
  header += "}";
  std::string bytes(8, '\0');
  for (int b = 0; b < 8; ++b) bytes[b] = static_cast<char>((header.size() >> (8 * b)) & 0xFF);
  return bytes + header + std::string(static_cast<std::size_t>(4 * tensors), '\0');
}

void BM_SafetensorsHeader(benchmark::State& state) {
  const std::string bytes = safetensors(state.range(0));
  for (auto _ : state) {
    drovan::SafetensorsFile file(bytes, "model.safetensors");
    benchmark::DoNotOptimize(file);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["peak_rss_mb"] = peakRssMegabytes();
}
BENCHMARK(BM_SafetensorsHeader)
    ->Arg(50000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// `megabytes` of an ARPA bigram model: a vocabulary of a tenth as many thousand words, and
// bigrams sorted by their first word, in the layout writers use.
fs::path arpaFile(std::int64_t megabytes) {
  const fs::path file = folder() / ("lm-" + std::to_string(megabytes) + ".arpa");
  if (fs::exists(file)) return file;
  const std::uint64_t vocabulary = static_cast<std::uint64_t>(megabytes) * 10000;
  const std::uint64_t target = static_cast<std::uint64_t>(megabytes) << 20;
  std::string unigrams, bigrams;
  for (std::uint64_t i = 0; i < vocabulary; ++i) {
    unigrams += "-" + std::to_string(1 + i % 7) + ".123456\t" + word(i) + "\t-0.301030\n";
  }
  std::uint64_t pairs = 0;
  for (std::uint64_t first = 0; unigrams.size() + bigrams.size() < target; ++first) {
    for (std::uint64_t k = 0; k < 12; ++k, ++pairs) {
      bigrams += "-0." + std::to_string(100000 + (first * 31 + k) % 899999) + "\t" +
                 word(first % vocabulary) + " " + word((first * 7 + k * 13) % vocabulary) + "\n";
    }
  }
  std::ofstream out(file, std::ios::binary);
  out << "\\data\\\nngram 1=" << vocabulary << "\nngram 2=" << pairs << "\n\n\\1-grams:\n"
      << unigrams << "\n\\2-grams:\n"
      << bigrams << "\n\\end\\\n";
  return file;
}

void BM_ArpaLoad(benchmark::State& state) {
  const fs::path file = arpaFile(state.range(0));
  for (auto _ : state) {
    auto model = drovan::ARPALanguageModel::load(file);
    benchmark::DoNotOptimize(model);
    // Freeing the model is not part of loading it.
    state.PauseTiming();
    { const auto gone = std::move(model); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(file)));
  state.counters["peak_rss_mb"] = peakRssMegabytes();
}
BENCHMARK(BM_ArpaLoad)->Arg(9)->Arg(36)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
