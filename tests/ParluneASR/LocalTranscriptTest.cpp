#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Transcript/LocalTranscript.h"

namespace {

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(LocalTranscriptTest, CompactJSONWithPlatformEscaping) {
  parlune::LocalTranscript t{
      "en", 1000, {{"a/b\"c", 0, 10, false}, {"d", 10, 20, true}}, {{0, 20}}};
  EXPECT_EQ(
      t.jsonData(),
      "{\"language\":\"en\",\"durationMs\":1000,\"words\":[{\"text\":\"a\\/b\\\"c\",\"start\":0,"
      "\"end\":10,\"space\":false},{\"text\":\"d\",\"start\":10,\"end\":20,\"space\":true}],"
      "\"speech\":[[0,20]]}");
  // A recogniser's vocabulary may hold broken UTF-8; the file must stay readable JSON.
  parlune::LocalTranscript broken{"en", 0, {{"a\xff", 0, 1, false}}, {}};
  EXPECT_NE(broken.jsonData().find("\"a\xEF\xBF\xBD\""), std::string::npos);
  parlune::LocalTranscript empty{"ja", 0, {}, {}};
  EXPECT_EQ(empty.jsonData(), "{\"language\":\"ja\",\"durationMs\":0,\"words\":[],\"speech\":[]}");
}

TEST(LocalTranscriptTest, WriteReplacesOutputAndLeavesNoPart) {
  auto dir = std::filesystem::temp_directory_path() / ("parlune-t-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto out = dir / "out.json";
  { std::ofstream(out) << "old"; }
  parlune::LocalTranscript t{"en", 5, {}, {}};
  t.write(out);
  EXPECT_EQ(readFile(out), t.jsonData());
  EXPECT_FALSE(std::filesystem::exists(dir / "out.json.part"));
  EXPECT_THROW(t.write(dir / "missing" / "x.json"), std::exception);
  std::filesystem::remove_all(dir);
}

}  // namespace
