// The mlmodel-run program as a developer uses it: .npy in, .npy out, timing line, errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "ModelTestSupport.h"

using namespace coreml_test;
using mlmodel::DataType;
using mlmodel::MilWriter;

namespace {

const std::string kProgram = std::string(DROVAN_BINARY_DIR) + "/bin/mlmodel-run";

// Builds a version 1.0 .npy file by hand: magic, two-byte header length, header text, raw data.
// Neither `descr` nor `shape` is checked against `bytes`, which lets the error tests write headers
// that contradict their data.
void writeNpy(const fs::path& p, const std::string& descr, const std::string& shape,
              const void* data, std::size_t bytes) {
  std::string header =
      "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
  // Pads with spaces so that the data starts on a multiple of 64, counting the 10 bytes before the
  // header and the newline added next. With "<f4" and "(2,)" the text is 57 characters: 68 % 64 is
  // 4, so 60 spaces follow, the header is 118 bytes and the data starts at 128.
  header.append((64 - (10 + header.size() + 1) % 64) % 64, ' ');
  header += '\n';
  std::ofstream o(p, std::ios::binary);
  // The length is given because the literal holds a zero byte, at which a plain string insertion
  // would stop.
  o.write("\x93NUMPY\x01\x00", 8);
  // Header length, low byte first, as the format requires whatever the host's byte order.
  unsigned char len[2] = {static_cast<unsigned char>(header.size() & 0xFF),
                          static_cast<unsigned char>(header.size() >> 8)};
  o.write(reinterpret_cast<const char*>(len), 2);
  o << header;
  o.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
}

// Reads the payload as 32-bit floats without looking at the type in the header, so callers check
// that through `headerOut`. A missing or very short file gives an empty vector, which then fails
// the caller's comparison.
std::vector<float> readNpyFloats(const fs::path& p, std::string* headerOut = nullptr) {
  std::ifstream in(p, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  if (all.size() < 10) return {};
  // The casts to unsigned char keep a length byte of 0x80 or more from being sign-extended.
  std::size_t hl = static_cast<unsigned char>(all[8]) | (static_cast<unsigned char>(all[9]) << 8);
  if (headerOut) *headerOut = all.substr(10, hl);
  std::vector<float> v((all.size() - 10 - hl) / 4);
  std::memcpy(v.data(), all.data() + 10 + hl, v.size() * 4);
  return v;
}

struct Result {
  // Exit code of the command, or -1 if it could not be started or did not exit normally. When the
  // time limit expires, `timeout` exits with 124, which matches none of the codes the tests
  // expect.
  int status;
  std::string out;
};

// `environment`: assignments put before the command ("NAME=value").
Result runProgram(const std::string& args, const std::string& environment = "") {
  // A program that waits for ever (on a pipe) fails its test instead of holding the suite.
  std::string cmd = environment + " timeout 20 " + kProgram + " " + args + " 2>&1";
  // popen hands the line to a shell, so the leading assignment reaches `timeout` and, by
  // inheritance, the program. Arguments are not quoted here: spaces split them and quotes in them
  // are interpreted.
  FILE* f = ::popen(cmd.c_str(), "r");
  Result r{-1, {}};
  if (!f) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  // pclose waits for the command and returns a wait status, which has to be unpacked before it can
  // be compared with an exit code.
  int st = ::pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace

// Covers a float16 input multiplied by a scalar 2 and an int32 input with 1 added, then the timing
// mode on the same model.
TEST(MlmodelRunTest, RunsAPredictionFromNpyFiles) {
  TempDir dir;
  MilWriter w;
  auto x = w.input("x", DataType::float16, {2, 2});
  auto n = w.input("n", DataType::int32, {1});
  w.output("y", w.op("mul", {{"x", x}, {"y", w.constant({2}, {}, DataType::float16)}},
                     {DataType::float16, {{2, 2}}}));
  w.output("n_out",
           w.op("add", {{"x", n}, {"y", w.constantInts({1}, {})}}, {DataType::int32, {{1}}}));
  w.write(dir.path() / "M.mlmodelc");
  const std::uint16_t half[4] = {0x3C00, 0x4000, 0xBC00, 0x3800};  // 1, 2, -1, 0.5
  writeNpy(dir.path() / "x.npy", "<f2", "(2, 2)", half, sizeof half);
  const std::int32_t len[1] = {41};
  writeNpy(dir.path() / "n.npy", "<i4", "(1,)", len, sizeof len);
  auto r = runProgram(
      (dir.path() / "M.mlmodelc").string() + " --in x=" + (dir.path() / "x.npy").string() +
      " --in n=" + (dir.path() / "n.npy").string() + " --out " + (dir.path() / "out").string());
  ASSERT_EQ(r.status, 0) << r.out;
  std::string header;
  EXPECT_EQ(readNpyFloats(dir.path() / "out" / "y.npy", &header),
            (std::vector<float>{2, 4, -2, 1}));
  // The model's output is float16, yet the file is expected to hold float32; readNpyFloats relies
  // on that.
  EXPECT_NE(header.find("'<f4'"), std::string::npos);
  EXPECT_NE(header.find("(2, 2)"), std::string::npos);
  std::ifstream nf(dir.path() / "out" / "n_out.npy", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(nf)), {});
  EXPECT_NE(all.find("'<i4'"), std::string::npos);
  std::int32_t got = 0;
  // The output has one int32 element, so the last four bytes of the file are its value: 41 + 1 =
  // 42.
  std::memcpy(&got, all.data() + all.size() - 4, 4);
  EXPECT_EQ(got, 42);

  auto timed = runProgram(
      (dir.path() / "M.mlmodelc").string() + " --in x=" + (dir.path() / "x.npy").string() +
      " --in n=" + (dir.path() / "n.npy").string() + " --threads 1 --warmup 1 --runs 3");
  ASSERT_EQ(timed.status, 0) << timed.out;
  // rfind with position 0 matches only at the start of the text. Standard error is merged into the
  // output, so a message printed ahead of the timing line would fail this too.
  EXPECT_EQ(timed.out.rfind("{\"load_ms\": ", 0), 0u) << timed.out;
  EXPECT_NE(timed.out.find("\"predict_ms\": ["), std::string::npos);
  // The warm-up run must stay out of the list: a fourth timing would add a fourth comma.
  EXPECT_EQ(std::count(timed.out.begin(), timed.out.end(), ','), 3);  // load, then 3 runs
}

TEST(MlmodelRunTest, FailsWithOneLineMessages) {
  TempDir dir;
  MilWriter w;
  auto x = w.input("x", DataType::float32, {2});
  w.output("y", w.op("relu", {{"x", x}}));
  w.write(dir.path() / "M.mlmodelc");
  const double d[2] = {1, 2};
  writeNpy(dir.path() / "d.npy", "<f8", "(2,)", d, sizeof d);
  const float f3[3] = {1, 2, 3};
  writeNpy(dir.path() / "f3.npy", "<f4", "(3,)", f3, sizeof f3);
  std::ofstream(dir.path() / "bad.npy") << "not numpy";
  writeNpy(dir.path() / "words.npy", "<f4", "(two, 1)", f3, sizeof f3);
  // 4611686018427387904 is 2^62, so the element count is 2^64, which wraps to 0 in 64-bit
  // arithmetic. An unchecked product would make the 12 bytes of data look sufficient.
  writeNpy(dir.path() / "huge.npy", "<f4", "(4611686018427387904, 4)", f3, sizeof f3);
  // A pipe holding bytes and a writer: read, it would give "not a .npy file"; opened without
  // a writer, it would block for ever. Both are refused by name before any open.
  const auto pipe = dir.path() / "pipe.npy";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Opening for both reading and writing lets the open succeed on Linux with no reader present,
  // and keeps the bytes in the pipe until the descriptor is closed after the loop.
  const int writer = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "not numpy at all", 16), 16);
  std::filesystem::create_directories(dir.path() / "folder.npy");
  // The same kind of pipe in place of the model's weights.
  MilWriter weighted;
  // A blob constant puts its values in weight.bin, so loading this model depends on that file.
  weighted.output("y", weighted.op("add", {{"x", weighted.input("x", DataType::float32, {2})},
                                           {"y", weighted.blobConstant({1, 2}, {2})}}));
  weighted.write(dir.path() / "W.mlmodelc");
  const auto weights = dir.path() / "W.mlmodelc" / "weights" / "weight.bin";
  // mkfifo fails if the path exists, so the real file goes first. This pipe gets no writer, so a
  // blocking open for reading would hang until the time limit.
  std::filesystem::remove(weights);
  ASSERT_EQ(::mkfifo(weights.c_str(), 0600), 0);
  const std::string model = (dir.path() / "M.mlmodelc").string();
  const std::string out = " --out " + (dir.path() / "o").string();
  // `expect` is a fragment of the message. Some rows hold two faults and so fix which is reported:
  // W.mlmodelc and "--function other" are given the three-element f3.npy for a two-element input,
  // but the weights or the function must be named, not the shape.
  struct Case {
    std::string args;
    const char* expect;
  } cases[] = {
      {model + " --in x=" + (dir.path() / "d.npy").string() + out, "float32, float16 or int32"},
      {model + " --in x=" + (dir.path() / "f3.npy").string() + out, "shape"},
      {model + " --in x=" + (dir.path() / "bad.npy").string() + out, "not a .npy file"},
      {model + " --in x=" + (dir.path() / "words.npy").string() + out,
       "shape dimension 'two' is not a whole number"},
      {model + " --in x=" + (dir.path() / "huge.npy").string() + out,
       "fewer values than its shape needs"},
      {model + " --in x=" + pipe.string() + out, "pipe.npy is not a regular file"},
      {model + " --in x=" + (dir.path() / "folder.npy").string() + out,
       "folder.npy is not a regular file"},
      {(dir.path() / "W.mlmodelc").string() + " --in x=" + (dir.path() / "f3.npy").string() + out,
       "weight.bin is not a regular file"},
      {model + out, "was not provided"},
      {(dir.path() / "none.mlmodelc").string() + out, "not a folder"},
      {model + " --function other --in x=" + (dir.path() / "f3.npy").string() + out, "no function"},
  };
  for (const auto& c : cases) {
    auto r = runProgram(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
    // One newline in the merged output means one line in total, so a second diagnostic on either
    // stream fails the case.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  }
  ::close(writer);
  // Bad usage exits with 2, unlike the 1 of the failures above. The input is missing here as well,
  // so the run count has to be rejected first.
  EXPECT_EQ(runProgram(model + " --runs 0").status, 2);
  EXPECT_EQ(runProgram("").status, 2);
}

// The rewrites switch takes "off" and "check"; any other value (a capitalised one, an empty
// one) leaves rewrites on and unchecked, and says so once per process on standard error.
TEST(MlmodelRunTest, AnUnknownRewritesValueIsReportedOnce) {
  // A null `value` stands for an unset variable, which is silent, while an empty string is a set
  // but unknown value and warns.
  struct Case {
    const char* value;
    bool enabled;
    bool checked;
    bool warned;
  } cases[] = {
      {nullptr, true, false, false}, {"off", false, false, false}, {"check", true, true, false},
      {"OFF", true, false, true},    {"CHECK", true, false, true}, {"maybe", true, false, true},
      {"", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(not set)");
    const auto v = coreml::mil::parseRewritesVariable(c.value);
    EXPECT_EQ(v.enabled, c.enabled);
    EXPECT_EQ(v.checked, c.checked);
    // Fatal on mismatch, because the block below dereferences the warning. The null row expects no
    // warning, so its `value` is never joined to a string there.
    ASSERT_EQ(v.warning.has_value(), c.warned);
    if (c.warned) {
      EXPECT_NE(v.warning->find(std::string("PARLUNE_COREML_REWRITES is \"") + c.value + "\""),
                std::string::npos)
          << *v.warning;
      EXPECT_NE(v.warning->find("\"off\" nor \"check\""), std::string::npos) << *v.warning;
      EXPECT_NE(v.warning->find("rewrites stay on, unchecked"), std::string::npos) << *v.warning;
    }
  }

  TempDir dir;
  MilWriter w;
  w.output("y", w.op("relu", {{"x", w.input("x", DataType::float32, {2})}}));
  w.write(dir.path() / "M.mlmodelc");
  const float x[2] = {-1, 2};
  writeNpy(dir.path() / "x.npy", "<f4", "(2,)", x, sizeof x);
  // One warm-up and three runs make four predictions in one process, so a warning issued per
  // prediction would be counted more than once.
  const std::string args = (dir.path() / "M.mlmodelc").string() +
                           " --in x=" + (dir.path() / "x.npy").string() + " --warmup 1 --runs 3";
  // The shell strips the quotes from '', so the program sees the variable set to an empty value.
  for (const char* value : {"maybe", "OFF", "''", "check"}) {
    SCOPED_TRACE(value);
    auto r = runProgram(args, std::string("PARLUNE_COREML_REWRITES=") + value);
    ASSERT_EQ(r.status, 0) << r.out;
    const bool accepted = std::string(value) == "check";
    std::size_t lines = 0;
    // Counts the occurrences of the warning, resuming one character past the last match. It can be
    // found here because runProgram merges standard error into `out`.
    for (std::size_t at = r.out.find("PARLUNE_COREML_REWRITES is"); at != std::string::npos;
         at = r.out.find("PARLUNE_COREML_REWRITES is", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, accepted ? 0u : 1u) << r.out;
  }
}
