/*
 * Writes folders of tiny streaming recognizer models whose tokens follow a script instead of the
 * audio. Each encoder numbers its output frames in channel 0, and the joint step looks that number
 * up, modulo the script's period, in two token tables. The decoder echoes the fed token, which
 * tells the joint which table applies. The chunked encoders derive the frame number from the
 * length cache, so numbering advances just as far as the caller hands that cache on; the unified
 * encoder starts at 0 on each run. Remaining channels and states expose the inputs and count runs,
 * which makes a lost or stale cache visible in the outputs.
 */
#include "asrmodels/TinyStreamingModels.h"

#include <fstream>

#include "mil/CompiledFunction.h"
#include "mlmodel/MilWriter.h"

namespace test_support::asrmodels {

namespace {
// Every prediction of the tests that write these models also runs with rewrites off, and
// fails when the two disagree.
const bool rewritesChecked = (coreml::mil::setRewritesChecked(true), true);
}  // namespace

using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;
using mlmodel::slice;
using mlmodel::Var;
using Shape = std::vector<std::int64_t>;

namespace {

constexpr int kEncoderChannels = 4;
constexpr int kDecoderChannels = 2;
// Has to exceed the blank id and every scripted token, because logitsFor() can put its peak just
// at indices 0 to 1 029.
constexpr int kLogits = 1030;
constexpr int kEouBlank = 1026;

Var typed(MilWriter& w, const std::string& op, const mlmodel::Args& args, Shape shape,
          DataType type = DataType::float32) {
  return w.op(op, args, Out{type, std::move(shape)});
}

Var toFloat(MilWriter& w, const Var& x, Shape shape) {
  return typed(w, "cast", {{"x", x}, {"dtype", MilWriter::s("fp32")}}, std::move(shape));
}

Var toInt(MilWriter& w, const Var& x, Shape shape) {
  return typed(w, "cast", {{"x", x}, {"dtype", MilWriter::s("int32")}}, std::move(shape),
               DataType::int32);
}

// [1, 1, 1] → [1, 1, frames]
Var acrossFrames(MilWriter& w, const Var& scalar, int frames) {
  return typed(w, "tile", {{"x", scalar}, {"reps", MilWriter::ints({1, 1, frames})}},
               {1, 1, frames});
}

// The result is declared with all dimensions 1, so the axes must cover each dimension longer than
// 1: [1, 128, T] over {1, 2} gives [1, 1, 1].
Var meanOf(MilWriter& w, const Var& x, Shape axes) {
  Shape shape(x.shape.size(), 1);
  return typed(w, "reduce_mean",
               {{"x", x}, {"axes", MilWriter::ints(axes)}, {"keep_dims", MilWriter::b(true)}},
               shape);
}

// The first element of `x` as [1, 1, 1].
Var firstElement(MilWriter& w, const Var& x) {
  Shape begin(x.shape.size(), 0), end(x.shape.size(), 1);
  auto one = slice(w, x, begin, end, DataType::float32);
  return typed(w, "reshape", {{"x", one}, {"shape", MilWriter::ints({1, 1, 1})}}, {1, 1, 1});
}

// Channels [stream frame, mel mean, channel-cache first element, pre-cache mean] of
// `frames` output frames; the stream frame is chunkIndex × framesPerChunk + t.
Var encodedFrames(MilWriter& w, const Var& chunkIndex, const Var& melMean, const Var& cacheFirst,
                  const Var& preMean, int frames, int framesPerChunk) {
  std::vector<float> ramp(frames);
  for (int t = 0; t < frames; ++t) ramp[t] = static_cast<float>(t);
  // With 4 frames per chunk, chunk 2 has the base 8 and its frames are numbered 8, 9, 10 and 11.
  auto base = typed(w, "mul", {{"x", chunkIndex}, {"y", MilWriter::f(framesPerChunk)}}, {1, 1, 1});
  auto streamFrame =
      typed(w, "add", {{"x", w.constant(ramp, {1, 1, frames})}, {"y", base}}, {1, 1, frames});
  return typed(w, "concat",
               {{"values", MilWriter::list({streamFrame, acrossFrames(w, melMean, frames),
                                            acrossFrames(w, cacheFirst, frames),
                                            acrossFrames(w, preMean, frames)})},
                {"axis", MilWriter::i(1)},
                {"interleave", MilWriter::b(false)}},
               {1, kEncoderChannels, frames});
}

Var plusOne(MilWriter& w, const Var& x) {
  return typed(w, "add", {{"x", x}, {"y", MilWriter::f(1.0)}}, x.shape);
}

Var plusOneInt(MilWriter& w, const Var& x) {
  return typed(w, "add", {{"x", x}, {"y", MilWriter::i(1)}}, x.shape, DataType::int32);
}

// Half precision holds whole numbers exactly up to 2 048, so with float16 a script can tell stream
// frames apart just up to there; frame 2 049 already rounds to 2 048.
void emitEncoded(MilWriter& w, const std::string& name, const Var& encoded, bool float16) {
  if (!float16) {
    w.output(name, encoded);
    return;
  }
  w.output(name, typed(w, "cast", {{"x", encoded}, {"dtype", MilWriter::s("fp16")}}, encoded.shape,
                       DataType::float16));
}

// The scripted token of an encoder frame (channel 0) given the last token fed, as int32 [1].
Var scriptedToken(MilWriter& w, const Var& encoderStep, const Var& lastToken,
                  const FrameScript& script, int blank) {
  // Slots without an entry stay blank. Frames fold into the period, so with period 10 the entries
  // for frames 3 and 13 share slot 3 and the one visited later stays. The period must be positive
  // and the frame numbers must not be negative, or the index leaves the table.
  std::vector<std::int32_t> first(script.period, blank), second(script.period, blank);
  for (const auto& [frame, token] : script.first) first[frame % script.period] = token;
  for (const auto& [frame, token] : script.second) second[frame % script.period] = token;
  auto frame = toInt(w, slice(w, encoderStep, {0, 0, 0}, {1, 1, 1}, DataType::float32), {1, 1, 1});
  auto index = typed(w, "mod", {{"x", frame}, {"y", MilWriter::i(script.period)}}, {1, 1, 1},
                     DataType::int32);
  auto flat =
      typed(w, "reshape", {{"x", index}, {"shape", MilWriter::ints({1})}}, {1}, DataType::int32);
  const auto lookup = [&](const std::vector<std::int32_t>& table) {
    return typed(w, "gather",
                 {{"x", w.constantInts(table, {script.period})},
                  {"indices", flat},
                  {"axis", MilWriter::i(0)}},
                 {1}, DataType::int32);
  };
  auto said = lookup(first);
  auto next = lookup(second);
  // The second table applies when the first one's token is the last one fed. With 7 in the first
  // and 9 in the second, a frame gives 7, then 9 once 7 is fed, and 7 again once 9 is fed, since
  // just the last token is compared. Without a second entry, feeding 7 gives blank.
  auto same = typed(w, "equal", {{"x", said}, {"y", lastToken}}, {1}, DataType::boolean);
  return typed(w, "select", {{"cond", same}, {"a", next}, {"b", said}}, {1}, DataType::int32);
}

// Prediction-network outputs from the fed token [1, 1] and the states.
struct DecoderOutputs {
  Var decoderOut, hOut, cOut;
};
// The states are made to reveal their history: h grows by one per step, so its first element,
// repeated in decoderOut, counts the earlier steps when it started at zero. Multiplying c by zero
// keeps its shape and its place in the graph, and adding the token then fills it with the fed id.
DecoderOutputs predictionNetwork(MilWriter& w, const Var& token, const Var& h, const Var& c) {
  auto tokenValue =
      typed(w, "reshape", {{"x", toFloat(w, token, {1, 1})}, {"shape", MilWriter::ints({1, 1, 1})}},
            {1, 1, 1});
  auto decoderOut = typed(w, "concat",
                          {{"values", MilWriter::list({tokenValue, firstElement(w, h)})},
                           {"axis", MilWriter::i(1)},
                           {"interleave", MilWriter::b(false)}},
                          {1, kDecoderChannels, 1});
  auto cleared = typed(w, "mul", {{"x", c}, {"y", MilWriter::f(0.0)}}, c.shape);
  auto cOut = typed(w, "add", {{"x", cleared}, {"y", tokenValue}}, c.shape);
  return {decoderOut, plusOne(w, h), cOut};
}

// Undoes the decoder's encoding: channel 0 holds the fed id as a float, and the cast makes it
// comparable with the int32 tables.
Var lastTokenOfDecoderStep(MilWriter& w, const Var& decoderStep) {
  auto fed = toInt(w, slice(w, decoderStep, {0, 0, 0}, {1, 1, 1}, DataType::float32), {1, 1, 1});
  return typed(w, "reshape", {{"x", fed}, {"shape", MilWriter::ints({1})}}, {1}, DataType::int32);
}

Var tokenAsFlat(MilWriter& w, const Var& token) {
  return typed(w, "reshape", {{"x", token}, {"shape", MilWriter::ints({1})}}, {1}, DataType::int32);
}

// Logits [1, 1, 1, kLogits] whose largest element is `token`.
Var logitsFor(MilWriter& w, const Var& token) {
  // Each logit is minus the distance between its index and the token: for token 7, index 7 gets 0
  // and indices 6 and 8 get −1, so the largest is unique.
  std::vector<float> ids(kLogits);
  for (int i = 0; i < kLogits; ++i) ids[i] = static_cast<float>(i);
  auto value =
      typed(w, "reshape", {{"x", toFloat(w, token, {1})}, {"shape", MilWriter::ints({1, 1, 1, 1})}},
            {1, 1, 1, 1});
  auto distance = typed(w, "sub", {{"x", w.constant(ids, {1, 1, 1, kLogits})}, {"y", value}},
                        {1, 1, 1, kLogits});
  auto magnitude = typed(w, "abs", {{"x", distance}}, {1, 1, 1, kLogits});
  return typed(w, "mul", {{"x", magnitude}, {"y", MilWriter::f(-1.0)}}, {1, 1, 1, kLogits});
}

void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

// The doubled backslash leaves a JSON escape in the text, so id 5 parses to "▁w5". Ids from 1 024
// on, blank 1 026 among them, have no entry.
std::string streamingVocabularyJson() {
  std::string json = "{";
  for (int id = 0; id < 1024; ++id) {
    if (id > 0) json += ",";
    const std::string number = std::to_string(id);
    json.append("\"").append(number).append("\": \"\\u2581w").append(number).append("\"");
  }
  return json + "}";
}

// Separate encoder, decoder and joint models, plus a fused step model on request, share one
// script. The length inputs are declared so that they can be fed, but no output depends on them.
void writeEouStreamingFolder(const std::filesystem::path& folder, const EouModelOptions& o) {
  std::filesystem::create_directories(folder);
  // One frame more than a chunk advances by: with validOutputLen 4, chunk 0 numbers its frames 0
  // to 4 and chunk 1 starts at 4 again. A caller that keeps the extra frame therefore sees a
  // stream frame twice.
  const int frames = o.validOutputLen + 1;
  {
    MilWriter w;
    auto signal = w.input("audio_signal", DataType::float32, {1, 128, o.melFrames});
    w.input("audio_length", DataType::int32, {1});
    auto preCache = w.input("pre_cache", DataType::float32, {1, 128, o.preCacheSize});
    auto channel = w.input("cache_last_channel", DataType::float32, {17, 1, 70, 512});
    auto time = w.input("cache_last_time", DataType::float32, {17, 1, 512, 8});
    auto length = w.input("cache_last_channel_len", DataType::int32, {1});
    // The length cache doubles as the chunk counter; fed as zero at the start, it numbers the
    // first chunk 0.
    auto chunkIndex =
        typed(w, "reshape", {{"x", toFloat(w, length, {1})}, {"shape", MilWriter::ints({1, 1, 1})}},
              {1, 1, 1});
    auto encoded = encodedFrames(w, chunkIndex, meanOf(w, signal, {1, 2}), firstElement(w, channel),
                                 meanOf(w, preCache, {1, 2}), frames, o.validOutputLen);
    emitEncoded(w, "encoded_output", encoded, o.float16Encoder);
    // The last preCacheSize mel frames become the next pre-cache, so the next chunk's channel 3
    // shows their mean if the caller passed them on. preCacheSize must not exceed melFrames.
    w.output("new_pre_cache", slice(w, signal, {0, 0, o.melFrames - o.preCacheSize},
                                    {1, 128, o.melFrames}, DataType::float32));
    w.output("new_cache_last_channel", plusOne(w, channel));
    w.output("new_cache_last_time", plusOne(w, time));
    w.output("new_cache_last_channel_len", plusOneInt(w, length));
    w.write(folder / "streaming_encoder.mlmodelc");
  }
  {
    MilWriter w;
    auto targets = w.input("targets", DataType::int32, {1, 1});
    w.input("target_length", DataType::int32, {1});
    auto h = w.input("h_in", DataType::float32, {1, 1, 640});
    auto c = w.input("c_in", DataType::float32, {1, 1, 640});
    auto outputs = predictionNetwork(w, targets, h, c);
    // The real output goes last on the time axis. A caller that reads an earlier step gets −5,
    // which matches no token id.
    if (o.decoderSteps > 1) {
      const int earlier = o.decoderSteps - 1;
      auto filler = w.constant(std::vector<float>(kDecoderChannels * earlier, -5.0f),
                               {1, kDecoderChannels, earlier});
      outputs.decoderOut = typed(w, "concat",
                                 {{"values", MilWriter::list({filler, outputs.decoderOut})},
                                  {"axis", MilWriter::i(2)},
                                  {"interleave", MilWriter::b(false)}},
                                 {1, kDecoderChannels, o.decoderSteps});
    }
    w.output("decoder", outputs.decoderOut);
    w.output("h_out", outputs.hOut);
    w.output("c_out", outputs.cOut);
    w.write(folder / "decoder.mlmodelc");
  }
  {
    MilWriter w;
    auto encoderStep = w.input("encoder_step", DataType::float32, {1, kEncoderChannels, 1});
    auto decoderStep = w.input("decoder_step", DataType::float32, {1, kDecoderChannels, 1});
    w.output("token_id", scriptedToken(w, encoderStep, lastTokenOfDecoderStep(w, decoderStep),
                                       o.script, kEouBlank));
    w.write(folder / "joint_decision.mlmodelc");
  }
  // Gives the same tokens as the decoder and joint run in turn, but compares with the fed token
  // directly. The states advance on a blank answer too, so whether to keep them is the caller's
  // choice.
  if (o.fusedModel) {
    MilWriter w;
    auto targets = w.input("targets", DataType::int32, {1, 1});
    auto h = w.input("h_in", DataType::float32, {1, 1, 640});
    auto c = w.input("c_in", DataType::float32, {1, 1, 640});
    auto encoderStep = w.input("encoder_step", DataType::float32, {1, kEncoderChannels, 1});
    auto outputs = predictionNetwork(w, targets, h, c);
    w.output("token_id",
             scriptedToken(w, encoderStep, tokenAsFlat(w, targets), o.script, kEouBlank));
    w.output("h_out", outputs.hOut);
    w.output("c_out", outputs.cOut);
    w.write(folder / "decoder_joint_decision_fused.mlmodelc");
  }
  writeText(folder / "vocab.json", streamingVocabularyJson());
}

void writeNemotronStreamingFolder(const std::filesystem::path& folder,
                                  const NemotronModelOptions& o) {
  // Creates the outer folder as well, which the decoder, joint and tokenizer need.
  std::filesystem::create_directories(folder / "encoder");
  const Shape stateShape = {o.decoderLayers, 1, o.decoderHidden};
  {
    MilWriter w;
    auto mel = w.input("mel", DataType::float32, {1, o.melFeatures, o.totalMelFrames});
    w.input("mel_length", DataType::int32, {1});
    auto channel = w.input("cache_channel", DataType::float32, o.cacheChannelShape);
    auto time = w.input("cache_time", DataType::float32, o.cacheTimeShape);
    auto length = w.input("cache_len", DataType::int32, {1});
    // The length cache starts at 1: chunk k of a stream sees k + 1.
    auto chunkIndex = typed(
        w, "reshape",
        {{"x", typed(w, "sub", {{"x", toFloat(w, length, {1})}, {"y", MilWriter::f(1.0)}}, {1})},
         {"shape", MilWriter::ints({1, 1, 1})}},
        {1, 1, 1});
    // This encoder has no pre-cache input, so channel 3 is a zero that keeps the four-channel
    // layout the joint expects.
    auto zero =
        typed(w, "mul", {{"x", firstElement(w, channel)}, {"y", MilWriter::f(0.0)}}, {1, 1, 1});
    auto encoded = encodedFrames(w, chunkIndex, meanOf(w, mel, {1, 2}), firstElement(w, channel),
                                 zero, o.encoderFrames, o.encoderFrames);
    // Channel 0 becomes zero as well, so each frame reads slot 0 of the script tables whatever its
    // chunk.
    if (o.zeroEncoder) {
      encoded = typed(w, "mul", {{"x", encoded}, {"y", MilWriter::f(0.0)}}, encoded.shape);
    }
    // Adds a constant of this many floats to the model without changing its answers: the mean is
    // multiplied by zero and added to the frames, which ties the constant to an output.
    if (o.encoderWeightFloats > 0) {
      const auto weight =
          w.constant(std::vector<float>(static_cast<std::size_t>(o.encoderWeightFloats), 0.001f),
                     {1, o.encoderWeightFloats});
      const auto unused =
          typed(w, "mul", {{"x", meanOf(w, weight, {0, 1})}, {"y", MilWriter::f(0.0)}}, {1, 1});
      encoded =
          typed(w, "add",
                {{"x", encoded},
                 {"y", typed(w, "reshape", {{"x", unused}, {"shape", MilWriter::ints({1, 1, 1})}},
                             {1, 1, 1})}},
                encoded.shape);
    }
    emitEncoded(w, "encoded", encoded, o.float16Encoder);
    w.output("mel_echo", mel);
    w.output("cache_len_echo", length);
    w.output("cache_channel_out", plusOne(w, channel));
    w.output("cache_time_out", plusOne(w, time));
    // Without this output no result holds the advanced count, so frame numbers depend on the
    // caller raising cache_len itself.
    if (o.cacheLenOutput) w.output("cache_len_out", plusOneInt(w, length));
    w.write(folder / "encoder" / "encoder_int8.mlmodelc");
  }
  {
    MilWriter w;
    auto token = w.input("token", DataType::int32, {1, 1});
    w.input("token_length", DataType::int32, {1});
    auto h = w.input("h_in", DataType::float32, stateShape);
    auto c = w.input("c_in", DataType::float32, stateShape);
    auto outputs = predictionNetwork(w, token, h, c);
    w.output("decoder_out", outputs.decoderOut);
    w.output("h_out", outputs.hOut);
    w.output("c_out", outputs.cOut);
    w.write(folder / "decoder.mlmodelc");
  }
  {
    MilWriter w;
    auto encoder = w.input("encoder", DataType::float32, {1, kEncoderChannels, 1});
    auto decoder = w.input("decoder", DataType::float32, {1, kDecoderChannels, 1});
    // The scripted choice comes out as logits rather than an id, so blankIdx has to be below
    // kLogits to be the largest.
    auto token =
        scriptedToken(w, encoder, lastTokenOfDecoderStep(w, decoder), o.script, o.blankIdx);
    w.output("logits", logitsFor(w, token));
    w.write(folder / "joint.mlmodelc");
  }
  if (o.fusedModel) {
    MilWriter w;
    auto token = w.input("token", DataType::int32, {1, 1});
    w.input("token_length", DataType::int32, {1});
    auto h = w.input("h_in", DataType::float32, stateShape);
    auto c = w.input("c_in", DataType::float32, stateShape);
    auto encoder = w.input("encoder", DataType::float32, {1, kEncoderChannels, 1});
    auto outputs = predictionNetwork(w, token, h, c);
    auto chosen = scriptedToken(w, encoder, tokenAsFlat(w, token), o.script, o.blankIdx);
    w.output("logits", logitsFor(w, chosen));
    // Dropping this output leaves a step model that returns just one of the two states it takes.
    if (!o.fusedWithoutHOut) w.output("h_out", outputs.hOut);
    w.output("c_out", outputs.cOut);
    w.write(folder / "decoder_joint.mlmodelc");
  }
  writeText(folder / "tokenizer.json", streamingVocabularyJson());
  if (o.metadataJson) writeText(folder / "metadata.json", *o.metadataJson);
}

// The prefix goes into both file names, so sets with different prefixes can share a folder.
void writeUnifiedDecoderModels(const std::filesystem::path& folder, const std::string& prefix,
                               const UnifiedDecoderOptions& o) {
  std::filesystem::create_directories(folder);
  const Shape stateShape = {o.decoderLayers, 1, o.decoderHidden};
  {
    MilWriter w;
    auto targets = w.input("targets", DataType::int32, {1, 1});
    w.input("target_length", DataType::int32, {1});
    auto h = w.input("h_in", DataType::float32, stateShape);
    auto c = w.input("c_in", DataType::float32, stateShape);
    auto outputs = predictionNetwork(w, targets, h, c);
    w.output("decoder", outputs.decoderOut);
    w.output("h_out", outputs.hOut);
    w.output("c_out", outputs.cOut);
    w.write(folder / (prefix + "_decoder.mlmodelc"));
  }
  {
    MilWriter w;
    auto encoderStep = w.input("encoder_step", DataType::float32, {1, kEncoderChannels, 1});
    auto decoderStep = w.input("decoder_step", DataType::float32, {1, kDecoderChannels, 1});
    auto token =
        scriptedToken(w, encoderStep, lastTokenOfDecoderStep(w, decoderStep), o.script, o.blankIdx);
    w.output("token_id", token);
    if (o.tokenProb) {
      // Makes the probability identify its token: 7 gives 0.007.
      w.output("token_prob",
               typed(w, "mul", {{"x", toFloat(w, token, {1})}, {"y", MilWriter::f(0.001)}}, {1}));
    }
    w.write(folder / (prefix + "_joint_decision_single_step.mlmodelc"));
  }
}

// Writes the decoder pair first, then an encoder for whole windows. It takes no caches, so a
// script entry for frame 3 applies to the fourth frame of each window, wherever that window lies
// in the audio.
void writeUnifiedModelFolder(const std::filesystem::path& folder, const UnifiedModelOptions& o) {
  writeUnifiedDecoderModels(folder, o.prefix, o.decoder);
  // Rounds up like encoder_length below: 17 mel frames give 3 encoder frames by either formula.
  const int frames = (o.melFrames - 1) / 8 + 1;
  MilWriter w;
  auto mel = w.input("mel", DataType::float32, {1, 128, o.melFrames});
  auto melLength = w.input("mel_length", DataType::int32, {1});
  const auto asScalar = [&](const Var& x) {
    return typed(w, "reshape", {{"x", toFloat(w, x, {1})}, {"shape", MilWriter::ints({1, 1, 1})}},
                 {1, 1, 1});
  };
  // The input is declared just when asked for; otherwise channel 2 reads as prompt 0.
  auto prompt = o.promptInput ? asScalar(w.input("prompt_id", DataType::int32, {1}))
                              : w.constant({0.0f}, {1, 1, 1});
  std::vector<float> ramp(frames);
  for (int t = 0; t < frames; ++t) ramp[t] = static_cast<float>(t);
  // The order differs from encodedFrames(): frame number, mel length, prompt id, mel mean. Channel
  // 0 must stay the frame number, since scriptedToken() reads it.
  auto encoded =
      typed(w, "concat",
            {{"values", MilWriter::list({w.constant(ramp, {1, 1, frames}),
                                         acrossFrames(w, asScalar(melLength), frames),
                                         acrossFrames(w, prompt, frames),
                                         acrossFrames(w, meanOf(w, mel, {1, 2}), frames)})},
             {"axis", MilWriter::i(1)},
             {"interleave", MilWriter::b(false)}},
            {1, kEncoderChannels, frames});
  emitEncoded(w, "encoder", encoded, o.float16Encoder);
  auto rounded = typed(w, "add", {{"x", melLength}, {"y", MilWriter::i(7)}}, {1}, DataType::int32);
  auto length =
      typed(w, "floor_div", {{"x", rounded}, {"y", MilWriter::i(8)}}, {1}, DataType::int32);
  // The count follows the fed mel_length, not the mel width, so it can be smaller than the frames
  // returned: length 9 reports 2.
  w.output("encoder_length", o.floatEncoderLength ? toFloat(w, length, {1}) : length);
  w.write(folder / o.encoderFile);
  writeText(folder / "vocab.json", streamingVocabularyJson());
}

}  // namespace test_support::asrmodels
