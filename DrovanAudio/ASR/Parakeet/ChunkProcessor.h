#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ASR/Parakeet/AsrModelVersion.h"
#include "ASR/Parakeet/DecodedToken.h"
#include "ASR/Parakeet/SequenceMatch.h"
#include "ASR/Parakeet/WindowProgress.h"
#include "ASR/Types/ASRConfig.h"
#include "ASR/Types/ASRResult.h"
#include "Shared/ASR/ASRConstants.h"
#include "Shared/ASR/Language.h"
#include "Shared/Audio/AudioSampleSource.h"
#include "Shared/Logging/AppLogger.h"

namespace drovan {

class AsrManager;
class ParakeetRunner;
class ParakeetWorker;
struct TdtHypothesis;

// Long audio as overlapping model windows: planning the windows over a sample source,
// decoding them on a pool of workers over one shared runner, and joining their tokens into
// one result.
//
// A plain value; the sample source is shared (or borrowed, see the constructors) and only
// read through copySamples, a few thousand samples at a time, so audio kept on disk is
// never loaded whole. The window work never calls into a manager: what it needs of one comes
// as a Context value (the operations that take managers read it from them first).
class ChunkProcessor {
 public:
  static constexpr int samplesPerFrame = ASRConstants::samplesPerEncoderFrame;
  static constexpr int sampleRate = ASRConstants::sampleRate;
  static constexpr int maxModelSamples = ASRConstants::maxModelSamples;
  static constexpr double secondsPerFrame = ASRConstants::secondsPerEncoderFrame;

  // One recognised token of a window or of the joined stream; the timestamp counts encoder
  // frames from the first sample of the whole signal.
  using WindowToken = DecodedToken;
  using Tokens = std::vector<WindowToken>;
  using Vocabulary = std::unordered_map<int, std::string>;
  using TokenIdSet = std::set<int>;
  using CanonicalIdMap = std::unordered_map<int, int>;

  struct ChunkStartDecision {
    std::int64_t start = 0;
    bool useWarmupPrefix = false;
    bool pauseCut = false;
    bool operator==(const ChunkStartDecision&) const = default;
  };

  struct PlannedWindow {
    int index = 0;
    std::int64_t start = 0;
    std::int64_t warmupSamples = 0;
    std::int64_t contextSamples = 0;
    std::int64_t chunkEnd = 0;
    std::int64_t audioEnd = 0;
    bool isLastChunk = false;
    // First sample of the audio the window reads (its warm-up or context included).
    std::int64_t readStart() const { return start - std::max(warmupSamples, contextSamples); }
    bool operator==(const PlannedWindow&) const = default;
  };

  struct WindowFrames {
    int decodeStart = 0;
    int end = 0;
    bool operator==(const WindowFrames&) const = default;
  };
  using SeamBounds = std::pair<WindowFrames, WindowFrames>;

  struct WindowGeometry {
    std::int64_t windowSamples = 0;
    std::int64_t strideSamples = 0;
    std::int64_t contextSamples = 0;
    std::int64_t warmupSamples = 0;
    bool operator==(const WindowGeometry&) const = default;
  };

  // The reach of one window of the dual-decode plans.
  struct WindowBounds {
    std::int64_t readStart = 0;
    std::int64_t end = 0;
    std::int64_t contextSamples = 0;
    bool isLastChunk = false;
    bool operator==(const WindowBounds&) const = default;
  };

  struct TaskResult {
    int index = 0;
    Tokens tokens;
    int workerIndex = 0;
  };

  // A token of an overlap region, with its position in the stream it came from.
  struct IndexedToken {
    std::size_t index = 0;
    WindowToken token;
    double start = 0;
    double end = 0;
  };

  // A word compared by the seam-gap probes: its text key and the frame of its first token.
  struct WordKey {
    std::string text;
    int timestamp = 0;
    bool operator==(const WordKey&) const = default;
  };

  // A probe window. Its audio is read only when the probe is handed to a worker, so that a
  // pass holds the audio of the probes in flight rather than of every planned probe.
  struct SeamGapPlacement {
    std::int64_t start = 0;
    std::vector<float> audio;
    bool isLastChunk = false;
    std::int64_t length = 0;
  };

  struct SeamGapProbe {
    int gapStartFrame = 0;
    int gapEndFrame = 0;
    std::optional<WordKey> leadWord;
    WordKey tailWord;
    std::vector<SeamGapPlacement> placements;
  };

  using ProgressHandler = std::function<void(double)>;

  // What the window work needs of the manager for one call.
  struct Context {
    std::shared_ptr<const ParakeetRunner> runner;  // the loaded bundle; required
    ASRConfig config;
    bool usesMelChunkContext = true;
    WindowHandler windowHandler;
    // Read from the manager (each under its lock, before any window work).
    static Context of(const AsrManager& manager);
  };

