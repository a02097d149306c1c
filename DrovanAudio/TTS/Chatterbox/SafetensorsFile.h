#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "TTS/Chatterbox/ChatterboxTables.h"

namespace drovan {

// A safetensors file read whole into memory: an 8-byte little-endian header length N, N bytes
// of JSON header mapping tensor names to {"dtype", "shape", "data_offsets"}, then the data
// region. Tensors read as F32 or F16 floats (F16 widened exactly) or I32 integers; every read
// returns a fresh array. Every failure of the format is ChatterboxError::malformedAsset with
// the message naming the file or the tensor; file-system and JSON parser errors pass through.
// Lives only while a loader runs.
class SafetensorsFile {
 public:
  struct Entry {
    std::string dtype;
    std::vector<std::int64_t> shape;
    // The tensor's bytes within the data region: begin ..< end.
    std::int64_t begin = 0;
    std::int64_t end = 0;
  };

  explicit SafetensorsFile(const std::filesystem::path& url);
  // Parses bytes already in memory; `fileName` stands for the file in messages.
  SafetensorsFile(std::string data, std::string fileName);

  const std::map<std::string, Entry>& entries() const noexcept { return entries_; }
  std::int64_t dataStart() const noexcept { return dataStart_; }

  const Entry& entry(const std::string& name) const;
  std::vector<float> floats(const std::string& name) const;
  std::vector<std::int32_t> int32s(const std::string& name) const;
  // Leading dimensions of 1 are dropped; cols is the last remaining dimension (1 when none),
  // rows the product of the others (1 when none).
  ChatterboxTables::Table table(const std::string& name) const;

 private:
  void parse(const std::string& fileName);
  std::string_view bytes(const Entry& entry) const;

  std::string data_;
  std::map<std::string, Entry> entries_;
  std::int64_t dataStart_ = 0;
};

}  // namespace drovan
