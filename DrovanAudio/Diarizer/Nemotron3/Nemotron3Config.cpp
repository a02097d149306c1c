/*
 * Keeps the table of named model configurations and the checks on a configuration's values.
 * Factory functions and preset() both read from one array that is built on first use, and return
 * copies that a caller can change freely. Nothing is validated on construction, so edited values
 * are checked only when validate() is called.
 */
#include "Diarizer/Nemotron3/Nemotron3Config.h"

#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "Diarizer/Nemotron3/Nemotron3Error.h"
#include "Shared/Config/ConfigField.h"

namespace drovan {
namespace {

// Lengths are in encoder frames. For the "low" row, a chunk of 9 with right context 4 takes in 13
// frames, which is 1.04 s at 80 ms each.
struct Preset {
  const char* name;
  std::int64_t chunkLen, right, fifo, cache, period;
  const char* file;
  bool split;
};

// Every preset: no left context.
constexpr std::array<Preset, 15> kPresets{{
    {"offline", 340, 40, 40, 264, 300, "Nemotron3Diarizer_offline.mlmodelc", false},
    {"low", 9, 4, 264, 264, 222, "Nemotron3Diarizer_low.mlmodelc", false},
    {"verylow", 6, 2, 264, 264, 222, "Nemotron3Diarizer_verylow.mlmodelc", false},
    {"vantra", 3, 1, 264, 264, 222, "Nemotron3Diarizer_vantra.mlmodelc", false},
    {"fast", 9, 4, 40, 264, 40, "Nemotron3Diarizer_fast.mlmodelc", false},
    {"efficient", 48, 4, 264, 264, 222, "Nemotron3Diarizer_efficient.mlmodelc", false},
    {"fast24", 24, 4, 40, 264, 40, "Nemotron3Diarizer_fast24.mlmodelc", false},
    {"fast32", 32, 4, 40, 264, 40, "Nemotron3Diarizer_fast32.mlmodelc", false},
    {"fast128", 128, 4, 40, 264, 40, "Nemotron3Diarizer_fast128.mlmodelc", false},
    {"fast32-split", 32, 4, 40, 264, 40, "Nemotron3Diarizer_s32_split.mlmodelc", true},
    {"fast32-split-w8a8", 32, 4, 40, 264, 40, "Nemotron3Diarizer_s32_split_w8a8.mlmodelc", true},
    {"c128-split", 128, 4, 40, 264, 40, "Nemotron3Diarizer_c128_split.mlmodelc", true},
    {"c128-split-w8a8", 128, 4, 40, 264, 40, "Nemotron3Diarizer_c128_split_w8a8.mlmodelc", true},
    {"c192-split", 192, 4, 40, 264, 40, "Nemotron3Diarizer_c192_split.mlmodelc", true},
    {"c256-split", 256, 4, 40, 264, 40, "Nemotron3Diarizer_c256_split.mlmodelc", true},
}};

// The 0 is the left context, which the table has no column for. Rates, thresholds and debugMode
// are not set here and keep their defaults from the struct.
Nemotron3Config make(const Preset& p) {
  return Nemotron3Config(p.chunkLen, 0, p.right, p.fifo, p.cache, p.period, p.file, p.split);
}

// The index is the row in kPresets and is not range-checked. The factories below use fixed row
// numbers, so a new preset belongs at the end of the table; one inserted earlier would make them
// return a different row.
const Nemotron3Config& named(std::size_t index) {
  // Built once on first use; callers get copies.
  static const std::array<Nemotron3Config, kPresets.size()> built = [] {
    std::array<Nemotron3Config, kPresets.size()> all;
    for (std::size_t i = 0; i < kPresets.size(); ++i) all[i] = make(kPresets[i]);
    return all;
  }();
  return built[index];
}

std::string replacingAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text. This matters because "_int8.mlmodelc" itself
  // contains ".mlmodelc", and searching from the same place would never end.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

// The parameters hide the members of the same name, so the move takes from the by-value parameter.
// It is not read again afterwards.
Nemotron3Config::Nemotron3Config(std::int64_t chunkLen, std::int64_t chunkLeftContext,
                                 std::int64_t chunkRightContext, std::int64_t fifoLen,
                                 std::int64_t spkcacheLen, std::int64_t spkcacheUpdatePeriod,
                                 std::string modelFileName, bool splitGraph)
    : chunkLen(chunkLen),
      chunkLeftContext(chunkLeftContext),
      chunkRightContext(chunkRightContext),
      fifoLen(fifoLen),
      spkcacheLen(spkcacheLen),
      spkcacheUpdatePeriod(spkcacheUpdatePeriod),
      modelFileName(std::move(modelFileName)),
      splitGraph(splitGraph) {}

Nemotron3Config Nemotron3Config::offline() { return named(0); }
Nemotron3Config Nemotron3Config::low() { return named(1); }
Nemotron3Config Nemotron3Config::veryLow() { return named(2); }
Nemotron3Config Nemotron3Config::vantraLow() { return named(3); }
Nemotron3Config Nemotron3Config::fast() { return named(4); }
Nemotron3Config Nemotron3Config::efficient() { return named(5); }
Nemotron3Config Nemotron3Config::fast24() { return named(6); }
Nemotron3Config Nemotron3Config::fast32() { return named(7); }
Nemotron3Config Nemotron3Config::fast128() { return named(8); }

// Strips the suffix and looks up the rest by calling itself, so "fast-int8" gives the "fast"
// values with "Nemotron3Diarizer_fast_int8.mlmodelc". Since each call strips one suffix,
// "fast-int8-int8" is accepted as well and gets "_int8" twice. When the base name is unknown, the
// full name is tried against the table and ends in nullopt.
std::optional<Nemotron3Config> Nemotron3Config::preset(std::string_view name) {
  constexpr std::string_view suffix = "-int8";
  if (name.ends_with(suffix)) {
    if (auto base = preset(name.substr(0, name.size() - suffix.size()))) {
      base->modelFileName = replacingAll(base->modelFileName, ".mlmodelc", "_int8.mlmodelc");
      return base;
    }
  }
  for (std::size_t i = 0; i < kPresets.size(); ++i) {
    if (name == kPresets[i].name) return named(i);
  }
  return std::nullopt;
}

// Stops at the first broken rule, because fail throws; the order of the checks therefore decides
// which field is reported when several are wrong.
void Nemotron3Config::validate() const {
  const auto fail = [](const char* field, const char* rule, const std::string& value) {
    throw Nemotron3Error::invalidState(configfield::broken(field, rule, value));
  };
  if (chunkLen < 1) fail("chunkLen", "must be at least 1", std::to_string(chunkLen));
  // Zero is allowed for these lengths, unlike for the chunk length and the update period.
  const std::pair<const char*, std::int64_t> lengths[] = {
      {"chunkLeftContext", chunkLeftContext},
      {"chunkRightContext", chunkRightContext},
      {"fifoLen", fifoLen},
      {"spkcacheLen", spkcacheLen},
      {"spkcacheSilFramesPerSpk", spkcacheSilFramesPerSpk}};
  for (const auto& [field, value] : lengths) {
    if (value < 0) fail(field, "must be at least 0", std::to_string(value));
  }
  if (spkcacheUpdatePeriod < 1) {
    fail("spkcacheUpdatePeriod", "must be at least 1", std::to_string(spkcacheUpdatePeriod));
  }
  const std::pair<const char*, float> rates[] = {
      {"silenceThreshold", silenceThreshold},   {"predScoreThreshold", predScoreThreshold},
      {"scoresBoostLatest", scoresBoostLatest}, {"strongBoostRate", strongBoostRate},
      {"weakBoostRate", weakBoostRate},         {"minPosScoresRate", minPosScoresRate}};
  for (const auto& [field, value] : rates) {
    // Only NaN and infinities are refused; the range is not checked, so a negative rate or a
    // threshold above 1 passes.
    if (!std::isfinite(value)) fail(field, "must be a finite number", configfield::number(value));
  }
  if (modelFileName.empty()) fail("modelFileName", "must name a model", "\"\"");
}

std::string Nemotron3Config::description() const {
  using configfield::number;
  // The fields are listed by hand, so a new one has to be added here, and in validate() if it has
  // a rule. The defaulted comparison in the struct picks it up by itself.
  return "chunkLen=" + std::to_string(chunkLen) +
         " chunkLeftContext=" + std::to_string(chunkLeftContext) +
         " chunkRightContext=" + std::to_string(chunkRightContext) +
         " fifoLen=" + std::to_string(fifoLen) + " spkcacheLen=" + std::to_string(spkcacheLen) +
         " spkcacheUpdatePeriod=" + std::to_string(spkcacheUpdatePeriod) +
         " silenceThreshold=" + number(silenceThreshold) +
         " predScoreThreshold=" + number(predScoreThreshold) +
         " scoresBoostLatest=" + number(scoresBoostLatest) +
         " strongBoostRate=" + number(strongBoostRate) + " weakBoostRate=" + number(weakBoostRate) +
         " minPosScoresRate=" + number(minPosScoresRate) +
         " spkcacheSilFramesPerSpk=" + std::to_string(spkcacheSilFramesPerSpk) +
         " debugMode=" + configfield::flag(debugMode) + " modelFileName=" + modelFileName +
         " splitGraph=" + configfield::flag(splitGraph);
}

}  // namespace drovan
