/*
 * Writes a variant folder for streaming speech recognition as small Core ML models: an encoder
 * and, as the options ask, a decoder, a joint, models that fuse the two, a batched joint, metadata
 * and a tokenizer. Without a decode table the outputs are simple functions of the inputs, such as
 * a cache plus one or a copied token, which shows how values were passed on. With a table, the
 * encoder numbers its frames across chunks, and this number, the signature, goes with the last
 * token into a lookup that yields one-hot logits.
 */
#include "asrmodels/TinyMultilingualModels.h"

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
using mlmodel::Var;
using Shape = std::vector<std::int64_t>;

namespace {

Var typed(MilWriter& w, const std::string& op, const mlmodel::Args& args, Shape shape,
          DataType type = DataType::float32) {
  return w.op(op, args, Out{type, std::move(shape)});
}

// The first element of `x` (any rank) as float32 [1, 1, 1].
Var firstAsFloat(MilWriter& w, const Var& x) {
  Shape begin(x.shape.size(), 0), end(x.shape.size(), 1);
  auto one = typed(w, "slice_by_index",
                   {{"x", x}, {"begin", MilWriter::ints(begin)}, {"end", MilWriter::ints(end)}},
                   end, x.type);
  if (x.type != DataType::float32) {
    one = typed(w, "cast", {{"x", one}, {"dtype", MilWriter::s("fp32")}}, end);
  }
  return typed(w, "reshape", {{"x", one}, {"shape", MilWriter::ints({1, 1, 1})}}, {1, 1, 1});
}

// Tile needs one repeat count per axis, so the single value first gets the target's rank; with
// extents of 1 the counts are the shape itself.
Var tiled(MilWriter& w, const Var& scalar111, const Shape& shape) {
  Var x = scalar111;
  if (shape.size() != 3) {
    x = typed(w, "reshape", {{"x", x}, {"shape", MilWriter::ints(Shape(shape.size(), 1))}},
              Shape(shape.size(), 1));
  }
  return typed(w, "tile", {{"x", x}, {"reps", MilWriter::ints(shape)}}, shape);
}

// The zeros are computed from x rather than stored, so the output still depends on that input. x
// must be finite, because infinity times 0 is not a number.
Var zeroLike(MilWriter& w, const Var& x, const Shape& shape) {
  auto zero = typed(w, "mul", {{"x", firstAsFloat(w, x)}, {"y", MilWriter::f(0.0)}}, {1, 1, 1});
  return tiled(w, zero, shape);
}

Var plusOne(MilWriter& w, const Var& x) {
  if (x.type == DataType::int32) {
    return typed(w, "add", {{"x", x}, {"y", MilWriter::i(1)}}, x.shape, DataType::int32);
  }
  // Anything but int32 lands here and is declared float32, so x must be float32.
  return typed(w, "add", {{"x", x}, {"y", MilWriter::f(1.0)}}, x.shape);
}

struct StepInputs {
  Var token, h, c;
};
StepInputs stepInputs(MilWriter& w, const MultilingualVariantOptions& o) {
  const Shape state = {o.decoderLayers, 1, o.decoderHidden};
  StepInputs in;
  in.token = w.input("token", DataType::int32, {1, 1});
  w.input("token_length", DataType::int32, {1});
  in.h = w.input("h_in", DataType::float32, state);
  in.c = w.input("c_in", DataType::float32, state);
  return in;
}

// h_out counts the steps since the state was zero, and c_out holds the last token fed, so both
// show whether the state was handed on. The incoming c is not used.
void stateOutputs(MilWriter& w, const StepInputs& in, const MultilingualVariantOptions& o,
                  bool withC = true) {
  const Shape state = {o.decoderLayers, 1, o.decoderHidden};
  w.output("h_out", plusOne(w, in.h));
  if (withC) w.output("c_out", tiled(w, firstAsFloat(w, in.token), state));
}

// The extra column is the blank, whose index is vocabSize.
Shape logitsShape(const MultilingualVariantOptions& o) { return {1, 1, 1, o.vocabSize + 1}; }

void writeModel(const MilWriter& w, const std::filesystem::path& folder, const std::string& stem,
                const MultilingualVariantOptions& o) {
  w.write(folder / (stem + (o.asPackage.count(stem) ? ".mlpackage" : ".mlmodelc")));
}

void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string shapeJson(const Shape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    text += (i ? ", " : "") + std::to_string(shape[i]);
  }
  return text + "]";
}

