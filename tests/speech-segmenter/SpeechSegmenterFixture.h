#pragma once
// Runs the speech-segmenter program the way the desktop shell does (a child process with
// command-line options, reading its standard output) on spoken audio with known pauses and
// the real Silero voice-activity model.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include <string_view>
#include <vector>

namespace speech_segmenter_test {

namespace fs = std::filesystem;

// The program prints whisper.cpp's segment times, which are in centiseconds (a segment
// starting at 0.51 s prints "start = 51.00").
inline constexpr double kPrintedUnitsPerSecond = 100.0;
inline constexpr double kBoundaryTolerance = 0.25;  // seconds

struct RunResult {
  int exitCode = -1;   // -1 when the process did not exit normally
  int termSignal = 0;  // signal that ended it, if any
  std::string out;
  std::string err;
};

// The program's compute threads are an OpenMP team, whose members wait at each barrier by
// spinning before they sleep. Beside other busy programs a spinning member keeps the CPU
// from the member it waits for: a run of a few tenths of a second with four threads then
// takes minutes. The passive policy sleeps at once; it changes how the threads wait, never
// what they compute, so the segments are the same with it and without it.
inline constexpr std::string_view kWaitPolicy = "OMP_WAIT_POLICY=passive";

// This process's environment with kWaitPolicy in place of any policy it sets.
inline std::vector<std::string> programEnvironment() {
  const std::string_view name = kWaitPolicy.substr(0, kWaitPolicy.find('=') + 1);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(name)) env.emplace_back(*e);
  }
  env.emplace_back(kWaitPolicy);
  return env;
}

// Runs program with args; stdinPath (if given) becomes its standard input.
inline RunResult run(const std::vector<std::string>& args,
                     const std::optional<fs::path>& stdinPath = {}) {
  // Built before the fork: the child only duplicates descriptors and executes.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment = programEnvironment();
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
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
    execve(argv[0], argv.data(), envp.data());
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
inline Parsed parse(const std::string& out) {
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
    p.segments.push_back(
        {std::stod(m[2]) / kPrintedUnitsPerSecond, std::stod(m[3]) / kPrintedUnitsPerSecond});
  }
  p.exact = p.declared == static_cast<int>(p.segments.size());
  return p;
}

inline std::string describe(const std::vector<Segment>& segs) {
  std::ostringstream s;
  for (const auto& g : segs) s << "[" << g.start << ", " << g.end << "] ";
  return s.str();
}

inline double totalSpeech(const std::vector<Segment>& segs) {
  double t = 0;
  for (const auto& g : segs) t += g.end - g.start;
  return t;
}

inline fs::path audioDir() { return SPEECH_SEGMENTER_AUDIO_DIR; }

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
        << " exists (committed under models/); name it in SPEECH_SEGMENTER_VAD_MODEL";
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
    // One thread unless the test is about threads: however they wait, threads that must all
    // meet at every barrier crawl when the machine is busy running other tests.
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

  inline static std::vector<Segment> phrases_;
  std::string model_;
};

}  // namespace speech_segmenter_test
