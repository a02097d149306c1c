#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ASR/CustomVocabulary/CustomVocabularyTerm.h"
#include "ASR/Streaming/NemotronMultilingual/NemotronHeldBackPrefix.h"
#include "ASR/Streaming/NemotronMultilingual/NemotronMultilingualStreamingConfig.h"
#include "ASR/Streaming/NemotronMultilingual/NemotronMultilingualTranscript.h"
#include "ASR/Streaming/NemotronMultilingual/SharedNemotronMultilingualModels.h"
#include "ASR/Streaming/StreamingAudioQueue.h"
#include "ASR/Types/TokenTiming.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ModelHub/DownloadProgress.h"
#include "dispatch/CheckedActor.h"

namespace avf {
class AVAudioPCMBuffer;
}
namespace coreml {
class MLModel;
class MLModelConfiguration;
class MLMultiArray;
class MLPredictionOptions;
class MLState;
}  // namespace coreml

namespace drovan {

class AudioConverter;
class NemotronMultilingualTokenizer;
class NemotronVocabularyBias;
struct NemotronMelExtractor;

// Live recognition of one stream with the multilingual Nemotron streaming model: a
// cache-aware encoder fed with a language prompt, and a transducer decode over whichever
// decoder models the variant folder ships (the bare prediction and joint networks, or a fused
// step model: "decoder_joint" (B1), "decoder_joint_argmax" (B2) or "decoder_joint_noencproj"
// (B3), and optionally "joint_noencproj_batched" for speculative blank windows).
//
// Use: loadModels(from a variant folder) or loadFromShared(a preloaded set), optionally
// setLanguage / setForcedPrefix / setPartialCallback, then appendAudio() or process() for
// each buffer, finish() for the text (decoded since the last finish() or reset()), reset()
// between streams and cleanup() to release the models. Audio is cut into chunks of
// config().chunkSamples() samples; each whole chunk is decoded as it arrives, and finish()
// decodes every whole pending chunk, then the rest padded with zeros.
//
// Variant folder: "metadata.json" (NemotronMultilingualStreamingConfig, validated),
// "tokenizer.json", "encoder" and the optional models, each as a compiled ".mlmodelc" folder
// or as a ".mlpackage" that is compiled once and published beside it. Compute units can be
// chosen per model with DROVANAUDIO_ENCODER_CU, _DECODER_CU, _JOINT_CU, _DECODERJOINT_CU
// (decoder_joint_argmax) and _JOINT_BATCHED_CU ("CPU", "CPU_ONLY", "CPU_AND_GPU", "ALL",
// "CPU_AND_NE", any case).
//
// With the batched joint, the bare prediction network and an encoder that gives "encoder_proj",
// runs of blank frames are scored K at a time and skipped whole, giving the greedy loop's
// tokens; DROVANAUDIO_ENABLE_SMART_SPECULATIVE set to "0", "false" or "no" (read for every
// chunk) turns that off. Spans of speech-level audio that decode to nothing are decoded again on
// their own and merged by time (see the blank-span rescue below); meanwhile the partial text holds
// back the tokens such a merge could still precede.
//
// Threading: every public operation but appendAudio is serialized (a running chunk decode
// finishes before a reset() or another call starts). appendAudio only queues the audio under
// a short lock of its own, never waiting for a decode; a process() or finish() takes what was
// queued when it started. The partial callback runs inside the call that produced
// the text and must not call back into the manager (that throws DispatchError). Static
// operations run on the caller's thread. Errors: ASRError (notInitialized before a load or
// after cleanup(); processingFailed with a one-line message), and the errors of the files,
// models and hub client, unchanged.
class StreamingNemotronMultilingualAsrManager final : private dispatch::CheckedActor {
 public:
  using Id = std::int64_t;
  using Callback = std::function<void(const std::string&)>;
  // Compiles a ".mlpackage" and returns the compiled folder it made, wherever it made it (by
  // default ModelLoading::compile, the runtime's compiler, which leaves it in a temporary
  // folder).
  using ModelCompiler = std::function<std::filesystem::path(const std::filesystem::path&)>;

