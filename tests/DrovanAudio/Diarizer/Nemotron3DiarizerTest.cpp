/*
 * Tests the Nemotron 3 diarizer from reading model outputs up to whole recordings, streams and
 * segments. The helpers at the top write a synthetic model and its side files into a temporary
 * folder and load it on the CPU; tests then feed it two tones that stand for two speakers, so the
 * expected slots and times are known in advance. Full-graph and split-graph configurations take
 * different paths through the models, and several tests run both. Tests that override the reported
 * system version set it back at their end, because the override is static and would otherwise
 * reach later tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Diarizer/Nemotron3/Nemotron3Config.h"
#include "Diarizer/Nemotron3/Nemotron3Diarizer.h"
#include "Diarizer/Nemotron3/Nemotron3Error.h"
#include "Diarizer/Nemotron3/Nemotron3FeatureLoader.h"
#include "Diarizer/Nemotron3/Nemotron3Models.h"
#include "Diarizer/Nemotron3/Nemotron3StreamingState.h"
#include "LogLines.h"
#include "Nemotron3TestModels.h"
#include "Shared/Audio/AudioConverter.h"
#include "Shared/Audio/AudioMel.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/ModelHub/ModelHub.h"
#include "audio/TestAudio.h"
#include "coreml/Float16.h"
#include "host/HostInfo.h"
#include "hub/LoopbackHub.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;
using test_support::audio::TempDir;

constexpr std::int64_t kSpeakers = Nemotron3Config::numSpeakers;
constexpr std::int64_t kDims = Nemotron3Config::preEncoderDims;
const auto kCpu = coreml::MLComputeUnits::cpuOnly;

// Replaces an existing file. The stream is a temporary, so it is closed, and the bytes are written
// out, before the function returns.
void writeBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Raw floats in the machine's own byte order with no header, so a side file's length divided by
// four is its number of values.
std::string floatBytes(const std::vector<float>& values) {
  std::string bytes(values.size() * sizeof(float), '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// The mel band where a tone is loudest.
std::int64_t toneBand(double frequency) {
  // With a 512-point transform at 16 kHz the bins are 31.25 Hz apart, so 1000 Hz falls in bin 32.
  // The strict comparison below keeps the lowest band on a tie.
  const auto bank = AudioMelSpectrogram::makeMelFilterbank(512, 128, 16000, 0.0f, 8000.0f);
  const auto bin = static_cast<std::size_t>(std::lround(frequency * 512 / 16000));
  std::int64_t best = 0;
  for (std::size_t m = 0; m < bank.size(); ++m) {
    if (bank[m][bin] > bank[best][bin]) best = std::int64_t(m);
  }
  return best;
}

// Gives a model whose outputs do not fit the prepared backings, which drives the retry without
// them.
nemotron3test::FullGraphOptions unbatched() {
  nemotron3test::FullGraphOptions options;
  options.unbatchedOutputs = true;
  return options;
}
nemotron3test::FullGraphOptions halfOutputs() {
  nemotron3test::FullGraphOptions options;
  options.float16Outputs = true;
  return options;
}
nemotron3test::FullGraphOptions shortPredictions(std::int64_t frames) {
  nemotron3test::FullGraphOptions options;
  options.predictionFrames = frames;
  return options;
}

// A model folder for `config` in `directory` with its side files.
void writeBundle(const fs::path& directory, const Nemotron3Config& config,
                 nemotron3test::FullGraphOptions options = {}) {
  // `options` matters to full graphs only. A split graph instead needs the projection file, made
  // from the two tone bands so that the first two embedding values tell the tones apart.
  if (config.splitGraph) {
    nemotron3test::writeSplitGraphModel(directory / config.modelFileName, config.packedFrames());
    writeBytes(directory / "pre_encode_proj_t.bin",
               floatBytes(nemotron3test::projection(toneBand(nemotron3test::kToneA),
                                                    toneBand(nemotron3test::kToneB))));
  } else {
    // The geometry is always taken from `config`, overwriting what the caller put in these three
    // fields; the remaining options pass through.
    options.chunkEncFrames = config.chunkEncFrames();
    options.fifoLen = config.fifoLen;
    options.spkcacheLen = config.spkcacheLen;
    nemotron3test::writeFullGraphModel(directory / config.modelFileName, options);
  }
  // A constant -1 is easy to recognise when the loading test reads the embedding back.
  writeBytes(directory / "learnable_sil_emb.bin", floatBytes(std::vector<float>(kDims, -1.0f)));
}

Nemotron3Models loadBundle(const TempDir& temp, const Nemotron3Config& config,
                           nemotron3test::FullGraphOptions options = {}) {
  writeBundle(temp.path(), config, options);
  return Nemotron3Models::load(config, temp.path(), kCpu);
}

// Tone A, then tone B, each `seconds` long.
std::vector<float> twoSpeakers(double seconds) {
  // The result holds twice this count: 2.5 seconds give 80000 samples, which at a hop of 160 make
  // 80000 / 160 + 1 = 501 mel frames.
  const auto count = static_cast<std::size_t>(seconds * 16000);
  auto audio = test_support::audio::makeTone(nemotron3test::kToneA, 16000, count);
  const auto second = test_support::audio::makeTone(nemotron3test::kToneB, 16000, count);
  audio.insert(audio.end(), second.begin(), second.end());
  return audio;
}

template <class F>
std::string errorText(F&& f) {
  // Other exception types pass through and fail the test by themselves. When nothing is thrown,
  // the placeholder text makes the caller's comparison fail with a readable message.
  try {
    f();
  } catch (const Nemotron3Error& e) {
    return e.description();
  }
  return "(no Nemotron3Error)";
}

// ---- Model runs ----

TEST(Nemotron3Models, FullGraphRunsThroughItsBackingsAndFallsBackOnceWhenRefused) {
  const auto config = Nemotron3Config::low();
  const std::int64_t P = config.packedFrames();
  TempDir plain, refusing;
  auto models = loadBundle(plain, config);
  auto fallback = loadBundle(refusing, config, unbatched());
  Nemotron3StreamingState state(config);
  const auto audio = twoSpeakers(1.0);
  AudioMelSpectrogram mel(Nemotron3StreamingFrontend::melOptions(0.97f));
  const auto spectrum = mel.computeFlatTransposed(audio, 0.0f);
  Nemotron3FeatureLoader loader(config, spectrum.mel, spectrum.melLength, spectrum.numFrames);
  const auto chunk = *loader.next();

  // 101 mel frames are not a multiple of 8, so the encoder length rounds up: 101 / 8 = 12.6 gives
  // 13. The prediction arrays still cover the full packed length P, not just the valid rows.
  const auto out = models.run(chunk.features, 101, state, config);
  EXPECT_EQ(out.chunkLength, 13);
  EXPECT_EQ(out.predictions.size(), std::size_t(P * kSpeakers));
  EXPECT_EQ(out.highResPredictions.size(), std::size_t(P * 8 * kSpeakers));
  EXPECT_EQ(out.chunkEmbeddings.size(), std::size_t(13 * kDims));
  EXPECT_GT(out.predictions[0], 0.99f);  // tone A in the first frame, slot 0
  EXPECT_LT(out.predictions[1], 0.01f);
  // One backing each for the predictions, the high-resolution predictions and the chunk
  // embeddings. They are still bound after the run, which shows that this model accepted them.
  EXPECT_EQ(models.predictionOptions().outputBackings.size(), 3u);

  // Capturing starts after both models are loaded, because loading logs a line under the same
  // category and would upset the count of one below.
  diarizertest::LogLines logs;
  // The first run meets the refusal, warns and retries; the second already runs without backings.
  // A single warning over two runs therefore shows that the fallback is remembered.
  const auto first = fallback.run(chunk.features, 101, state, config);
  const auto second = fallback.run(chunk.features, 101, state, config);
  const auto warnings = logs.of("Nemotron3Models");
  ASSERT_EQ(warnings.size(), 1u);
  // rfind with position 0 tests for a prefix. The text between the prefix and the closing part is
  // the framework's own error, so it is left unchecked.
  EXPECT_EQ(warnings[0].rfind("Output backings rejected (", 0), 0u) << warnings[0];
  EXPECT_NE(warnings[0].find("); retrying without them"), std::string::npos);
  EXPECT_TRUE(fallback.predictionOptions().outputBackings.empty());
  for (const auto* o : {&first, &second}) {
    EXPECT_EQ(o->predictions, out.predictions);
    EXPECT_EQ(o->highResPredictions, out.highResPredictions);
    EXPECT_EQ(o->chunkEmbeddings, out.chunkEmbeddings);
  }
  // Copies share the one set of options.
  const Nemotron3Models copy = fallback;
  EXPECT_TRUE(copy.predictionOptions().outputBackings.empty());

  EXPECT_EQ(errorText([&] { models.runSplit(chunk.features, 101, state, config); }),
            "Invalid Nemotron 3 diarization state: runSplit called on a non-split configuration");
}

TEST(Nemotron3Models, Float16OutputsReadTheSameOnEitherReadbackPath) {
  const auto config = Nemotron3Config::low();
  TempDir plain, half;
  auto models = loadBundle(plain, config);
  auto halfModels = loadBundle(half, config, halfOutputs());
  Nemotron3StreamingState state(config);
  const auto audio = twoSpeakers(1.0);
  AudioMelSpectrogram mel(Nemotron3StreamingFrontend::melOptions(0.97f));
  const auto spectrum = mel.computeFlatTransposed(audio, 0.0f);
  Nemotron3FeatureLoader loader(config, spectrum.mel, spectrum.melLength, spectrum.numFrames);
  const auto chunk = *loader.next();
  const auto reference = models.run(chunk.features, 104, state, config);
  std::vector<Nemotron3Models::Output> outputs;
  // The reported major version selects how float16 outputs are read back, so the same model is run
  // once under each of the two.
  for (int major : {14, 26}) {
    host::HostInfo::setOperatingSystemVersion(host::HostInfo::OperatingSystemVersion{major, 0, 0});
    outputs.push_back(halfModels.run(chunk.features, 104, state, config));
  }
  host::HostInfo::setOperatingSystemVersion(std::nullopt);
  // Bound as float16 backings, as the model declares.
  EXPECT_EQ(halfModels.predictionOptions().outputBackings.size(), 3u);
  // Both paths widen the same half-precision values, so they have to agree exactly. Only the
  // comparison with the float32 model needs a tolerance: just below 1, float16 values lie 2^-11,
  // about 0.0005, apart.
  EXPECT_EQ(outputs[0].predictions, outputs[1].predictions);
  EXPECT_EQ(outputs[0].chunkEmbeddings, outputs[1].chunkEmbeddings);
  ASSERT_EQ(outputs[0].predictions.size(), reference.predictions.size());
  for (std::size_t i = 0; i < reference.predictions.size(); ++i) {
    EXPECT_NEAR(outputs[0].predictions[i], reference.predictions[i], 1e-3f) << i;
  }
}

TEST(Nemotron3Models, ReadsAnyLayoutAsRowMajorFloats) {
  using coreml::MLMultiArray;
  using Type = coreml::MLMultiArrayDataType;
  // Element i (row-major) holds i / 8 exactly in float16 and float32.
  auto fill = [](MLMultiArray& a) {
    // Float16 has 11 significant bits, so whole numbers up to 2047 stay exact, and so do their
    // eighths, up to 255.875. The largest case has 5472 elements, hence the wrap at 2048.
    for (std::int64_t i = 0; i < a.count(); ++i) a.setNumber(i, double(i % 2048) / 8.0);
  };
  struct Case {
    const char* what;
    std::vector<std::int64_t> shape, strides;
    Type type;
  };
  // Strides count elements, not bytes. In the transposed case, row r and column c lie at r + 8 *
  // c, so neighbours in a row are 8 apart in memory.
  const Case cases[] = {
      {"contiguous float16", {1, 684, 8}, {684 * 8, 8, 1}, Type::float16},
      {"padded float16 rows", {1, 684, 8}, {684 * 16, 16, 1}, Type::float16},
      {"padded float32 rows", {1, 5, 8}, {5 * 16, 16, 1}, Type::float32},
      {"contiguous float32 with a batch", {2, 5, 8}, {40, 8, 1}, Type::float32},
      {"padded rows under a batch", {2, 5, 8}, {80, 16, 1}, Type::float32},
      {"transposed", {1, 8, 5}, {40, 1, 8}, Type::float32},
      {"int32", {1, 3, 4}, {12, 4, 1}, Type::int32},
  };
  for (int major : {14, 26}) {
    host::HostInfo::setOperatingSystemVersion(host::HostInfo::OperatingSystemVersion{major, 0, 0});
    for (const auto& c : cases) {
      std::int64_t storage = 1;
      // The distance to the last element plus one. For padded float32 rows that is 4 * 16 + 7 + 1
      // = 72, so the padding after the last row is not part of the buffer and a reader must not
      // copy full strides there.
      for (std::size_t d = 0; d < c.shape.size(); ++d) storage += (c.shape[d] - 1) * c.strides[d];
      // All-ones bits are NaN both as float32 and as float16, so a padding value read by mistake
      // cannot equal an expected one. Four bytes per element are enough for the widest type used.
      std::vector<std::uint32_t> memory(static_cast<std::size_t>(storage), 0xFFFFFFFFu);
      MLMultiArray array(memory.data(), c.shape, c.type, c.strides);
      fill(array);
      const auto values = Nemotron3Models::readFloats(array);
      ASSERT_EQ(values.size(), std::size_t(array.count())) << c.what;
      for (std::int64_t i = 0; i < array.count(); ++i) {
        // An int32 array drops the fraction when it is filled: element 9 is given 1.125 and reads
        // back as 1.
        const float expected = c.type == Type::int32 ? float(std::int64_t(double(i % 2048) / 8.0))
                                                     : float(double(i % 2048) / 8.0);
        ASSERT_EQ(values[i], expected) << c.what << " element " << i << " on " << major;
      }
    }
  }
  host::HostInfo::setOperatingSystemVersion(std::nullopt);
}

TEST(Nemotron3Models, SplitGraphPacksTheValidFramesAndProjectsOnTheCpu) {
  const auto config = *Nemotron3Config::preset("fast32-split");
  TempDir temp;
  auto models = loadBundle(temp, config);
  Nemotron3StreamingState state(config);
  const std::int64_t E = config.chunkEncFrames();  // 36
  ASSERT_EQ(config.packedFrames(), 340);
  // One row per encoder frame, holding 8 mel frames of 128 bands side by side, which makes 1024
  // values.
  std::vector<float> chunk(static_cast<std::size_t>(E * 1024));
  // A fixed seed keeps the chunk, and so any failure, the same from run to run.
  std::mt19937 random(5);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (auto& v : chunk) v = value(random);

  // 288 mel frames are exactly 36 encoder frames. With cache and FIFO still empty, the chunk's
  // rows come first in the packed input, so rows 0 to 35 are valid and the other 304 are padding.
  const auto out = models.runSplit(chunk, 288, state, config);
  EXPECT_EQ(out.chunkLength, 36);
  ASSERT_EQ(out.predictions.size(), std::size_t(340 * kSpeakers));
  for (std::int64_t row = 0; row < 340; ++row) {
    const float padding = row < 36 ? 0.0f : 1.0f;
    EXPECT_EQ(out.predictions[row * kSpeakers + 6], padding) << row;  // 1 − output_mask
    EXPECT_EQ(out.predictions[row * kSpeakers + 7], padding) << row;  // attn_bias / −30000
  }
  // The projection: values 0 and 1 of each row are the means of the two bands.
  const auto a = toneBand(nemotron3test::kToneA), b = toneBand(nemotron3test::kToneB);
  ASSERT_EQ(out.chunkEmbeddings.size(), std::size_t(E * kDims));
  for (std::int64_t r = 0; r < E; ++r) {
    // Works the projection out by hand. The tolerance further down allows for the sums being
    // formed in another order.
    float meanA = 0, meanB = 0;
    for (std::int64_t f = 0; f < 8; ++f) {
      meanA += chunk[r * 1024 + f * 128 + a] * 0.125f;
      meanB += chunk[r * 1024 + f * 128 + b] * 0.125f;
    }
    EXPECT_NEAR(out.chunkEmbeddings[r * kDims], meanA, 1e-5f) << r;
    EXPECT_NEAR(out.chunkEmbeddings[r * kDims + 1], meanB, 1e-5f) << r;
    EXPECT_EQ(out.chunkEmbeddings[r * kDims + 2], 0.0f);
  }

  // With three cache and two FIFO frames and a shorter chunk: 3 + 2 + 13 valid rows.
  state.spkcacheLength = 3;
  state.fifoLength = 2;
  // 100 mel frames round up to 13 encoder frames, so 18 rows are valid: row 17 is the last of them
  // and row 18 the first padding. The chunk has to follow the cache and FIFO without a gap.
  const auto later = models.runSplit(chunk, 100, state, config);
  EXPECT_EQ(later.chunkLength, 13);
  EXPECT_EQ(later.predictions[17 * kSpeakers + 7], 0.0f);
  EXPECT_EQ(later.predictions[18 * kSpeakers + 7], 1.0f);
}

// ---- Loading ----

TEST(Nemotron3ModelLoading, SideFilesAreCheckedWithTheirMessages) {
  const auto fast = Nemotron3Config::fast();
  const auto split = *Nemotron3Config::preset("c128-split");
  struct Case {
    const char* what;
    Nemotron3Config config;
    // Applied to a complete bundle, so each case has exactly one defect.
    std::function<void(const fs::path&)> damage;
    std::string message;  // after the folder path is put in for "<dir>"
  };
  // The two cut lengths are each one float short: 511 * 4 = 2044 bytes, and 1024 * 512 * 4 - 4 =
  // 2097148 bytes. A missing projection and a short one share the same message.
  const Case cases[] = {
      {"no silence embedding", fast,
       [](const fs::path& d) { fs::remove(d / "learnable_sil_emb.bin"); },
       "Failed to load Nemotron 3 diarization model: Missing learnable_sil_emb.bin in <dir>"},
      {"a short silence embedding", fast,
       [](const fs::path& d) { fs::resize_file(d / "learnable_sil_emb.bin", 2044); },
       "Failed to load Nemotron 3 diarization model: learnable_sil_emb.bin has 511 floats, "
       "expected 512"},
      {"a short projection", split,
       [](const fs::path& d) { fs::resize_file(d / "pre_encode_proj_t.bin", 2097148); },
       "Failed to load Nemotron 3 diarization model: Split-graph mode requires "
       "pre_encode_proj_t.bin ([1024,512] fp32) in <dir>"},
      {"no projection", split, [](const fs::path& d) { fs::remove(d / "pre_encode_proj_t.bin"); },
       "Failed to load Nemotron 3 diarization model: Split-graph mode requires "
       "pre_encode_proj_t.bin ([1024,512] fp32) in <dir>"},
      {"no model", fast,
       [](const fs::path& d) { fs::remove_all(d / "Nemotron3Diarizer_fast.mlmodelc"); },
       "Failed to load Nemotron 3 diarization model: Neither Nemotron3Diarizer_fast.mlmodelc nor "
       "its .mlpackage found at <dir>"},
  };
  for (const auto& c : cases) {
    TempDir temp;
    writeBundle(temp.path(), c.config);
    c.damage(temp.path());
    std::string expected = c.message;
    // The temporary folder's name is not known when the table is built. A message holds the
    // placeholder at most once, and the one about a wrong float count has none.
    if (const auto at = expected.find("<dir>"); at != std::string::npos) {
      expected.replace(at, 5, temp.path().string());
    }
    EXPECT_EQ(errorText([&] { Nemotron3Models::load(c.config, temp.path(), kCpu); }), expected)
        << c.what;
  }

  // A package beside no compiled folder is compiled and loaded; a full graph never reads a
  // projection file.
  TempDir temp;
  writeBundle(temp.path(), fast);
  // Renaming leaves no compiled folder to find, so loading has to take the package route.
  fs::rename(temp / "Nemotron3Diarizer_fast.mlmodelc", temp / "Nemotron3Diarizer_fast.mlpackage");
  // Five bytes could not pass as a projection, so the load succeeds only if the file is ignored.
  writeBytes(temp / "pre_encode_proj_t.bin", "short");
  diarizertest::LogLines logs;
  const auto models = Nemotron3Models::load(fast, temp.path(), kCpu);
  EXPECT_FALSE(models.preEncodeProjection());
  EXPECT_EQ(models.silenceEmbedding(), std::vector<float>(kDims, -1.0f));
  const auto lines = logs.of("Nemotron3Models");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Loaded Nemotron 3 diarization model in ", 0), 0u);
  EXPECT_EQ(lines[0].back(), 's');
  // Compiling must not leave its result beside the package.
  EXPECT_FALSE(fs::exists(temp / "Nemotron3Diarizer_fast.mlmodelc"));
}

std::vector<std::string> fetchedFiles(const testsupport::LoopbackHub& hub) {
  std::vector<std::string> files;
  for (const auto& r : hub.server.requests()) {
    // Cuts a request path down to the file within the repository. In "/o/r/resolve/abc/dir/f.bin"
    // the match is at 4, the revision starts 9 characters later at 13, and the slash after it
    // leads to "dir/f.bin". Requests without "/resolve/" are skipped, and repeated fetches stay in
    // the list.
    const auto at = r.path.find("/resolve/");
    if (at == std::string::npos) continue;
    files.push_back(r.path.substr(r.path.find('/', at + 9) + 1));
  }
  return files;
}

TEST(Nemotron3ModelLoading, TheCacheHoldsOneMarkedReleaseFetchedFileByFile) {
  const auto config = Nemotron3Config::low();
  TempDir temp;
  testsupport::LoopbackHub hub;
  const fs::path source = temp / "hub";
  // The model belongs in the subfolder but the silence embedding at the repository's root.
  // writeBundle puts them together, so the embedding is moved up after the first bundle and its
  // second copy is deleted after the other one.
  writeBundle(source / "monolithic/v2", config);
  fs::rename(source / "monolithic/v2/learnable_sil_emb.bin", source / "learnable_sil_emb.bin");
  writeBundle(source / "monolithic/v2", Nemotron3Config::veryLow());  // not to be fetched
  fs::remove(source / "monolithic/v2/learnable_sil_emb.bin");
  // Served under the revision the downloader asks for.
  hub.serveFolder("DrovanInference/nemotron-3-diarization-coreml", source,
                  ModelHub::expectedRevision(Repo::nemotron3Diarization));
  const fs::path base = temp / "Models";
  const fs::path folder = base / "nemotron-3-diarization";
  const fs::path marker = folder / ".drovanaudio-nemotron3-weights";
  // A missing marker reads as an empty string, which then fails the comparison.
  auto readMarker = [&] {
    std::ifstream in(marker);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };

  int progressReports = 0;
  auto models = Nemotron3Models::loadFromHuggingFace(
      config, base, kCpu, [&](const DownloadProgress&) { ++progressReports; });
  EXPECT_GT(progressReports, 0);
  EXPECT_EQ(readMarker(), "ga-2026-09-23\n");
  EXPECT_TRUE(fs::exists(folder / "monolithic/v2/Nemotron3Diarizer_low.mlmodelc/coremldata.bin"));
  EXPECT_TRUE(fs::exists(folder / "learnable_sil_emb.bin"));
  EXPECT_FALSE(fs::exists(folder / "monolithic/v2/Nemotron3Diarizer_verylow.mlmodelc"));
  for (const auto& file : fetchedFiles(hub)) {
    EXPECT_EQ(file.find("verylow"), std::string::npos) << file;
  }

  // Only the missing side file is fetched, without progress reports.
  fs::remove(folder / "learnable_sil_emb.bin");
  // Requests pile up in the hub over the whole test, so later steps compare counts taken before
  // and after a load.
  const auto before = fetchedFiles(hub).size();
  progressReports = 0;
  Nemotron3Models::loadFromHuggingFace(config, base, kCpu,
                                       [&](const DownloadProgress&) { ++progressReports; });
  const auto afterSidecar = fetchedFiles(hub);
  // Exactly one more file means that the cached model was kept and not fetched again.
  ASSERT_EQ(afterSidecar.size(), before + 1);
  EXPECT_EQ(afterSidecar.back(), "learnable_sil_emb.bin");
  EXPECT_EQ(progressReports, 0);

  // A marker with trailing blanks is the current release: nothing is fetched.
  writeBytes(marker, "ga-2026-09-23  \n\n");
  Nemotron3Models::loadFromHuggingFace(config, base, kCpu);
  EXPECT_EQ(fetchedFiles(hub).size(), afterSidecar.size());

  // Without a marker, or with another release's, the folder is replaced.
  struct Stale {
    std::optional<std::string> marker;
    std::string logged;
  };
  // The second marker has a blank before it and a newline after it, yet the expected message shows
  // neither: the marker's text is trimmed at both ends.
  const Stale stale[] = {
      {std::nullopt,
       "Cached Nemotron 3 models are from an earlier release; replacing with "
       "ga-2026-09-23."},
      {" ga-2025-01-01\n",
       "Cached Nemotron 3 models are from ga-2025-01-01; replacing with "
       "ga-2026-09-23."},
  };
  for (const auto& s : stale) {
    // The previous round ended with a current marker, which must go first or the case without a
    // marker would count as up to date.
    fs::remove(marker);
    if (s.marker) writeBytes(marker, *s.marker);
    // This file is not on the hub, so it disappears only if the whole folder is cleared instead of
    // overwritten.
    writeBytes(folder / "left-over.txt", "x");
    diarizertest::LogLines logs;
    const auto fetched = fetchedFiles(hub).size();
    Nemotron3Models::loadFromHuggingFace(config, base, kCpu);
    EXPECT_TRUE(logs.contains("Nemotron3Models", s.logged)) << s.logged;
    EXPECT_TRUE(logs.contains("Nemotron3Models",
                              "Downloading monolithic/v2/Nemotron3Diarizer_low.mlmodelc from "
                              "DrovanInference/nemotron-3-diarization-coreml..."));
    EXPECT_FALSE(fs::exists(folder / "left-over.txt"));
    // More than one request rules out a mere side-file repair; the model was downloaded again.
    EXPECT_GT(fetchedFiles(hub).size(), fetched + 1);
    EXPECT_EQ(readMarker(), "ga-2026-09-23\n");
  }
}

// ---- Diarizer ----

TEST(Nemotron3Diarizer, WholeRecordingsCutToTheirMelFrames) {
  const auto config = Nemotron3Config::offline();
  TempDir temp;
  Nemotron3Diarizer diarizer(config, loadBundle(temp, config));
  // An empty recording must return an empty result and a zeroed profile, without running a chunk.
  const auto empty = diarizer.processComplete({});
  EXPECT_TRUE(empty.probabilities.empty());
  EXPECT_EQ(empty.frameCount, 0);
  EXPECT_EQ(diarizer.lastProfile().chunkCount, 0);
  EXPECT_EQ(diarizer.lastProfile().skippedChunks, 0);

  const auto second = test_support::audio::makeTone(nemotron3test::kToneA, 16000, 16000);
  const auto result = diarizer.processComplete(second);
  // 16000 / 160 + 1 = 101. Predictions come in groups of 8 mel frames, so the 104 of the last
  // group are cut back to the frames that exist.
  EXPECT_EQ(result.frameCount, 101);
  ASSERT_EQ(result.probabilities.size(), std::size_t(101 * kSpeakers));
  EXPECT_GT(result.probabilities[50 * kSpeakers], 0.99f);
  EXPECT_LT(result.probabilities[50 * kSpeakers + 1], 0.01f);
  const auto& profile = diarizer.lastProfile();
  EXPECT_EQ(profile.chunkCount, 1);
  EXPECT_GT(profile.totalSeconds, 0.0);
  EXPECT_GE(profile.totalSeconds, profile.melSeconds + profile.inferenceSeconds);
  EXPECT_GT(profile.predictSeconds, 0.0);
}

TEST(Nemotron3Diarizer, StreamingGivesTheWholeRecordingsFrames) {
  // One full-graph and one split-graph configuration, since the two feed their chunks to the model
  // differently.
  for (const auto& config : {Nemotron3Config::low(), *Nemotron3Config::preset("fast32-split")}) {
    TempDir temp;
    Nemotron3Diarizer diarizer(config, loadBundle(temp, config));
    const auto audio = twoSpeakers(2.5);
    const auto whole = diarizer.processComplete(audio);
    ASSERT_EQ(whole.frameCount, 501);

    // Clears what the whole-recording run left behind, so the stream starts from the same state.
    diarizer.reset();
    std::vector<float> streamed;
    std::mt19937 random(3);
    std::size_t at = 0;
    while (at < audio.size()) {
      // Pieces of 1 to 5000 samples, with the last one clamped to what is left. Their edges fall
      // at arbitrary places within hops and chunks, and the result must not depend on them.
      const auto piece = std::min<std::size_t>(audio.size() - at, random() % 5000 + 1);
      diarizer.appendAudio(std::span(audio).subspan(at, piece));
      at += piece;
      // Before the stream ends, only full cores come out; the shorter remainder is left for
      // finishStream.
      for (const auto& r : diarizer.processBufferedAudio()) {
        EXPECT_EQ(r.frameCount, config.chunkLen * 8);
        EXPECT_EQ(r.numSpeakers, 8);
        streamed.insert(streamed.end(), r.probabilities.begin(), r.probabilities.end());
      }
    }
    for (const auto& r : diarizer.finishStream()) {
      streamed.insert(streamed.end(), r.probabilities.begin(), r.probabilities.end());
    }
    EXPECT_TRUE(diarizer.finishStream().empty());
    EXPECT_EQ(diarizer.streamedFrameCount(), whole.frameCount);
    // Exact equality, not a tolerance: streaming has to produce the same mel frames and the same
    // chunks as the whole recording.
    EXPECT_EQ(streamed, whole.probabilities) << config.modelFileName;

    // Tone A for the first 2.5 s, tone B after.
    const auto segments = Nemotron3Diarizer::segments(whole.probabilities, whole.frameCount,
                                                      kSpeakers, 0.5f, 0.01f, 0.05f);
    ASSERT_EQ(segments.size(), 2u) << config.modelFileName;
    EXPECT_EQ(segments[0].speakerIndex, 0);
    EXPECT_EQ(segments[1].speakerIndex, 1);
    EXPECT_NEAR(segments[0].endSeconds, 2.5f, 0.1f);
    EXPECT_NEAR(segments[1].startSeconds, 2.5f, 0.1f);
    EXPECT_NEAR(segments[1].endSeconds, 5.01f, 0.001f);
  }
}

TEST(Nemotron3Diarizer, DiarizersSharingModelsMayRunOnTwoThreads) {
  // Both diarizers write their chunks into the models' one set of buffers: unless their
  // inferences take turns, one reads the other's chunk or state.
  for (const auto& config : {Nemotron3Config::low(), *Nemotron3Config::preset("fast32-split")}) {
    TempDir temp;
    const Nemotron3Models models = loadBundle(temp, config);
    const auto first = twoSpeakers(2.5);
    // Reversed, the tones come in the opposite order, so a chunk or state taken from the other
    // diarizer would change the result.
    auto second = first;
    std::reverse(second.begin(), second.end());
    Nemotron3Diarizer one(config, models), other(config, models);
    // The reference results are computed one after the other, before a second thread exists.
    const auto alone = std::pair{one.processComplete(first).probabilities,
                                 other.processComplete(second).probabilities};
    // A clash depends on timing, so several rounds give it more chances to appear.
    for (int round = 0; round < 4; ++round) {
      std::vector<float> together;
      std::thread worker([&] { together = other.processComplete(second).probabilities; });
      const auto mine = one.processComplete(first).probabilities;
      // `together` may only be read once the worker has finished writing it.
      worker.join();
      EXPECT_EQ(mine, alone.first) << config.modelFileName;
      EXPECT_EQ(together, alone.second) << config.modelFileName;
    }
  }
}

TEST(Nemotron3Diarizer, RecordingsAtOtherRatesGiveTheSameSpeakersOnceConverted) {
  const auto config = Nemotron3Config::low();
  TempDir temp;
  Nemotron3Diarizer diarizer(config, loadBundle(temp, config));
  const fs::path turns = temp / "turns.wav";
  test_support::audio::writeWav16(turns, twoSpeakers(2.0), 16000);
  for (const int rate : {22050, 44100}) {
    const fs::path resampled = temp / ("turns-" + std::to_string(rate) + ".wav");
    // Needs the sox program on the machine that runs the tests.
    test_support::audio::run("sox -q " + test_support::audio::shellQuote(turns.string()) + " -r " +
                             std::to_string(rate) + " " +
                             test_support::audio::shellQuote(resampled.string()));
    const auto audio = AudioConverter::withSampleRate(16000).resampleAudioFile(resampled);
    const auto result = diarizer.processComplete(audio);
    const auto segments = Nemotron3Diarizer::segments(result.probabilities, result.frameCount,
                                                      kSpeakers, 0.5f, 0.01f, 0.05f);
    ASSERT_EQ(segments.size(), 2u) << rate;
    EXPECT_EQ(segments[0].speakerIndex, 0) << rate;
    EXPECT_EQ(segments[1].speakerIndex, 1) << rate;
    EXPECT_NEAR(segments[0].endSeconds, 2.0f, 0.1f) << rate;
    EXPECT_NEAR(segments[1].endSeconds, 4.0f, 0.02f) << rate;
    // Four seconds are 64000 / 160 + 1 = 401 frames at 16 kHz. Resampling may change the length
    // slightly, hence the two frames of slack.
    EXPECT_NEAR(double(result.frameCount), 401.0, 2.0) << rate;
  }
}

TEST(Nemotron3Diarizer, ChunksBecomeReadyWithTheirRightContextAndStreamsEndOnce) {
  const auto config = Nemotron3Config::low();
  TempDir temp;
  Nemotron3Diarizer diarizer(config, loadBundle(temp, config));
  const auto audio = twoSpeakers(1.0);
  // One sample too few. A first chunk takes 13 * 8 = 104 mel frames, 72 of core and 32 of right
  // context; the last is centred at 103 * 160 = 16480 and reaches half a 512-sample window
  // further, to 16736.
  diarizer.appendAudio(std::span(audio).first(16735));
  EXPECT_TRUE(diarizer.processBufferedAudio().empty());
  diarizer.appendAudio(std::span(audio).subspan(16735, 1));
  const auto ready = diarizer.processBufferedAudio();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].frameCount, 72);
  EXPECT_EQ(diarizer.streamedFrameCount(), 72);

  const auto rest = diarizer.finishStream();
  std::int64_t frames = 72;
  for (const auto& r : rest) frames += r.frameCount;
  // Ending the stream releases the frames that were waiting for right context: 16848 / 160 + 1 =
  // 106 in total, of which 72 had already come out.
  EXPECT_EQ(frames, (16736 + 512 - 400) / 160 + 1);
  EXPECT_EQ(diarizer.streamedFrameCount(), frames);
  EXPECT_EQ(errorText([&] { diarizer.appendAudio(audio); }),
            "Invalid Nemotron 3 diarization state: audio appended after finishStream(); call "
            "reset() to start a new stream");
  EXPECT_TRUE(diarizer.finishStream().empty());
  // Only a reset lifts the end of the stream; the frame count starts again from 0 with it.
  diarizer.reset();
  EXPECT_EQ(diarizer.streamedFrameCount(), 0);
  diarizer.appendAudio(audio);
  EXPECT_FALSE(diarizer.finishStream().empty());

  // step() runs a chunk cut by the caller against the current state, and nothing else.
  diarizer.reset();
  AudioMelSpectrogram mel(Nemotron3StreamingFrontend::melOptions(0.97f));
  const auto spectrum = mel.computeFlatTransposed(audio, 0.0f);
  Nemotron3FeatureLoader loader(config, spectrum.mel, spectrum.melLength, spectrum.numFrames);
  const auto chunk = *loader.next();
  const auto stepped = diarizer.step(chunk.features, chunk.length, 0, chunk.rightOffset);
  EXPECT_EQ(stepped.frameCount, 72);
  // The core's 72 mel frames are 9 encoder frames, now held in the FIFO. The stream's own frame
  // count stays at 0 because step() bypasses the audio buffer.
  EXPECT_EQ(diarizer.state().fifoLength, 9);
  EXPECT_EQ(diarizer.streamedFrameCount(), 0);
}

TEST(Nemotron3Diarizer, ASpeechMaskSkipsSilentChunks) {
  const auto config = Nemotron3Config::low();
  TempDir temp;
  Nemotron3Diarizer diarizer(config, loadBundle(temp, config));
  const auto audio = twoSpeakers(1.5);  // 301 frames: cores of 72 from 0, 72, 144, 216, 288
  const auto plain = diarizer.processComplete(audio);
  // The fifth core starts at frame 288 and has only 13 of its 72 frames.
  ASSERT_EQ(plain.frameCount, 301);
  EXPECT_EQ(diarizer.lastProfile().chunkCount, 5);

  struct Case {
    const char* what;
    std::vector<bool> mask;
    std::vector<bool> runs;  // per chunk
  };
  std::vector<bool> middle(301, false);
  // Frame 150 lies in the core from 144 to 215. The right context of the second chunk also covers
  // it, but that chunk must still be skipped: only the core counts.
  middle[150] = true;
  // Frames beyond the end of a mask count as silent, which is why the short mask runs two chunks
  // and the empty one none.
  const Case cases[] = {
      {"all silent", std::vector<bool>(301, false), {false, false, false, false, false}},
      {"speech in the third core only", middle, {false, false, true, false, false}},
      {"a mask that ends at frame 144",
       std::vector<bool>(144, true),
       {true, true, false, false, false}},
      {"an empty mask", {}, {false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    const auto masked = diarizer.processComplete(audio, c.mask);
    EXPECT_EQ(masked.frameCount, plain.frameCount) << c.what;
    const auto runs = std::count(c.runs.begin(), c.runs.end(), true);
    EXPECT_EQ(diarizer.lastProfile().chunkCount, runs) << c.what;
    EXPECT_EQ(diarizer.lastProfile().skippedChunks, 5 - runs) << c.what;
    for (std::size_t chunk = 0; chunk < 5; ++chunk) {
      // Positions count values, not frames. The last core is cut at the array's end, 301 * 8 =
      // 2408, instead of 360 * 8.
      const std::size_t from = chunk * 72 * kSpeakers;
      const std::size_t to =
          std::min<std::size_t>((chunk + 1) * 72 * kSpeakers, masked.probabilities.size());
      for (std::size_t i = from; i < to; ++i) {
        // This model scores a core from the chunk alone, so a run chunk equals the plain one.
        const float expected = c.runs[chunk] ? plain.probabilities[i] : 0.0f;
        ASSERT_EQ(masked.probabilities[i], expected) << c.what << " value " << i;
      }
    }
  }
}

TEST(Nemotron3Diarizer, OutputsShorterThanTheStateNeedsAreInvalidState) {
  const auto config = Nemotron3Config::low();
  TempDir temp;
  // Probabilities for 6 packed frames: a first chunk needs 9.
  Nemotron3Diarizer diarizer(config, loadBundle(temp, config, shortPredictions(6)));
  const auto audio = twoSpeakers(1.0);
  EXPECT_EQ(errorText([&] { diarizer.processComplete(audio); }),
            "Invalid Nemotron 3 diarization state: speaker_preds holds 48 values, the update "
            "needs 72");
  diarizer.reset();
  // The same failure must come out of the streaming path, and the failed chunk must not be added
  // to the frame count.
  diarizer.appendAudio(audio);
  EXPECT_THROW(diarizer.finishStream(), Nemotron3Error);
  EXPECT_EQ(diarizer.streamedFrameCount(), 0);
}

TEST(Nemotron3Diarizer, SegmentsAreRunsOfActiveFrames) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::int64_t frames, speakers;
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t, float>>
        runs;  // k, from, to, p
    std::vector<Nemotron3Segment> expected;
  };
  // Expected times are written as frame * 0.01f, the same float product the comparison needs,
  // because the segments are compared exactly. NaN fails the test against the threshold, so it
  // splits a run in two. Segments are ordered by start, then by speaker.
  const Case cases[] = {
      {"five frames last 0.049999997 s", 30, 2, {{0, 10, 15, 0.9f}}, {}},
      {"six frames", 30, 2, {{0, 10, 16, 0.9f}}, {{0, 10 * 0.01f, 16 * 0.01f}}},
      {"a run to the last frame", 30, 2, {{1, 20, 30, 0.9f}}, {{1, 20 * 0.01f, 30 * 0.01f}}},
      {"exactly the threshold is inactive", 30, 2, {{0, 0, 30, 0.5f}}, {}},
      {"NaN is inactive",
       30,
       2,
       {{0, 0, 10, 0.9f}, {0, 10, 11, nan}, {0, 11, 30, 0.9f}},
       {{0, 0.0f, 10 * 0.01f}, {0, 11 * 0.01f, 30 * 0.01f}}},
      {"equal starts keep speaker order",
       30,
       3,
       {{2, 5, 20, 0.9f}, {1, 5, 25, 0.9f}, {0, 8, 20, 0.9f}},
       {{1, 5 * 0.01f, 25 * 0.01f}, {2, 5 * 0.01f, 20 * 0.01f}, {0, 8 * 0.01f, 20 * 0.01f}}},
  };
  for (const auto& c : cases) {
    std::vector<float> p(static_cast<std::size_t>(c.frames * c.speakers), 0.0f);
    for (const auto& [k, from, to, value] : c.runs) {
      // Probabilities are stored frame by frame, with one value per speaker inside a frame.
      for (auto f = from; f < to; ++f) p[f * c.speakers + k] = value;
    }
    EXPECT_EQ(Nemotron3Diarizer::segments(p, c.frames, c.speakers, 0.5f, 0.01f, 0.05f), c.expected)
        << c.what;
  }
  // A frame count beyond the array reads no further than the array.
  std::vector<float> p(20, 0.9f);
  // 20 values for 2 speakers are 10 frames, so both segments end at frame 10 although 1000 frames
  // were claimed.
  EXPECT_EQ(Nemotron3Diarizer::segments(p, 1000, 2, 0.5f, 0.01f, 0.0f),
            (std::vector<Nemotron3Segment>{{0, 0.0f, 10 * 0.01f}, {1, 0.0f, 10 * 0.01f}}));
  // With no speakers there is no frame size to divide the array by, and the result is simply
  // empty.
  EXPECT_TRUE(Nemotron3Diarizer::segments(p, 10, 0, 0.5f, 0.01f, 0.0f).empty());
}

}  // namespace
}  // namespace drovan
