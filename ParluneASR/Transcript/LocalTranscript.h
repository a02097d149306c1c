#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Transcript/TimedWord.h"

namespace parlune {

struct LocalTranscript {
  std::string language;
  std::int64_t durationMs = 0;
  std::vector<TimedWord> words;
  std::vector<std::array<std::int64_t, 2>> speech;

  // Compact JSON, members in declaration order, "/" escaped as "\/".
  std::string jsonData() const;
  // Writes the JSON to `path` + ".part", then renames it over `path`. Throws on failure; the
  // output path is never left half-written.
  // Refuses an output that exists and is not a regular file, or an output at the place of an
  // existing ".part" folder.
  void write(const std::filesystem::path& path) const;

  // Checks, before any work, that `write(path)` can succeed: the output is not the input audio,
  // not a device, pipe or folder, and its ".part" file can be created in a folder that exists.
  // Throws the platform's file error of the first cause found, each with its own text.
  static void checkDestination(const std::filesystem::path& path,
                               const std::filesystem::path& input);
};

}  // namespace parlune