  struct FinishResult {
    std::string text;
    std::vector<TokenTiming> timings;
  };
  struct DecodeStats {
    std::int64_t tokenCount = 0;
    std::optional<std::string> detectedLanguage;
    std::int64_t processedChunks = 0;
  };
  // The loaded models (absent ones null).
  struct Models {
    std::shared_ptr<coreml::MLModel> encoder, decoder, joint, decoderJoint, decoderJointArgmax,
        decoderJointNoEncProj, jointNoEncProjBatched;
  };
  // Per-model prediction options with preallocated output buffers (null: none).
  struct PredictionOptions {
    std::shared_ptr<coreml::MLPredictionOptions> encoder, decoder, joint, decoderJoint,
        decoderJointArgmax, decoderJointNoEncProj, jointNoEncProjBatched;
  };
  // Reusable inputs of the decode steps.
  struct StepBuffers {
    std::shared_ptr<coreml::MLMultiArray> encoderStep, encoderProjStep, tokenInput, tokenLength;
  };
  // The models' streaming state.
  struct StreamingState {
    std::shared_ptr<coreml::MLMultiArray> cacheChannel, cacheTime, cacheLen, melCache;
    std::shared_ptr<coreml::MLState> encoderState;
    std::shared_ptr<coreml::MLMultiArray> hState, cState;
    std::int32_t lastToken = 0;
  };

  // A null configuration: the Neural Engine and CPU, low-precision GPU accumulation allowed.
  explicit StreamingNemotronMultilingualAsrManager(
      std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr);
  ~StreamingNemotronMultilingualAsrManager();

  // ---- Settings and counters ----
  NemotronMultilingualStreamingConfig config() const;
  std::shared_ptr<coreml::MLModelConfiguration> mlConfiguration() const;
  bool appendTerminalPunctuation() const;
  void setAppendTerminalPunctuation(bool append);
  void setPartialCallback(Callback callback);
  // Sets the prompt id from the loaded configuration's dictionary and keeps the code for the
  // forced prefix; with the prefix on, seeds the decoder with the language's tag token (a
  // failure is logged). Call it after loading: a load restores the default prompt id.
  void setLanguage(const std::optional<std::string>& languageCode);
  void setForcedPrefix(bool enabled);
  bool forcedPrefixEnabled() const;
  // An id outside 32 bits is ignored with a warning.
  void setPromptId(std::int64_t promptId);
  std::int64_t promptId() const;
  // Terms the decode is steered towards (an empty list switches it off). Terms set before a
  // load take effect with it. A folder whose only step model is "decoder_joint_argmax" (it
  // gives no logits to bias) gets its "decoder_joint" loaded for this when it has one; without
  // it biasing stays off (logged). Never throws.
  void setCustomVocabulary(std::vector<CustomVocabularyTerm> terms);
  bool vocabularyBiasActive() const;
  // The first language the stream showed since the last reset().
  std::optional<std::string> detectedLanguage() const;
  std::uint64_t prepNanos() const;
  std::uint64_t encNanos() const;
  std::uint64_t decNanos() const;
  std::int64_t chunkCount() const;
  std::int64_t vadSkipCount() const;
  std::int64_t specWindowsTotal() const;
  std::int64_t specWindowsAllBlank() const;
  std::int64_t specWindowsHitNonBlank() const;
  std::int64_t detectedBlankSpanCount() const;
  std::int64_t blankRescueCount() const;
  std::int64_t jointNoEncProjBatchedK() const;
  // Token ids read to build transcripts since construction: each is read once for the whole
  // text and once for the partial text blank rescue lets through, unless a rescue changed the
  // list inside or held back more than before.
  std::size_t transcriptIdsRead() const;
  // Token ids and timings read to find how much of the transcript a partial may show while
  // blank rescue holds the rest back, and whether a rescue span already holds a word.
  std::size_t heldBackEntriesRead() const;

  // ---- Loading ----
  // Loads a variant folder into this manager: configuration, tokenizer, models (each by the
  // compiled-model cache and its compute-unit variable), prediction options, step buffers and
  // a fresh streaming state, then one warm-up prediction per model. A load starts from no
  // models, so nothing of an earlier folder survives it.
  void loadModels(const std::filesystem::path& directory);
  // Installs a preloaded set: its models, tokenizer and configuration objects are shared; the
  // states, caches, options and buffers are this manager's own.
  void loadFromShared(const SharedNemotronMultilingualModels& shared);
  // Replaces how ".mlpackage" models are compiled (null: ModelLoading::compile).
  void setModelCompiler(ModelCompiler compiler);