// Table decoding: the signature of a [1, n, …] frame input's first element and the last
// token index a one-hot row of the options' table: [1, 1, 1, vocabSize + 1] logits.
// One one-hot row per (signature, last token), at signature × (vocabSize + 1) + token.
Var tableRows(MilWriter& w, const MultilingualVariantOptions& o) {
  const int width = o.vocabSize + 1;
  std::vector<float> table(static_cast<std::size_t>(o.tableSignatures) * width * width, 0.0f);
  for (int s = 0; s < o.tableSignatures; ++s) {
    for (int t = 0; t < width; ++t) {
      // A pair without an entry emits the blank, so a table only needs the pairs that produce a
      // token.
      int emitted = o.vocabSize;
      const auto entry = o.decodeTable->find({s, t});
      if (entry != o.decodeTable->end()) emitted = entry->second;
      // With vocabSize 25 the width is 26: signature 2 and token 3 give row 55, and an emitted 7
      // sets element 55 * 26 + 7 = 1437. The cast keeps the product in size_t.
      table[(static_cast<std::size_t>(s) * width + t) * width + emitted] = 1.0f;
    }
  }
  return w.blobConstant(table, {o.tableSignatures * width, width});
}

// Turns signature and token into the row number used by tableRows. The token must not exceed
// vocabSize, or the sum falls into the next signature's rows.
Var tableLogits(MilWriter& w, const Var& signature111, const Var& token111,
                const MultilingualVariantOptions& o) {
  const int width = o.vocabSize + 1;
  auto rows = tableRows(w, o);
  // The index is worked out in float32, which is exact for whole numbers up to 16777216, and cast
  // only at the end.
  auto scaled = typed(w, "mul", {{"x", signature111}, {"y", MilWriter::f(width)}}, {1, 1, 1});
  auto index = typed(w, "add", {{"x", scaled}, {"y", token111}}, {1, 1, 1});
  auto indexInt = typed(w, "cast", {{"x", index}, {"dtype", MilWriter::s("int32")}}, {1, 1, 1},
                        DataType::int32);
  auto flat =
      typed(w, "reshape", {{"x", indexInt}, {"shape", MilWriter::ints({1})}}, {1}, DataType::int32);
  auto row = typed(w, "gather",
                   {{"x", rows},
                    {"indices", flat},
                    {"axis", MilWriter::i(0)},
                    {"validate_indices", MilWriter::b(true)}},
                   {1, width});
  return typed(w, "reshape", {{"x", row}, {"shape", MilWriter::ints(logitsShape(o))}},
               logitsShape(o));
}

Var tableArgmax(MilWriter& w, const Var& logits) {
  return w.op("reduce_argmax",
              {{"x", logits}, {"axis", MilWriter::i(-1)}, {"keep_dims", MilWriter::b(false)}},
              Out{DataType::int32, Shape{1, 1, 1}});
}

}  // namespace

