// The speech-segmenter program on spoken audio with known pauses: formats, output, options
// and failures.

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SpeechSegmenterFixture.h"

namespace speech_segmenter_test {
namespace {

// --- Formats ------------------------------------------------------------------------------

class SpeechSegmenterFormatTest : public SpeechSegmenterTest,
                                  public ::testing::WithParamInterface<const char*> {};

TEST_P(SpeechSegmenterFormatTest, FindsEachPhraseWithinAQuarterSecond) {
  RunResult r = segment((audioDir() / GetParam()).string());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // --no-prints leaves nothing but the result block on standard output and nothing at all
  // on standard error.
  Parsed p = parse(r.out);
  EXPECT_TRUE(p.exact) << "unexpected output:\n" << r.out;
  EXPECT_EQ(r.err, "");
  expectNear(p.segments, phrases_);
}

INSTANTIATE_TEST_SUITE_P(Audio, SpeechSegmenterFormatTest,
                         ::testing::Values("speech.wav", "speech.flac", "speech.mp3", "speech.ogg"),
                         [](const auto& info) {
                           std::string n = info.param;
                           return n.substr(n.find('.') + 1);
                         });

TEST_F(SpeechSegmenterTest, ReadsStandardInputWhenTheFileIsADash) {
  std::vector<std::string> args{
      SPEECH_SEGMENTER_PROGRAM, "--file", "-", "--vad-model", model_, "--no-prints", "-t", "1"};
  for (const char* name : {"speech.wav", "speech.mp3"}) {
    RunResult r = run(args, audioDir() / name);
    ASSERT_EQ(r.exitCode, 0) << name << ": " << r.err;
    Parsed p = parse(r.out);
    EXPECT_TRUE(p.exact) << name << ":\n" << r.out;
    expectNear(p.segments, phrases_);
  }
}

TEST_F(SpeechSegmenterTest, DiagnosticsGoToStandardErrorOnlyWithoutNoPrints) {
  std::string wav = (audioDir() / "speech.wav").string();
  RunResult quiet = segment(wav, {}, true);
  RunResult chatty = segment(wav, {}, false);
  ASSERT_EQ(chatty.exitCode, 0) << chatty.err;
  EXPECT_EQ(chatty.out, quiet.out);
  EXPECT_NE(chatty.err, "");
  EXPECT_EQ(quiet.err, "");
}

// --- Options ------------------------------------------------------------------------------

TEST_F(SpeechSegmenterTest, ThresholdDecidesWhatCountsAsSpeech) {
  std::vector<Segment> base = segments({"--vad-threshold", "0.5"});
  std::vector<Segment> strict = segments({"--vad-threshold", "0.99"});
  std::vector<Segment> none = segments({"--vad-threshold", "1.01"});
  expectNear(base, phrases_);
  // A stricter threshold keeps only the most certain frames: less speech, never more.
  EXPECT_LT(totalSpeech(strict), totalSpeech(base) - 0.05) << describe(strict);
  for (const auto& s : strict) {
    bool inside = false;
    for (const auto& b : base) inside |= s.start >= b.start - 0.01 && s.end <= b.end + 0.01;
    EXPECT_TRUE(inside) << describe(strict) << "vs " << describe(base);
  }
  // No probability reaches a threshold above 1.
  EXPECT_TRUE(none.empty()) << describe(none);
}

TEST_F(SpeechSegmenterTest, MinSpeechDurationDropsShorterSegments) {
  // Halfway between the shortest phrase and the next: only the shortest is dropped.
  std::vector<double> lengths;
  for (const auto& p : phrases_) lengths.push_back(p.end - p.start);
  size_t shortest = std::min_element(lengths.begin(), lengths.end()) - lengths.begin();
  double next = 1e9;
  for (size_t i = 0; i < lengths.size(); ++i) {
    if (i != shortest) next = std::min(next, lengths[i]);
  }
  std::string ms = std::to_string(static_cast<int>((lengths[shortest] + next) / 2 * 1000));
  std::vector<Segment> want = phrases_;
  want.erase(want.begin() + static_cast<long>(shortest));
  expectNear(segments({"--vad-min-speech-duration-ms", ms}), want);
  expectNear(segments({"-vspd", ms}), want);
}

TEST_F(SpeechSegmenterTest, MinSilenceDurationDecidesWhichPausesSplit) {
  // The pauses are 1.5 s long: a shorter minimum silence splits at them, a longer one joins
  // all three phrases into one segment. (Before the set-up hook's patch this option set the
  // minimum speech duration instead, which dropped the phrases rather than joining them.)
  expectNear(segments({"--vad-min-silence-duration-ms", "1000"}), phrases_);
  std::vector<Segment> joined{{phrases_.front().start, phrases_.back().end}};
  expectNear(segments({"--vad-min-silence-duration-ms", "2000"}), joined);
  expectNear(segments({"-vsd", "2000"}), joined);
  // And it leaves the minimum speech duration alone: short segments are still kept.
  expectNear(
      segments({"--vad-min-silence-duration-ms", "2000", "--vad-min-speech-duration-ms", "100"}),
      joined);
}

TEST_F(SpeechSegmenterTest, MaxSpeechDurationSplitsLongSegmentsAtTheirLastPause) {
  const std::vector<std::string> joinAll{"--vad-min-silence-duration-ms", "2000"};
  auto with = [&](const char* maxSeconds) {
    std::vector<std::string> o = joinAll;
    o.insert(o.end(), {"--vad-max-speech-duration-s", maxSeconds});
    return segments(o);
  };
  // 4 s: every run of speech longer than that is cut at its pauses, phrase by phrase.
  expectNear(with("4"), phrases_);
  // 9 s: the joined segment reaches the limit during the third phrase and is cut at the
  // pause before it.
  expectNear(with("9"), {{phrases_[0].start, phrases_[1].end}, phrases_[2]});
  // Longer than the audio: nothing to split.
  expectNear(with("60"), {{phrases_.front().start, phrases_.back().end}});
}

TEST_F(SpeechSegmenterTest, SpeechPadWidensEverySegmentOnBothSides) {
  std::vector<Segment> base = segments();  // default padding is 30 ms
  std::vector<Segment> wide = segments({"--vad-speech-pad-ms", "300"});
  std::vector<Segment> none = segments({"-vp", "0"});
  ASSERT_EQ(base.size(), 3u);
  ASSERT_EQ(wide.size(), 3u);
  ASSERT_EQ(none.size(), 3u);
  for (size_t i = 0; i < base.size(); ++i) {
    EXPECT_NEAR(wide[i].start, base[i].start - 0.27, 0.011) << i;
    EXPECT_NEAR(wide[i].end, base[i].end + 0.27, 0.011) << i;
    EXPECT_NEAR(none[i].start, base[i].start + 0.03, 0.011) << i;
    EXPECT_NEAR(none[i].end, base[i].end - 0.03, 0.011) << i;
  }
}

TEST_F(SpeechSegmenterTest, SamplesOverlapAndGpuDoNotChangeTheSegments) {
  // The overlap only matters when segments are stitched for transcription, which this
  // program does not do; there is no GPU, so --use-gpu runs on the CPU.
  RunResult base = segment((audioDir() / "speech.wav").string());
  ASSERT_EQ(base.exitCode, 0) << base.err;
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--vad-samples-overlap", "0"},
        std::vector<std::string>{"-vo", "0.5"}, std::vector<std::string>{"--use-gpu"},
        std::vector<std::string>{"-ug"}}) {
    RunResult r = segment((audioDir() / "speech.wav").string(), options);
    EXPECT_EQ(r.exitCode, 0) << options[0] << ": " << r.err;
    EXPECT_EQ(r.out, base.out) << options[0];
  }
}

