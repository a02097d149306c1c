/*
 * Writes small models through MilWriter and groups them into pack folders of two kinds. writePack
 * uses models that hand inputs straight to outputs, which is enough for checks of names, shapes
 * and file layout. writeGenerationPack uses models that do simple arithmetic, so when caches,
 * positions and Mimi state are fed back from step to step, the results can be worked out by hand.
 * Each model gets its own MilWriter, filled completely before write, so names such as position0
 * can recur between models.
 */
#include "PocketTtsTestModels.h"

#include "PocketTtsTestFiles.h"
#include "foundation/FileManager.h"
#include "mlmodel/MilWriter.h"

namespace pockettest {

using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;
using Shape = std::vector<std::int64_t>;

void writeMimiEncoder(const std::filesystem::path& folder, std::int64_t width, bool float16) {
  MilWriter w;
  auto audio = w.input("audio", DataType::float32, {1, 1, 240000});
  // 125 * 1920 = 240000, so the reshape only regroups the samples into one row per frame. Row 2,
  // column 5 of the result is sample 2 * 1920 + 5 = 3845.
  auto frames = w.op("reshape", {{"x", audio}, {"shape", MilWriter::ints({1, 125, 1920})}});
  // The end index is exclusive, and `width` must stay within the 1920 samples of a frame.
  auto kept = w.op("slice_by_index", {{"x", frames},
                                      {"begin", MilWriter::ints({0, 0, 0})},
                                      {"end", MilWriter::ints({1, 125, width})}});
  if (float16) {
    kept = w.op("cast", {{"x", kept}, {"dtype", MilWriter::s("fp16")}},
                Out{DataType::float16, Shape{1, 125, width}});
  }
  w.output("conditioning", kept, Shape{1, 125, width});
  w.write(folder);
}

// One cache input and one position input back all the numbered outputs, so the two counts can
// differ from each other and need no matching inputs.
void writeTransformer(const std::filesystem::path& folder, int caches, int positions, bool flowLM) {
  MilWriter w;
  auto cache = w.input("cache0", DataType::float32, {2, 1, 512, 16, 64});
  auto position = w.input("position0", DataType::float32, {1});
  for (int i = 0; i < caches; ++i) {
    // Cache names step through odd numbers: i = 0, 1, 2 give new_cache_1_k, new_cache_3_k and
    // new_cache_5_k. Position names count up by one.
    w.output("new_cache_" + std::to_string(2 * i + 1) + "_k", cache, Shape{2, 1, 512, 16, 64});
  }
  for (int i = 0; i < positions; ++i) {
    w.output("new_position_" + std::to_string(i), position, Shape{1});
  }
  if (flowLM) {
    auto sequence = w.input("sequence", DataType::float32, {1, 1, 1024});
    auto eos = w.input("bos", DataType::float32, {1, 1, 1});
    w.output("transformer_out", sequence, Shape{1, 1, 1024});
    w.output("eos", eos, Shape{1, 1, 1});
  }
  w.write(folder);
}

void writeSplitTransformer(const std::filesystem::path& folder) {
  MilWriter w;
  auto x = w.input("position0", DataType::float32, {1});
  w.output("new_position0", x, Shape{1});
  w.write(folder);
}

// transformer_out is declared for the interface only; latent_init comes back unchanged as
// latent_final.
void writeFlowDecoder(const std::filesystem::path& folder) {
  MilWriter w;
  w.input("transformer_out", DataType::float32, {1, 1024});
  auto latent = w.input("latent_init", DataType::float32, {1, 32});
  w.output("latent_final", latent, Shape{1, 32});
  w.write(folder);
}

void writeMimiDecoder(const std::filesystem::path& folder) {
  MilWriter w;
  w.input("latent", DataType::float32, {1, 32});
  auto state = w.input("conv0_prev", DataType::float32, {1, 4});
  // The audio output needs a source of its own shape, so an extra input supplies it instead of a
  // computation on the latent.
  auto source = w.input("audio_in", DataType::float32, {1, 1, 1920});
  w.output("audio", source, Shape{1, 1, 1920});
  w.output("var_12", state, Shape{1, 4});
  w.write(folder);
}

void writeStateModel(const std::filesystem::path& folder) {
  MilWriter w;
  // Inputs and outputs that follow a function call belong to that function, which is why both
  // functions declare their own position.
  w.function("prefill");
  auto x = w.input("position", DataType::float32, {1});
  w.output("new_position", x, Shape{1});
  w.function("generate");
  auto y = w.input("position", DataType::float32, {1});
  w.output("is_eos", y, Shape{1});
  w.write(folder);
}

void writePack(const std::filesystem::path& languageRoot, const std::string& placement, bool int8,
               int layers) {
  foundation::FileManager::createDirectory(languageRoot, true);
  if (placement == "gpu") {
    writeTransformer(languageRoot / "cond_prefill.mlmodelc", layers, layers, false);
    writeTransformer(languageRoot / (int8 ? "flowlm_stepv2.mlmodelc" : "flowlm_step.mlmodelc"),
                     layers, layers, true);
  } else if (placement == "ane") {
    writeSplitTransformer(languageRoot / "cond_prefill_ane.mlmodelc");
    writeSplitTransformer(languageRoot / "flowlm_step_ane.mlmodelc");
  } else {
    // Any placement other than "gpu" and "ane" lands here, but only the exact name "ane-state"
    // also skips the flow decoder below. `int8` changes nothing outside the "gpu" branch.
    writeStateModel(languageRoot / "pocket_state.mlmodelc");
  }
  if (placement != "ane-state") writeFlowDecoder(languageRoot / "flow_decoder_fused.mlmodelc");
  writeMimiDecoder(languageRoot / "mimi_decoder.mlmodelc");
  writeConstants(languageRoot, 4, true);
  // Goes into the folder writeConstants has just made. The snapshot has as many layers as the pack
  // and an offset equal to its two cached positions.
  foundation::FileManager::writeFile(languageRoot / "constants_bin" / "alba.safetensors",
                                     voiceSnapshot(layers, 2, 2));
}

namespace {

// With float32 packs the value passes through and no operation is added. `shape` must be the shape
// `v` already has, since a cast changes only the element type.
mlmodel::Var castIf(MilWriter& w, const GenerationPack& pack, mlmodel::Var v, const Shape& shape) {
  if (!pack.float16) return v;
  return mlmodel::cast(w, v, DataType::float16, shape);
}

void writeSeparateFlow(const std::filesystem::path& languageRoot, const GenerationPack& pack) {
  const Shape cacheShape{2, 1, 512, 16, 64};
  const auto castIf = [&](MilWriter& w, mlmodel::Var v, const Shape& shape) {
    // The qualified name is required: plain castIf here would mean the lambda being defined.
    return pockettest::castIf(w, pack, v, shape);
  };
  {
    MilWriter w;
    w.input("conditioning", DataType::float32, {1, 256, 1024});
    auto valid = w.input("valid_len", DataType::float32, {1});
    for (int i = 0; i < pack.layers; ++i) {
      const auto n = std::to_string(i);
      auto cache = w.input("cache" + n, DataType::float32, cacheShape);
      auto position = w.input("position" + n, DataType::float32, {1});
      w.output("new_cache_" + std::to_string(2 * i + 1) + "_k", w.op("identity", {{"x", cache}}),
               cacheShape);
      // Positions advance by the valid length, not by the 256 slots of the input: position 2 with
      // valid_len 5 gives 7.
      w.output("new_position_" + n, w.op("add", {{"x", position}, {"y", valid}}), Shape{1});
    }
    w.write(languageRoot / "cond_prefill.mlmodelc");
  }
  {
    MilWriter w;
    w.input("sequence", DataType::float32, {1, 1, 32});
    auto bos = w.input("bos_emb", DataType::float32, {32});
    auto row = w.op("reshape", {{"x", bos}, {"shape", MilWriter::ints({1, 1, 32})}});
    // 32 copies of the 32 values fill the 1024 outputs, so value k is bos_emb[k mod 32]. With the
    // bos_emb.bin from writeConstants, value 35 is 1.5.
    auto out = w.op("tile", {{"x", row}, {"reps", MilWriter::ints({1, 1, 32})}});
    w.output("transformer_out", castIf(w, out, {1, 1, 1024}), Shape{1, 1, 1024});
    for (int i = 0; i < pack.layers; ++i) {
      const auto n = std::to_string(i);
      auto cache = w.input("cache" + n, DataType::float32, cacheShape);
      auto position = w.input("position" + n, DataType::float32, {1});
      w.output("new_cache_" + std::to_string(2 * i + 1) + "_k", w.op("identity", {{"x", cache}}),
               cacheShape);
      w.output("new_position_" + n,
               castIf(w, w.op("add", {{"x", position}, {"y", MilWriter::f(1.0)}}), {1}), Shape{1});
      // The model has a single eos output, so only layer 0 drives it. It uses the position coming
      // in, before the 1 is added: with eosOffset 10, position 6 gives -4 and position 7 gives -3.
      // The default offset of -100 already gives 100 at position 0.
      if (i == 0) {
        auto eos = w.op("sub", {{"x", position}, {"y", MilWriter::f(pack.eosOffset)}});
        eos = w.op("reshape", {{"x", eos}, {"shape", MilWriter::ints({1, 1, 1})}});
        w.output("eos", castIf(w, eos, {1, 1, 1}), Shape{1, 1, 1});
      }
    }
    w.write(languageRoot / "flowlm_step.mlmodelc");
  }
  {
    MilWriter w;
    auto transformer = w.input("transformer_out", DataType::float32, {1, 1024});
    auto noise = w.input("latent_init", DataType::float32, {1, 32});
    // The first 32 transformer values are one whole copy of bos_emb, so the step model's output
    // leads to latent = noise + bos_emb. With zero noise and the constants from writeConstants,
    // latent[3] is 1.5.
    auto head = w.op("slice_by_index", {{"x", transformer},
                                        {"begin", MilWriter::ints({0, 0})},
                                        {"end", MilWriter::ints({1, 32})}});
    auto latent = w.op("add", {{"x", noise}, {"y", head}});
    w.output(pack.namedLatent ? "latent_final" : "x_out", castIf(w, latent, {1, 32}), Shape{1, 32});
    w.write(languageRoot / "flow_decoder_fused.mlmodelc");
  }
}

void writeStatefulFlow(const std::filesystem::path& folder, const GenerationPack& pack) {
  const Shape buffer{1, 512, 16, 64};
  MilWriter w;
  // Called once after each function call so that prefill and generate declare the same state
  // names, types and shapes. Keys and values have separate buffers here, where the other layout
  // joins them in a leading dimension of 2.
  const auto states = [&] {
    for (int i = 0; i < pack.layers; ++i) {
      w.state("k_cache" + std::to_string(i), DataType::float16, buffer);
      w.state("v_cache" + std::to_string(i), DataType::float16, buffer);
    }
  };
  w.function("prefill");
  states();
  w.input("conditioning", DataType::float32, {1, 256, 1024});
  auto valid = w.input("valid_len", DataType::float32, {1});
  w.input("position", DataType::float32, {1});
  // Handing valid_len back gives prefill an output without touching the states.
  w.output("seen", valid, Shape{1});
  w.function("generate");
  states();
  auto sequence = w.input("sequence", DataType::float32, {1, 1, 32});
  auto noise = w.input("latent_init", DataType::float32, {1, 32});
  auto position = w.input("position", DataType::float32, {1});
  auto flat = w.op("reshape", {{"x", sequence}, {"shape", MilWriter::ints({1, 32})}});
  // The sequence itself enters the sum, so a latent fed back as the next sequence accumulates the
  // noise of each step: noise of 0.5 twice, starting from 0, gives 0.5 and then 1.
  w.output("latent_final", w.op("add", {{"x", flat}, {"y", noise}}), Shape{1, 32});
  w.output("is_eos", w.op("sub", {{"x", position}, {"y", MilWriter::f(pack.eosOffset)}}), Shape{1});
  w.write(folder);
}

}  // namespace

// The flow models depend on `stateful`, while the Mimi decoder, constants and voice are written
// for both layouts. `float16` also applies to the Mimi decoder of a stateful pack; `namedLatent`
// matters only for the separate flow decoder.
void writeGenerationPack(const std::filesystem::path& languageRoot, const GenerationPack& pack) {
  const auto castIf = [&](MilWriter& w, mlmodel::Var v, const Shape& shape) {
    return pockettest::castIf(w, pack, v, shape);
  };
  foundation::FileManager::createDirectory(languageRoot, true);
  if (pack.stateful) {
    writeStatefulFlow(languageRoot / "pocket_state.mlmodelc", pack);
  } else {
    writeSeparateFlow(languageRoot, pack);
  }
  {
    MilWriter w;
    auto latent = w.input("latent", DataType::float32, {1, 32});
    auto state = w.input("conv0_prev", DataType::float32, {1, 4});
    auto row = w.op("reshape", {{"x", latent}, {"shape", MilWriter::ints({1, 1, 32})}});
    auto repeated = w.op("tile", {{"x", row}, {"reps", MilWriter::ints({1, 1, 60})}});
    // Without axes the sum covers all four elements, and without kept dimensions it is a scalar
    // that broadcasts over the 1920 samples. If the state starts at zero and is fed back, the
    // total is 0, 4, 8 in successive frames, so a lost or repeated state update shows in the
    // audio.
    auto total = w.op("reduce_sum", {{"x", state}, {"keep_dims", MilWriter::b(false)}},
                      Out{DataType::float32, Shape{}});
    auto audio = w.op("add", {{"x", repeated}, {"y", total}});
    w.output("audio", castIf(w, audio, {1, 1, 1920}), Shape{1, 1, 1920});
    w.output("var_12", castIf(w, w.op("add", {{"x", state}, {"y", MilWriter::f(1.0)}}), {1, 4}),
             Shape{1, 4});
    w.write(languageRoot / "mimi_decoder.mlmodelc");
  }
  // Every id of the test tokenizer has its own row.
  writeConstants(languageRoot, 512, true);
  foundation::FileManager::writeFile(languageRoot / "constants_bin" / "alba.safetensors",
                                     voiceSnapshot(pack.layers, 2, 2));
}

}  // namespace pockettest