  // How environment values are looked up: a name to its value, none when unset.
  using EnvironmentReader = std::function<std::optional<std::string>(const std::string&)>;
  // Replaces the reader of every manager (null: the process environment) and forgets the
  // values read once per process (DROVANAUDIO_VAD_RMS_THRESHOLD,
  // DROVANAUDIO_VAD_HANGOVER_CHUNKS, DROVANAUDIO_RESCUE_RMS_THRESHOLD,
  // DROVANAUDIO_DISABLE_BLANK_RESCUE), so that they are read again at their next use.
  static void setEnvironmentReader(EnvironmentReader reader);
  // The silent-chunk gate's level (above 0 and below 1, else 0: off) and hangover (at least 1,
  // else 2), read once per process.
  static float vadRmsThreshold();
  static std::int64_t vadHangoverChunks();
  // Whether the blank-span rescue is on: DROVANAUDIO_DISABLE_BLANK_RESCUE absent or "0",
  // "false" or "no" (any case), and DROVANAUDIO_RESCUE_RMS_THRESHOLD (0.0025 by default; a value
  // that is not wholly a number keeps the default) above 0. Read once per process.
  static bool blankRescueActive();
  // A window below this RMS is silent to the rescue (DROVANAUDIO_RESCUE_RMS_THRESHOLD).
  static float blankRescueRmsThreshold();

  // ---- Blank-span rescue ----
  // Spans of 80 ms windows at speech level are tracked as chunks pass; a span that ends (two
  // silent windows) with no token of lexical content is decoded again on its own from a fresh
  // state and what it finds is merged in time order. The live session state is kept aside
  // meanwhile and put back afterwards, whatever the second decode did.
  //
  // Whether some timing between (startFrame - 1) and (lastSpeechFrame + 5) frames carries a
  // letter, mark or number: the test that finds a span blank, and that decides whether a span
  // still holds a partial back.
  static bool spanHasLexicalToken(const std::vector<TokenTiming>& timings, std::int64_t startFrame,
                                  std::int64_t lastSpeechFrame);
  // Whether a token's text carries a letter, mark or number.
  static bool hasLexicalContent(const std::string& text);
  // The prefix of `ids` a partial may show while a rescue can still insert tokens: the tokens
  // stamped at or before the frame where the audio of a pending rescue starts (an open span's
  // first sample, else `tailStartFrame`), with the language tags among and right after them.
  // `spanOverflowed` is none when no span is open; an overflowed span or one that already has
  // lexical content holds nothing back.
  static std::vector<Id> publishableTokenIds(
      const std::vector<Id>& ids, const std::vector<TokenTiming>& timings,
      const std::set<std::int64_t>& langTagTokenIds, std::int64_t spanStartFrame,
      std::int64_t spanLastSpeechFrame, std::int64_t spanPreRollFrames,
      std::optional<bool> spanOverflowed, std::int64_t tailStartFrame);

  // The variant folder of a language group and chunk size under `modelsRoot` (by default
  // Application Support's "DrovanAudio/Models"): root/"nemotron-multilingual"/group/"<ms>ms".
  // Fetched (compiled models only) unless "metadata.json", "tokenizer.json", the encoder and a
  // decode path are all there; a cached "tokenizer.json" with a stray "<blank>" entry is
  // fetched again (kept when that fails).
  static std::filesystem::path downloadVariant(
      const std::string& languageCode, std::int64_t chunkMs,
      const std::optional<std::filesystem::path>& modelsRoot = std::nullopt,
      const DownloadProgressHandler& progressHandler = {});
  // Loads a variant folder once for several managers. Packages are compiled on every preload
  // and not kept. Only DROVANAUDIO_JOINT_BATCHED_CU is applied.
  static SharedNemotronMultilingualModels preloadShared(
      const std::filesystem::path& folder,
      std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr,
      const ModelCompiler& compiler = {});
  static SharedNemotronMultilingualModels downloadAndPreloadShared(
      const std::string& languageCode, std::int64_t chunkMs,
      const std::optional<std::filesystem::path>& modelsRoot = std::nullopt,
      std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr,
      const DownloadProgressHandler& progressHandler = {});

