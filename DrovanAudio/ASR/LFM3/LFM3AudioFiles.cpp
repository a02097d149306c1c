/*
 * Loads raw tables whose size is known in advance, so that a truncated or mismatched file fails at
 * load time. readFloat32File relies on readExactFile for the checks and then copies the values, so
 * its result does not depend on the mapping.
 */
#include "ASR/LFM3/LFM3AudioFiles.h"

#include <bit>
#include <cstring>
#include <limits>

#include "ASR/LFM3/LFM3AudioError.h"
#include "foundation/FileManager.h"

namespace drovan {

std::shared_ptr<const foundation::MappedFile> readExactFile(const std::filesystem::path& url,
                                                            std::uint64_t byteCount) {
  const std::string name = url.filename().string();
  if (!foundation::FileManager::fileExists(url)) throw LFM3AudioError::modelNotFound(name);
  auto file = std::make_shared<const foundation::MappedFile>(url);
  if (file->size() != byteCount) {
    throw LFM3AudioError::invalidModel(name + " is " + std::to_string(file->size()) +
                                       " bytes, expected " + std::to_string(byteCount));
  }
  return file;
}

std::vector<float> readFloat32File(const std::filesystem::path& url, std::uint64_t count) {
  // Without this bound count * 4 could wrap: a count of 2^62 would give 0 and match an empty file.
  if (count > std::numeric_limits<std::uint64_t>::max() / 4) {
    throw LFM3AudioError::invalidModel(url.filename().string() + " value count " +
                                       std::to_string(count) + " is too large");
  }
  const auto file = readExactFile(url, count * 4);
  std::vector<float> values(static_cast<std::size_t>(count));
  std::memcpy(values.data(), file->bytes().data(), values.size() * sizeof(float));
  static_assert(std::endian::native == std::endian::little, "tables are little-endian");
  return values;
}

}  // namespace drovan
