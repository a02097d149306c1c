// Runs the speech-segmenter program the way the desktop shell does (a child process with
// command-line options, reading its standard output) on spoken audio with known pauses and
// the real Silero voice-activity model.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The program prints whisper.cpp's segment times, which are in centiseconds (a segment
// starting at 0.51 s prints "start = 51.00").
constexpr double kPrintedUnitsPerSecond = 100.0;
constexpr double kBoundaryTolerance = 0.25;  // seconds

struct RunResult {
  int exitCode = -1;    // -1 when the process did not exit normally
  int termSignal = 0;   // signal that ended it, if any
  std::string out;
  std::string err;
};

// Runs program with args; stdinPath (if given) becomes its standard input.
RunResult run(const std::vector<std::string>& args, const std::optional<fs::path>& stdinPath = {}) {
  int outPipe[2];
  int errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int in = open(stdinPath ? stdinPath->c_str() : "/dev/null", O_RDONLY);
    if (in < 0) _exit(126);
    dup2(in, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(errPipe[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  RunResult r;
  std::array<pollfd, 2> fds{{{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.termSignal = WTERMSIG(status);
  return r;
}

struct Segment {
  double start;
  double end;
};

struct Parsed {
  bool exact = false;  // output is exactly the program's result block and nothing else
  int declared = -1;   // the count in "Detected %d speech segments:"
  std::vector<Segment> segments;
};

// Parses standard output of a --no-prints run: an empty line, "Detected N speech
// segments:", N lines "Speech segment i: start = S, end = E" and an empty line.
Parsed parse(const std::string& out) {
  static const std::regex header(R"(Detected (\d+) speech segments:)");
  static const std::regex line(R"(Speech segment (\d+): start = (\d+\.\d\d), end = (\d+\.\d\d))");
  Parsed p;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  if (out.empty() || out.back() != '\n' || lines.size() < 3) return p;
  std::smatch m;
  if (!lines.front().empty() || !lines.back().empty()) return p;
  if (!std::regex_match(lines[1], m, header)) return p;
  p.declared = std::stoi(m[1]);
  for (size_t i = 2; i + 1 < lines.size(); ++i) {
    if (!std::regex_match(lines[i], m, line)) return p;
    if (std::stoi(m[1]) != static_cast<int>(i - 2)) return p;
    p.segments.push_back({std::stod(m[2]) / kPrintedUnitsPerSecond,
                          std::stod(m[3]) / kPrintedUnitsPerSecond});
  }
  p.exact = p.declared == static_cast<int>(p.segments.size());
  return p;
}

std::string describe(const std::vector<Segment>& segs) {
  std::ostringstream s;
  for (const auto& g : segs) s << "[" << g.start << ", " << g.end << "] ";
  return s.str();
}

double totalSpeech(const std::vector<Segment>& segs) {
  double t = 0;
  for (const auto& g : segs) t += g.end - g.start;
  return t;
}

fs::path audioDir() { return SPEECH_SEGMENTER_AUDIO_DIR; }

class SpeechSegmenterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::ifstream in(audioDir() / "speech.timeline");
    phrases_.clear();
    for (double s, e; in >> s >> e;) phrases_.push_back({s, e});
  }

  void SetUp() override {
    ASSERT_TRUE(fs::exists(SPEECH_SEGMENTER_PROGRAM)) << SPEECH_SEGMENTER_PROGRAM;
    ASSERT_EQ(phrases_.size(), 3u) << "missing or bad " << audioDir() / "speech.timeline";
    model_ = findModel();
    if (const char* env = std::getenv("SPEECH_SEGMENTER_VAD_MODEL"); env && *env) {
      ASSERT_FALSE(model_.empty())
          << "SPEECH_SEGMENTER_VAD_MODEL names " << env << ", which does not exist";
    }
    ASSERT_FALSE(model_.empty())
        << "The Silero voice-activity model in ggml form is missing: none of "
        << SPEECH_SEGMENTER_MODEL_CANDIDATES
        << " exists (shared/models beside the checkout); name it in SPEECH_SEGMENTER_VAD_MODEL";
  }

  static std::string findModel() {
    if (const char* env = std::getenv("SPEECH_SEGMENTER_VAD_MODEL"); env && *env) {
      return fs::is_regular_file(env) ? env : "";
    }
    std::istringstream candidates(SPEECH_SEGMENTER_MODEL_CANDIDATES);
    for (std::string c; std::getline(candidates, c, '|');) {
      if (!c.empty() && fs::is_regular_file(c)) return c;
    }
    return "";
  }

  RunResult segment(const std::string& file, const std::vector<std::string>& options = {},
                    bool noPrints = true, bool defaultThreads = false) {
    std::vector<std::string> args{SPEECH_SEGMENTER_PROGRAM, "--file", file, "--vad-model", model_};
    if (noPrints) args.push_back("--no-prints");
    // One thread unless the test is about threads: the compute threads wait for each other
    // by spinning, which crawls when the machine is busy running other tests.
    bool threads = std::any_of(options.begin(), options.end(),
                               [](const std::string& o) { return o == "-t" || o == "--threads"; });
    if (!threads && !defaultThreads) args.insert(args.end(), {"--threads", "1"});
    args.insert(args.end(), options.begin(), options.end());
    return run(args);
  }

  // Runs on the WAV file and returns the segments, failing the test on any other outcome.
  std::vector<Segment> segments(const std::vector<std::string>& options = {}) {
    RunResult r = segment((audioDir() / "speech.wav").string(), options);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Parsed p = parse(r.out);
    EXPECT_TRUE(p.exact) << "unexpected output:\n" << r.out;
    return p.segments;
  }

  static void expectNear(const std::vector<Segment>& got, const std::vector<Segment>& want,
                         double tolerance = kBoundaryTolerance) {
    ASSERT_EQ(got.size(), want.size()) << "got " << describe(got) << "want " << describe(want);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].start, want[i].start, tolerance) << "segment " << i;
      EXPECT_NEAR(got[i].end, want[i].end, tolerance) << "segment " << i;
    }
  }

  static std::vector<Segment> phrases_;
  std::string model_;
};

std::vector<Segment> SpeechSegmenterTest::phrases_;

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
  std::vector<std::string> args{SPEECH_SEGMENTER_PROGRAM, "--file", "-", "--vad-model", model_,
                                "--no-prints", "-t", "1"};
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
  expectNear(segments({"--vad-min-silence-duration-ms", "2000", "--vad-min-speech-duration-ms",
                       "100"}),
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

TEST_F(SpeechSegmenterTest, SamplesOverlapThreadsAndGpuDoNotChangeTheSegments) {
  // The overlap only matters when segments are stitched for transcription, which this
  // program does not do; threads split the work without changing it; there is no GPU.
  RunResult base = segment((audioDir() / "speech.wav").string());
  ASSERT_EQ(base.exitCode, 0) << base.err;
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--vad-samples-overlap", "0"},
        std::vector<std::string>{"-vo", "0.5"},
        std::vector<std::string>{"--threads", "3"},
        std::vector<std::string>{"--use-gpu"}}) {
    RunResult r = segment((audioDir() / "speech.wav").string(), options);
    EXPECT_EQ(r.exitCode, 0) << options[0] << ": " << r.err;
    EXPECT_EQ(r.out, base.out) << options[0];
  }
  // The program's own thread count (up to 4).
  RunResult r = segment((audioDir() / "speech.wav").string(), {}, true, true);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, base.out);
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
  for (fs::path bad : {dir / "missing.bin", dir / "not-a-model.bin", dir / "truncated.bin"}) {
    RunResult r = run({SPEECH_SEGMENTER_PROGRAM, "--file", wav, "--vad-model", bad.string(),
                       "--no-prints"});
    EXPECT_EQ(r.termSignal, 0) << bad;
    EXPECT_NE(r.exitCode, 0) << bad;
    EXPECT_EQ(r.out, "") << bad;
    EXPECT_NE(r.err.find("error: failed to initialize whisper context"), std::string::npos)
        << bad << ": " << r.err;
  }
}

TEST_F(SpeechSegmenterTest, FailsClearlyOnUnreadableAudio) {
  fs::path dir = fs::path(SPEECH_SEGMENTER_WORK_DIR) / "bad-audio";
  fs::create_directories(dir);
  std::ofstream(dir / "text.wav") << "this is not audio";
  std::ofstream(dir / "empty.mp3");
  for (fs::path bad : {dir / "missing.wav", dir / "text.wav", dir / "empty.mp3", dir}) {
    RunResult r = segment(bad.string());
    EXPECT_EQ(r.termSignal, 0) << bad;
    EXPECT_NE(r.exitCode, 0) << bad;
    EXPECT_EQ(r.out, "") << bad;
    EXPECT_NE(r.err.find("error: failed to read audio data from " + bad.string()),
              std::string::npos)
        << bad << ": " << r.err;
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
