// Sentence throughput of the grammar-based normalizer through its exported C function, one
// benchmark per language: sentences of about twenty words holding two numbers. The first call
// of each language (which loads its grammars) happens before timing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "fst/mod.h"
#include "nemo_text_processing.h"

namespace {

// Returns a reference to one of seven function-local static lists, so it stays valid for the rest
// of the program and no strings are copied per call. The first call builds every list, whichever
// code is asked for; the benchmark calls it before reading any clock, which keeps that cost out of
// its figures.
const std::vector<std::string>& sentences(const std::string& code) {
  static const std::vector<std::string> en = {
      "The meeting on the third floor starts at 9 and should end before lunch with about 25 people "
      "attending in total.",
      "She bought 3 apples and 12 oranges at the market yesterday because the prices were lower "
      "than usual there.",
      "Our team finished 47 tasks this sprint, which is 8 more than the last one according to the "
      "report."};
  static const std::vector<std::string> de = {
      "Das Treffen im dritten Stock beginnt um 9 Uhr und sollte mit etwa 25 Personen vor dem "
      "Mittag enden.",
      "Sie kaufte gestern 3 Äpfel und 12 Orangen auf dem Markt, weil die Preise dort niedriger "
      "waren als sonst."};
  static const std::vector<std::string> es = {
      "La reunión del tercer piso empieza a las 9 y debería terminar antes del almuerzo con unas "
      "25 personas.",
      "Ella compró 3 manzanas y 12 naranjas en el mercado ayer porque los precios eran más bajos "
      "que de costumbre."};
  static const std::vector<std::string> fr = {
      "La réunion du troisième étage commence à 9 heures et devrait finir avant le déjeuner avec "
      "environ 25 personnes.",
      "Elle a acheté 3 pommes et 12 oranges au marché hier parce que les prix étaient plus bas que "
      "d'habitude."};
  static const std::vector<std::string> hi = {
      "तीसरी मंजिल पर बैठक 9 बजे शुरू होगी और लगभग 25 लोगों के साथ दोपहर के भोजन से पहले खत्म होनी चाहिए।",
      "उसने कल बाजार से 3 सेब और 12 संतरे खरीदे क्योंकि वहाँ दाम हमेशा से कम थे और फल ताज़ा थे।"};
  static const std::vector<std::string> ja = {
      "三階の会議は9時に始まり、約25人が参加して昼食の前に終わる予定ですので、皆さん時間通りに来て"
      "ください。",
      "彼女は昨日市場で3個のりんごと12個のオレンジを買いました。いつもより値段が安かったからです"
      "。"};
  static const std::vector<std::string> zh = {
      "三楼的会议9点开始，大约有25人参加，应该在午饭之前结束，请大家准时到达会议室并带上材料。",
      "她昨天在市场买了3个苹果和12个橙子，因为那里的价格比平时低很多，而且水果也非常新鲜。"};
  if (code == "de") return de;
  if (code == "es") return es;
  if (code == "fr") return fr;
  if (code == "hi") return hi;
  if (code == "ja") return ja;
  if (code == "zh") return zh;
  // Reached for "en" and also for any code not matched above, so a new language needs both a list
  // and a branch here, or it would be measured on English text.
  return en;
}

void BM_TnFstSentence(benchmark::State& state, const char* code) {
  const auto language = textproc::fst::language_from_code(code);
  // The test for an empty result must come first, because the second operand dereferences it.
  if (!language || !textproc::fst::grammars_available(*language)) {
    state.SkipWithError("the program carries no grammars for this language");
    // SkipWithError only marks the run as failed and does not leave the function, so the return is
    // what prevents the calls below.
    return;
  }
  const auto& list = sentences(code);
  // The first call of the language loads its grammars; reported beside the timings.
  const auto t0 = std::chrono::steady_clock::now();
  nemo_free_string(nemo_tn_fst(list[0].c_str(), code));
  const std::chrono::duration<double, std::milli> first = std::chrono::steady_clock::now() - t0;
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    // Cycles through the list: with the three English sentences the indices run 0, 1, 2, 0, so the
    // time per iteration is an average over sentences of different length.
    const std::string& s = list[i++ % list.size()];
    char* out = nemo_tn_fst(s.c_str(), code);
    benchmark::DoNotOptimize(out);
    // Each result is released inside the timed loop, so the reported time covers normalizing plus
    // freeing, and memory does not grow with the iteration count.
    nemo_free_string(out);
    bytes += s.size();
  }
  // One iteration handles one sentence, so items per second reads as sentences per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  // Counts UTF-8 bytes of input, not characters or output; a Chinese character such as 三 adds 3,
  // so byte rates do not compare directly across scripts.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["first_call_ms"] = first.count();
}

// The second argument only labels the benchmark, as in BM_TnFstSentence/en; the string after it is
// what arrives as code.
BENCHMARK_CAPTURE(BM_TnFstSentence, en, "en")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TnFstSentence, de, "de")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TnFstSentence, es, "es")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TnFstSentence, fr, "fr")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TnFstSentence, hi, "hi")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TnFstSentence, ja, "ja")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TnFstSentence, zh, "zh")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
