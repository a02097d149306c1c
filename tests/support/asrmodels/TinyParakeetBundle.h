#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ASR/Parakeet/AsrModelVersion.h"
#include "ASR/Parakeet/AsrModels.h"

// A complete Parakeet bundle folder small enough to write in a test, with the file names,
// feature names, types and shapes of the real bundles, whose recognition follows the audio:
//
//   - every encoder frame (1 280 samples, counted from the window's first sample) whose
//     samples have the magnitude k × levelStep (1 ≤ k ≤ maxToken; up to about 5 % of them
//     may be silent) emits token k
//     (once: the joint answers blank while its input projection is that token's, so a run
//     of frames at one level says its token once, and saying a token twice in a row needs
//     another token between);
//   - a frame of silence, of mixed levels (a window starting inside a spoken token) or of
//     real speech is blank;
//   - every token has duration 1 frame and the bundle's fixed probability.
//
// The preprocessor takes "audio_signal" [1, 240000] and "audio_length" and gives "mel"
// [1, 2, 1501] (per 160-sample hop: mean and largest magnitude) and "mel_length"
// (audio_length / 160 + 1); the encoder gives "encoder" [1, hidden, 188] and
// "encoder_length" ((mel_length + 7) / 8); a ladder function reads a mel cut to its own
// width. The version without a separate encoder
// (tdtCtc110m) gives "encoder"/"encoder_length" from its preprocessor.
namespace test_support::asrmodels {

inline constexpr int samplesPerFrame = 1280;
inline constexpr int windowSamples = 240000;
inline constexpr int melFrames = 1501;
inline constexpr double levelStep = 0.01;
inline constexpr int maxToken = 99;

struct BundleOptions {
  drovan::AsrModelVersion version = drovan::AsrModelVersion::v3;
  // The confidence of every token.
  float probability = 0.9f;
  // The encoder emits only blanks unless "mel_length" is the whole mel width (the model
  // reads a window told its valid length as silence; the full-length recovery helps).
  bool emptyUnlessFullMelLength = false;
  // A frame saying this token makes the joint answer a duration index outside the bins, so
  // the decoder fails on it ("Duration bin index out of range: 99").
  std::optional<int> failingToken;
  // Encoder functions "enc_<ms>ms" of these lengths next to the full encoder (mel width
  // seconds × 100 + 1), as a multi-function encoder holds them; makeParakeetBundle loads
  // them as the encoder ladder. Their tokens carry `ladderProbability` when given, so a test
  // can tell which function ran.
  std::vector<double> ladderSeconds;
  std::optional<float> ladderProbability;
};

// Writes the version's models and vocabulary into `folder` (created when missing).
void writeParakeetBundle(const std::filesystem::path& folder, const BundleOptions& options = {});
// Writes the bundle and loads it from the folder as the toolkit does (AsrModels::loadLocal).
drovan::AsrModels makeParakeetBundle(const std::filesystem::path& folder,
                                     const BundleOptions& options = {});
// Loads a bundle written with `options` as makeParakeetBundle does, its encoder ladder too:
// a bundle written once serves every later load with the same models.
drovan::AsrModels loadParakeetBundle(const std::filesystem::path& folder,
                                     const BundleOptions& options = {});

// The bundle's vocabulary: ids 0 up to the version's blank id. Tokens 1…maxToken are the
// ones the audio can say (see vocabularyPieces()); the rest are filler pieces "▁x<id>".
std::vector<std::string> vocabulary(drovan::AsrModelVersion version);
// Pieces of the sayable tokens, index = token id (index 0 is unused): 1 "▁the", 2 "▁quick",
// 3 "▁brown", 4 "▁fox", 5 "▁jump", 6 "s", 7 "▁over", 8 "▁lazy", 9 "▁dog", 10 ".", 11 ",",
// 12 "?", 13 "▁hello", 14 "▁world", 15 "<unk>", 16 "ing", 17 "▁a", 18 "▁cat", 19 "'",
// 20 "t", 21 "▁don", 22 "▁she", 23 "▁sell", 24 "▁sea", 25 "▁shell", 26 "▁by", 27 "▁shore",
// 28 "▁Hello", 29 "!", 30 "-", then "▁w31" … "▁w99".
const std::vector<std::string>& vocabularyPieces();
// The sayable token whose piece is `piece`; throws when there is none.
int token(const std::string& piece);

// The sample magnitude that says `token`.
float level(int token);

// One spoken token: `token` said over `frames` frames starting at frame `startFrame` of the
// signal.
struct SpokenToken {
  int token;
  std::int64_t startFrame;
  int frames = 2;
};

// `totalSamples` of silence with each token written as samples alternating ±level(token).
// Tokens said for at least 2 frames are recognized whatever frame grid a window uses.
std::vector<float> speak(const std::vector<SpokenToken>& tokens, std::size_t totalSamples);
// The tokens said one after another from `startFrame`, each for `framesPerToken` frames
// followed by `gapFrames` of silence.
std::vector<SpokenToken> sayInOrder(const std::vector<int>& tokens, std::int64_t startFrame,
                                    int framesPerToken = 2, int gapFrames = 1);
// The text the toolkit makes of tokens: pieces joined, "▁" as a space, trimmed, "<unk>"
// dropped.
std::string textOf(const std::vector<int>& tokens);

}  // namespace test_support::asrmodels
