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
  void write(const std::filesystem::path& path) const;
};

}  // namespace parlune