  // "latin" for codes beginning with en, es, fr, it, pt or de in any case, else "multilingual".
  static std::string languageDirectory(std::string_view languageCode);
  // A "<blank>" entry under a numeric id other than the metadata's blank id. Unreadable files
  // answer false.
  static bool hasCorruptBlankEntry(const std::filesystem::path& tokenizerFile,
                                   const std::filesystem::path& metadataFile);
  // "0", "false" or "no" in any case.
  static bool isExplicitlyDisabled(const std::optional<std::string>& value);
  // The compute units an environment variable names for one model, as a new configuration
  // with only those units; `base` when unset or not recognized (warning).
  static std::shared_ptr<coreml::MLModelConfiguration> computeUnitsOverride(
      const std::string& envKey, std::shared_ptr<coreml::MLModelConfiguration> base,
      const AppLogger& logger);
  // Options backing every fixed-shape output of `model` but the recurrent state outputs
  // (h_out, c_out, cache_*_out, mel_cache_out); null when there is nothing to back.
  static std::shared_ptr<coreml::MLPredictionOptions> outputBackingOptions(
      const coreml::MLModel* model);
  // The compiled folder to load for one model of `folder`: the compiled folder when present,
  // else the package compiled into a temporary folder inside `folder` and published there by
  // rename (a folder another lookup published first is used as it is). When the result cannot
  // be stored beside the package, the compiler's own output is returned (warning).
  // Errors: ASRError.processingFailed("Could not find …") when neither exists; the compiler's.
  static std::filesystem::path compiledModelURL(const std::filesystem::path& folder,
                                                const std::string& compiledName,
                                                const std::string& packageName,
                                                const AppLogger& logger,
                                                const ModelCompiler& compiler = {});

  // ---- Streaming ----
  void appendAudio(const avf::AVAudioPCMBuffer& buffer);
  std::string process(const avf::AVAudioPCMBuffer& buffer);
  // Appends and decodes every whole chunk; always returns "" (text arrives through the partial
  // callback and finish()).
  std::string process(std::span<const float> samples);
  std::string finish();
  FinishResult finishWithTokenTimings();
  std::string getPartialTranscript();
  std::vector<TokenTiming> getTokenTimings() const;
  DecodeStats lastDecodeStats() const;
  void reset();
  void cleanup();

  // ---- State, for inspection ----
  Models models() const;
  PredictionOptions predictionOptions() const;
  StepBuffers stepBuffers() const;
  StreamingState streamingState() const;
  std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer() const;
  std::optional<std::filesystem::path> modelDirectory() const;
  std::int64_t processedChunks() const;
  // Samples held in the buffer (consumed ones included until it is compacted) and those not yet
  // handed to a chunk.
  // True while the next chunk's encoder output, computed ahead, waits to be taken over.
  bool hasPrefetchedChunk() const;
  std::size_t bufferedSampleCount() const;
  std::size_t pendingSampleCount() const;

  // ---- Frame layouts ----
  // Sources may have any strides and hold float16 or float32; results are dense float32.
  // A source of the wrong rank, type or size, or a destination too small, fails with
  // ASRError.processingFailed naming `name`.
  //
  // The encoder's "mel" input [1, melFeatures, totalMelFrames]: the cache's frames from
  // position 0, the mel's frames from position preEncodeCache (those beyond the window are
  // dropped), zeros elsewhere.
  static std::shared_ptr<coreml::MLMultiArray> makeEncoderInput(
      const coreml::MLMultiArray* melCache, const coreml::MLMultiArray& mel,
      std::int64_t totalMelFrames, std::int64_t melFeatures, std::int64_t preEncodeCache);
  // The last min(frames, preEncodeCache) frames of a mel [1, melFeatures, frames].
  static std::shared_ptr<coreml::MLMultiArray> makeMelCacheTail(const coreml::MLMultiArray& mel,
                                                                std::int64_t melFeatures,
                                                                std::int64_t preEncodeCache);
  // Frame t of a channel-major [1, D, T] source, into the first D elements of a dense float32
  // destination or into a new [1, D, 1] array.
  static void copyEncoderFrame(const coreml::MLMultiArray& source, std::int64_t frame,
                               coreml::MLMultiArray& destination, const std::string& name);
  static std::shared_ptr<coreml::MLMultiArray> makeEncoderFrame(const coreml::MLMultiArray& source,
                                                                std::int64_t frame,
                                                                const std::string& name);
  // Row t of a time-major [1, T, H] source, into the first H elements of a dense float32
  // destination or into a new [1, 1, H] array.
  static void copyProjectedFrame(const coreml::MLMultiArray& source, std::int64_t frame,
                                 coreml::MLMultiArray& destination, const std::string& name);
  static std::shared_ptr<coreml::MLMultiArray> makeProjectedFrame(
      const coreml::MLMultiArray& source, std::int64_t frame, const std::string& name);
  // Time step 0 of a channel-major [1, H, n] source as a new [1, H, 1] array.
  static std::shared_ptr<coreml::MLMultiArray> makeDecoderOutputStep(
      const coreml::MLMultiArray& source, const std::string& name);
  // The index of the largest of a logits array's elements in row-major order (the first on
  // ties), read through its strides.
  static std::int64_t argmaxIndex(const coreml::MLMultiArray& logits, const std::string& name);

