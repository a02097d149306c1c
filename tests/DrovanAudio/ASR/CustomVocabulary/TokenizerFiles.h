/*
 * Finds fixtures under the source directory fixed at build time and writes text files, creating
 * parent folders first because opening a stream creates none.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace drovan::testing {

// The committed fixtures of this area.
inline std::filesystem::path customVocabularyFixtures() {
  return std::filesystem::path(DROVAN_SOURCE_DIR) / "tests" / "fixtures" / "custom-vocabulary";
}

inline void writeText(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << text;
}

}  // namespace drovan::testing
