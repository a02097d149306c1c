/*
 * Tests the streaming LS-EEND diarizer layer by layer against a tiny model written to a temporary
 * folder. Metadata fixes the sizes; the feature provider turns audio into overlapping feature
 * chunks through a queue; each chunk is loaded into an input that also holds the recurrent state,
 * and the model advances that state in place while returning speaker rows. The diarizer joins
 * these parts to a timeline. Much of the checking compares two routes to one result, such as
 * piecewise against whole feeding, or a rollback against an undisturbed run. Chunks must therefore
 * be emitted and predicted in order, since the state carries over from one to the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Diarizer/LSEEND/LSEENDDiarizer.h"
#include "Diarizer/LSEEND/LSEENDError.h"
#include "Diarizer/LSEEND/LSEENDFeatureProvider.h"
#include "Diarizer/LSEEND/LSEENDInput.h"
#include "Diarizer/LSEEND/LSEENDMetadata.h"
#include "Diarizer/LSEEND/LSEENDModel.h"
#include "Diarizer/LSEEND/LSEENDState.h"
#include "Diarizer/LSEEND/StreamingChunkQueue.h"
#include "LSEENDTestModels.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/ModelHub/ModelHub.h"
#include "audio/TestAudio.h"
#include "hub/LoopbackHub.h"

namespace drovan {
namespace {

using test_support::audio::TempDir;

// The parts under test take their sizes from the same JSON that the test model carries, so
// features prepared with this metadata fit that model.
LSEENDMetadata smallMetadata(std::int64_t chunkSize = 10) {
  return LSEENDMetadata::fromJSON(lseendtest::configJSON(chunkSize));
}

// Runs f and returns the case of the LSEENDError it throws; any other exception passes through and
// fails the test. If nothing is thrown, the failure is recorded first, so the returned value can't
// make a comparison with notInitialized pass unnoticed.
template <class F>
LSEENDError::Case caseOf(F&& f) {
  try {
    f();
  } catch (const LSEENDError& e) {
    return e.errorCase();
  }
  ADD_FAILURE() << "no LSEENDError";
  return LSEENDError::Case::notInitialized;
}

std::vector<float> floats(const coreml::MLMultiArray& a) { return a.toFloats(); }

// Two tones taking turns at 8 kHz after half a second of silence: `first` for `seconds`,
// then the other. The silence gives the running mean a floor to rise from.
std::vector<float> turns(double first, double second, double seconds) {
  // The length applies to each tone, so the result has 4000 + 2n samples: 36000 for two seconds,
  // which is 4.5 s in all.
  const auto n = static_cast<std::size_t>(seconds * 8000);
  auto audio = test_support::audio::makeSilence(4000);
  for (double tone : {first, second}) {
    auto part = test_support::audio::makeTone(tone, 8000, n);
    audio.insert(audio.end(), part.begin(), part.end());
  }
  return audio;
}

TEST(LSEENDMetadata, DecodesSnakeAndCamelCaseAndDerivesSizes) {
  const auto snake = LSEENDMetadata::fromJSON(lseendtest::configJSON(10, 4, true));
  const auto camel = LSEENDMetadata::fromJSON(lseendtest::configJSON(10, 4, false));
  EXPECT_EQ(snake, camel);
  // Writing and reading back must lose nothing, because the comparison covers the whole record.
  EXPECT_EQ(LSEENDMetadata::fromJSON(snake.toJSON()), snake);
  EXPECT_EQ(snake.chunkSize, 10);
  EXPECT_FLOAT_EQ(snake.frameDurationSeconds, 0.1f);
  EXPECT_EQ(snake.melFrames(), 115);
  EXPECT_EQ(snake.nFFT(), 256);
  EXPECT_EQ(snake.headDim(), 4);

  LSEENDMetadata m = snake;
  // A chunk of one row needs just its own frame with the context on both sides, so the subsampling
  // must drop out of the result.
  m.chunkSize = 1;
  m.subsampling = 7;
  EXPECT_EQ(m.melFrames(), 2 * m.contextSize + 1);
  // The transform length is the smallest power of two that holds the window: 400 gives 512, 512
  // stays, and 513 jumps to 1024. Zero stays zero instead of becoming 1.
  for (auto [win, fft] : {std::pair{400, 512}, {512, 512}, {1, 1}, {0, 0}, {513, 1024}}) {
    m.winLength = win;
    EXPECT_EQ(m.nFFT(), fft) << win;
  }

  // Extra members are ignored; every one of the sixteen is required.
  std::string extra = lseendtest::configJSON();
  // Position 1 is directly behind the opening brace, so the added member comes first and its comma
  // keeps the JSON valid.
  extra.insert(1, "\"export_tool\": \"x\", ");
  EXPECT_EQ(LSEENDMetadata::fromJSON(extra), snake);
  const char* members[] = {"chunk_size",   "frame_duration_seconds",
                           "max_speakers", "sample_rate",
                           "max_nspks",    "hop_length",
                           "win_length",   "n_mels",
                           "context_size", "subsampling",
                           "conv_delay",   "n_units",
                           "n_heads",      "enc_n_layers",
                           "dec_n_layers", "conv_kernel_size"};
  for (const char* member : members) {
    std::string text = lseendtest::configJSON();
    // The quotes belong to the search so that a name can't be found inside a longer one.
    const auto at = text.find(std::string("\"") + member + "\"");
    ASSERT_NE(at, std::string::npos);
    text.replace(at + 1, 1, "x");  // "xhunk_size": the member is gone
    EXPECT_ANY_THROW(LSEENDMetadata::fromJSON(text)) << member;
  }
  std::string wrongType = lseendtest::configJSON();
  // Puts quotes around the number 23, which makes it a string; a number written as text must not
  // be converted silently.
  wrongType.replace(wrongType.find("23"), 2, "\"23\"");
  EXPECT_ANY_THROW(LSEENDMetadata::fromJSON(wrongType));
}

TEST(LSEENDMetadata, UnusableGeometryIsAnInitializationFailure) {
  // Each row breaks one property of metadata that is otherwise valid, so a failure points to a
  // single check.
  struct Case {
    const char* what;
    void (*change)(LSEENDMetadata&);
  };
  const Case cases[] = {
      {"no heads", [](LSEENDMetadata& m) { m.nHeads = 0; }},
      {"heads not dividing units", [](LSEENDMetadata& m) { m.nHeads = 3; }},
      {"zero chunk", [](LSEENDMetadata& m) { m.chunkSize = 0; }},
      {"negative mels", [](LSEENDMetadata& m) { m.nMels = -1; }},
      {"zero subsampling", [](LSEENDMetadata& m) { m.subsampling = 0; }},
      {"negative mel right context", [](LSEENDMetadata& m) { m.contextSize = 5; }},
      {"hop beyond half a window", [](LSEENDMetadata& m) { m.hopLength = 200; }},
      {"zero frame duration", [](LSEENDMetadata& m) { m.frameDurationSeconds = 0; }},
      {"overflowing chunk", [](LSEENDMetadata& m) { m.chunkSize = std::int64_t(1) << 40; }},
      {"overflowing state",
       [](LSEENDMetadata& m) {
         // With one head the head dimension equals the unit count, and the retention state is
         // square in it: 2^20 × 2^20 = 2^40 values per matrix. The size has to be refused before
         // anything is allocated.
         m.nUnits = std::int64_t(1) << 20;
         m.nHeads = 1;
       }},
  };
  for (const Case& c : cases) {
    LSEENDMetadata m = smallMetadata();
    // The rule is checked twice, directly and by way of JSON, so that parsing can't let through
    // what validate refuses.
    c.change(m);
    EXPECT_EQ(caseOf([&] { m.validate(); }), LSEENDError::Case::initializationFailed) << c.what;
    EXPECT_EQ(caseOf([&] { LSEENDMetadata::fromJSON(m.toJSON()); }),
              LSEENDError::Case::initializationFailed)
        << c.what;
  }
}

TEST(LSEENDState, ResetAndCopyKeepArraysApart) {
  LSEENDState state(smallMetadata());
  EXPECT_EQ(state.encRetKv()->shape(), (std::vector<std::int64_t>{2, 1, 2, 4, 4}));
  EXPECT_EQ(state.cnnWindow()->shape(), (std::vector<std::int64_t>{1, 8, 4}));
  EXPECT_EQ(state.decRetKv()->shape(), (std::vector<std::int64_t>{1, 3, 2, 4, 4}));
  // The arrays start on a 64-byte boundary.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(state.encConvCache()->dataPointer()) % 64, 0u);
  // Each array gets its own marker, 3, 4, 5 and so on, so two arrays swapped while copying would
  // be noticed.
  for (int i = 0; i < LSEENDState::kArrayCount; ++i) state.array(i)->setNumber(0, 3.0 + i);

  LSEENDState copy = state.copy();
  for (int i = 0; i < LSEENDState::kArrayCount; ++i) {
    EXPECT_NE(copy.array(i).get(), state.array(i).get());
    EXPECT_EQ(copy.array(i)->number(0), 3.0 + i);
    // Writing to the copy after the comparison proves that the two don't share storage; different
    // array objects alone would not show that.
    copy.array(i)->setNumber(0, -1);
    EXPECT_EQ(state.array(i)->number(0), 3.0 + i);
  }
  const auto* kept = state.decRetKv().get();
  state.reset();
  // Reset clears the values but keeps the array objects, so whoever holds a pointer to one goes on
  // seeing the current state.
  EXPECT_EQ(state.decRetKv().get(), kept);
  for (int i = 0; i < LSEENDState::kArrayCount; ++i) {
    for (float v : floats(*state.array(i))) ASSERT_EQ(v, 0.0f);
  }
  // The argument is the target: the markers of -1 move from copy into state, which had just been
  // zeroed.
  copy.copy(state);
  EXPECT_EQ(state.encRetScale()->number(0), -1.0);
}

TEST(StreamingChunkQueue, ChunksDoNotDependOnHowTheFloatsArrive) {
  std::vector<float> values(500);
  // Counting from 1 leaves 0 free to mean padding.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i + 1);
  auto drain = [](StreamingChunkQueue& q) {
    std::vector<std::vector<float>> chunks;
    for (auto c = q.popNextChunk(); !c.empty(); c = q.popNextChunk()) {
      chunks.emplace_back(c.begin(), c.end());
    }
    return chunks;
  };
  // Chunk 7 items of stride 2, 3 items before, 1 after.
  StreamingChunkQueue whole(7, 3, 1, 2);
  // The queue starts with its left context already filled with zeros: 3 items × 2 floats = 6. A
  // padded chunk is (3 + 7 + 1) × 2 = 22 floats.
  EXPECT_EQ(whole.unreadFloats(), 6);
  EXPECT_EQ(whole.paddedChunkFloats(), 22);
  whole.append(values);
  // 506 floats are unread, the 6 zeros and the 500 values. Context takes 8 of them once and each
  // chunk consumes 14, so 498 / 14 gives 35 chunks with a remainder that waits.
  EXPECT_EQ(whole.readyChunks(), (506 - 8) / 14);
  const auto expected = drain(whole);
  ASSERT_EQ(expected.size(), 35u);
  EXPECT_EQ(expected[0][5], 0.0f);
  EXPECT_EQ(expected[0][6], 1.0f);
  EXPECT_EQ(expected[1][0], expected[0][14]);  // consecutive chunks overlap by the context

  // Covers pieces smaller than one item, pieces that split items, exactly one padded chunk, and
  // several chunks at once.
  for (std::size_t piece : {1u, 3u, 13u, 22u, 64u}) {
    StreamingChunkQueue q(7, 3, 1, 2);
    std::vector<std::vector<float>> chunks;
    for (std::size_t at = 0; at < values.size(); at += piece) {
      q.append(std::span<const float>(values).subspan(at, std::min(piece, values.size() - at)));
      auto more = drain(q);
      chunks.insert(chunks.end(), more.begin(), more.end());
    }
    EXPECT_EQ(chunks, expected) << piece;
    // The bound is 108 floats, far below the 506 that pass through, so consumed floats must be
    // removed along the way.
    EXPECT_LE(q.capacity(), 2u * 22u + 64u) << "compaction keeps the buffer small";
  }

  StreamingChunkQueue all(7, 3, 1, 2);
  all.append(values);
  const auto slice = all.popAllChunks();
  // All the chunks come as one run in which the shared context appears once: 35 × 14 + 8 = 498
  // floats. Only 490 are consumed, since the last 8 are still context for what follows.
  EXPECT_EQ(slice.size(), 35u * 14u + 8u);
  EXPECT_EQ(all.readyChunks(), 0);
  EXPECT_FALSE(all.hasChunk());
  all.reset();
  EXPECT_EQ(all.unreadFloats(), 6);
  // Even a freshly reset queue is not empty, because the zero padding counts as content.
  EXPECT_FALSE(all.isEmpty());
}

TEST(LSEENDFeatureProvider, ReleasesChunksAtTheWorkedSampleCounts) {
  LSEENDFeatureProvider provider(smallMetadata());
  EXPECT_EQ(provider.flushSampleCount(), 2688);
  // Two zeros for the rows the model's delay makes meaningless, then ones. The first chunk reads
  // the first ten entries, later ones read only ones.
  EXPECT_EQ(provider.decoderMaskPattern(),
            (std::vector<float>{0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  const auto audio = test_support::audio::makeTone(lseendtest::kToneA, 8000, 20000);
  auto feed = [&](std::size_t from, std::size_t to) {
    provider.enqueueAudio(std::span<const float>(audio).subspan(from, to - from), std::nullopt,
                          true);
  };
  // A mel frame k is centred on sample 80k and needs 128 samples after that. The hundredth frame,
  // k = 99, is complete at 7920 + 128 = 8048 samples, so one sample less must release nothing.
  feed(0, 8047);
  EXPECT_EQ(provider.cmnCount(), 0);
  feed(8047, 8048);
  EXPECT_EQ(provider.cmnCount(), 100);
  // The first chunk takes 12 zero frames as left context and 103 real ones. The 100 available
  // frames are not enough, and since frames come in hundreds, it has to wait for 200.
  EXPECT_EQ(provider.emitNextChunk(), nullptr);
  feed(8048, 16047);
  EXPECT_EQ(provider.emitNextChunk(), nullptr);
  feed(16047, 16048);
  EXPECT_EQ(provider.cmnCount(), 200);
  LSEENDInput* first = provider.emitNextChunk();
  ASSERT_NE(first, nullptr);
  // The mask's leading zeros are reported as warm-up, so the model returns 8 rows for this chunk
  // instead of 10.
  EXPECT_EQ(first->warmupFrames(), 2);
  EXPECT_EQ(first->melFeatures()->count(), 115 * 23);
  EXPECT_EQ(floats(*first->decoderMask()), (std::vector<float>{0, 0, 1, 1, 1, 1, 1, 1, 1, 1}));
  // The left context of the first chunk is the queue's initial zero frames.
  const auto mel = floats(*first->melFeatures());
  for (int i = 0; i < 12 * 23; ++i) ASSERT_EQ(mel[i], 0.0f);
  EXPECT_NE(mel[13 * 23 + 3], 0.0f);
  EXPECT_EQ(provider.emitNextChunk(), nullptr);

  provider.drainRightContextWithSilence(true);
  // 176 is what a 256-point window leaves over after one hop of 80. Beyond that the audio must be
  // a whole number of 8000-sample chunks, or the last samples would stay behind unprocessed.
  EXPECT_EQ((provider.unreadAudioSamples() - 176) % 8000, 0);
  int more = 0;
  while (LSEENDInput* next = provider.emitNextChunk()) {
    EXPECT_EQ(next->warmupFrames(), 0);
    EXPECT_EQ(floats(*next->decoderMask()), std::vector<float>(10, 1.0f));
    ++more;
  }
  // Two more: the second model chunk's frames and the two the model's delay holds back,
  // which need the third.
  EXPECT_EQ(more, 2);
}

TEST(LSEENDFeatureProvider, RollbackAndPiecewiseFeedingReproduceTheSameChunks) {
  const auto audio = turns(lseendtest::kToneA, lseendtest::kToneB, 2.0);
  auto chunksOf = [](LSEENDFeatureProvider& p) {
    std::vector<std::vector<float>> out;
    while (LSEENDInput* in = p.emitNextChunk()) out.push_back(floats(*in->melFeatures()));
    return out;
  };
  LSEENDFeatureProvider reference(smallMetadata());
  reference.enqueueAudio(audio, std::nullopt, true);
  const auto expected = chunksOf(reference);
  // 36000 samples complete 449 mel frames, of which 400 are released in hundreds. Chunk n needs
  // 100n + 3 frames: the third fits with 303, a fourth would need 403.
  ASSERT_EQ(expected.size(), 3u);

  LSEENDFeatureProvider pieces(smallMetadata());
  std::vector<std::vector<float>> got;
  // Pieces grow as 1, 10, 37, 118 and so on, so boundaries fall at uneven places. The flag follows
  // the parity of the offset, which mixes both values; the last piece starts at 14732 and passes
  // true, as the reference does.
  for (std::size_t at = 0, piece = 1; at < audio.size(); at += piece, piece = piece * 3 + 7) {
    const std::size_t n = std::min(piece, audio.size() - at);
    pieces.enqueueAudio(std::span<const float>(audio).subspan(at, n), std::nullopt, at % 2 == 0);
    auto more = chunksOf(pieces);
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_EQ(got, expected);

  LSEENDFeatureProvider rolled(smallMetadata());
  // Half is 18000 samples, enough for one chunk with frames and audio left over. The snapshot has
  // to bring back those remainders too, not only the counters.
  const std::size_t half = audio.size() / 2;
  rolled.enqueueAudio(std::span<const float>(audio).first(half), std::nullopt, true);
  auto before = chunksOf(rolled);
  // A marker in the model state; the later 9.0 shows whether the snapshot holds its own copy or
  // just refers to the live arrays.
  rolled.input().state().encRetScale()->setNumber(0, 7.0);
  auto snapshot = rolled.takeSnapshot();
  const std::int64_t count = rolled.cmnCount();
  // Everything from here to the rollback is meant to be undone: more audio, emitted chunks, a
  // changed state and the silence of a flush.
  rolled.enqueueAudio(std::span<const float>(audio).subspan(half), std::nullopt, true);
  chunksOf(rolled);
  rolled.input().state().encRetScale()->setNumber(0, 9.0);
  rolled.drainRightContextWithSilence(true);
  rolled.rollback(std::move(snapshot), false);
  EXPECT_EQ(rolled.cmnCount(), count);
  EXPECT_EQ(rolled.input().state().encRetScale()->number(0), 7.0);
  rolled.enqueueAudio(std::span<const float>(audio).subspan(half), std::nullopt, true);
  auto after = chunksOf(rolled);
  // The chunk from before the snapshot and those produced after the rollback must together equal
  // the undisturbed run, float for float.
  before.insert(before.end(), after.begin(), after.end());
  EXPECT_EQ(before, expected);

  // A reset returns to the first chunk's warm-up and zeroes the state in the same arrays.
  const auto* arrays = rolled.input().state().encRetScale().get();
  rolled.reset();
  EXPECT_EQ(rolled.input().state().encRetScale().get(), arrays);
  EXPECT_EQ(rolled.input().state().encRetScale()->number(0), 0.0);
  rolled.enqueueAudio(audio, std::nullopt, true);
  LSEENDInput* first = rolled.emitNextChunk();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->warmupFrames(), 2);
  // Equal features also show that the running mean started over; a mean left from the earlier
  // audio would shift these values.
  EXPECT_EQ(floats(*first->melFeatures()), expected[0]);
}

TEST(LSEENDInput, BindsTheStateOutputsAndChecksSizes) {
  LSEENDInput input(smallMetadata());
  EXPECT_EQ(input.featureNames().size(), 8u);
  // An output name is not an input feature, so asking for it gives null.
  EXPECT_EQ(input.featureValue("probs"), nullptr);
  // The model's new decoder state is written into the very array that the next prediction reads as
  // its input. This is how the state advances without being copied between calls.
  EXPECT_EQ(input.predictionOptions().outputBackings.at("dec_kv_new"), input.state().decRetKv());
  EXPECT_EQ(input.predictionOptions().outputBackings.at("probs"), input.outputProbs());

  std::vector<float> mel(115 * 23, 0.5f);
  std::vector<float> mask{0, 0, 0, 1, 1, 1, 1, 1, 1, 1};
  // Called without a warm-up count, which is then taken from the mask: three leading zeros give 3.
  input.loadInputs(mel, mask);
  EXPECT_EQ(input.warmupFrames(), 3);
  try {
    // Passes 0 as warm-up along with features of the wrong size. That the count is still 3
    // afterwards shows the sizes are checked before anything is stored.
    input.loadInputs(std::vector<float>(5), mask, 0);
    FAIL();
  } catch (const LSEENDError& e) {
    EXPECT_EQ(e.errorCase(), LSEENDError::Case::invalidInputSize);
    EXPECT_EQ(e.description(), "Input size mismatch: new=5 expected=2645");
  }
  EXPECT_EQ(input.warmupFrames(), 3);
  EXPECT_EQ(caseOf([&] { input.loadInputs(mel, std::vector<float>(11), 0); }),
            LSEENDError::Case::invalidInputSize);
}

TEST(LSEENDModel, AdvancesTheStateInPlaceAndReadsPaddedRows) {
  TempDir dir;
  lseendtest::writeModel(dir / "m.mlmodelc");
  auto model = LSEENDModel::load(dir / "m.mlmodelc", coreml::MLComputeUnits::cpuOnly);
  EXPECT_EQ(model->metadata(), smallMetadata());

  LSEENDFeatureProvider provider(model->metadata());
  provider.enqueueAudio(turns(lseendtest::kToneA, lseendtest::kToneB, 1.5), std::nullopt, true);
  provider.drainRightContextWithSilence(true);
  LSEENDInput* input = provider.emitNextChunk();
  ASSERT_NE(input, nullptr);
  // Rows of four speakers are padded to sixteen floats in the aligned output.
  EXPECT_EQ(input->outputProbs()->strides(), (std::vector<std::int64_t>{160, 16, 1}));
  std::vector<float> rows = model->predict(*input);
  // Ten rows less two of warm-up, four values each: predict skips the padding of twelve floats
  // behind every row.
  EXPECT_EQ(rows.size(), 8u * 4u);
  EXPECT_EQ(input->state().encRetScale()->number(1), 1.0);
  // The array has 1 × 3 × 2 × 4 × 4 = 96 values, so index 95 is the last one and the whole array
  // has been written.
  EXPECT_EQ(input->state().decRetKv()->number(95), 1.0);
  // Three more chunks of ten rows follow the eight rows of the first, 38 together.
  while ((input = provider.emitNextChunk())) {
    const auto more = model->predict(*input);
    rows.insert(rows.end(), more.begin(), more.end());
  }
  // 3.5 s of audio and the flush: 36 frames after the two of warm-up.
  ASSERT_EQ(rows.size(), 38u * 4u);
  // Rows lie one after another with four slots each, so slot 1 of row 10 is at index 41.
  auto at = [&](int frame, int slot) { return rows[frame * 4 + slot]; };
  EXPECT_LT(at(1, 0), 0.1f);   // silence
  EXPECT_GT(at(10, 0), 0.9f);  // the first tone
  EXPECT_LT(at(10, 1), 0.1f);
  EXPECT_GT(at(25, 1), 0.9f);  // the second tone
  EXPECT_LT(at(25, 0), 0.1f);
  EXPECT_EQ(at(25, 2), 0.0f);
  EXPECT_EQ(input, nullptr);
  // The provider is not reset, so the new audio continues the same stream and the state goes on
  // from the earlier runs.
  provider.enqueueAudio(turns(lseendtest::kToneA, lseendtest::kToneB, 1.5), std::nullopt, true);
  input = provider.emitNextChunk();
  ASSERT_NE(input, nullptr);
  // The test model raises its state values by one per prediction, so this number tells how many
  // have run.
  const double chunksRun = input->state().cnnWindow()->number(0);

  // A warm-up covering the chunk returns nothing and still advances the state.
  input = provider.emitNextChunk();
  ASSERT_NE(input, nullptr);
  input->setWarmupFrames(10);
  EXPECT_TRUE(model->predict(*input).empty());
  EXPECT_EQ(input->state().cnnWindow()->number(0), chunksRun + 1);

  // A new state takes the outputs; the old arrays stay as they were.
  LSEENDState fresh(model->metadata());
  // After the swap, fresh holds the old arrays and the input holds the zeroed ones. The output
  // bindings have to follow, or the next prediction would go on writing into the old arrays.
  input->swapState(fresh);
  input->setWarmupFrames(0);
  EXPECT_EQ(model->predict(*input).size(), 40u);
  // One run from zero gives 1, while the old arrays still show the count from the prediction
  // before the swap.
  EXPECT_EQ(input->state().encRetKv()->number(0), 1.0);
  EXPECT_EQ(fresh.encRetKv()->number(0), chunksRun + 1);

  // An output whose innermost stride is not 1 cannot be read as rows.
  std::vector<float> storage(10 * 8);
  // A stride of 2 leaves a gap between neighbouring speakers. The last value sits at 9 × 8 + 3 × 2
  // = 78, so the 80 floats are enough and only the layout is at fault.
  input->setOutputProbs(coreml::MLMultiArray::make(
      storage.data(), {1, 10, 4}, coreml::MLMultiArrayDataType::float32, {80, 8, 2}));
  try {
    model->predict(*input);
    FAIL();
  } catch (const LSEENDError& e) {
    EXPECT_EQ(e.errorCase(), LSEENDError::Case::inferenceFailed);
    EXPECT_EQ(e.description(),
              "Probs innermost stride must be 1. CoreML model produced strides: [80, 8, 2].");
  }
}

TEST(LSEENDModel, MetadataMustBePresentAndUsable) {
  TempDir dir;
  // An empty config leaves the model without that metadata entry.
  lseendtest::writeModel(dir / "none.mlmodelc", {.config = ""});
  try {
    LSEENDModel::load(dir / "none.mlmodelc", coreml::MLComputeUnits::cpuOnly);
    FAIL();
  } catch (const LSEENDError& e) {
    EXPECT_EQ(e.errorCase(), LSEENDError::Case::initializationFailed);
    EXPECT_EQ(e.description(), "No `config` found in model metadata");
  }
  std::string noHeads = lseendtest::configJSON();
  // The replaced text is 12 characters long and depends on the exact spacing of the test JSON. If
  // that changes, find returns npos and replace throws, so the test can't go on with an unaltered
  // config.
  noHeads.replace(noHeads.find("\"n_heads\": 2"), 12, "\"n_heads\": 0");
  lseendtest::writeModel(dir / "bad.mlmodelc", {.config = noHeads});
  EXPECT_EQ(
      caseOf([&] { LSEENDModel::load(dir / "bad.mlmodelc", coreml::MLComputeUnits::cpuOnly); }),
      LSEENDError::Case::initializationFailed);
  // The variant appears twice, once in the local repository folder and once in the path inside the
  // repository.
  EXPECT_EQ(LSEENDModel::modelPath("/base", ModelNames::LSEEND::Variant::ami,
                                   ModelNames::LSEEND::StepSize::step100ms),
            "/base/ls-eend/ami/optimized/ami/100ms/ls_eend_ami_100ms.mlmodelc");
}

}  // namespace
}  // namespace drovan

namespace drovan {
namespace {

using test_support::audio::TempDir;

class LSEENDDiarizerTest : public ::testing::Test {
 protected:
  // The model is written and loaded anew for each test; its state lives in the inputs, so several
  // diarizers can share this one model.
  void SetUp() override {
    lseendtest::writeModel(dir_ / "m.mlmodelc");
    model_ = LSEENDModel::load(dir_ / "m.mlmodelc", coreml::MLComputeUnits::cpuOnly);
  }
  std::unique_ptr<LSEENDDiarizer> make() {
    return std::make_unique<LSEENDDiarizer>(model_, customConfig());
  }
  // Asks for one speaker on purpose, although the model has four. The diarizer has to correct the
  // count and keep the threshold of 0.6.
  static DiarizerTimelineConfig customConfig() {
    DiarizerTimelineConfig config = DiarizerTimelineConfig::defaultConfig(1, 0.1f);
    config.onsetThreshold = 0.6f;
    return config;
  }
  // Silence, then `seconds` of one tone.
  static std::vector<float> voice(double tone, double seconds) {
    auto audio = test_support::audio::makeSilence(4000);
    auto part = test_support::audio::makeTone(tone, 8000, static_cast<std::size_t>(seconds * 8000));
    audio.insert(audio.end(), part.begin(), part.end());
    return audio;
  }
  // Segments of a slot as (start, end) frames.
  static std::vector<std::pair<std::int64_t, std::int64_t>> segmentsOf(
      const DiarizerTimeline& timeline, std::int64_t slot) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    // A slot that never spoke may have no speaker at all, so it is looked up with find and gives
    // an empty list. Only finalized segments are returned.
    const auto speakers = timeline.speakers();
    const auto found = speakers.find(slot);
    if (found == speakers.end()) return out;
    for (const auto& s : found->second->finalizedSegments())
      out.emplace_back(s.startFrame, s.endFrame);
    return out;
  }

  // Declared before the model so that it is destroyed after it: the folder still exists while the
  // model is being released.
  TempDir dir_;
  std::shared_ptr<LSEENDModel> model_;
};

TEST_F(LSEENDDiarizerTest, WithoutAModelOnlyEmptyAudioIsAccepted) {
  LSEENDDiarizer diarizer;
  EXPECT_FALSE(diarizer.isAvailable());
  EXPECT_EQ(diarizer.timeline()->config().numSpeakers, 1);
  EXPECT_FLOAT_EQ(diarizer.timeline()->config().frameDurationSeconds, 0.1f);
  // Empty audio is accepted even without a model, because there is nothing to process; a single
  // call with samples already needs one.
  EXPECT_NO_THROW(diarizer.addAudio({}));
  const std::vector<float> audio(100, 0.1f);
  EXPECT_EQ(caseOf([&] { diarizer.addAudio(audio); }), LSEENDError::Case::notInitialized);
  EXPECT_EQ(caseOf([&] { diarizer.process(); }), LSEENDError::Case::notInitialized);
  EXPECT_EQ(caseOf([&] { diarizer.finalizeSession(); }), LSEENDError::Case::notInitialized);
  EXPECT_EQ(caseOf([&] { diarizer.processComplete(audio); }), LSEENDError::Case::notInitialized);
  EXPECT_EQ(caseOf([&] { diarizer.enrollSpeaker(audio, std::nullopt, "x", false); }),
            LSEENDError::Case::notInitialized);
}

TEST_F(LSEENDDiarizerTest, StreamsWarmUpFirstAndMatchesTheWholeRecording) {
  auto diarizer = make();
  EXPECT_EQ(diarizer->numSpeakers(), 4);
  EXPECT_EQ(diarizer->targetSampleRate(), 8000);
  // The float 0.1f is not exactly 0.1, so the expected rate is computed from the float widened to
  // double instead of being written as 10.
  EXPECT_DOUBLE_EQ(*diarizer->modelFrameHz(), 1.0 / double(0.1f));
  EXPECT_EQ(diarizer->timeline()->config().numSpeakers, 4);
  EXPECT_FLOAT_EQ(diarizer->timeline()->config().onsetThreshold, 0.6f);

  const auto audio = turns(lseendtest::kToneA, lseendtest::kToneB, 2.0);
  const std::span<const float> all(audio);
  // One sample short of the first chunk, which needs 16048, so there is no update yet. The next
  // sample completes it and yields 8 frames, and another 8000 samples add a full 10.
  EXPECT_FALSE(diarizer->process(all.first(16047)));
  auto first = diarizer->process(all.subspan(16047, 1));
  ASSERT_TRUE(first);
  EXPECT_EQ(diarizer->numFramesProcessed(), 8);
  diarizer->process(all.subspan(16048, 8000));
  EXPECT_EQ(diarizer->numFramesProcessed(), 18);
  diarizer->process(all.subspan(24048));
  const auto update = diarizer->finalizeSession();
  EXPECT_TRUE(update);
  // Everything has been flushed by the first call, so a second one has no update to give.
  EXPECT_FALSE(diarizer->finalizeSession());
  const auto streamed = diarizer->timeline()->finalizedPredictions();

  auto whole = make();
  std::vector<std::int64_t> progress;
  const auto timeline =
      whole->processComplete(audio, std::nullopt, std::nullopt, true,
                             [&](std::int64_t done, std::int64_t planned, std::int64_t chunks) {
                               // Progress is counted in samples and moves by whole model chunks:
                               // ten rows of 0.1 s at 8 kHz are 8000 samples.
                               EXPECT_EQ(done % 8000, 0);
                               EXPECT_EQ(planned % 8000, 0);
                               progress.push_back(chunks);
                             });
  // Compared exactly, without a tolerance: chunks don't depend on how the audio arrives, so both
  // routes feed the model the same numbers.
  EXPECT_EQ(timeline->finalizedPredictions(), streamed);
  // The first chunk gives 32 values and the others 40, so n chunks give 40n - 8. Integer division
  // by 40 yields n - 1, and adding 1 gives the number of calls.
  EXPECT_EQ(progress.size(), streamed.size() / 40 + 1);
  // 0.5 s of silence, 2 s of each tone; the model lags nothing, so frame f is 0.2 s + f/10.
  EXPECT_EQ(segmentsOf(*timeline, 0).size(), 1u);
  EXPECT_EQ(segmentsOf(*timeline, 1).size(), 1u);
  // The first tone starts at 0.5 s, which is frame (0.5 - 0.2) × 10 = 3. The second starts at 2.5
  // s, frame 23.
  EXPECT_NEAR(segmentsOf(*timeline, 0)[0].first, 3, 1);
  EXPECT_NEAR(segmentsOf(*timeline, 1)[0].first, 23, 1);

  // The same recording at another rate gives the same speakers.
  std::vector<float> fast;
  for (double tone : {0.0, lseendtest::kToneA, lseendtest::kToneB}) {
    // 11025 samples are half a second at 22050 Hz and 44100 are two seconds, the same timing as
    // the 8 kHz recording.
    auto part = tone == 0 ? test_support::audio::makeSilence(11025)
                          : test_support::audio::makeTone(tone, 22050, 44100);
    fast.insert(fast.end(), part.begin(), part.end());
  }
  const auto resampled = whole->processComplete(fast, 22050.0, false, true, {});
  ASSERT_EQ(segmentsOf(*resampled, 1).size(), 1u);
  EXPECT_NEAR(segmentsOf(*resampled, 1)[0].first, 23, 1);

  whole->cleanup();
  EXPECT_FALSE(whole->isAvailable());
  EXPECT_FALSE(whole->numSpeakers());
  // Cleaning up releases the model but leaves the finished timeline readable; only a reset clears
  // the speakers.
  EXPECT_FALSE(whole->timeline()->speakers().empty());
  diarizer->reset();
  EXPECT_TRUE(diarizer->timeline()->speakers().empty());
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);
}

TEST_F(LSEENDDiarizerTest, WholeFilesAtOtherRatesGiveTheSameSpeakers) {
  const auto audio = turns(lseendtest::kToneA, lseendtest::kToneB, 2.0);
  const auto reference = make()->processComplete(audio);
  test_support::audio::writeWavFloat(dir_ / "turns.wav", audio, 8000);
  const std::string sox = "sox -q \"" + (dir_ / "turns.wav").string() + "\" -r 44100 \"" +
                          (dir_ / "turns44.wav").string() + "\"";
  // Needs the sox program on the path. Checking its exit code keeps a missing tool from looking
  // like a fault in reading the file.
  ASSERT_EQ(std::system(sox.c_str()), 0);
  auto diarizer = make();
  const auto timeline = diarizer->processComplete(dir_ / "turns44.wav");
  for (std::int64_t slot : {0, 1}) {
    const auto want = segmentsOf(*reference, slot);
    const auto got = segmentsOf(*timeline, slot);
    ASSERT_EQ(got.size(), 1u) << slot;
    // Resampling changes the samples slightly, so a boundary may move by one frame of 0.1 s.
    EXPECT_NEAR(got[0].first, want[0].first, 1) << slot;
    EXPECT_NEAR(got[0].second, want[0].second, 1) << slot;
  }
  EXPECT_ANY_THROW(diarizer->processComplete(dir_ / "missing.wav"));
}

TEST_F(LSEENDDiarizerTest, EnrolmentNamesSlotsWithoutLosingNames) {
  auto diarizer = make();
  auto ana = diarizer->enrollSpeaker(voice(lseendtest::kToneA, 1.5), std::nullopt, "ana", false);
  ASSERT_TRUE(ana);
  EXPECT_EQ(ana->index(), 0);
  // Enrolment runs the audio through the model but leaves no trace in the timeline: the speaker
  // remains, its segments and frames do not.
  EXPECT_FALSE(diarizer->timeline()->hasSegments());
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);

  // The same voice again without a name: the slot's speaker keeps its name.
  auto again =
      diarizer->enrollSpeaker(voice(lseendtest::kToneA, 1.5), std::nullopt, std::nullopt, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->index(), 0);
  EXPECT_EQ(again->name(), "ana");

  // A name for a voice whose slot is named already is refused, and nothing moves: the
  // stream goes on exactly as on a diarizer that was never asked.
  auto twin = make();
  // The twin goes through the two enrolments that succeeded but not the refused one. Had the
  // refusal left something in the model state or the audio buffers, the predictions of the two
  // would differ further down.
  twin->enrollSpeaker(voice(lseendtest::kToneA, 1.5), std::nullopt, "ana", false);
  twin->enrollSpeaker(voice(lseendtest::kToneA, 1.5), std::nullopt, std::nullopt, false);
  EXPECT_FALSE(diarizer->enrollSpeaker(voice(lseendtest::kToneA, 1.5), std::nullopt, "bo", false));
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);
  EXPECT_EQ(diarizer->timeline()->speakers().at(0)->name(), "ana");
  const auto stream = turns(lseendtest::kToneA, lseendtest::kToneB, 1.0);
  const std::span<const float> all(stream);
  diarizer->process(all.first(20000));
  twin->process(all.first(20000));
  diarizer->process(all.subspan(20000));
  twin->process(all.subspan(20000));
  diarizer->finalizeSession();
  twin->finalizeSession();
  // Makes sure there is something to compare, since two empty lists would be equal as well.
  EXPECT_GT(diarizer->numFramesProcessed(), 0);
  EXPECT_EQ(diarizer->timeline()->finalizedPredictions(), twin->timeline()->finalizedPredictions());

  // Failing audio (an impossible rate) restores everything as a refusal does.
  const auto before = diarizer->timeline()->finalizedPredictions();
  // The negative rate fails after enrolment has been asked for, at a point where the diarizer
  // already holds a finished stream that must survive.
  EXPECT_ANY_THROW(diarizer->enrollSpeaker(voice(lseendtest::kToneB, 1.0), -5.0, "bo", false));
  EXPECT_EQ(diarizer->timeline()->finalizedPredictions(), before);
}

TEST_F(LSEENDDiarizerTest, EnrolledNamesFollowTheirVoicesInAWholeRecording) {
  auto diarizer = make();
  ASSERT_TRUE(diarizer->enrollSpeaker(voice(lseendtest::kToneA, 1.5), std::nullopt, "ana", false));
  auto bo = diarizer->enrollSpeaker(voice(lseendtest::kToneB, 1.5), std::nullopt, "bo", false);
  ASSERT_TRUE(bo);
  EXPECT_EQ(bo->index(), 1);

  // Bo speaks first this time; the model state from enrolment keeps the voices in place.
  const auto timeline =
      diarizer->processComplete(turns(lseendtest::kToneB, lseendtest::kToneA, 2.0));
  const auto speakers = timeline->speakers();
  ASSERT_EQ(speakers.at(0)->name(), "ana");
  ASSERT_EQ(speakers.at(1)->name(), "bo");
  ASSERT_EQ(segmentsOf(*timeline, 0).size(), 1u);
  ASSERT_EQ(segmentsOf(*timeline, 1).size(), 1u);
  // Slot 1 speaking before slot 0 shows that slots follow the enrolled voices and not the order in
  // which they are heard.
  EXPECT_LT(segmentsOf(*timeline, 1)[0].first, segmentsOf(*timeline, 0)[0].first);
}

}  // namespace
}  // namespace drovan

namespace drovan {
namespace {

TEST(LSEENDModelDownload, FetchesOnlyTheVariantsModelThenLoadsItFromTheCache) {
  namespace fs = std::filesystem;
  test_support::audio::TempDir temp;
  testsupport::LoopbackHub hub;
  const std::string ami = "optimized/ami/100ms/ls_eend_ami_100ms.mlmodelc";
  lseendtest::writeModel(temp / "hub" / ami);
  // A second variant is on offer at the hub, so that fetching too much would become visible.
  lseendtest::writeModel(temp / "hub" / "optimized/ch/100ms/ls_eend_ch_100ms.mlmodelc");
  // Served under the revision the code expects for this repository, as the download asks for that
  // one.
  hub.serveFolder("DrovanInference/ls-eend-coreml", temp / "hub",
                  ModelHub::expectedRevision(Repo::lseendAmi));
  const fs::path models = temp / "Models";
  auto model = LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::ami,
                                                ModelNames::LSEEND::StepSize::step100ms, models);
  EXPECT_EQ(model->metadata(), smallMetadata());
  EXPECT_TRUE(fs::exists(models / "ls-eend/ami" / ami / "model.mil"));
  EXPECT_FALSE(fs::exists(models / "ls-eend/ami/optimized/ch"));
  // Taken after the download; an equal number later means that the second load asked the hub for
  // nothing.
  const auto requests = hub.fileRequests();
  // The mode is a static setting shared by the whole process, so it has to be switched back below,
  // or the download that follows could not reach the hub.
  ModelHub::setOfflineMode(true);
  LSEENDDiarizer diarizer;
  diarizer.initialize(ModelNames::LSEEND::Variant::ami, ModelNames::LSEEND::StepSize::step100ms,
                      models);
  ModelHub::setOfflineMode(false);
  EXPECT_EQ(hub.fileRequests(), requests);
  EXPECT_TRUE(diarizer.isAvailable());

  // A model the hub does not have: the failure comes through and nothing is left behind.
  EXPECT_ANY_THROW(LSEENDModel::loadFromHuggingFace(
      ModelNames::LSEEND::Variant::ami, ModelNames::LSEEND::StepSize::step200ms, models));
  // The folder for the missing step must not appear as a model either, since a later load could
  // take it for a cached one.
  EXPECT_FALSE(fs::exists(models / "ls-eend/ami/optimized/ami/200ms/ls_eend_ami_200ms.mlmodelc"));
}

}  // namespace
}  // namespace drovan
