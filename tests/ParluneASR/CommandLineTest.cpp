/*
 * Tests the command line by calling runCommandLine in-process, with a temporary models folder and
 * in-memory streams in place of standard output and error. The fixture makes a fresh folder for
 * each test, and state passes between runs within a test only through the files there. Plain tests
 * cover the parsing helpers, the table of engine facts and the progress ticker without that
 * folder.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "CommandLine/CommandLine.h"
#include "CommandLine/Ticker.h"
#include "Engine/EngineFacts.h"
#include "Engine/LocalEngineKind.h"

namespace {

// Captures what a FILE* receives.
class Capture {
 public:
  // open_memstream keeps the addresses of buffer_ and size_ and updates both as the stream is
  // flushed or closed.
  Capture() { file_ = open_memstream(&buffer_, &size_); }
  ~Capture() {
    // Close before free: closing may still write to or move the buffer, and the caller owns the
    // memory only afterwards.
    std::fclose(file_);
    std::free(buffer_);
  }
  std::FILE* file() { return file_; }
  std::string text() {
    // Without the flush, buffer_ and size_ may lag behind what was written.
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // folders.
    home_ = std::filesystem::temp_directory_path() /
            ("parlune-cli-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(home_);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  struct Result {
    int status;
    std::string out;
    std::string err;
  };
  // Takes the arguments by value so the program name can be put in front; test cases list only
  // what follows it. The texts are copied into the result before the captures are destroyed.
  Result run(std::vector<std::string> args) {
    args.insert(args.begin(), "parlune-asr");
    Capture out, err;
    parlune::LocalASR::Setup setup;
    setup.modelsFolder = models();
    int status = parlune::runCommandLine(args, setup, out.file(), err.file());
    return {status, out.text(), err.text()};
  }
  std::filesystem::path models() { return home_ / "Models"; }

  std::filesystem::path home_;
};

TEST_F(CommandLineTest, BadArgumentsGiveOneLineAndStatusOne) {
  // In order: no command, a raw value in the wrong case, an option before the command, an option
  // without its value, an unknown and an empty command, then transcribe without its input, output
  // or language.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"status", "--engine", "Parakeet"},
      {"--engine", "parakeet", "status"},
      {"status", "--engine"},
      {"frobnicate", "--engine", "parakeet"},
      {"", "--engine", "parakeet"},
      {"transcribe", "--engine", "parakeet", "--out", "x.json", "--lang", "en"},
      {"transcribe", "--engine", "parakeet", "--in", "a.wav", "--lang", "en"},
      {"transcribe", "--engine", "parakeet", "--in", "a.wav", "--out", "x.json"},
  };
  for (const auto& args : cases) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "bad-args\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CommandLineTest, StatusAndRemove) {
  // Only home_ exists at this point, so a models folder that was never created must also read as
  // missing.
  EXPECT_EQ(run({"status", "--engine", "granite"}).out, "missing\n");

  auto folder = models() / "granite-speech-5.0-470m-nimbactc";
  std::filesystem::create_directories(folder / "GraniteSpeech.mlmodelc");
  std::FILE* f = std::fopen((folder / "tokenizer.json").c_str(), "w");
  std::fclose(f);
  EXPECT_EQ(run({"status", "--engine", "granite"}).out, "missing\n");  // no ".complete" yet
  // The marker is the only change since the last check, so it alone must turn the answer to
  // installed.
  f = std::fopen((folder / ".complete").c_str(), "w");
  std::fclose(f);
  // The first occurrence of an option wins.
  EXPECT_EQ(run({"status", "--engine", "granite", "--engine", "parakeet"}).out, "installed\n");

  // A neighbouring folder shows that remove deletes the engine's own folder and not the whole
  // models directory.
  std::filesystem::create_directories(models() / "silero-vad");
  auto r = run({"remove", "--engine", "granite"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "removed\n");
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(std::filesystem::exists(models() / "silero-vad"));
  // Removing what is not there succeeds.
  EXPECT_EQ(run({"remove", "--engine", "parakeetZh"}).out, "removed\n");
}

TEST(CommandLineParsing, OptionValueAndLangId) {
  std::vector<std::string> args = {"p", "transcribe", "--in", "--out", "o.json"};
  // The argument after an option is its value even when it looks like an option, and the same word
  // still counts as an option when looked up itself.
  EXPECT_EQ(parlune::optionValue(args, "--in").value(), "--out");
  EXPECT_EQ(parlune::optionValue(args, "--out").value(), "o.json");
  EXPECT_FALSE(parlune::optionValue({"p", "status", "--engine"}, "--engine"));

  // Zero stands for text that is not entirely a number or doesn't fit in 32 bits. 2147483647 is
  // kept, while one more gives 0 instead of being clamped.
  const std::pair<const char*, int> cases[] = {{"7", 7},
                                               {"+7", 7},
                                               {"-3", -3},
                                               {"ab", 0},
                                               {"", 0},
                                               {"2147483648", 0},
                                               {"2147483647", 2147483647},
                                               {"-2147483648", INT32_MIN},
                                               {"1 ", 0},
                                               {"+", 0},
                                               {"99999999999999999999", 0}};
  for (auto [text, value] : cases) EXPECT_EQ(parlune::parseLangId(text), value) << text;
}

// Every engine's row: its raw value parses back to it, its folder ends in its variant (remove
// relies on that), and only the own-CTC kinds are mirror-only.
TEST(EngineFactsTest, EveryRowIsConsistent) {
  using parlune::LocalEngineKind;
  // A new engine must raise this count, which also brings its author to the checks below.
  ASSERT_EQ(parlune::allEngineFacts().size(), 5u);
  for (const auto& facts : parlune::allEngineFacts()) {
    SCOPED_TRACE(std::string(facts.rawValue));
    // Checks both directions, so two rows sharing a raw value would fail here.
    EXPECT_EQ(parlune::localEngineKindFromRawValue(facts.rawValue), facts.kind);
    EXPECT_EQ(parlune::rawValue(facts.kind), facts.rawValue);
    EXPECT_EQ(parlune::directory(facts.kind).filename(), std::string(facts.variant));
    // The program's own folder is the variant's folder in the default models directory.
    EXPECT_EQ(parlune::directory(facts.kind),
              parlune::directory(facts.kind, parlune::modelsDirectory()));
    EXPECT_EQ(facts.mirrorOnly,
              facts.kind == LocalEngineKind::parakeetZh || facts.kind == LocalEngineKind::granite);
  }
  EXPECT_EQ(parlune::localEngineKindFromRawValue("Parakeet"), std::nullopt);
  EXPECT_EQ(parlune::maxSpeechSegmentSeconds(LocalEngineKind::parakeetZh), 14.0);
  EXPECT_EQ(parlune::wordMarker(LocalEngineKind::parakeet), " ");
  // These three bytes are the UTF-8 form of U+2581, the mark that starts a word in the tokenizer
  // vocabulary.
  EXPECT_EQ(parlune::wordMarker(LocalEngineKind::granite), "\xE2\x96\x81");
}

TEST(TickerTest, OneLinePerWholePercentChange) {
  Capture out;
  parlune::Ticker ticker("model", out.file());
  // Seven ticks give five lines. Percentages are cut, not rounded, so 0.509 repeats 50 and prints
  // nothing, and 0.999 is 99. 1.5 and -0.2 are clamped to 100 and 0, and the final 0.0 repeats
  // that 0.
  for (double f : {0.0, 0.501, 0.509, 0.999, 1.5, -0.2, 0.0}) ticker.tick(f);
  EXPECT_EQ(out.text(), "model = 0%\nmodel = 50%\nmodel = 99%\nmodel = 100%\nmodel = 0%\n");
}

}  // namespace
