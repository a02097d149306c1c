/*
 * Works out, from a Mimi decoder's declared inputs and outputs alone, which output carries the
 * audio and which output supplies each streaming-state input of the next frame. The audio output
 * is found by its shape; state inputs are then paired by identical name where possible and
 * otherwise by shape, in canonical order. No prediction is run, so an unsuitable decoder is
 * reported by a DiscoveryError before the first frame.
 */
#include "TTS/PocketTTS/PocketTtsMimiKeys.h"

#include <deque>

#include "TTS/PocketTTS/PocketTtsLayerKeys.h"
#include "TTS/PocketTTS/PocketTtsModelOutputs.h"
#include "coreml/MLModel.h"

namespace drovan {
namespace {

std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

}  // namespace

using MimiDiscoveryError = PocketTtsMimiKeys::DiscoveryError;

MimiDiscoveryError::DiscoveryError(Kind kind, std::string description)
    : platform::Error("DrovanAudio.PocketTtsMimiKeys.DiscoveryError", static_cast<long>(kind),
                      std::move(description)),
      kind_(kind) {}

MimiDiscoveryError MimiDiscoveryError::unmatchedStateInput(const std::string& name,
                                                           const std::vector<std::int64_t>& shape) {
  return {Kind::unmatchedStateInput, "PocketTTS Mimi decoder: no output of shape " +
                                         shapeText(shape) + " for state input '" + name + "'"};
}

MimiDiscoveryError MimiDiscoveryError::missingAudioOutput() {
  return {Kind::missingAudioOutput,
          "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output"};
}

// The order is part of the pairing: inputs of equal shape draw from one list of outputs, so moving
// a name here can connect a state to another state's output without any error.
const std::vector<std::string>& PocketTtsMimiKeys::canonicalStateOrder() {
  static const std::vector<std::string> order = {
      "upsample_partial", "attn0_cache",      "attn0_offset",     "attn1_cache",
      "attn1_offset",     "conv0_prev",       "conv0_first",      "convtr0_partial",
      "res0_conv0_prev",  "res0_conv0_first", "res0_conv1_prev",  "res0_conv1_first",
      "convtr1_partial",  "res1_conv0_prev",  "res1_conv0_first", "res1_conv1_prev",
      "res1_conv1_first", "convtr2_partial",  "res2_conv0_prev",  "res2_conv0_first",
      "res2_conv1_prev",  "res2_conv1_first", "conv_final_prev",  "conv_final_first"};
  return order;
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const coreml::MLModelDescription& description) {
  static const std::vector<std::int64_t> audioShape = {1, 1, 1920};
  const auto outputs = pockettts::declaredOutputs(description);
  PocketTtsMimiKeys keys;
  bool haveAudio = false;
  for (const auto& [name, shape] : outputs) {
    if (shape == audioShape) {
      keys.audioOutput = name;
      haveAudio = true;
      // The first match in declaration order wins; a second output of this shape stays available
      // for state pairing.
      break;
    }
  }
  if (!haveAudio) throw DiscoveryError::missingAudioOutput();

  for (const auto& [name, feature] : description.inputDescriptionsByName) {
    if (name == "latent" || !feature.multiArrayConstraint) continue;
    keys.stateShapes[name] = feature.multiArrayConstraint->shape;
  }

  std::map<std::string, std::string> sameName;
  // Outputs whose names match no state input are grouped by shape. If attn0_offset and
  // attn1_offset share a shape and neither name is an output, attn0_offset takes the first name of
  // the sorted group and attn1_offset the second.
  std::map<std::vector<std::int64_t>, std::vector<std::string>> buckets;
  for (const auto& [name, shape] : outputs) {
    if (name == keys.audioOutput) continue;
    if (keys.stateShapes.count(name) > 0) {
      sameName[name] = name;
    } else {
      buckets[shape].push_back(name);
    }
  }
  std::map<std::vector<std::int64_t>, std::deque<std::string>> remaining;
  for (auto& [shape, names] : buckets) {
    sortByTrailingNumber(names);
    remaining[shape] = std::deque<std::string>(names.begin(), names.end());
  }

  for (const auto& input : canonicalStateOrder()) {
    const auto state = keys.stateShapes.find(input);
    // A decoder may declare fewer states than the canonical list; absent ones are passed over and
    // get no pair.
    if (state == keys.stateShapes.end()) continue;
    if (sameName.count(input) > 0) {
      keys.stateMapping.push_back({input, input});
      continue;
    }
    auto bucket = remaining.find(state->second);
    // Fails both when no output has this shape and when earlier inputs have used up the group.
    if (bucket == remaining.end() || bucket->second.empty()) {
      throw DiscoveryError::unmatchedStateInput(input, state->second);
    }
    keys.stateMapping.push_back({input, bucket->second.front()});
    // Removing the name keeps one output from feeding two inputs.
    bucket->second.pop_front();
  }
  return keys;
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const coreml::MLModel& model) {
  return discover(model.modelDescription());
}

}  // namespace drovan
