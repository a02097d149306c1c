/*
 * Reads a pack's arch.json into a plain value, writes that value back as JSON, and derives the
 * fade-in gains from it. load finds the file and hands its text to the JSON layer, decode fills
 * the fields key by key, and encoded is its mirror image. Both use the same key strings, so a key
 * changed in one must be changed in the other or the round trip breaks. Nothing here checks the
 * ranges of the numbers, which is why fadeInRamp tests the values it depends on itself.
 */
#include "TTS/PocketTtsSmall/PocketTtsSmallArch.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "TTS/PocketTTS/PocketTTSError.h"
#include "foundation/FileManager.h"
#include "foundation/JsonEncoder.h"
#include "foundation/JsonValue.h"

namespace drovan {

using foundation::FileManager;
using foundation::Json;
using foundation::JsonEncoder;

// The ramp needs fade_in to be true and a positive fade_in_ms; an absent value of either counts as
// no fade. The comparison is written as a negated "greater than" so that NaN is turned away too.
std::vector<float> PocketTtsSmallArch::fadeInRamp() const {
  if (!fadeIn.value_or(false) || !fadeInMs || !(*fadeInMs > 0)) return {};
  // Capped in floating point first, so that a huge length cannot overflow the integer.
  const double samples = *fadeInMs * static_cast<double>(sampleRate) / 1000.0;
  // Lengths under one sample, zero or negative sample rates and NaN all end here. A frameSize
  // below 1 must end here as well, since the cap below would otherwise produce a zero or negative
  // count, and a negative one would become a huge vector size.
  if (!(samples >= 1.0) || frameSize < 1) return {};
  // The fraction is dropped after capping: at 24000 Hz with frames of 1920 samples, 10 ms gives
  // 240 gains, while 100 ms would be 2400 and is cut to 1920.
  const auto count = static_cast<std::int64_t>(std::min(samples, static_cast<double>(frameSize)));
  const bool cosine = fadeInShape && *fadeInShape == "cosine";
  std::vector<float> ramp(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    // Dividing by count, not count - 1, starts the ramp at 0 and leaves full level to the first
    // sample after it. With count 4 the linear gains are 0, 0.25, 0.5 and 0.75, and the cosine
    // ones about 0, 0.146, 0.5 and 0.854.
    const float t = static_cast<float>(i) / static_cast<float>(count);
    // 3.1415925f is one unit below the float nearest π, as the packs were tuned with.
    ramp[static_cast<std::size_t>(i)] = cosine ? (1.0f - std::cos(t * 3.1415925f)) * 0.5f : t;
  }
  return ramp;
}

PocketTtsSmallArch PocketTtsSmallArch::load(const std::filesystem::path& packFolder) {
  const auto file = packFolder / "arch.json";
  // Tested before reading so that an incomplete folder is reported as a missing model naming the
  // folder, not as a plain read error.
  if (!FileManager::fileExists(file)) {
    throw PocketTTSError::modelNotFound("arch.json missing in " + packFolder.string());
  }
  return foundation::decodeJson<PocketTtsSmallArch>(FileManager::readFile(file));
}

PocketTtsSmallArch PocketTtsSmallArch::decode(const foundation::JsonValue& value) {
  PocketTtsSmallArch arch;
  arch.modelId = value.decode<std::string>("model_id");
  arch.dModel = value.decode<std::int64_t>("d_model");
  arch.numLayers = value.decode<std::int64_t>("num_layers");
  arch.numHeads = value.decode<std::int64_t>("num_heads");
  arch.numKvHeads = value.decode<std::int64_t>("num_kv_heads");
  arch.headDim = value.decode<std::int64_t>("head_dim");
  arch.attnDim = value.decode<std::int64_t>("attn_dim");
  arch.kvDim = value.decode<std::int64_t>("kv_dim");
  arch.ffDim = value.decode<std::int64_t>("ff_dim");
  arch.zDim = value.decode<std::int64_t>("z_dim");
  arch.ldim = value.decode<std::int64_t>("ldim");
  arch.flowType = value.decode<std::string>("flow_type");
  arch.ropeMaxPeriod = value.decode<double>("rope_max_period");
  arch.eosThreshold = value.decode<float>("eos_threshold");
  arch.temperature = value.decode<float>("temperature");
  arch.minFramesBeforeEos = value.decode<std::int64_t>("min_frames_before_eos");
  arch.textVocab = value.decode<std::int64_t>("text_vocab");
  arch.textRank = value.decodeIfPresent<std::int64_t>("text_rank");
  arch.insertBosBeforeVoice = value.decode<bool>("insert_bos_before_voice");
  arch.sampleRate = value.decode<std::int64_t>("sample_rate");
  arch.frameSize = value.decode<std::int64_t>("frame_size");
  arch.upsampleStride = value.decode<std::int64_t>("upsample_stride");
  arch.mimiDecoderDim = value.decode<std::int64_t>("mimi_decoder_dim");
  arch.mimiDecoderLayers = value.decode<std::int64_t>("mimi_decoder_layers");
  arch.mimiDecoderHeads = value.decode<std::int64_t>("mimi_decoder_heads");
  arch.mimiDecoderHeadDim = value.decode<std::int64_t>("mimi_decoder_head_dim");
  arch.mimiDecoderContext = value.decode<std::int64_t>("mimi_decoder_context");
  // The optional keys stay empty when absent because absence differs from zero: without
  // eos_tail_extra, framesAfterEosExtra gives 2, but with an explicit 0 it gives 0.
  arch.eosTailExtra = value.decodeIfPresent<std::int64_t>("eos_tail_extra");
  arch.fadeIn = value.decodeIfPresent<bool>("fade_in");
  arch.fadeInMs = value.decodeIfPresent<double>("fade_in_ms");
  arch.fadeInShape = value.decodeIfPresent<std::string>("fade_in_shape");
  return arch;
}

std::string PocketTtsSmallArch::encoded() const {
  Json json = Json::object();
  json["model_id"] = modelId;
  json["d_model"] = dModel;
  json["num_layers"] = numLayers;
  json["num_heads"] = numHeads;
  json["num_kv_heads"] = numKvHeads;
  json["head_dim"] = headDim;
  json["attn_dim"] = attnDim;
  json["kv_dim"] = kvDim;
  json["ff_dim"] = ffDim;
  json["z_dim"] = zDim;
  json["ldim"] = ldim;
  json["flow_type"] = flowType;
  json["rope_max_period"] = ropeMaxPeriod;
  // A float assigned directly would be widened to double, and 0.7f would then be written as
  // 0.699999988079071; the two float fields therefore take this route, while the double fields are
  // assigned as they are.
  json["eos_threshold"] = JsonEncoder::floatValue(eosThreshold);
  json["temperature"] = JsonEncoder::floatValue(temperature);
  json["min_frames_before_eos"] = minFramesBeforeEos;
  json["text_vocab"] = textVocab;
  // Leaving the key out, instead of writing a default, lets decode return an empty optional again,
  // so the decoded copy still compares equal.
  if (textRank) json["text_rank"] = *textRank;
  json["insert_bos_before_voice"] = insertBosBeforeVoice;
  json["sample_rate"] = sampleRate;
  json["frame_size"] = frameSize;
  json["upsample_stride"] = upsampleStride;
  json["mimi_decoder_dim"] = mimiDecoderDim;
  json["mimi_decoder_layers"] = mimiDecoderLayers;
  json["mimi_decoder_heads"] = mimiDecoderHeads;
  json["mimi_decoder_head_dim"] = mimiDecoderHeadDim;
  json["mimi_decoder_context"] = mimiDecoderContext;
  if (eosTailExtra) json["eos_tail_extra"] = *eosTailExtra;
  if (fadeIn) json["fade_in"] = *fadeIn;
  if (fadeInMs) json["fade_in_ms"] = *fadeInMs;
  if (fadeInShape) json["fade_in_shape"] = *fadeInShape;
  return JsonEncoder().encode(json);
}

}  // namespace drovan