  // "Hello world." from "hello world" (。 after a zh or ja language); text already ending in
  // . ! ? 。 ！ ？ or … is only capitalized; blank text comes back unchanged.
  static std::string applyTerminalPunctuation(const std::string& text,
                                              const std::optional<std::string>& language);

 private:
  // A value through the installed reader (else the process environment), read anew.
  static std::optional<std::string> environmentValue(const std::string& name);
  void loadModelsLocked(const std::filesystem::path& directory);
  void clearModelSet();
  std::shared_ptr<coreml::MLModel> loadModelFile(const std::filesystem::path& directory,
                                                 const std::string& stem,
                                                 const char* computeUnitsVariable);
  void createOptionsAndStepBuffers();
  void logSmartSpeculativeStatus() const;
  void warmUpModels() const;
  void resetStreamingState();
  // Fresh encoder caches and state, zero decoder state, blank as the last token: where a
  // streaming reset and the second decode of a blank-span rescue both start.
  void resetRescueModelState();
  void resetBlankRescueState();
  void seedForcedPrefix();
  void seedForcedPrefixLogged();
  void resetLocked();
  bool hasDecodePath() const;
  bool readyToDecode() const;
  void appendLocked(const avf::AVAudioPCMBuffer& buffer, std::vector<float>& into) const;
  void processLocked(std::span<const float> samples);
  void decodeWholeChunksLocked();
  void processChunkWithBlankRescue(std::span<const float> chunk,
                                   std::optional<std::span<const float>> nextChunk);
  void processChunk(std::span<const float> chunk, std::optional<std::span<const float>> nextChunk);
  // What a completed chunk emitted: token ids in order (language tags included), for each id
  // its encoder frame within the chunk, and the chunk's encoder frame count.
  struct ChunkOutcome {
    std::vector<Id> tokenIds;
    std::vector<std::int64_t> tokenFrames;
    std::int64_t frames = 0;
  };
  struct ChunkRun;
  void rebuildVocabularyBias();
  void loadDecoderJointForVocabulary();
  std::int64_t biasedArgmax(const coreml::MLMultiArray& logits);
  void logBiasFlip(std::int64_t from, std::int64_t to, float fromLogit, float toLogit) const;
  bool silentChunkGate(std::span<const float> chunk);
  void decodeChunkWithModels(std::span<const float> chunk,
                             std::optional<std::span<const float>> nextChunk);
  void runEncoder(std::span<const float> chunk, ChunkRun& run);
  void greedyDecode(ChunkRun& run);
  struct StepMode;
  void speculativeDecode(ChunkRun& run);
  void drainFrame(ChunkRun& run, std::int64_t frame);
  std::int64_t windowRowToken(const coreml::MLMultiArray& logits, std::int64_t row);
  void frameInputs(const ChunkRun& run, std::int64_t frame,
                   std::shared_ptr<coreml::MLMultiArray>& encoderFrame,
                   std::shared_ptr<coreml::MLMultiArray>& projectedFrame);
  void emitToken(ChunkRun& run, std::int64_t token, std::int64_t frame,
                 std::shared_ptr<coreml::MLMultiArray> h, std::shared_ptr<coreml::MLMultiArray> c);
  void scanRescueWindows(std::span<const float> samples, std::int64_t startFrame);
  void closeBlankRescueSpan();
  void rescueBlankSpan(const std::vector<float>& audio, std::int64_t startFrame,
                       std::int64_t endFrame);
  std::int64_t decodeStep(ChunkRun& run, const StepMode& mode,
                          const std::shared_ptr<coreml::MLMultiArray>& encoderFrame,
                          const std::shared_ptr<coreml::MLMultiArray>& projectedFrame,
                          std::shared_ptr<coreml::MLMultiArray>& hOut,
                          std::shared_ptr<coreml::MLMultiArray>& cOut);
  void adoptChunk(const ChunkOutcome& outcome);
  void publishPartialIfChanged(bool isFinal);
  std::string finishLocked();
  void compactBuffer();

