// The speech-segmenter program with several compute threads. A suite of its own, labelled
// slow: threads that must all meet at every barrier are slow on a machine busy with other
// tests, a few seconds a run when they wait passively as the fixture has them.

#include <string>
#include <vector>

#include "SpeechSegmenterFixture.h"

namespace speech_segmenter_test {
namespace {

TEST_F(SpeechSegmenterTest, ThreadCountDoesNotChangeTheSegments) {
  const std::string wav = (audioDir() / "speech.wav").string();
  RunResult one = segment(wav, {"--threads", "1"});
  ASSERT_EQ(one.exitCode, 0) << one.err;
  expectNear(parse(one.out).segments, phrases_);
  RunResult three = segment(wav, {"-t", "3"});
  EXPECT_EQ(three.exitCode, 0) << three.err;
  EXPECT_EQ(three.out, one.out);
  // The program's own thread count (up to 4).
  RunResult own = segment(wav, {}, true, true);
  EXPECT_EQ(own.exitCode, 0) << own.err;
  EXPECT_EQ(own.out, one.out);
}

}  // namespace
}  // namespace speech_segmenter_test
