/*
 * Checks the repair of words lost where two windows meet, first in its parts and then as a whole.
 * The extraction cases feed hand-made decoder output for a fixed gap and state which tokens
 * survive. The key and level checks cover what that decision rests on: how words are compared and
 * how much of a stretch counts as voiced. The last test runs repairSeamGaps with real managers
 * over synthetic speech whose transcript lacks one word.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ASR/Parakeet/AsrManager.h"
#include "ASR/Parakeet/ChunkProcessor.h"
#include "Shared/Audio/ArrayAudioSampleSource.h"
#include "asrmodels/TinyParakeetBundle.h"
#include "foundation/TemporaryDirectory.h"

// Named so that its token table stays apart from the merge tests' in a unity batch.
namespace drovan::seam_repair_test {
namespace {

namespace tiny = test_support::asrmodels;
using Tokens = ChunkProcessor::Tokens;

// Numbering starts at 1 and runs to 8, so the id 77 used further down is sure to be missing from
// the vocabulary.
enum Id { kHello = 1, kWorld, kIng, kComma, kDot, kGo, kHelloCap, kCafe };

const ChunkProcessor::Vocabulary& vocabulary() {
  static const ChunkProcessor::Vocabulary v{{kHello, "\u2581hello"},
                                            {kWorld, "\u2581world"},
                                            {kIng, "ing"},
                                            {kComma, ","},
                                            {kDot, "."},
                                            {kGo, "\u2581go"},
                                            {kHelloCap, "\u2581Hello"},
                                            {kCafe, "\u2581caf\u00e9"}};
  return v;
}

std::vector<int> ids(const Tokens& t) {
  std::vector<int> out;
  for (const auto& x : t) out.push_back(x.token);
  return out;
}

// Turns id and frame pairs into the four parallel lists that extractGapTokens takes. Confidence
// and duration are the same for every token, so only the ids and frames decide a case.
Tokens extract(std::initializer_list<std::pair<int, int>> decoded,
               ChunkProcessor::SeamGapProbe probe) {
  std::vector<int> tokens, timestamps, durations;
  std::vector<float> confidences;
  for (auto [id, frame] : decoded) {
    tokens.push_back(id);
    timestamps.push_back(frame);
    confidences.push_back(0.9f);
    durations.push_back(1);
  }
  return ChunkProcessor::extractGapTokens(tokens, timestamps, confidences, durations, probe,
                                          ChunkProcessor::boundaryTokenIds(vocabulary()),
                                          vocabulary());
}

// The gap covers frames 100 to 120. The usual lead word also sits at frame 100, so a token's
// distance from it is its frame less 100.
ChunkProcessor::SeamGapProbe probe(std::optional<ChunkProcessor::WordKey> lead) {
  ChunkProcessor::SeamGapProbe p;
  p.gapStartFrame = 100;
  p.gapEndFrame = 120;
  p.leadWord = std::move(lead);
  p.tailWord = {"tail", 140};
  return p;
}

TEST(ChunkProcessorSeamRepairTest, GapTokenExtraction) {
  const ChunkProcessor::WordKey lead{"hello", 100};
  struct Case {
    const char* name;
    Tokens got;
    std::vector<int> expected;
  };
  // The cases fix the limits from both sides. Two frames from the lead word even a different word
  // is taken for its repeat; at five only an equal key is, and its comma goes with it; at seven an
  // equal key stays. At the far end a token at 119 is refused although the gap ends at 120, while
  // one at 115 is kept.
  const std::vector<Case> cases{
      {"the bound before the next word is strict", extract({{kGo, 119}}, probe(lead)), {}},
      {"a word running past the gap is dropped whole",
       extract({{kWorld, 108}, {kGo, 110}, {kIng, 121}}, probe(lead)),
       {kWorld}},
      {"a word ending inside the gap stays",
       extract({{kGo, 110}, {kIng, 115}}, probe(lead)),
       {kGo, kIng}},
      {"a first word 2 frames from the lead word is its repeat",
       extract({{kWorld, 102}, {kGo, 110}}, probe(lead)),
       {kGo}},
      {"5 frames away only an equal key repeats it",
       extract({{kHelloCap, 105}, {kComma, 106}, {kGo, 110}}, probe(lead)),
       {kGo}},
      {"5 frames away a different word stays",
       extract({{kWorld, 105}, {kGo, 110}}, probe(lead)),
       {kWorld, kGo}},
      {"7 frames away an equal key stays",
       extract({{kHello, 107}, {kGo, 110}}, probe(lead)),
       {kHello, kGo}},
      {"two closing marks keep the first",
       extract({{kGo, 110}, {kComma, 111}, {kDot, 112}}, probe(lead)),
       {kGo, kComma}},
      {"without a lead word the gap start itself counts",
       extract({{kGo, 100}, {kWorld, 110}}, probe(std::nullopt)),
       {kGo, kWorld}},
      {"a continuation piece does not start the result",
       extract({{kIng, 104}, {kGo, 110}}, probe(lead)),
       {kGo}},
  };
  // Compares the ids only, so a wrong frame would pass here; the check after the loop covers the
  // frames.
  for (const auto& c : cases) EXPECT_EQ(ids(c.got), c.expected) << c.name;
  // Timestamps of a continuation inside the gap are unchanged.
  EXPECT_EQ(extract({{kGo, 110}, {kIng, 115}}, probe(lead))[1].timestamp, 115);
}

TEST(ChunkProcessorSeamRepairTest, WordKeysAndLevels) {
  // A key drops the accent, the case and the punctuation, so that two decodings of one word
  // compare equal.
  EXPECT_EQ(ChunkProcessor::textKey({kCafe}, vocabulary()), "cafe");
  EXPECT_EQ(ChunkProcessor::textKey({kHelloCap, kComma}, vocabulary()),
            ChunkProcessor::textKey({kHello}, vocabulary()));
  // An id without a vocabulary entry stays in the key as "#77", so words that differ only in
  // unknown pieces keep different keys.
  EXPECT_EQ(ChunkProcessor::textKey({kGo, 77}, vocabulary()), "go#77");
  const auto boundary = ChunkProcessor::boundaryTokenIds(vocabulary());
  const Tokens stream{{kHello, 10, 1, 1}, {kGo, 20, 1, 1}, {kIng, 21, 1, 1}, {kComma, 22, 1, 1}};
  // Starting from the comma and looking back gives the whole word "going", with the frame of its
  // first piece, 20, and not that of "ing", 21.
  EXPECT_EQ(ChunkProcessor::wordAround(stream, 3, -1, boundary, vocabulary()),
            (ChunkProcessor::WordKey{"going", 20}));
  // Without boundary ids the token stands alone: the key is "go", although "ing" follows it.
  EXPECT_EQ(ChunkProcessor::wordAround(stream, 1, 1, std::nullopt, vocabulary()),
            (ChunkProcessor::WordKey{"go", 20}));

  // Digital silence gives the ceiling; 6 voiced frames are 0.48 s, 7 are 0.56 s.
  ChunkProcessor silent(std::make_shared<ArrayAudioSampleSource>(std::vector<float>(12800)), 12800);
  EXPECT_FLOAT_EQ(silent.seamSilenceThreshold(), 0.008f);
  std::vector<float> voiced(20 * 1280, 0.0f);
  // Seven of the twenty frames are at 0.05, well above the level of 0.008 passed below. Starting
  // one frame later leaves six of them: 6 * 0.08 = 0.48 s.
  std::fill_n(voiced.begin(), 7 * 1280, 0.05f);
  ChunkProcessor p(std::make_shared<ArrayAudioSampleSource>(voiced), 20 * 1280);
  EXPECT_NEAR(p.voicedSeconds(0, 20 * 1280, 0.008f), 0.56, 1e-9);
  EXPECT_NEAR(p.voicedSeconds(1280, 20 * 1280, 0.008f), 0.48, 1e-9);
  EXPECT_FLOAT_EQ(p.seamSilenceThreshold(), 0.008f);
}

TEST(ChunkProcessorSeamRepairTest, AWordMissingAtASeamIsDecodedAgain) {
  foundation::TemporaryDirectory folder("seam-repair-");
  const auto models = tiny::makeParakeetBundle(folder.path() / "bundle");
  AsrManager manager(ASRConfig(), models);
  AsrManager second(ASRConfig(), models);
  const int a = 40, b = 50, c = 60;
  // b is said over 8 frames inside a 39-frame pause of the transcript.
  const auto samples = tiny::speak({{a, 100, 2}, {b, 120, 8}, {c, 140, 2}}, 200 * 1280);
  ChunkProcessor processor(std::make_shared<ArrayAudioSampleSource>(samples), 200 * 1280);
  std::unordered_map<int, std::string> vocab;
  const auto pieces = tiny::vocabulary(AsrModelVersion::v3);
  // The bundle lists its pieces by position while the repair looks them up by id, so the index
  // becomes the key. The boundary ids must be taken from this same table.
  for (std::size_t i = 0; i < pieces.size(); ++i) vocab[static_cast<int>(i)] = pieces[i];
  const auto boundary = ChunkProcessor::boundaryTokenIds(vocab);
  // The transcript as a faulty seam would leave it: the audio holds b at frame 120, but the tokens
  // jump from a to c.
  const Tokens merged{{a, 100, 0.9f, 1}, {c, 140, 0.9f, 1}};
  const auto repaired =
      processor.repairSeamGaps(merged, {&manager, &second}, 2, 240000, {}, boundary, vocab,
                               std::nullopt, 0.5, processor.seamSilenceThreshold());
  EXPECT_EQ(ids(repaired), (std::vector<int>{a, b, c}));
  // The recovered token must carry its frame in the whole audio, not one counted from the start of
  // the stretch that was decoded again.
  EXPECT_EQ(repaired[1].timestamp, 120);
  // Nothing to repair when the pause holds no speech.
  const Tokens complete{{a, 100, 0.9f, 1}, {b, 120, 0.9f, 1}, {c, 140, 0.9f, 1}};
  EXPECT_EQ(ids(processor.repairSeamGaps(complete, {&manager}, 2, 240000, {}, boundary, vocab,
                                         std::nullopt, 0.5, processor.seamSilenceThreshold())),
            (std::vector<int>{a, b, c}));
}

}  // namespace
}  // namespace drovan::seam_repair_test
