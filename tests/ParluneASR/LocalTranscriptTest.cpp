/*
 * Checks the JSON text a transcript turns into and the way that text reaches the disk. The first
 * test compares exact strings, so key order, spacing and escaping are all fixed by it. The other
 * two work in a folder named after the process id: one replaces an existing file, the other tries
 * places that must be refused, first through the check made before transcribing and then through
 * the writer itself. Both look for a leftover ".part" file beside the output.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "Transcript/LocalTranscript.h"
#include "platform/Error.h"

namespace {

// A file that cannot be opened gives an empty string, so a missing output fails the comparison and
// does not throw.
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
  // The byte 0xFF cannot occur in UTF-8; it comes out as U+FFFD, which is EF BF BD in bytes.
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
  // The writer does not create a missing parent folder.
  EXPECT_THROW(t.write(dir / "missing" / "x.json"), std::exception);
  std::filesystem::remove_all(dir);
}

TEST(LocalTranscriptTest, DestinationsThatCannotBeWrittenAreRefusedWithTheirOwnCause) {
  auto dir = std::filesystem::temp_directory_path() / ("parlune-d-" + std::to_string(::getpid()));
  // A folder placed exactly where the ".part" file of "taken.json" would have to go.
  std::filesystem::create_directories(dir / "taken.json.part");
  const auto input = dir / "in.wav";
  { std::ofstream(input) << "RIFF"; }
  struct Case {
    std::string name;
    std::filesystem::path out;
    long code;
    std::string text;
  };
  // The long name has 305 bytes, above the 255 that common file systems allow for one name.
  const Case cases[] = {
      {"the input itself", input, 512, "is the audio being transcribed"},
      {"a device", "/dev/null", 512, "not a regular file"},
      {"a folder", dir, 516, "a folder with the same name"},
      {"a missing folder", dir / "missing" / "x.json", 4, "The folder \"missing\" doesn't exist."},
      {"a name too long", dir / (std::string(300, 'n') + ".json"), 514, "is too long"},
      {"a .part that is a folder", dir / "taken.json", 516, "a folder with the same name"},
  };
  parlune::LocalTranscript t{"en", 5, {}, {}};
  auto expectRefusal = [](const Case& c, const std::function<void()>& attempt) {
    try {
      attempt();
      ADD_FAILURE() << "accepted " << c.out;
    } catch (const platform::Error& e) {
      EXPECT_EQ(e.code(), c.code) << e.description();
      EXPECT_NE(e.description().find(c.text), std::string::npos) << e.description();
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefusal(c, [&] { parlune::LocalTranscript::checkDestination(c.out, input); });
    // The writer refuses the same places on its own (the input is only known to the check).
    if (c.out != input) expectRefusal(c, [&] { t.write(c.out); });
  }
  // A refused write must leave the device in place and not swap it for a regular file.
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
  // Passing means returning without an exception.
  parlune::LocalTranscript::checkDestination(dir / "fine.json", input);
  EXPECT_FALSE(std::filesystem::exists(dir / "fine.json.part"));
  std::filesystem::remove_all(dir);
}

}  // namespace
