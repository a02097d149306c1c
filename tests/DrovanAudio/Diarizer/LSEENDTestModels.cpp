/*
 * Builds a small synthetic ML program op by op and writes it out as a model folder, with a JSON
 * configuration in its user metadata. The features run through a centre slice, a per-frame minimum
 * and two band maxima to one level per tone; the levels are then ordered into speaker slots and
 * squashed into probabilities. That order is carried state: the sign leaves as dec_scale_new, so a
 * caller has to feed it back as dec_scale for the next chunk to keep the slots.
 */
#include "LSEENDTestModels.h"

#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

#include "mlmodel/MilWriter.h"

namespace lseendtest {

using mlmodel::concat;
using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::reshape;
using mlmodel::slice;
using mlmodel::Var;

namespace {

constexpr std::int64_t kChunk = 10;
constexpr std::int64_t kSub = 10;
constexpr std::int64_t kContext = 12;
constexpr std::int64_t kMels = 23;
// Output frames lie ten mel frames apart, so first to last spans 9 * 10 = 90; 12 frames of context
// on either side and the centre frame complete the window.
constexpr std::int64_t kMelFrames = (kChunk - 1) * kSub + 2 * kContext + 1;  // 115

Var scalar(MilWriter& w, const char* op, const Var& x, double y) {
  return w.op(op, {{"x", x}, {"y", MilWriter::f(y)}});
}

}  // namespace

std::string configJSON(std::int64_t chunkSize, std::int64_t maxSpeakers, bool snakeCase) {
  // Names and values are matched by index alone, so an entry added or moved here must change at
  // the same place in `values`.
  const std::pair<const char*, const char*> names[] = {
      {"chunk_size", "chunkSize"},     {"frame_duration_seconds", "frameDurationSeconds"},
      {"max_speakers", "maxSpeakers"}, {"sample_rate", "sampleRate"},
      {"max_nspks", "maxNspks"},       {"hop_length", "hopLength"},
      {"win_length", "winLength"},     {"n_mels", "nMels"},
      {"context_size", "contextSize"}, {"subsampling", "subsampling"},
      {"conv_delay", "convDelay"},     {"n_units", "nUnits"},
      {"n_heads", "nHeads"},           {"enc_n_layers", "encNLayers"},
      {"dec_n_layers", "decNLayers"},  {"conv_kernel_size", "convKernelSize"}};
  // These go out unquoted, as JSON numbers. Only the chunk size and the speaker limit follow the
  // arguments; max_nspks stays 3 whatever maxSpeakers is.
  const std::string values[] = {std::to_string(chunkSize),
                                "0.1",
                                std::to_string(maxSpeakers),
                                "8000",
                                "3",
                                "80",
                                "200",
                                "23",
                                "12",
                                "10",
                                "2",
                                "8",
                                "2",
                                "2",
                                "1",
                                "3"};
  std::ostringstream out;
  out << "{";
  for (std::size_t i = 0; i < std::size(names); ++i) {
    out << (i ? ", " : "") << '"' << (snakeCase ? names[i].first : names[i].second)
        << "\": " << values[i];
  }
  out << "}";
  return out.str();
}

void writeModel(const std::filesystem::path& folder, const ModelOptions& options) {
  const std::int64_t speakers = options.maxSpeakers;
  MilWriter w;
  auto features = w.input("features", DataType::float32, {1, kMelFrames, kMels});
  w.input("valid_mask", DataType::float32, {kChunk});
  const std::pair<const char*, std::vector<std::int64_t>> states[] = {
      {"enc_kv", {2, 1, 2, 4, 4}},
      {"enc_scale", {2, 1}},
      {"enc_conv_cache", {2, 1, 3, 8}},
      {"cnn_window", {1, 8, 4}},
      {"dec_kv", {1, 3, 2, 4, 4}}};
  for (const auto& [name, shape] : states) {
    auto in = w.input(name, DataType::float32, shape);
    w.output(std::string(name) + "_new", scalar(w, "add", in, 1.0), shape);
  }
  auto memory = w.input("dec_scale", DataType::float32, {1, 1});

  // The chunk's own mel frames, the quietest of each output frame's ten: [chunk, mels]. A
  // frame half tone, half silence thus hears nothing.
  auto centre = slice(w, features, {0, kContext, 0}, {1, kContext + kChunk * kSub, kMels});
  // The slice keeps mel frames 12 to 111, reshaped into ten groups of ten: output frame 0 reads 12
  // to 21, output frame 9 reads 102 to 111.
  auto frames = w.op("reduce_min", {{"x", reshape(w, centre, {kChunk, kSub, kMels})},
                                    {"axes", MilWriter::ints({1})},
                                    {"keep_dims", MilWriter::b(false)}});
  auto loudest = [&](std::int64_t from, std::int64_t to) {
    return w.op("reduce_max", {{"x", slice(w, frames, {0, from}, {kChunk, to})},
                               {"axes", MilWriter::ints({1})},
                               {"keep_dims", MilWriter::b(true)}});
  };
  // Each tone also against the other, so that one tone's leakage into the other's bands
  // (which rises far above a digital silence) does not count.
  auto low = loudest(1, 7);
  auto high = loudest(15, 21);
  auto lowFirst = w.op("sub", {{"x", low}, {"y", high}});  // [chunk, 1]

  // dec_scale remembers which tone came first (+1 low, -1 high, 0 neither yet): the first
  // tone heard takes slot 0, as a real model keeps the voices it met in their slots.
  auto difference = w.op("reduce_mean", {{"x", lowFirst},
                                         {"axes", MilWriter::ints({0, 1})},
                                         {"keep_dims", MilWriter::b(true)}});  // [1, 1]
  // A mean gap of 1.0 or less teaches nothing, so a silent or evenly mixed chunk leaves the memory
  // at 0 for a later chunk to decide.
  auto clear = w.op("greater", {{"x", w.op("abs", {{"x", difference}})}, {"y", MilWriter::f(1.0)}},
                    mlmodel::Out{DataType::boolean, {}});
  auto unset =
      w.op("equal", {{"x", memory}, {"y", MilWriter::f(0.0)}}, mlmodel::Out{DataType::boolean, {}});
  auto learn =
      w.op("logical_and", {{"x", clear}, {"y", unset}}, mlmodel::Out{DataType::boolean, {}});
  // The sign is +1 or -1 whenever it is taken, as learning demands a gap above 1. Once set, the
  // memory is no longer 0 and passes through unchanged until the caller zeroes it.
  auto remembered =
      w.op("select", {{"cond", learn}, {"a", w.op("sign", {{"x", difference}})}, {"b", memory}});
  w.output("dec_scale_new", remembered, std::vector<std::int64_t>{1, 1});

  // A tone counts where its band rises above its running mean and above the other band.
  auto lowLevel = w.op("minimum", {{"x", lowFirst}, {"y", low}});
  auto highLevel = w.op("minimum", {{"x", w.op("sub", {{"x", high}, {"y", low}})}, {"y", high}});
  auto inOrder = concat(w, {lowLevel, highLevel}, 1);  // [chunk, 2]
  auto swapped = concat(w, {highLevel, lowLevel}, 1);
  auto highFirst = w.op("less", {{"x", remembered}, {"y", MilWriter::f(0.0)}},
                        mlmodel::Out{DataType::boolean, {}});
  auto tones = w.op("select", {{"cond", highFirst}, {"a", swapped}, {"b", inOrder}});
  // A steep squash around 0.5: a level of 0 gives sigmoid(-4), about 0.02, and a level of 1 gives
  // sigmoid(4), about 0.98.
  auto heard = w.op("sigmoid", {{"x", scalar(w, "mul", scalar(w, "sub", tones, 0.5), 8.0)}});
  std::vector<Var> columns{heard};
  // The tones always fill two columns, so maxSpeakers must be at least 2: with 1, the 20 values
  // could not be reshaped to [1, 10, 1].
  if (speakers > 2) {
    columns.push_back(
        w.constant(std::vector<float>(static_cast<std::size_t>(kChunk * (speakers - 2)), 0.0f),
                   {kChunk, speakers - 2}));
  }
  auto probs = reshape(w, concat(w, columns, 1), {1, kChunk, speakers});
  w.output("probs", probs, std::vector<std::int64_t>{1, kChunk, speakers});
  // "default" is a marker and is replaced by JSON that matches this model's chunk and speaker
  // count; other non-empty text is stored as given.
  if (options.config == "default") {
    w.userMetadata("config", configJSON(kChunk, speakers));
  } else if (!options.config.empty()) {
    w.userMetadata("config", options.config);
  }
  w.write(folder);
}

}  // namespace lseendtest