// Several values are repeated elsewhere and must change together: the 9 of pre_encode_cache is
// added to the mel frames in writeMultilingualVariantFolder, blank_idx is the id passed to the
// tokenizer, and the tags 20 to 24 are the language tokens written there.
std::string multilingualMetadataJson(const MultilingualVariantOptions& o) {
  return "{\"sample_rate\": 16000, \"mel_features\": " + std::to_string(o.melFeatures) +
         ", \"chunk_mel_frames\": " + std::to_string(o.chunkMelFrames) +
         ", \"pre_encode_cache\": 9, \"vocab_size\": " + std::to_string(o.vocabSize) +
         ", \"blank_idx\": " + std::to_string(o.vocabSize) +
         ", \"encoder_dim\": " + std::to_string(o.encoderDim) +
         ", \"decoder_hidden\": " + std::to_string(o.decoderHidden) +
         ", \"decoder_layers\": " + std::to_string(o.decoderLayers) +
         ", \"cache_channel_shape\": " + shapeJson(o.cacheChannelShape) +
         ", \"cache_time_shape\": " + shapeJson(o.cacheTimeShape) +
         ", \"num_prompts\": 6, \"default_prompt_id\": 101, \"prompt_dictionary\": {\"auto\": "
         "101, \"en\": 1, \"es\": 2, \"de\": 3, \"ja\": 4, \"zh\": 5}, \"lang_tag_token_ids\": "
         "[20, 21, 22, 23, 24]}";
}

// blankIdx must be above 24, since 0 to 19 are words and 20 to 24 language tags, and a repeated
// key would clash.
std::string multilingualTokenizerJson(int blankIdx) {
  std::string json = "{";
  for (int id = 0; id < 20; ++id) {
    const std::string number = std::to_string(id);
    // The doubled backslash puts a JSON escape into the text, which a JSON parser turns into the
    // character U+2581; id 7 reads as that character followed by w7.
    json.append("\"").append(number).append("\": \"\\u2581w").append(number).append("\", ");
  }
  return json +
         "\"20\": \"<en>\", \"21\": \"<es>\", \"22\": \"<de>\", \"23\": \"<ja>\", \"24\": "
         "\"<zh>\", \"" +
         std::to_string(blankIdx) + "\": \"<blank>\"}";
}

