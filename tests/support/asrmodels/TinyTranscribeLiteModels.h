#pragma once

#include <filesystem>

// A transcribe-lite bundle small enough to write in a test, with the real bundle's file names,
// feature names and shapes, that hears one word "w<f>" per 80 ms encoder frame f (at f × 0.08
// s), whatever the audio.
namespace test_support::asrmodels {

void writeTranscribeLiteBundle(const std::filesystem::path& folder);

}  // namespace test_support::asrmodels
