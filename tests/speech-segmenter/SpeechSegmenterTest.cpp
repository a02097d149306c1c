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

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string le32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// The position of the WAV chunk `id` (its header's first byte).
std::size_t wavChunk(const std::string& wav, const char* id) {
  for (std::size_t at = 12; at + 8 <= wav.size();) {
    if (wav.compare(at, 4, id) == 0) return at;
    std::uint32_t length;
    std::memcpy(&length, wav.data() + at + 4, 4);
    at += 8 + length + (length & 1);
  }
  return std::string::npos;
}

// Cut, damaged and bit-flipped files decode without a word as shorter recordings (or as
// noise): each is refused before segmenting, with one line saying what is wrong. A flipped
// byte of WAV samples or of an MP3 frame's data changes no structure and no checksum covers
// it: those damaged files flip a byte the structure holds.
TEST_F(SpeechSegmenterTest, CutOrDamagedAudioIsRefusedWithItsCause) {
  const fs::path dir = fs::path(SPEECH_SEGMENTER_WORK_DIR) / "damaged-audio";
  fs::create_directories(dir);
  const std::string wav = slurp(audioDir() / "speech.wav"),
                    flac = slurp(audioDir() / "speech.flac"),
                    ogg = slurp(audioDir() / "speech.ogg"), mp3 = slurp(audioDir() / "speech.mp3");
  auto flipped = [](std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0xFF);
    return bytes;
  };
  auto withField = [](std::string bytes, std::size_t at, std::string value) {
    return bytes.replace(at, value.size(), value);
  };
  const std::size_t fmt = wavChunk(wav, "fmt "), data = wavChunk(wav, "data");
  ASSERT_NE(fmt, std::string::npos);
  ASSERT_NE(data, std::string::npos);
  // A frame header in the middle: the file is constant bit rate without tags, so its frames
  // are equally long and each starts with the first frame's bytes.
  const std::string header = mp3.substr(0, 3);
  const std::size_t frameLength = mp3.find(header, 1);
  ASSERT_NE(frameLength, std::string::npos);
  const std::size_t frame = mp3.size() / 2 / frameLength * frameLength;
  ASSERT_EQ(mp3.compare(frame, 3, header), 0);
  struct Case {
    std::string name;
    std::string bytes;
    std::string cause;
  } cases[] = {
      {"cut.wav", wav.substr(0, wav.size() / 2), "is cut off: its header declares"},
      {"size.wav", flipped(wav, data + 6), "is cut off: its header declares"},
      {"rate.wav", withField(wav, fmt + 12, le32(500000000)),
       "has a sample rate of 500000000 Hz, outside 1000 to 768000 Hz"},
      {"channels.wav", withField(wav, fmt + 10, std::string(2, '\0')), "has 0 channels"},
      {"cut.flac", flac.substr(0, flac.size() / 2), "is cut off or damaged: decoding ends"},
      {"flip.flac", flipped(flac, flac.size() / 2), "is cut off or damaged: decoding ends"},
      {"cut.ogg", ogg.substr(0, ogg.size() / 2), "is cut off: its last Ogg page is incomplete"},
      {"flip.ogg", flipped(ogg, ogg.size() / 2), "does not match its checksum"},
      {"cut.mp3", mp3.substr(0, mp3.size() / 2), "runs past the end of the file"},
      {"flip.mp3", flipped(mp3, frame), "is damaged: no MP3 frame starts at byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    put(path, c.bytes);
    RunResult r = segment(path.string());
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    // The cause, then the program's usual line.
    EXPECT_EQ(r.err.rfind("error: the audio in " + path.string() + " ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    EXPECT_TRUE(r.err.ends_with("\nerror: failed to read audio data from " + path.string() + "\n"))
        << r.err;
  }
  // Standard input is checked the same way.
  RunResult r = run(
      {SPEECH_SEGMENTER_PROGRAM, "--file", "-", "--vad-model", model_, "--no-prints", "-t", "1"},
      dir / "cut.ogg");
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("error: the audio in standard input is cut off"), std::string::npos)
      << r.err;
}

// What a valid file may hold besides its audio is no damage: a WAV's extra chunks before and
// after the data, a FLAC stream without its MD5 signature, ID3 tags around MP3 frames, Ogg
// streams one after another. Each gives its plain file's segments.
TEST_F(SpeechSegmenterTest, ValidFilesWithExtrasAreNotRefused) {
  const fs::path dir = fs::path(SPEECH_SEGMENTER_WORK_DIR) / "valid-extras";
  fs::create_directories(dir);
  const std::string wav = slurp(audioDir() / "speech.wav"),
                    flac = slurp(audioDir() / "speech.flac"),
                    ogg = slurp(audioDir() / "speech.ogg"), mp3 = slurp(audioDir() / "speech.mp3");
  std::string chunks = wav;
  const std::size_t data = wavChunk(chunks, "data");
  ASSERT_NE(data, std::string::npos);
  chunks.insert(data, "LIST" + le32(9) + "INFOextra" + std::string(1, '\0'));
  chunks += "junk" + le32(3) + "abc" + std::string(1, '\0');
  chunks.replace(4, 4, le32(static_cast<std::uint32_t>(chunks.size() - 8)));
  std::string noMd5 = flac;
  noMd5.replace(8 + 18, 16, std::string(16, '\0'));  // after "fLaC" and the block header
  // An ID3v2.3 tag with one title frame before the frames, an ID3v1 tag after them.
  const std::string title =
      "TIT2" + std::string("\0\0\0\x06\0\0", 6) + std::string(1, '\0') + "Pause";
  const std::string id3 = "ID3" + std::string("\x03\0\0\0\0\0", 6) +
                          std::string(1, static_cast<char>(title.size())) + title;
  const std::string tagged = id3 + mp3 + "TAG" + std::string(125, ' ');
  struct Case {
    std::string name;
    std::string bytes;
    std::string plain;
  } cases[] = {
      {"chunks.wav", chunks, "speech.wav"},
      {"nomd5.flac", noMd5, "speech.flac"},
      {"tagged.mp3", tagged, "speech.mp3"},
      {"chained.ogg", ogg + ogg, "speech.ogg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(dir / c.name, c.bytes);
    RunResult r = segment((dir / c.name).string());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(parse(r.out).exact) << r.out;
    EXPECT_EQ(r.out, segment((audioDir() / c.plain).string()).out);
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
