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
  auto frames = w.op("reshape", {{"x", audio}, {"shape", MilWriter::ints({1, 125, 1920})}});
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

void writeTransformer(const std::filesystem::path& folder, int caches, int positions, bool flowLM) {
  MilWriter w;
  auto cache = w.input("cache0", DataType::float32, {2, 1, 512, 16, 64});
  auto position = w.input("position0", DataType::float32, {1});
  for (int i = 0; i < caches; ++i) {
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
  auto source = w.input("audio_in", DataType::float32, {1, 1, 1920});
  w.output("audio", source, Shape{1, 1, 1920});
  w.output("var_12", state, Shape{1, 4});
  w.write(folder);
}

void writeStateModel(const std::filesystem::path& folder) {
  MilWriter w;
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
    writeStateModel(languageRoot / "pocket_state.mlmodelc");
  }
  if (placement != "ane-state") writeFlowDecoder(languageRoot / "flow_decoder_fused.mlmodelc");
  writeMimiDecoder(languageRoot / "mimi_decoder.mlmodelc");
  writeConstants(languageRoot, 4, true);
  foundation::FileManager::writeFile(languageRoot / "constants_bin" / "alba.safetensors",
                                     voiceSnapshot(layers, 2, 2));
}

}  // namespace pockettest