  // `sampleSource` must hold at least `totalSamples` samples.
  ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource, std::int64_t totalSamples,
                 AppLogger logger = AppLogger("ChunkProcessor"), double overlapSeconds = 2.0,
                 int melContextSamples = 1280, int noMelWarmupPrefixFrames = 0);
  // Borrows `sampleSource`, which must outlive the processor and every copy of it.
  ChunkProcessor(const AudioSampleSource& sampleSource, std::int64_t totalSamples,
                 AppLogger logger = AppLogger("ChunkProcessor"), double overlapSeconds = 2.0,
                 int melContextSamples = 1280, int noMelWarmupPrefixFrames = 0);

  const AudioSampleSource& sampleSource() const { return *sampleSource_; }
  std::int64_t totalSamples() const { return totalSamples_; }
  const AppLogger& logger() const { return logger_; }
  double overlapSeconds() const { return overlapSeconds_; }
  int melContextSamples() const { return melContextSamples_; }
  int noMelWarmupPrefixFrames() const { return noMelWarmupPrefixFrames_; }

  // --- The whole signal --------------------------------------------------------------------
  // Plans, decodes on a pool of `config.parallelChunkConcurrency` managers, merges and
  // assembles the result. A failing window, read or service ends the call with its error
  // after every running window has stopped; cancellation of the calling task (its
  // dispatch::Task token) ends it with the cancellation error. `progressHandler` gets the
  // share of the signal handed to workers so far.
  ASRResult process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                    const ProgressHandler& progressHandler = {},
                    std::optional<Language> language = std::nullopt) const;
  // The same on a context value: fails with ASRError.notInitialized without a runner.
  ASRResult process(const Context& context, std::chrono::steady_clock::time_point startTime,
                    const ProgressHandler& progressHandler = {},
                    std::optional<Language> language = std::nullopt) const;

  // --- Planning ----------------------------------------------------------------------------
  WindowGeometry windowGeometry(bool usesMelChunkContext,
                                std::optional<AsrModelVersion> version) const;
  std::int64_t strideSamples(std::int64_t windowSamples) const;
  std::vector<ChunkStartDecision> uniformChunkStarts(std::int64_t strideSamples) const;
  std::vector<ChunkStartDecision> planChunkStarts(std::int64_t windowSamples,
                                                  std::int64_t strideSamples,
                                                  bool allowWarmupPrefix,
                                                  bool allowPauseCuts) const;
  std::int64_t trailingSilenceTrimmedEnd() const;
  std::vector<float> frameEnergies() const;
  std::optional<std::int64_t> findPauseCut(std::int64_t chunkStart, std::int64_t windowSamples,
                                           const std::vector<float>& frameEnergies) const;
  bool needsWarmupPrefix(std::int64_t position) const;
  float meanSquare(std::int64_t centre, std::int64_t halfWidth) const;
  // The windows of a plan of starts (see planWindows in the source for the rules).
  std::vector<PlannedWindow> planWindows(const std::vector<ChunkStartDecision>& decisions,
                                         const WindowGeometry& geometry, std::int64_t trimmedEnd,
                                         bool trimMode, bool hasEncoderLadder) const;
  static WindowFrames windowFrames(const PlannedWindow& window);

  // --- Dual-decode plans -------------------------------------------------------------------
  std::optional<WindowBounds> windowBounds(std::int64_t start, std::int64_t chunkSamples,
                                           std::int64_t contextSamples,
                                           std::int64_t speechEnd) const;
  std::optional<WindowFrames> windowFrames(std::size_t index,
                                           const std::vector<ChunkStartDecision>& plan,
                                           bool warmupPlan, std::int64_t chunkSamples,
                                           std::int64_t speechEnd) const;

  // --- Window decoding ---------------------------------------------------------------------
  // Tokens of one decode; fails with ASRError.processingFailed("Token, timestamp, and
  // confidence arrays are misaligned") when the three arrays differ in length.
  static Tokens alignedTokens(const TdtHypothesis& hypothesis, int encoderSequenceLength);
  static Tokens makeTimedTokens(const std::vector<int>& tokens, const std::vector<int>& timestamps,
                                const std::vector<float>& confidences,
                                const std::vector<int>& durations);
  // The body of one pool task: a fresh decoder state, one inference (with the empty-decode
  // recovery), the window's tokens.
  static TaskResult decodePlannedWindow(const PlannedWindow& window, std::vector<float> samples,
                                        ParakeetWorker& worker, int workerIndex, int decoderLayers,
                                        int maxModelSamples, std::optional<Language> language);
  static TaskResult decodePlannedWindow(const PlannedWindow& window, std::vector<float> samples,
                                        AsrManager& worker, int workerIndex, int decoderLayers,
                                        int maxModelSamples, std::optional<Language> language);
  // One window of the dual-decode plans, read from the sample source and decoded.
  Tokens decodeWindowTokens(std::int64_t start, std::int64_t chunkSamples,
                            std::int64_t contextSamples, std::int64_t speechEnd,
                            ParakeetWorker& worker, int decoderLayers, int paddedLength,
                            std::optional<Language> language) const;
  Tokens decodeWindowTokens(std::int64_t start, std::int64_t chunkSamples,
                            std::int64_t contextSamples, std::int64_t speechEnd, AsrManager& worker,
                            int decoderLayers, int paddedLength,
                            std::optional<Language> language) const;
  // 'A', 'B' or 'C' from the probe tallies of the three plans (plan A's token count, the
  // mean confidences, the token ratios B/A and C/A, and the share of A's tokens that C
  // also heard).
  static char chooseDualDecodePlan(std::size_t countA, float confA, float confB, float confC,
                                   float ratioB, float ratioC, float agree);
  // The first worker runs every decode (a worker of its own when `workers` is empty).
  ASRResult transcribeWithDualDecode(const Context& context,
                                     std::span<ParakeetWorker* const> workers, int decoderLayers,
                                     int paddedLength,
                                     std::chrono::steady_clock::time_point startTime,
                                     const ProgressHandler& progressHandler,
                                     std::optional<Language> language) const;
  ASRResult transcribeWithDualDecode(AsrManager& manager, std::vector<AsrManager*> workers,
                                     int decoderLayers, int paddedLength,
                                     std::chrono::steady_clock::time_point startTime,
                                     const ProgressHandler& progressHandler,
                                     std::optional<Language> language) const;

  // --- Merging -----------------------------------------------------------------------------
  static bool containsWordCharacter(std::string_view piece);
  static std::optional<TokenIdSet> boundaryTokenIds(const Vocabulary& vocabulary);
  static std::optional<CanonicalIdMap> caseFoldedTokenIdMap(const Vocabulary& vocabulary);
  Tokens mergeOverlappingWindowTokens(const Tokens& accumulated, const Tokens& next,
                                      const std::optional<TokenIdSet>& boundaryTokenIds,
                                      const std::optional<CanonicalIdMap>& canonicalTokenIds,
                                      const std::optional<SeamBounds>& seamBounds) const;
  static Tokens makeTimestampsMonotonic(Tokens tokens);
  Tokens dropCaseVariantRepeats(const Tokens& tokens, const Vocabulary& vocabulary) const;
  static std::vector<SequenceMatch> longestCommonSubsequenceMatches(
      const std::vector<IndexedToken>& left, const std::vector<IndexedToken>& right,
      const std::function<bool(const IndexedToken&, const IndexedToken&)>& isMatch);

  // --- Seam-gap repair ---------------------------------------------------------------------
  float seamSilenceThreshold() const;
  double voicedSeconds(std::int64_t from, std::int64_t to, float threshold) const;
  Tokens repairSeamGaps(const Tokens& tokens, std::span<ParakeetWorker* const> workers,
                        int decoderLayers, int maxModelSamples,
                        const std::vector<double>& encoderLadderSeconds,
                        const std::optional<TokenIdSet>& boundaryTokenIds,
                        const Vocabulary& vocabulary, std::optional<Language> language,
                        double minGapSeconds, float silenceThreshold) const;
  Tokens repairSeamGaps(const Tokens& tokens, const std::vector<AsrManager*>& workers,
                        int decoderLayers, int maxModelSamples,
                        const std::vector<double>& encoderLadderSeconds,
                        const std::optional<TokenIdSet>& boundaryTokenIds,
                        const Vocabulary& vocabulary, std::optional<Language> language,
                        double minGapSeconds, float silenceThreshold) const;
  static Tokens decodeSeamGapProbe(const SeamGapProbe& probe, ParakeetWorker& worker,
                                   int decoderLayers, int maxModelSamples,
                                   const std::optional<TokenIdSet>& boundaryTokenIds,
                                   const Vocabulary& vocabulary, std::optional<Language> language);
  static Tokens decodeSeamGapProbe(const SeamGapProbe& probe, AsrManager& worker, int decoderLayers,
                                   int maxModelSamples,
                                   const std::optional<TokenIdSet>& boundaryTokenIds,
                                   const Vocabulary& vocabulary, std::optional<Language> language);
  static Tokens extractGapTokens(const std::vector<int>& tokens, const std::vector<int>& timestamps,
                                 const std::vector<float>& confidences,
                                 const std::vector<int>& durations, const SeamGapProbe& probe,
                                 const std::optional<TokenIdSet>& boundaryTokenIds,
                                 const Vocabulary& vocabulary);
  // Comparison key of a list of ids (pieces without word marks, punctuation and symbols,
  // folded for case, diacritics and width).
  static std::string textKey(const std::vector<int>& ids, const Vocabulary& vocabulary);
  static WordKey wordAround(const Tokens& tokens, std::size_t position, int direction,
                            const std::optional<TokenIdSet>& boundaryTokenIds,
                            const Vocabulary& vocabulary);
  // [begin, end) ranges of the words of a token list.
  static std::vector<std::pair<std::size_t, std::size_t>> wordRanges(
      const Tokens& tokens, const std::optional<TokenIdSet>& boundaryTokenIds,
      const Vocabulary& vocabulary);

  // Reads `count` samples from `offset` into a zero-filled array of exactly that length.
  std::vector<float> readSamples(std::int64_t offset, std::int64_t count) const;

 private:
  std::shared_ptr<const AudioSampleSource> sampleSource_;
  std::int64_t totalSamples_;
  AppLogger logger_;
  double overlapSeconds_;
  int melContextSamples_;
  int noMelWarmupPrefixFrames_;
};

}  // namespace drovan