void writeMultilingualVariantFolder(const std::filesystem::path& folder,
                                    const MultilingualVariantOptions& o) {
  std::filesystem::create_directories(folder);
  const int totalMelFrames = o.chunkMelFrames + 9;
  {
    MilWriter w;
    // Neither mel input is read by an operation, so the audio has no influence on the outputs.
    w.input("mel", DataType::float32, {1, o.melFeatures, totalMelFrames});
    w.input("mel_length", DataType::int32, {1});
    // A stateful encoder keeps its caches in the state: only the length travels.
    std::optional<Var> channel, time;
    if (!o.statefulEncoder) {
      channel = w.input("cache_channel", DataType::float32, o.cacheChannelShape);
      time = w.input("cache_time", DataType::float32, o.cacheTimeShape);
    }
    auto length = w.input("cache_len", DataType::int32, {1});
    auto prompt = w.input("prompt_id", DataType::int32, {1});
    if (o.decodeTable) {
      const int frames = o.encoderFrames;
      // A cache length of 1 belongs to chunk 0. With 7 frames a chunk, a length of 3 gives a base
      // of 14 and the signatures 14 to 20, so numbers do not repeat between chunks.
      auto chunkIndex =
          typed(w, "sub", {{"x", firstAsFloat(w, length)}, {"y", MilWriter::f(1.0)}}, {1, 1, 1});
      auto base = typed(w, "mul", {{"x", chunkIndex}, {"y", MilWriter::f(frames)}}, {1, 1, 1});
      std::vector<float> offsets;
      for (int t = 0; t < frames; ++t) offsets.push_back(static_cast<float>(t));
      auto signature = typed(w, "add", {{"x", base}, {"y", w.constant(offsets, {1, 1, frames})}},
                             {1, 1, frames});
      // The signature is repeated down the encoder dimension, so the first element of a one-frame
      // slice is enough for the joint to recover it.
      w.output("encoded",
               typed(w, "tile", {{"x", signature}, {"reps", MilWriter::ints({1, o.encoderDim, 1})}},
                     {1, o.encoderDim, frames}));
      // The same signatures with frames on the second axis, the layout taken by the models that
      // read encoder_proj. This output exists only with a decode table.
      if (o.encoderProj) {
        auto rows = typed(w, "transpose", {{"x", signature}, {"perm", MilWriter::ints({0, 2, 1})}},
                          {1, frames, 1});
        w.output("encoder_proj",
                 typed(w, "tile", {{"x", rows}, {"reps", MilWriter::ints({1, 1, 640})}},
                       {1, frames, 640}));
      }
    } else {
      // Without a table, each element is the prompt id, which reveals the prompt the encoder was
      // run with.
      w.output("encoded", tiled(w, firstAsFloat(w, prompt), {1, o.encoderDim, o.encoderFrames}));
    }
    if (channel) w.output("cache_channel_out", plusOne(w, *channel));
    if (time) w.output("cache_time_out", plusOne(w, *time));
    if (o.encoderRunLimit > 0) {
      // A lookup that only exists for the first encoderRunLimit chunks.
      auto index = typed(w, "sub", {{"x", length}, {"y", MilWriter::i(1)}}, {1}, DataType::int32);
      // With a limit of 2, lengths 1 and 2 look up indices 0 and 1, while length 3 asks for index
      // 2, past the end, and validate_indices has that checked.
      auto zero = typed(w, "gather",
                        {{"x", w.constantInts(std::vector<std::int32_t>(o.encoderRunLimit, 0),
                                              {o.encoderRunLimit})},
                         {"indices", index},
                         {"axis", MilWriter::i(0)},
                         {"validate_indices", MilWriter::b(true)}},
                        {1}, DataType::int32);
      auto next = plusOne(w, length);
      // The looked-up value is 0 and leaves the length alone; adding it makes the output need the
      // lookup.
      w.output("cache_len_out", typed(w, "add", {{"x", next}, {"y", zero}}, {1}, DataType::int32));
    } else {
      w.output("cache_len_out", plusOne(w, length));
    }
    if (o.statefulEncoder) {
      // Read, add one, write back: encoder_runs goes up by one for each prediction on the same
      // state, so a replaced state shows as a restarted count.
      auto state = w.state("encoder_cache", DataType::float16, {1, 2});
      auto current = w.op("read_state", {{"input", state}}, {DataType::float16, Shape{1, 2}});
      auto counted =
          typed(w, "add", {{"x", current}, {"y", MilWriter::f(1.0)}}, {1, 2}, DataType::float16);
      w.output("encoder_runs", w.op("coreml_update_state", {{"state", state}, {"value", counted}},
                                    {DataType::float16, Shape{1, 2}}));
    }
    writeModel(w, folder, "encoder", o);
  }
  if (o.decoder) {
    MilWriter w;
    auto in = stepInputs(w, o);
    auto token = firstAsFloat(w, in.token);
    // The token must stay first, because the joint takes its token from the first element of this
    // output.
    w.output("decoder_out", typed(w, "concat",
                                  {{"values", MilWriter::list({token, firstAsFloat(w, in.h)})},
                                   {"axis", MilWriter::i(1)},
                                   {"interleave", MilWriter::b(false)}},
                                  {1, 2, 1}));
    stateOutputs(w, in, o, !o.decoderWithoutCOut);
    writeModel(w, folder, "decoder", o);
  }
  if (o.joint) {
    MilWriter w;
    auto encoder = w.input("encoder", DataType::float32, {1, o.encoderDim, 1});
    if (o.decodeTable) {
      auto decoder = w.input("decoder", DataType::float32, {1, 2, 1});
      w.output("logits", tableLogits(w, firstAsFloat(w, encoder), firstAsFloat(w, decoder), o));
    } else {
      w.input("decoder", DataType::float32, {1, 640, 1});
      w.output("logits", zeroLike(w, encoder, logitsShape(o)));
    }
    writeModel(w, folder, "joint", o);
  }
  // Builds decoder and joint as one model. The token comes straight from the input, not through
  // decoder_out; projected selects a [1, 1, 640] frame instead of [1, encoderDim, 1], and argmax
  // selects a token id instead of logits.
  const auto fused = [&](const std::string& stem, bool projected, bool argmax) {
    MilWriter w;
    auto in = stepInputs(w, o);
    auto encoder = projected ? w.input("encoder_proj", DataType::float32, {1, 1, 640})
                             : w.input("encoder", DataType::float32, {1, o.encoderDim, 1});
    if (o.decodeTable) {
      auto logits = tableLogits(w, firstAsFloat(w, encoder), firstAsFloat(w, in.token), o);
      if (argmax) {
        w.output("token_id", typed(w, "reshape",
                                   {{"x", tableArgmax(w, logits)}, {"shape", MilWriter::ints({1})}},
                                   {1}, DataType::int32));
      } else {
        w.output("logits", logits);
      }
    } else if (argmax) {
      w.output("token_id", typed(w, "reshape", {{"x", in.token}, {"shape", MilWriter::ints({1})}},
                                 {1}, DataType::int32));
    } else {
      w.output("logits", zeroLike(w, encoder, logitsShape(o)));
    }
    stateOutputs(w, in, o);
    writeModel(w, folder, stem, o);
  };
  if (o.decoderJoint) fused("decoder_joint", false, false);
  if (o.decoderJointArgmax) fused("decoder_joint_argmax", false, true);
  if (o.decoderJointNoEncProj) fused("decoder_joint_noencproj", true, false);
  if (o.jointNoEncProjBatched) {
    MilWriter w;
    auto projected = w.input("encoder_proj", DataType::float32, o.batchedInputShape);
    // The window length is the second extent: {1, 4, 640} scores 4 frames in one run. Shapes of
    // rank below 2 count as one frame.
    const std::int64_t k = o.batchedInputShape.size() >= 2 ? o.batchedInputShape[1] : 1;
    const Shape logits = {1, k, 1, o.vocabSize + 1};
    // An input of another rank gets zero logits even with a table, as the slice below is written
    // for three axes.
    if (o.decodeTable && o.batchedInputShape.size() == 3) {
      // Row i is the table's row for (signature of window row i, the fed token).
      auto decoder = w.input("decoder", DataType::float32, {1, 2, 1});
      const int width = o.vocabSize + 1;
      // Takes the first column of each window row, which is where encoder_proj carries the
      // signature.
      auto signatures = typed(w, "slice_by_index",
                              {{"x", projected},
                               {"begin", MilWriter::ints({0, 0, 0})},
                               {"end", MilWriter::ints({1, k, 1})}},
                              {1, k, 1});
      auto scaled = typed(w, "mul", {{"x", signatures}, {"y", MilWriter::f(width)}}, {1, k, 1});
      // The one token is broadcast over the window: with width 26, signatures 4 and 5 and token 3
      // give rows 107 and 133.
      auto index = typed(w, "add", {{"x", scaled}, {"y", firstAsFloat(w, decoder)}}, {1, k, 1});
      auto indexInt = typed(w, "cast", {{"x", index}, {"dtype", MilWriter::s("int32")}}, {1, k, 1},
                            DataType::int32);
      auto flat = typed(w, "reshape", {{"x", indexInt}, {"shape", MilWriter::ints({k})}}, {k},
                        DataType::int32);
      auto rows = typed(w, "gather",
                        {{"x", tableRows(w, o)},
                         {"indices", flat},
                         {"axis", MilWriter::i(0)},
                         {"validate_indices", MilWriter::b(true)}},
                        {k, width});
      auto shaped = typed(w, "reshape", {{"x", rows}, {"shape", MilWriter::ints(logits)}}, logits);
      if (o.batchedLogitsFloat16) {
        shaped = typed(w, "cast", {{"x", shaped}, {"dtype", MilWriter::s("fp16")}}, logits,
                       DataType::float16);
      }
      w.output("logits", shaped);
    } else {
      w.input("decoder", DataType::float32, {1, 640, 1});
      w.output("logits", zeroLike(w, projected, logits));
    }
    writeModel(w, folder, "joint_noencproj_batched", o);
  }
  if (o.writeMetadata) writeText(folder / "metadata.json", multilingualMetadataJson(o));
  if (o.writeTokenizer)
    writeText(folder / "tokenizer.json", multilingualTokenizerJson(o.vocabSize));
}

}  // namespace test_support::asrmodels
