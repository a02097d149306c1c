#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Writers of whole model bundles, laid out as the hub serves them: each writes the bundle's
// files into `folder` (the repository's folder).
namespace testsupport::bundles {

// The voice-activity repository: the Silero model whose speech probability is e / (e + 1e-4)
// for a chunk's mean square e, so speech and tones score near 1 and silence 0.
void writeSileroRepository(const std::filesystem::path& folder);

// The SenseVoice repository ("SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc",
// "vocab.json"). The preprocessor gives one feature frame per 960 samples (60 ms, any length); the
// encoder accepts 64, 256 and 512 frames and answers, after the 4 query positions, the
// repeating frame pattern "▁hello", blank, blank, "▁world", blank, blank.
void writeSenseVoiceRepository(const std::filesystem::path& folder);
// The token texts of that encoder by id.
const std::vector<std::string>& senseVoiceTokens();

// The Mandarin CTC folder ("Preprocessor.mlmodelc", "Encoder-v2-int8.mlmodelc",
// "Decoder.mlmodelc", "vocab.json"; no ".complete"): one 80 ms frame per 1 280 samples of
// the segment, and the repeating frame pattern "你", "你", blank, "好", blank, blank.
void writeMandarinCtcFolder(const std::filesystem::path& folder);

// The Granite folder ("GraniteSpeech.mlmodelc", "tokenizer.json"; no ".complete"): the
// model answers, for every 80 ms output frame of a window's valid rows, the repeating ids
// "▁hi", "▁hi", blank, "▁there", blank, blank.
void writeGraniteFolder(const std::filesystem::path& folder);

}  // namespace testsupport::bundles
