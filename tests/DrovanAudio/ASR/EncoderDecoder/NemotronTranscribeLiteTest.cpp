/*
 * Checks a windowed speech transcriber against tiny generated models whose output tells which
 * window and frame each value came from. The rule tests call the windowing, collapse and result
 * helpers directly, while the fixture tests write a bundle of encoder, CTC head, vocabulary and
 * mel tables, then load it. Audio passes from mel frames to encoder states to token ids to words,
 * at 160 samples per mel frame, 8 mel frames per encoder frame and two token positions per encoder
 * frame. The generated encoder ignores the mel values, so expected words follow from audio length
 * alone. Each bundle has to be written before it is loaded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteConfig.h"
#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteManager.h"
#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteModels.h"
#include "ASR/Types/ASRError.h"
#include "Shared/Audio/AudioMel.h"
#include "Shared/Catalogue/Repo.h"
#include "audio/TestAudio.h"
#include "host/HostInfo.h"
#include "hub/LoopbackHub.h"
#include "mlmodel/MilWriter.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;
using Manager = NemotronTranscribeLiteManager;
using Models = NemotronTranscribeLiteModels;
using Word = NemotronTranscribeLiteWord;
using test_support::audio::TempDir;

// The load test spells this size out as 23862, and uses 23861 for a vocabulary that is one short,
// so those literals have to change together with the config value.
constexpr int kVocabulary = NemotronTranscribeLiteConfig::vocabularySize;

struct TinyOptions {
  // The CTC head below always takes 1280 channels, so another value here still loads and is
  // refused only when the encoder runs.
  std::int64_t encoderChannels = 1280;  // channels of "states"
  bool float16States = true;
  // Two is what the manager expects. One halves the head's output to 600 ids per window, which is
  // still enough for up to 300 encoder frames.
  std::int64_t positionsPerFrame = 2;  // CTC positions per encoder frame
};

// Encoder: "states" channel 1 holds the window's "enc_len", every other channel the frame
// index within the window, so the stitched states show where each frame came from.
void writeEncoder(const fs::path& file, const TinyOptions& options) {
  // The output has 600 frames for 4800 mel frames, a factor of 8. Nothing computed below reads
  // "mel", so the states depend only on the window length and the position within the window.
  MilWriter w;
  w.input("mel", DataType::float32, {1, 128, 4800});
  auto length = w.input("enc_len", DataType::int32, {1});
  const auto c = options.encoderChannels;
  std::vector<float> frame(600), isLength(c, 0.0f), isFrame(c, 1.0f);
  for (int t = 0; t < 600; ++t) frame[t] = static_cast<float>(t);
  // The two channel masks are complementary, so adding the two products picks exactly one source
  // per channel. With a length of 501, channel 1 is 0 * t + 501 in every frame, and channel 0 is t
  // + 0.
  isLength[1] = 1.0f;
  isFrame[1] = 0.0f;
  // The length arrives as an int32 of shape {1}. It has to be float and of rank 3 to broadcast
  // against the {1, c, 1} mask.
  auto lengthValue =
      w.op("reshape", {{"x", w.op("cast", {{"x", length}, {"dtype", MilWriter::s("fp32")}},
                                  Out{DataType::float32, {}})},
                       {"shape", MilWriter::ints({1, 1, 1})}});
  auto states = w.op(
      "add", {{"x", w.op("mul", {{"x", w.constant(frame, {1, 1, 600})},
                                 {"y", w.constant(isFrame, {1, c, 1})}})},
              {"y", w.op("mul", {{"x", lengthValue}, {"y", w.constant(isLength, {1, c, 1})}})}});
  // Half precision holds every integer up to 2048 exactly, so frame indices up to 599 and lengths
  // up to 600 survive the cast, and the tests can compare states without a tolerance.
  if (options.float16States) {
    states =
        w.op("cast", {{"x", states}, {"dtype", MilWriter::s("fp16")}}, Out{DataType::float16, {}});
  }
  w.output("states", states);
  w.write(file);
}

// CTC head: each input frame's channel-0 value, as a token id, at every one of its positions.
void writeCtcHead(const fs::path& file, const TinyOptions& options) {
  MilWriter w;
  auto states = w.input("states", DataType::float32, {1, 1280, 600});
  w.input("enc_len", DataType::int32, {1});
  // Channel 0 carries the frame index the encoder wrote, so a token id names the frame within the
  // encoder window that produced it.
  auto first = w.op("slice_by_index", {{"x", states},
                                       {"begin", MilWriter::ints({0, 0, 0})},
                                       {"end", MilWriter::ints({1, 1, 600})}});
  // Making the frames rows before tiling puts the copies of one frame side by side: 0, 1, 2
  // becomes 0, 0, 1, 1, 2, 2. Tiling the flat row instead would give 0, 1, 2, 0, 1, 2, and
  // collapse would no longer merge the copies into one word.
  auto column = w.op("reshape", {{"x", first}, {"shape", MilWriter::ints({600, 1})}});
  auto repeated =
      w.op("tile", {{"x", column}, {"reps", MilWriter::ints({1, options.positionsPerFrame})}});
  auto flat = w.op("reshape", {{"x", repeated},
                               {"shape", MilWriter::ints({1, 600 * options.positionsPerFrame})}});
  w.output("token_ids",
           w.op("cast", {{"x", flat}, {"dtype", MilWriter::s("int32")}}, Out{DataType::int32, {}}));
  w.write(file);
}

// The table is raw float32 in the machine's byte order with no header, so the only thing a reader
// can check is the byte count.
void writeFloats(const fs::path& file, const std::vector<float>& values) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(float)));
}

// Piece of id i: "▁w<i>".
void writeVocabulary(const fs::path& file, int size) {
  // Each piece carries the word marker, so every token that survives collapse becomes a word of
  // its own and its text gives the token id back.
  nlohmann::json pieces = nlohmann::json::array();
  for (int i = 0; i < size; ++i) pieces.push_back("\u2581w" + std::to_string(i));
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // anything loads it.
  std::ofstream(file) << pieces.dump();
}

void writeBundle(const fs::path& folder, const TinyOptions& options = {}) {
  fs::create_directories(folder / "coreml");
  fs::create_directories(folder / "assets");
  writeEncoder(folder / "coreml/lite_encoder_w48.mlmodelc", options);
  writeCtcHead(folder / "coreml/lite_ctc_head_w48.mlmodelc", options);
  writeVocabulary(folder / "assets/vocab.json", kVocabulary);
  writeFloats(folder / "assets/mel_window.bin", AudioMelSpectrogram::makeHannWindow(400, false));
  std::vector<float> filterbank;
  // Rows are appended one after another, 128 mel bands of 512 / 2 + 1 = 257 bins each, which gives
  // the 32896 values the loader expects.
  for (const auto& row : AudioMelSpectrogram::makeMelFilterbank(512, 128, 16000, 0, 8000)) {
    filterbank.insert(filterbank.end(), row.begin(), row.end());
  }
  writeFloats(folder / "assets/mel_filterbank.bin", filterbank);
}

// A fixed seed makes the signal repeatable: two calls with the same length return the same
// samples. The unsigned state wraps modulo 2^32 by design of the generator, and its upper 24 bits
// fit a float exactly, giving values from -0.5 up to but not including 0.5.
std::vector<float> noise(std::size_t samples) {
  std::vector<float> audio(samples);
  std::uint32_t state = 12345;
  for (auto& s : audio) {
    state = state * 1664525u + 1013904223u;
    s = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
  }
  return audio;
}

// Only platform::Error is turned into text. Any other exception leaves the helper and fails the
// test, so an unexpected error type cannot pass for an expected message.
std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const platform::Error& e) {
    return e.description();
  }
  return "(no error)";
}

// Ids that are not listed hold "x", so a token that should have been skipped shows up in the text.
// An id in pieces must be below size, because it indexes the vector directly.
std::vector<std::string> set(std::vector<std::pair<int, std::string>> pieces, int size = 16) {
  std::vector<std::string> vocabulary(size, "x");
  for (auto& [id, piece] : pieces) vocabulary[id] = piece;
  return vocabulary;
}

// Cores split the sequence without gap or overlap, and each window also reads up to context frames
// on both sides, clamped to the sequence. No frames give no windows.
TEST(NemotronTranscribeLiteRules, WindowsTileTheSequenceWithContext) {
  using W = Manager::Window;
  struct Case {
    std::int64_t frames, core, context;
    std::vector<W> expected;
  };
  // Each expected window is the core's begin and end, then the input's begin and end. For 1200
  // frames with core 500 and context 50, the middle core [500, 1000) reads [450, 1050), while the
  // last one stops at 1200 on both counts. The widest input is core plus twice the context: 4800
  // mel frames or 600 encoder frames, the fixed input sizes of the two models.
  const std::vector<Case> cases = {
      {2, 4000, 400, {{0, 2, 0, 2}}},                                     // 320 samples
      {4000, 4000, 400, {{0, 4000, 0, 4000}}},                            // 640 000 samples
      {4001, 4000, 400, {{0, 4000, 0, 4001}, {4000, 4001, 3600, 4001}}},  // 640 160 samples
      {500, 500, 50, {{0, 500, 0, 500}}},
      {501, 500, 50, {{0, 500, 0, 501}, {500, 501, 450, 501}}},
      {1200, 500, 50, {{0, 500, 0, 550}, {500, 1000, 450, 1050}, {1000, 1200, 950, 1200}}},
      {0, 500, 50, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Manager::windows(c.frames, c.core, c.context), c.expected) << c.frames;
  }
}

// A start time is the position of the word's first token times 0.04 s, and blanks and skipped ids
// count as positions too. In the first case the second "a" stands at position 3, hence 0.12. The
// blank between them is what keeps the equal tokens apart.
TEST(NemotronTranscribeLiteRules, CollapseAssemblesWordsFromPieces) {
  const int blank = NemotronTranscribeLiteConfig::blankId;
  struct Case {
    const char* name;
    std::vector<std::int32_t> tokens;
    std::vector<std::string> vocabulary;
    std::vector<Word> expected;
  };
  // In the out-of-range case the vocabulary has 16 entries, so 16 is the first id beyond it.
  // "<unk>" at position 0 is skipped too, which makes "ab" start at position 1, or 0.04 s. The
  // skipped ids between "a" and "b" do not split the word.
  const std::vector<Case> cases = {
      {"repeat, blank, repeat", {5, 5, blank, 5}, set({{5, "\u2581a"}}), {{"a", 0.0}, {"a", 0.12}}},
      {"pieces join; a lone marker starts an empty word that is dropped",
       {1, 2, 3, 4},
       set({{1, "\u2581He"}, {2, "llo"}, {3, "\u2581"}, {4, "\u2581world"}}),
       {{"Hello", 0.0}, {"world", 0.12}}},
      {"an empty word takes the following piece",
       {blank, blank, blank, blank, 3, 6},
       set({{3, "\u2581"}, {6, "abc"}}),
       {{"abc", 0.16}}},
      {"a first piece without marker starts a word",
       {2, 7},
       set({{2, "llo"}, {7, "\u2581\u2581x"}}),
       {{"llo", 0.0}, {"x", 0.04}}},
      {"special pieces and ids outside the vocabulary never reach the text",
       {8, 1, 16, 23862, -3, 99999, 2},
       set({{8, "<unk>"}, {1, "\u2581a"}, {2, "b"}}),
       {{"ab", 0.04}}},
      {"an empty piece starts a new word",
       {1, 9, 2},
       set({{1, "\u2581a"}, {9, ""}, {2, "b"}}),
       {{"a", 0.0}, {"b", 0.04}}},
      {"nothing", {blank, blank}, set({}), {}},
  };
  for (const auto& c : cases) {
    const auto words = Manager::collapse(c.tokens, c.vocabulary);
    ASSERT_EQ(words.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].text, c.expected[i].text) << c.name;
      EXPECT_NEAR(words[i].start, c.expected[i].start, 1e-9) << c.name;
      // Collapse knows nothing of speakers, so the field must stay unset rather than default to
      // speaker 0, which is a valid speaker.
      EXPECT_FALSE(words[i].speaker) << c.name;
    }
  }
}

TEST(NemotronTranscribeLiteRules, ResultTextTurnsRtfxAndWordJson) {
  NemotronTranscribeLiteResult empty;
  EXPECT_EQ(empty.text(), "");
  EXPECT_TRUE(empty.turns().empty());
  // With a total time of zero the factor is defined as 0 instead of dividing by zero.
  EXPECT_EQ(empty.rtfx(), 0.0);

  NemotronTranscribeLiteResult r;
  // Speaker 1 returns at the end after others have spoken, so turns must group neighbours and not
  // gather all words of one speaker. The two words without a speaker form a turn of their own.
  r.words = {{"a", 0.0, 1},
             {"b", 0.5, 1},
             {"c", 1.0, 0},
             {"d", 1.5, std::nullopt},
             {"e", 2.0, std::nullopt},
             {"f", 2.5, 1}};
  r.durationSeconds = 10;
  r.timings.totalSeconds = 2.5;
  EXPECT_EQ(r.text(), "a b c d e f");
  // Ten seconds of audio handled in 2.5 seconds gives 4, so a larger value means faster.
  EXPECT_DOUBLE_EQ(r.rtfx(), 4.0);
  const auto turns = r.turns();
  ASSERT_EQ(turns.size(), 4u);
  EXPECT_EQ(turns[0].speaker, 1);
  EXPECT_EQ(turns[0].text(), "a b");
  EXPECT_EQ(turns[1].start, 1.0);
  EXPECT_EQ(turns[2].speaker, std::nullopt);
  EXPECT_EQ(turns[2].text(), "d e");
  EXPECT_EQ(turns[3].start, 2.5);

  // A missing speaker leaves the key out instead of writing null, and ordered_json keeps the keys
  // in the order they are inserted.
  EXPECT_EQ(nlohmann::ordered_json(Word{"hi", 0.5}).dump(), R"({"text":"hi","start":0.5})");
  EXPECT_EQ(nlohmann::ordered_json(Word{"hi", 0.5, 3}).dump(),
            R"({"text":"hi","start":0.5,"speaker":3})");
  EXPECT_EQ(nlohmann::ordered_json::parse(R"({"start":1.5,"text":"yo"})").get<Word>(),
            Word("yo", 1.5));
  // An integer start is accepted as a number, and key order does not matter when reading.
  EXPECT_EQ(nlohmann::ordered_json::parse(R"({"start":1,"text":"yo","speaker":2})").get<Word>(),
            Word("yo", 1.0, 2));
  // Text and start are both required; only the speaker may be absent.
  EXPECT_THROW(nlohmann::ordered_json::parse(R"({"text":"yo"})").get<Word>(),
               nlohmann::json::exception);
  EXPECT_THROW(nlohmann::ordered_json::parse(R"({"start":1})").get<Word>(),
               nlohmann::json::exception);
}

class NemotronTranscribeLiteBundle : public ::testing::Test {
 protected:
  // The bundle sits one level below the temporary folder, so a test can delete and rewrite it
  // without touching its other files.
  fs::path folder() const { return dir.path() / "bundle"; }
  Models load() { return Models::load(folder(), MLComputeUnits::cpuOnly); }
  std::string loadError() {
    return errorText([&] { load(); });
  }
  TempDir dir;
};

TEST_F(NemotronTranscribeLiteBundle, LoadsAndReportsEachBrokenFile) {
  writeBundle(folder());
  // The capture has to exist before load() so that the message written during loading is among its
  // records.
  oslog::LogCapture capture;
  const auto models = load();
  EXPECT_EQ(models.vocabulary.size(), 23862u);
  EXPECT_EQ(models.vocabulary[7], "\u2581w7");
  EXPECT_EQ(models.melWindow.size(), 400u);
  EXPECT_FLOAT_EQ(models.melWindow[200], AudioMelSpectrogram::makeHannWindow(400, false)[200]);
  EXPECT_EQ(models.melFilterbank.size(), 32896u);
  EXPECT_EQ(models.encoder->configuration()->computeUnits, MLComputeUnits::cpuOnly);
  bool logged = false;
  for (const auto& r : capture.records()) {
    logged |= r.category == "NemotronTranscribeLiteModels" &&
              r.message == "Loaded Nemotron 3.5 Vadezorizo Veri (vocab 23862)";
  }
  EXPECT_TRUE(logged);

  const std::string prefix = "ASR processing failed: ";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string expected;
  };
  // The cases also fix the order of the checks. An empty window passes the test for whole floats,
  // as 0 is a multiple of 4, and fails on its size. When both tables and vocabulary are wrong, the
  // table error is the one reported.
  const std::vector<Case> cases = {
      {"window of 1 602 bytes",
       [](const fs::path& f) {
         std::ofstream(f / "assets/mel_window.bin") << std::string(1602, 'a');
       },
       prefix + "mel_window.bin is not a float32 table"},
      {"filterbank cut by a byte",
       [](const fs::path& f) { fs::resize_file(f / "assets/mel_filterbank.bin", 32896 * 4 - 1); },
       prefix + "mel_filterbank.bin is not a float32 table"},
      {"empty window", [](const fs::path& f) { std::ofstream(f / "assets/mel_window.bin"); },
       prefix + "Unexpected mel table sizes: window 0, filterbank 32896"},
      {"tables and vocabulary both wrong",
       [](const fs::path& f) {
         writeFloats(f / "assets/mel_filterbank.bin", std::vector<float>(10));
         writeVocabulary(f / "assets/vocab.json", 5);
       },
       prefix + "Unexpected mel table sizes: window 400, filterbank 10"},
      {"short vocabulary",
       [](const fs::path& f) { writeVocabulary(f / "assets/vocab.json", 23861); },
       prefix + "Unexpected vocabulary size 23861, expected 23862"},
      {"a number in the vocabulary",
       [](const fs::path& f) { std::ofstream(f / "assets/vocab.json") << R"(["a", 3, "b"])"; },
       prefix + "Failed to parse vocab.json (expected a JSON array)"},
      {"an object for a vocabulary",
       [](const fs::path& f) { std::ofstream(f / "assets/vocab.json") << R"({"0": "a"})"; },
       prefix + "Failed to parse vocab.json (expected a JSON array)"},
      {"no CTC head",
       [](const fs::path& f) { fs::remove_all(f / "coreml/lite_ctc_head_w48.mlmodelc"); },
       prefix + "Nemotron 3.5 Vadezorizo Veri model not found: coreml/lite_ctc_head_w48.mlmodelc"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh bundle, so damage done by one cannot cause or hide the error
    // of the next.
    fs::remove_all(folder());
    writeBundle(folder());
    c.damage(folder());
    EXPECT_EQ(loadError(), c.expected) << c.name;
  }
  // Read and syntax errors pass as they come.
  fs::remove_all(folder());
  writeBundle(folder());
  std::ofstream(folder() / "assets/vocab.json") << "[\"a\",";
  const auto syntax = loadError();
  EXPECT_NE(syntax, "(no error)");
  // Text that is not JSON has to keep the parser's own message. The array message is kept for
  // valid JSON of the wrong kind.
  EXPECT_EQ(syntax.find("expected a JSON array"), std::string::npos);
}

TEST_F(NemotronTranscribeLiteBundle, PackageIsCompiledElsewhereAndFolderStaysUnchanged) {
  writeBundle(folder());
  fs::rename(folder() / "coreml/lite_ctc_head_w48.mlmodelc",
             folder() / "coreml/lite_ctc_head_w48.mlpackage");
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder()))
      names.push_back(e.path().string());
    // Directory iteration has no guaranteed order, so the names are sorted to make the two
    // listings comparable.
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();
  Manager manager(load());
  // Compiling the package must not add or remove anything in the bundle folder. The listing
  // compares paths only, not file contents.
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(manager.transcribe(noise(320)).text(), "w0");
}

TEST_F(NemotronTranscribeLiteBundle, OlderSystemsAreRefusedBeforeAnyAccess) {
  testsupport::LoopbackHub hub;
  // The version is set for the whole process, so it is cleared again below before the test ends;
  // otherwise later tests would be refused as well.
  host::HostInfo::setOperatingSystemVersion(host::HostInfo::OperatingSystemVersion{14, 7, 0});
  const std::string refusal = "Nemotron 3.5 Vadezorizo Veri needs macOS 15 / iOS 18 or newer";
  // The folder does not exist, yet the version error must win over a missing-file error, which
  // shows that the version is checked first.
  EXPECT_EQ(errorText([&] { Models::load(dir.path() / "missing", MLComputeUnits::all); }), refusal);
  EXPECT_EQ(errorText([&] { Models::downloadAndLoad(MLComputeUnits::all, {}, dir.path()); }),
            refusal);
  EXPECT_EQ(errorText([&] { Manager::load(MLComputeUnits::all, {}, dir.path()); }), refusal);
  host::HostInfo::setOperatingSystemVersion(std::nullopt);
  EXPECT_EQ(hub.fileRequests() + hub.listingRequests(), 0u);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(NemotronTranscribeLiteBundle, DownloadsThroughTheHub) {
  testsupport::LoopbackHub hub;
  const auto remote = dir.path() / "remote";
  writeBundle(remote);
  std::ofstream(remote / "config.json") << "{}";
  hub.serveFolder(Repo(Repo::nemotron35TranscribeLite).remotePath(), remote);
  const auto models = dir.path() / "Models";
  EXPECT_EQ(Models::bundleFolder(models), models / "nemotron-3.5-transcribe-lite");
  auto manager = Manager::load(MLComputeUnits::cpuOnly, {}, models);
  EXPECT_TRUE(fs::exists(models / "nemotron-3.5-transcribe-lite/assets/mel_filterbank.bin"));
  // 960 samples are 6 mel frames, and (6 + 7) / 8 rounds down to a single encoder frame, hence one
  // word.
  EXPECT_EQ(manager->transcribe(noise(960)).text(), "w0");
  // Everything is cached now.
  const auto requests = hub.fileRequests();
  Models::downloadAndLoad(MLComputeUnits::cpuOnly, {}, models);
  // Only file requests are compared; the second load may still ask the hub for a listing.
  EXPECT_EQ(hub.fileRequests(), requests);
}

TEST_F(NemotronTranscribeLiteBundle, EncoderAndCtcWindowsAreStitched) {
  writeBundle(folder());
  Manager manager(load());
  manager.warmup();
  EXPECT_EQ(errorText([&] { manager.transcribe(noise(319)); }),
            "Invalid audio data provided. Must be at least 20ms of 16kHz audio (320 samples).");

  // 320 samples: two mel frames, one encoder frame, two token positions.
  const auto one = manager.runEncoder(noise(320));
  EXPECT_EQ(one.frameCount, 1);
  EXPECT_EQ(one.states[0], 0.0f);
  EXPECT_EQ(one.states[1], 1.0f);  // "enc_len" (2 + 7) / 8
  EXPECT_EQ(manager.runCtcHead(one.states, 1), (std::vector<std::int32_t>{0, 0}));

  // 640 160 samples: 4 001 mel frames, a second encoder window over [4000, 4001) fed from
  // 3600, and a second CTC window over [500, 501) fed from 450.
  const auto audio = noise(640160);
  const auto states = manager.runEncoder(audio);
  ASSERT_EQ(states.frameCount, 501);
  // States are stored channel by channel, so channel c at frame t is at c * e + t, with the
  // stitched frame count as stride and not the model's 600.
  const std::int64_t e = 501;
  EXPECT_EQ(states.states[0 * e + 0], 0.0f);
  EXPECT_EQ(states.states[0 * e + 499], 499.0f);
  EXPECT_EQ(states.states[0 * e + 500], 50.0f);   // frame 0 of the second window's core
  EXPECT_EQ(states.states[1 * e + 499], 501.0f);  // (4001 + 7) / 8
  EXPECT_EQ(states.states[1 * e + 500], 51.0f);   // (401 + 7) / 8
  EXPECT_EQ(states.states[1279 * e + 200], 200.0f);
  const auto tokens = manager.runCtcHead(states.states, e);
  ASSERT_EQ(tokens.size(), 1002u);
  EXPECT_EQ(tokens[998], 499);
  // Token 1000 is the first position of stitched frame 500, whose channel 0 holds 50 because its
  // encoder window began 50 frames earlier. The id therefore shows that both stitching steps took
  // the core and not the context.
  EXPECT_EQ(tokens[1000], 50);
  EXPECT_EQ(tokens[1001], 50);

  const auto result = manager.transcribe(audio);
  // The ids run 0, 0, 1, 1 up to 499, 499, then 50, 50. Each pair merges into one word, giving
  // 501.
  ASSERT_EQ(result.words.size(), 501u);
  EXPECT_EQ(result.words[499].text, "w499");
  EXPECT_NEAR(result.words[499].start, 998 * 0.04, 1e-9);
  EXPECT_EQ(result.words[500].text, "w50");
  EXPECT_NEAR(result.words[500].start, 40.0, 1e-9);
  EXPECT_DOUBLE_EQ(result.durationSeconds, 40.01);
  EXPECT_FALSE(result.timings.diarizerSeconds);
  EXPECT_GE(result.timings.totalSeconds, result.timings.encoderSeconds);

  // 640 000 samples: exactly one encoder window.
  const auto exact = manager.runEncoder(noise(640000));
  ASSERT_EQ(exact.frameCount, 500);
  // (4000 + 7) / 8 is 500 in integer division. A needless second window would leave a smaller
  // length in the last frame.
  EXPECT_EQ(exact.states[1 * 500 + 499], 500.0f);
}

TEST_F(NemotronTranscribeLiteBundle, TranscriptionMatchesTheTwoPublicPasses) {
  // transcribe feeds the CTC head as the encoder's windows come; its words must be those of
  // the two public passes over the whole states: one encoder window, windows ending inside a
  // CTC window, windows ending exactly on both, and a 1-frame last window.
  writeBundle(folder());
  Manager manager(load());
  // The counts give 38, 501, 1251, 1500 and 2001 encoder frames. From 501 on, the first CTC window
  // reads context past frame 500, so it has to wait for states from the second encoder window.
  for (const std::size_t samples : {48000u, 640160u, 1600160u, 1920000u, 2560160u}) {
    SCOPED_TRACE(samples);
    const auto audio = noise(samples);
    const auto states = manager.runEncoder(audio);
    const auto expected = Manager::collapse(manager.runCtcHead(states.states, states.frameCount),
                                            manager.models().vocabulary);
    const auto words = manager.transcribe(audio).words;
    ASSERT_EQ(words.size(), expected.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
      ASSERT_EQ(words[i].text, expected[i].text) << i;
      // Starts are compared exactly, since both ways must derive them from the same token
      // positions.
      ASSERT_EQ(words[i].start, expected[i].start) << i;
    }
  }
}

TEST_F(NemotronTranscribeLiteBundle, ShortModelOutputsAreRefusedNotOverread) {
  struct Case {
    TinyOptions options;
    std::size_t samples;
    std::string expected;
  };
  TinyOptions narrow;
  // The first 640 channels would hold plausible values, so a manager that did not compare shapes
  // would read past the end of the output instead of failing.
  narrow.encoderChannels = 640;
  narrow.float16States = false;
  TinyOptions sparse;
  sparse.positionsPerFrame = 1;
  const std::vector<Case> cases = {
      {narrow, 320,
       "ASR processing failed: Encoder returned states of shape [1, 640, 600], expected "
       "[1, 1280, 1]"},
      // 30 s: 375 encoder frames in one CTC window need 750 positions; the head gives 600.
      {sparse, 480000,
       "ASR processing failed: CTC head returned token_ids of shape [1, 600], expected 750 "
       "positions"},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder());
    writeBundle(folder(), c.options);
    // Loading has to succeed here: a throw at this point would escape errorText. The shapes are
    // therefore checked when the models run.
    Manager manager(load());
    EXPECT_EQ(errorText([&] { manager.transcribe(noise(c.samples)); }), c.expected);
    // The manager stays usable for what fits.
    if (c.options.encoderChannels == 1280) {
      // One encoder frame needs two positions, which the sparse head's 600 cover, so the earlier
      // failure must not have left any state behind.
      EXPECT_EQ(manager.transcribe(noise(320)).text(), "w0");
    }
  }
}

TEST_F(NemotronTranscribeLiteBundle, TranscribesAFileMadeBySox) {
  writeBundle(folder());
  Manager manager(load());
  const auto wav = dir.path() / "tone.wav";
  // The file is stereo at 44.1 kHz, so the manager has to mix it down and resample it to 16 kHz.
  // The duration is given some tolerance for that.
  test_support::audio::run("sox -n -r 44100 -c 2 -b 16 " +
                           test_support::audio::shellQuote(wav.string()) + " synth 0.5 sine 440");
  const auto result = manager.transcribe(wav);
  EXPECT_NEAR(result.durationSeconds, 0.5, 0.01);
  EXPECT_EQ(result.words.size(), 7u);  // 50 mel frames, 7 encoder frames, one word each
  EXPECT_EQ(errorText([&] { manager.transcribe(dir.path() / "missing.wav"); }).empty(), false);
}

}  // namespace
}  // namespace drovan