// --- Failures -----------------------------------------------------------------------------

TEST_F(SpeechSegmenterTest, FailsClearlyWithoutAUsableModel) {
  fs::path dir = fs::path(SPEECH_SEGMENTER_WORK_DIR) / "bad-models";
  fs::create_directories(dir);
  std::ofstream(dir / "not-a-model.bin") << "this is not a model";
  {
    // The real model cut short.
    std::ifstream in(model_, std::ios::binary);
    std::string head(100000, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream(dir / "truncated.bin", std::ios::binary) << head;
  }
  std::string wav = (audioDir() / "speech.wav").string();
  // A pipe without a writer: refused by its name, never waited on.
  if (!fs::exists(dir / "pipe.bin")) ASSERT_EQ(::mkfifo((dir / "pipe.bin").c_str(), 0600), 0);
  for (fs::path bad :
       {dir / "missing.bin", dir / "not-a-model.bin", dir / "truncated.bin", dir / "pipe.bin"}) {
    RunResult r =
        run({SPEECH_SEGMENTER_PROGRAM, "--file", wav, "--vad-model", bad.string(), "--no-prints"});
    EXPECT_EQ(r.termSignal, 0) << bad;
    EXPECT_NE(r.exitCode, 0) << bad;
    EXPECT_EQ(r.out, "") << bad;
    EXPECT_NE(r.err.find("error: failed to initialize whisper context"), std::string::npos)
        << bad << ": " << r.err;
    if (bad.filename() == "pipe.bin") {
      EXPECT_NE(r.err.find("error: the VAD model " + bad.string() + " is not a regular file"),
                std::string::npos)
          << r.err;
    }
  }
}

TEST_F(SpeechSegmenterTest, DamagedModelHeadersAreRefusedWithTheirCause) {
  fs::path dir = fs::path(SPEECH_SEGMENTER_WORK_DIR) / "damaged-models";
  fs::create_directories(dir);
  std::ifstream in(model_, std::ios::binary);
  const std::string model((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto i32At = [&](std::size_t offset) {
    std::int32_t v;
    std::memcpy(&v, model.data() + offset, 4);
    return v;
  };
  // magic, type name, version (3), window, context, layer count, 16 layer sizes, then tensors.
  const std::size_t layers = 8 + static_cast<std::size_t>(i32At(4)) + 5 * 4;
  const std::size_t firstTensor = layers + 4 + 16 * 4;
  struct Case {
    std::string name;
    std::size_t offset;
    std::int32_t value;
    std::string cause;
  };
  const Case cases[] = {
      {"dims", firstTensor, 7, "tensor 0 has 7 dimensions"},
      {"type", firstTensor + 8, -3, "unknown type code -3"},
      {"layers", layers, 2, "2 encoder layers"},
      {"extent", firstTensor + 12, -5, "empty or negative dimension"},
      {"name", firstTensor + 4, 100000, "name of tensor 0"},
      {"window", layers - 8, -1, "window or context size"},
  };
  const std::string wav = (audioDir() / "speech.wav").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string damaged = model;
    std::memcpy(damaged.data() + c.offset, &c.value, 4);
    const fs::path path = dir / (c.name + ".bin");
    std::ofstream(path, std::ios::binary) << damaged;
    RunResult r =
        run({SPEECH_SEGMENTER_PROGRAM, "--file", wav, "--vad-model", path.string(), "--no-prints"});
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("is damaged"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("error: failed to initialize whisper context"), std::string::npos)
        << r.err;
  }
}

TEST_F(SpeechSegmenterTest, AudioAtRatesNoRecordingHasIsRefused) {
  fs::path dir = fs::path(SPEECH_SEGMENTER_WORK_DIR) / "absurd-rates";
  fs::create_directories(dir);
  for (std::uint32_t rate : {1u, 999u}) {
    SCOPED_TRACE(rate);
    const fs::path path = dir / ("rate" + std::to_string(rate) + ".wav");
    const std::uint32_t bytes = 2000;
    std::ofstream wav(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { wav.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { wav.write(reinterpret_cast<const char*>(&v), 2); };
    wav << "RIFF";
    u32(36 + bytes);
    wav << "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    wav << "data";
    u32(bytes);
    wav << std::string(bytes, '\x10');
    wav.close();
    RunResult r = segment(path.string());
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("sample rate of " + std::to_string(rate) + " Hz"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("error: failed to read audio data from " + path.string()),
              std::string::npos)
        << r.err;
    // The same audio on standard input is checked the same way.
    r = run(
        {SPEECH_SEGMENTER_PROGRAM, "--file", "-", "--vad-model", model_, "--no-prints", "-t", "1"},
        path);
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("the audio in standard input has a sample rate of " +
                         std::to_string(rate) + " Hz"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("error: failed to read audio data from -"), std::string::npos) << r.err;
  }
}

TEST_F(SpeechSegmenterTest, FailsClearlyOnUnreadableAudio) {
  fs::path dir = fs::path(SPEECH_SEGMENTER_WORK_DIR) / "bad-audio";
  fs::create_directories(dir);
  std::ofstream(dir / "text.wav") << "this is not audio";
  std::ofstream(dir / "empty.mp3");
  if (!fs::exists(dir / "pipe.wav")) ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
  for (fs::path bad :
       {dir / "missing.wav", dir / "text.wav", dir / "empty.mp3", dir, dir / "pipe.wav"}) {
    RunResult r = segment(bad.string());
    EXPECT_EQ(r.termSignal, 0) << bad;
    EXPECT_NE(r.exitCode, 0) << bad;
    EXPECT_EQ(r.out, "") << bad;
    EXPECT_NE(r.err.find("error: failed to read audio data from " + bad.string()),
              std::string::npos)
        << bad << ": " << r.err;
    if (bad.filename() == "pipe.wav") {
      EXPECT_NE(r.err.find("error: the audio file " + bad.string() + " is not a regular file"),
                std::string::npos)
          << r.err;
    }
  }
}

TEST_F(SpeechSegmenterTest, ReportsNoSegmentsForSilence) {
  fs::path dir = fs::path(SPEECH_SEGMENTER_WORK_DIR) / "silence";
  fs::create_directories(dir);
  // 2 s of 16 kHz mono 16-bit zeros.
  const uint32_t samples = 32000;
  const uint32_t bytes = samples * 2;
  std::ofstream wav(dir / "silence.wav", std::ios::binary);
  auto u32 = [&](uint32_t v) { wav.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { wav.write(reinterpret_cast<const char*>(&v), 2); };
  wav << "RIFF";
  u32(36 + bytes);
  wav << "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  wav << "data";
  u32(bytes);
  wav << std::string(bytes, '\0');
  wav.close();
  RunResult r = segment((dir / "silence.wav").string());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "\nDetected 0 speech segments:\n\n");
}

}  // namespace
}  // namespace speech_segmenter_test