  AppLogger logger_;
  std::unique_ptr<AudioConverter> audioConverter_;
  std::shared_ptr<coreml::MLModelConfiguration> mlConfiguration_;
  ModelCompiler compiler_;

  // Model set.
  std::unique_ptr<NemotronMelExtractor> melExtractor_, prefetchMelExtractor_;
  Models models_;
  std::int64_t jointNoEncProjBatchedK_ = 8;
  std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer_;
  NemotronMultilingualStreamingConfig config_;
  std::optional<std::filesystem::path> modelDirectory_;
  PredictionOptions options_;
  StepBuffers stepBuffers_;
  std::shared_ptr<coreml::MLMultiArray> encProjBatchReusable_;
  std::vector<float> windowRowValues_;  // one float16 logits row, widened

  // Settings.
  bool appendTerminalPunctuation_ = false;
  std::int32_t currentPromptId_ = 0;
  std::optional<std::string> currentLanguageCode_;
  bool useForcedPrefix_ = false;
  Callback partialCallback_;
  std::vector<CustomVocabularyTerm> vocabularyTerms_;
  std::unique_ptr<NemotronVocabularyBias> vocabularyBias_;

  // Stream.
  // Appended audio not yet taken by a run, and the audio runs have taken.
  StreamingAudioQueue queue_;
  std::vector<float> audioBuffer_;
  std::size_t audioBufferOffset_ = 0;
  std::vector<Id> accumulatedTokenIds_;
  NemotronMultilingualTranscript transcriptText_;  // the text of accumulatedTokenIds_
  // The text of the part of accumulatedTokenIds_ a partial shows while blank rescue holds the
  // rest back (a prefix of it that mostly grows).
  NemotronMultilingualTranscript publishedText_;
  // Where the last search for the part a partial shows ended.
  NemotronHeldBackPrefix heldBackPrefix_;
  std::vector<TokenTiming> accumulatedTokenTimings_;
  std::int64_t absoluteFrameBase_ = 0;
  std::int64_t processedChunks_ = 0;
  std::optional<std::string> firstDetectedLanguage_;
  StreamingState state_;
  std::shared_ptr<coreml::MLMultiArray> prefetchedEncoded_, prefetchedEncoderProj_;
  std::int64_t partialPublicationSuppressionDepth_ = 0;
  std::optional<std::string> lastDeliveredPartialText_;
  bool inBlankRescue_ = false;
  std::int64_t vadConsecutiveLowChunks_ = 0;
  // Chunks the pipeline finished with (decoded or skipped as silent): a chunk counted here is
  // never decoded again, whatever fails after it.
  std::int64_t consumedChunks_ = 0;

  // Blank-span bookkeeping (frames count 80 ms windows since the last streaming reset).
  std::int64_t rescueFrameCursor_ = 0;
  bool rescueSpanOpen_ = false;
  std::int64_t rescueSpanStartFrame_ = 0, rescueSpanLastSpeechFrame_ = 0;
  std::int64_t rescueSpanSpeechWindows_ = 0, rescueSpanPreRollFrames_ = 0;
  std::int64_t rescueSilentWindowRun_ = 0;
  std::vector<float> rescueSpanAudio_;
  bool rescueSpanOverflowed_ = false;
  std::vector<float> rescuePreRollTail_;

  // Statistics since creation; the two blank-span counters since the last streaming reset.
  std::uint64_t prepNanos_ = 0, encNanos_ = 0, decNanos_ = 0;
  std::int64_t chunkCount_ = 0, vadSkipCount_ = 0;
  std::int64_t specWindowsTotal_ = 0, specWindowsAllBlank_ = 0, specWindowsHitNonBlank_ = 0;
  std::int64_t detectedBlankSpanCount_ = 0, blankRescueCount_ = 0;

  // The last finish().
  std::vector<TokenTiming> lastFinishTokenTimings_;
  std::int64_t lastFinishTokenCount_ = 0;
  std::optional<std::string> lastFinishDetectedLanguage_;
  std::int64_t lastFinishProcessedChunks_ = 0;
};

}  // namespace drovan
