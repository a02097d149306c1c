/*
 * Reads a voice's style table from JSON or raw floats and hands out the row that fits an input's
 * length. Both loaders end in the constructor, which holds the single check of the element count.
 * The slice arithmetic depends on that check and does no bounds test of its own.
 */
#include "TTS/Kokoro/KokoroAneVoicePack.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "TTS/Kokoro/KokoroAneConstants.h"
#include "TTS/Kokoro/KokoroAneError.h"
#include "foundation/FileManager.h"
#include "foundation/JsonValue.h"

namespace drovan {
namespace {

constexpr std::size_t kRows = KokoroAneConstants::voicePackRows;
constexpr std::size_t kCols = KokoroAneConstants::voicePackCols;
// 510 × 256 = 130,560 values.
constexpr std::size_t kCount = kRows * kCols;

}  // namespace

KokoroAneVoicePack::KokoroAneVoicePack(std::vector<float> storage) : storage_(std::move(storage)) {
  if (storage_.size() != kCount) {
    throw KokoroAneError::invalidVoicePack("expected " + std::to_string(kCount) +
                                           " fp32 elements, got " +
                                           std::to_string(storage_.size()));
  }
}

KokoroAneVoicePack KokoroAneVoicePack::loadFromJSON(std::string_view data) {
  const auto document = foundation::parseJson(data);
  if (!document.is_object()) {
    throw KokoroAneError::invalidVoicePack("JSON voice pack is not an object");
  }
  std::vector<float> storage;
  storage.reserve(kCount);
  // Rows are fetched by key rather than by walking the object, because keys sorted as text put
  // "10" before "2". Key "1" fills row 0, and keys beyond the row count are ignored.
  for (std::size_t k = 1; k <= kRows; ++k) {
    const auto it = document.find(std::to_string(k));
    // The order matters: the iterator is read only once it is known not to be the end, and the
    // number test spares get<double> below a type error.
    const bool valid = it != document.end() && it->is_array() && it->size() == kCols &&
                       std::all_of(it->begin(), it->end(),
                                   [](const foundation::Json& v) { return v.is_number(); });
    if (!valid) {
      throw KokoroAneError::invalidVoicePack("JSON voice pack row " + std::to_string(k) +
                                             " missing or not " + std::to_string(kCols) +
                                             " numbers");
    }
    for (const auto& value : *it) {
      // Narrowing a number past the float range is undefined; such a pack is refused.
      const double number = value.get<double>();
      // Written as a negated comparison so that NaN is refused too. A value of 1e39 is a fine
      // double but lies past the float limit of about 3.4e38.
      if (!(std::fabs(number) <= std::numeric_limits<float>::max())) {
        throw KokoroAneError::invalidVoicePack("JSON voice pack row " + std::to_string(k) +
                                               ": Parsed JSON number <" + value.dump() +
                                               "> does not fit in Float.");
      }
      storage.push_back(static_cast<float>(number));
    }
  }
  return KokoroAneVoicePack(std::move(storage));
}

KokoroAneVoicePack KokoroAneVoicePack::load(const std::filesystem::path& url) {
  if (!foundation::FileManager::fileExists(url)) throw KokoroAneError::voicePackMissing(url);
  const auto bytes = foundation::FileManager::readFile(url);
  // A partial float at the end would make the copy below write past the buffer, whose size is
  // rounded down. The count itself is left to the constructor: 522,240 bytes give 130,560 values.
  if (bytes.size() % sizeof(float) != 0) {
    throw KokoroAneError::invalidVoicePack("file size " + std::to_string(bytes.size()) +
                                           " is not a multiple of sizeof(Float)=4");
  }
  std::vector<float> storage(bytes.size() / sizeof(float));
  // The bytes are taken in the host's order, so the little-endian file needs a little-endian
  // machine. An empty file skips the copy and is then refused by the constructor with a count of
  // 0.
  if (!bytes.empty()) std::memcpy(storage.data(), bytes.data(), bytes.size());
  return KokoroAneVoicePack(std::move(storage));
}

// The inverse of load(): the floats' bytes in host order, row after row, with no header.
std::vector<std::uint8_t> KokoroAneVoicePack::binaryData() const {
  std::vector<std::uint8_t> bytes(storage_.size() * sizeof(float));
  std::memcpy(bytes.data(), storage_.data(), bytes.size());
  return bytes;
}

KokoroAneVoicePack::Slice KokoroAneVoicePack::slice(std::int64_t phonemeCount) const {
  // Clamped while still signed, since a negative value cast to size_t would become a huge row.
  // Counts 0 and 1 give row 0, 510 gives row 509, and 600 is held at row 509.
  const auto row = static_cast<std::size_t>(
      std::clamp<std::int64_t>(phonemeCount - 1, 0, static_cast<std::int64_t>(kRows) - 1));
  const auto* base = storage_.data() + row * kCols;
  Slice slice;
  // Both halves are copied, so a slice may outlive its pack.
  slice.styleTimbre.assign(base, base + kCols / 2);
  slice.styleS.assign(base + kCols / 2, base + kCols);
  return slice;
}

}  // namespace drovan
