#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

namespace drovan {

// One voice's style embeddings: 510 rows of 256 floats, row r for an input of r + 1 phonemes.
// Values 0…127 of a row are the timbre style, 128…255 the prosody style. Immutable; every pack
// holds exactly 130,560 values.
//
// Binary file: the 522,240 raw bytes of the values, little-endian, row-major, no header.
// JSON file: an object whose keys "1"…"510" each hold one row of 256 numbers.
class KokoroAneVoicePack {
 public:
  struct Slice {
    std::vector<float> styleS;       // prosody style, 128 values
    std::vector<float> styleTimbre;  // timbre style, 128 values
  };

  // Throws KokoroAneError invalidVoicePack for any count but 130,560.
  explicit KokoroAneVoicePack(std::vector<float> storage);

  // Throws invalidVoicePack for a non-object or a missing or malformed row; JSON syntax
  // errors pass through.
  static KokoroAneVoicePack loadFromJSON(std::string_view data);
  // Throws voicePackMissing (no file), invalidVoicePack (bad size) or the read error.
  static KokoroAneVoicePack load(const std::filesystem::path& url);

  const std::vector<float>& storage() const noexcept { return storage_; }
  std::vector<std::uint8_t> binaryData() const;
  // The row for `phonemeCount` symbols (clamped to rows 0…509).
  Slice slice(std::int64_t phonemeCount) const;

 private:
  std::vector<float> storage_;
};

}  // namespace drovan
