/*
 * Covers the small pieces the loader and sessions build on: error texts, raw enum values, prompts,
 * input providers, zeroed arrays, exact-size file reads, the embedding table and single-model
 * loading. Most checks compare whole strings or exact values, so a change of wording or rounding
 * shows up here. Where a real model is needed, a test writes a tiny one with MilWriter, loads it
 * and runs a prediction whose result can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "ASR/LFM3/LFM3AudioArrays.h"
#include "ASR/LFM3/LFM3AudioBackend.h"
#include "ASR/LFM3/LFM3AudioComputeUnits.h"
#include "ASR/LFM3/LFM3AudioEmbeddingTable.h"
#include "ASR/LFM3/LFM3AudioError.h"
#include "ASR/LFM3/LFM3AudioFiles.h"
#include "ASR/LFM3/LFM3AudioInputs.h"
#include "ASR/LFM3/LFM3AudioModels.h"
#include "ASR/LFM3/LFM3AudioPrompts.h"
#include "ASR/LFM3/LFM3AudioSynthesis.h"
#include "audio/TestAudio.h"
#include "coreml/MLModelError.h"
#include "mlmodel/MilWriter.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using coreml::MLMultiArrayDataType;
using mlmodel::DataType;
using mlmodel::MilWriter;
using test_support::audio::TempDir;

// Exceptions outside platform::Error get the "other: " prefix, so they cannot be mistaken for an
// expected description yet still show their text on a mismatch.
std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const platform::Error& e) {
    return e.description();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "(no error)";
}

// Binary mode keeps bytes that look like newlines from being translated, which would change the
// exact sizes the tests rely on.
void writeBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(LFM3AudioErrorTest, DescriptionsAndCachePreservation) {
  struct Case {
    LFM3AudioError error;
    std::string text;
  };
  // The argument order matters for contextFull: positions needed come first, then those available.
  // unsupportedPlatform passes its text through without a prefix, and 29999999999 bytes is cut
  // down to 29 GB.
  const Case cases[] = {
      {LFM3AudioError::unsupportedPlatform("exactly this"), "exactly this"},
      {LFM3AudioError::modelNotFound("x.bin"), "LFM3-Audio model not found: x.bin"},
      {LFM3AudioError::invalidModel("embedding shape"),
       "Invalid LFM3-Audio model: embedding shape"},
      {LFM3AudioError::contextFull(4100, 4096),
       "LFM3-Audio context full: 4100 positions needed, 4096 available"},
      {LFM3AudioError::processingFailed("p"), "LFM3-Audio processing failed: p"},
      {LFM3AudioError::lowDiskSpace(29999999999, "boom"),
       "LFM3-Audio failed to load with 29 GB free disk; the system likely purged Core ML's "
       "compile cache mid-load. Free at least 30 GB and retry: boom"},
      {LFM3AudioError::speechNotLoaded(),
       "LFM3-Audio speech models are not loaded (load with includeSpeech: true)"},
      {LFM3AudioError::liveSessionActive(),
       "A LFM3-Audio live transcription session is active; finish it first"},
      {LFM3AudioError::noLiveSession(),
       "No LFM3-Audio live transcription session; call startLiveTranscription() first"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.description(), c.text);
    // Low disk space is the one case that keeps the downloaded files; the other errors in the
    // table must report false.
    EXPECT_EQ(c.error.preservesModelCache(),
              c.error.errorCase() == LFM3AudioError::Case::lowDiskSpace)
        << c.text;
  }
}

TEST(LFM3AudioTypesTest, BackendRawValuesAndDefaultUnits) {
  EXPECT_EQ(lfm3AudioBackend("coreml"), LFM3AudioBackend::coreML);
  EXPECT_EQ(lfm3AudioBackend("coreai"), LFM3AudioBackend::coreAI);
  // Matching is exact: letter case counts and a trailing space is not trimmed.
  for (const char* raw : {"CoreML", "coreML", "", "coreai "}) {
    EXPECT_FALSE(lfm3AudioBackend(raw)) << raw;
  }
  // Walking the full list catches a backend whose raw value is written but not parsed back.
  for (auto backend : allLFM3AudioBackends) EXPECT_EQ(lfm3AudioBackend(rawValue(backend)), backend);
  EXPECT_EQ(lfm3AudioVoice("female"), LFM3AudioVoice::female);
  EXPECT_EQ(lfm3AudioVoice("male"), LFM3AudioVoice::male);
  for (const char* raw : {"Female", "", "male ", "neutral"})
    EXPECT_FALSE(lfm3AudioVoice(raw)) << raw;
  for (auto voice : allLFM3AudioVoices) EXPECT_EQ(lfm3AudioVoice(rawValue(voice)), voice);

  const auto units = LFM3AudioComputeUnits::defaultUnits();
  EXPECT_EQ(units,
            (LFM3AudioComputeUnits{MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU,
                                   MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuAndGPU,
                                   MLComputeUnits::cpuAndNeuralEngine}));
}

TEST(LFM3AudioPromptsTest, TranscriptionAndSpeechPrompts) {
  // The prefix leaves the user turn open, and the suffix closes it and opens the assistant turn,
  // so content placed between them belongs to the user.
  const auto [prefix, suffix] = transcriptionPrompt(std::nullopt);
  EXPECT_EQ(prefix,
            "<|startoftext|><|im_start|>system\nPerform ASR.<|im_end|>\n<|im_start|>user\n");
  EXPECT_EQ(suffix, "<|im_end|>\n<|im_start|>assistant\n");
  EXPECT_NE(transcriptionPrompt("French").first.find("system\nPerform ASR in French.<|im_end|>"),
            std::string::npos);
  // An empty language is not treated as a missing one: it takes the "in" wording and leaves a gap
  // before the full stop.
  EXPECT_NE(transcriptionPrompt("").first.find("Perform ASR in .<|im_end|>"), std::string::npos);

  EXPECT_EQ(speechPrompt("Hi there", "English", "female"),
            "<|startoftext|><|im_start|>system\nPerform TTS in English using a female "
            "voice.<|im_end|>\n<|im_start|>user\nHi there<|im_end|>\n<|im_start|>assistant\n"
            "<|audio_start|>");
  EXPECT_EQ(audioMarkerTokens(), (std::unordered_set<std::int32_t>{125031, 125032}));
  EXPECT_EQ(stopTokens(), (std::unordered_set<std::int32_t>{124900, 125014}));
  // Code that tests for marker tokens must also recognise the placeholder, so the two definitions
  // have to be changed together.
  EXPECT_TRUE(audioMarkerTokens().contains(audioPlaceholderToken));
}

TEST(LFM3AudioInputsTest, RebindingTheSameArrayKeepsTheFeatureValue) {
  auto a = makeFloat16Array({1, 2});
  auto b = makeFloat16Array({1, 2});
  LFM3AudioInputs inputs({{"x", a}});
  EXPECT_EQ(inputs.featureNames(), (std::set<std::string>{"x"}));
  const auto before = inputs.featureValue("x");
  // Setting the array already bound must reuse the existing feature value and not build a new one.
  inputs.set(a, "x");
  EXPECT_EQ(inputs.featureValue("x"), before);
  inputs.set(b, "x");  // equal contents, another object
  // The comparison goes by object identity: b has the same shape as a, but it is a different array
  // and so needs a new value.
  EXPECT_NE(inputs.featureValue("x"), before);
  EXPECT_EQ(inputs.featureValue("x")->multiArrayValue(), b);

  inputs.set(a, "late");
  EXPECT_EQ(inputs.featureValue("late")->multiArrayValue(), a);
  // The name set is fixed at construction. "late" can be read by name, yet it is not listed, so
  // inputs a model should see belong in the constructor.
  EXPECT_EQ(inputs.featureNames(), (std::set<std::string>{"x"}));
  EXPECT_EQ(inputs.featureValue("absent"), nullptr);
}

// Buffers take their shape from the model description, but a float32 feature gets float16 storage
// while int32 stays int32. The outputs are declared with explicit shapes because zeroOutputs
// refuses one without.
TEST(LFM3AudioArraysTest, ZeroBuffersFollowTheDescription) {
  TempDir dir;
  MilWriter w;
  auto ids = w.input("ids", DataType::int32, {1, 3});
  auto x = w.input("x", DataType::float32, {2, 4});
  w.output("y", w.op("add", {{"x", x}, {"y", x}}), std::vector<std::int64_t>{2, 4});
  w.output("n", w.op("add", {{"x", ids}, {"y", ids}}, mlmodel::Out{DataType::int32, {{1, 3}}}));
  w.write(dir / "m.mlmodelc");
  auto model = coreml::MLModel::load(dir / "m.mlmodelc");

  const auto inputs = zeroInputs(*model);
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(tensor("ids", inputs)->dataType(), MLMultiArrayDataType::int32);
  EXPECT_EQ(tensor("x", inputs)->dataType(), MLMultiArrayDataType::float16);
  EXPECT_EQ(tensor("x", inputs)->shape(), (std::vector<std::int64_t>{2, 4}));
  const auto outputs = zeroOutputs(*model);
  EXPECT_EQ(tensor("y", outputs)->dataType(), MLMultiArrayDataType::float16);
  EXPECT_EQ(tensor("n", outputs)->dataType(), MLMultiArrayDataType::int32);
  EXPECT_EQ(errorText([&] { tensor("h", outputs); }), "Invalid LFM3-Audio model: missing tensor h");

  // A float16 buffer serves a float32 input: the prediction converts it.
  tensor("x", inputs)->setNumber(5, 1.5);
  // The provider is built from the same arrays, so the 1.5 stored at flat index 5 reaches the
  // model, whose y = x + x gives 3.0 at that index.
  LFM3AudioInputs provider(inputs);
  const auto result = model->prediction(provider);
  EXPECT_EQ(result->featureValue("y")->multiArrayValue()->number(5), 3.0);

  MilWriter loose;
  auto v = loose.input("v", DataType::float32, {4});
  // No shape is passed for this output, which leaves zeroOutputs with no size to allocate.
  loose.output("free", loose.op("relu", {{"x", v}}));
  loose.write(dir / "free.mlmodelc");
  EXPECT_EQ(errorText([&] { zeroOutputs(*coreml::MLModel::load(dir / "free.mlmodelc")); }),
            "Invalid LFM3-Audio model: output free has no static shape");

  auto filled = makeInt32Array({3}, 7);
  EXPECT_EQ(filled->number(2), 7.0);
}

TEST(LFM3AudioFilesTest, ExactSizeReadsAndEmbeddingRows) {
  TempDir dir;
  // Rows of 2 half values: row r holds (r, r + 0.5) as binary16.
  std::string table;
  // These are 0, 0.5, 1, 1.5, 2 and 2.5 in binary16; six values of two bytes make the 12 bytes
  // used below.
  const std::uint16_t halves[] = {0x0000, 0x3800, 0x3C00, 0x3E00, 0x4000, 0x4100};
  for (auto h : halves) table.append(reinterpret_cast<const char*>(&h), 2);
  writeBytes(dir / "embed_tokens.f16.bin", table);

  EXPECT_EQ(errorText([&] { readExactFile(dir / "embed_tokens.f16.bin", 13); }),
            "Invalid LFM3-Audio model: embed_tokens.f16.bin is 12 bytes, expected 13");
  EXPECT_EQ(errorText([&] { readExactFile(dir / "absent.bin", 1); }),
            "LFM3-Audio model not found: absent.bin");
  const LFM3AudioEmbeddingTable embedding(3, 2, readExactFile(dir / "embed_tokens.f16.bin", 12));

  // The rows hold two values, so the third slot is a sentinel: it must still be 9 after the copy,
  // which shows that nothing was written past the row.
  std::uint16_t row[3] = {9, 9, 9};
  embedding.copyRow(2, row);
  EXPECT_EQ(row[0], 0x4000);
  EXPECT_EQ(row[1], 0x4100);
  EXPECT_EQ(row[2], 9);
  // Valid ids for three rows are 0 to 2, and these are the nearest values on either side.
  for (std::int32_t id : {-1, 3}) {
    EXPECT_EQ(errorText([&] { embedding.copyRow(id, row); }),
              "LFM3-Audio processing failed: token id " + std::to_string(id) + " out of range");
  }
  // A refused id must leave the destination as the last good copy filled it.
  EXPECT_EQ(row[0], 0x4000);

  // 2^40 rows of 2^23 values come to 2^63, one more than a signed 64-bit integer can hold, before
  // the two bytes per value are even counted. Zero and negative row counts are refused with the
  // same message.
  for (auto [vocab, hidden] :
       {std::pair<std::int64_t, std::int64_t>{1LL << 40, 1LL << 23}, {0, 2048}, {-1, 2048}}) {
    EXPECT_EQ(errorText([&] { LFM3AudioEmbeddingTable::byteCount(vocab, hidden); }),
              "Invalid LFM3-Audio model: embedding shape");
  }

  const float floats[] = {1.0f, -2.5f};
  writeBytes(dir / "head.bin", std::string(reinterpret_cast<const char*>(floats), 8));
  EXPECT_EQ(readFloat32File(dir / "head.bin", 2), (std::vector<float>{1.0f, -2.5f}));
  // The argument counts floats, not bytes, so asking for 3 expects 12 bytes while the file has 8.
  EXPECT_NE(errorText([&] { readFloat32File(dir / "head.bin", 3); }).find("8 bytes, expected 12"),
            std::string::npos);
}

TEST(LFM3AudioModelsTest, LoadModelPicksTheCompiledFormAndTheFunction) {
  TempDir dir;
  MilWriter w;
  // Both functions live in one model and add their own constant, chosen by the second character of
  // the name: "n12" adds 12 and "n96" adds 96. The prediction therefore reveals which function was
  // loaded.
  for (const char* name : {"n12", "n96"}) {
    w.function(name);
    auto x = w.input("x", DataType::float32, {1});
    w.output("y", w.op("add", {{"x", x}, {"y", w.constant({name[1] == '1' ? 12.f : 96.f}, {1})}}),
             std::vector<std::int64_t>{1});
  }
  w.write(dir / "coreml" / "Enc.mlmodelc");

  const auto model =
      LFM3AudioModels::loadModel("Enc", dir.path(), "n96", MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(model->functionName(), "n96");
  EXPECT_EQ(model->configuration()->computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  auto x = coreml::MLMultiArray::make({1}, MLMultiArrayDataType::float32);
  LFM3AudioInputs in({{"x", x}});
  // The result equals the constant because x is expected to start at zero; 12 here would mean the
  // wrong function was picked.
  EXPECT_EQ(model->prediction(in)->featureValue("y")->multiArrayValue()->number(0), 96.0);

  // The bare name is looked up in the coreml folder, and a miss is reported under the compiled
  // form's name.
  EXPECT_EQ(errorText([&] {
              LFM3AudioModels::loadModel("Absent", dir.path(), std::nullopt,
                                         MLComputeUnits::cpuOnly);
            }),
            "LFM3-Audio model not found: coreml/Absent.mlmodelc");
  // Only a package: it goes to the compiler, whose refusal here passes through unchanged.
  fs::create_directories(dir / "coreml" / "Pkg.mlpackage");
  EXPECT_THROW(LFM3AudioModels::loadModel("Pkg", dir.path(), std::nullopt, MLComputeUnits::cpuOnly),
               coreml::MLModelError);
}

}  // namespace
}  // namespace drovan
