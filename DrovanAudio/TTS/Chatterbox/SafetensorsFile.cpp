/*
 * Checks a tensor file's header once, up front, and then cuts single tensors out of the bytes held
 * in memory. Both constructors end in parse(), which fills the entry map and sets where the data
 * region starts, or throws so that no half-read object exists. The readers look a name up, take a
 * view of its bytes and copy them into a fresh array; a table is a float read with the shape
 * folded into rows and columns. Offsets are bounds-checked in parse() alone, and the readers rely
 * on that.
 */
#include "TTS/Chatterbox/SafetensorsFile.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "TTS/Chatterbox/ChatterboxError.h"
#include "accelerate/Half.h"
#include "foundation/FileManager.h"
#include "foundation/JsonError.h"
#include "foundation/JsonValue.h"

namespace drovan {
namespace {

using foundation::Json;

ChatterboxError malformed(const std::string& message) {
  return ChatterboxError::malformedAsset(message);
}

// One element that is not integral spoils the whole list. An empty array gives an empty list,
// which is how the shape of a scalar passes.
std::optional<std::vector<std::int64_t>> integers(const Json& value) {
  if (!value.is_array()) return {};
  std::vector<std::int64_t> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto v = foundation::integralNumber(element);
    if (!v) return {};
    out.push_back(*v);
  }
  return out;
}

// Widens half-precision values exactly, NaN payloads included: the bulk conversion quiets
// signalling NaNs, so those lanes are rebuilt bit by bit.
std::vector<float> widenHalves(const std::vector<accelerate::Float16Bits>& halves) {
  std::vector<float> out(halves.size());
  accelerate::convertHalfToFloat(halves.data(), out.data(), halves.size());
  for (std::size_t i = 0; i < halves.size(); ++i) {
    const std::uint32_t h = halves[i];
    // Only NaNs go on: exponent bits all set and a nonzero fraction. Infinities have a zero
    // fraction and keep the bulk result. For example, 0x7D01 becomes 0x7F800000 | (0x101 << 13) =
    // 0x7FA02000.
    if ((h & 0x7C00u) != 0x7C00u || (h & 0x03FFu) == 0) continue;
    const std::uint32_t bits = ((h & 0x8000u) << 16) | 0x7F800000u | ((h & 0x03FFu) << 13);
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

std::string tensor(const std::string& name) { return "tensor '" + name + "'"; }

}  // namespace

SafetensorsFile::SafetensorsFile(const std::filesystem::path& url)
    : data_(foundation::FileManager::readFile(url)) {
  parse(url.filename().string());
}

SafetensorsFile::SafetensorsFile(std::string data, std::string fileName) : data_(std::move(data)) {
  parse(fileName);
}

void SafetensorsFile::parse(const std::string& file) {
  if (data_.size() < 8) throw malformed(file + ": truncated header");
  std::uint64_t raw = 0;
  // Byte 7 is the highest, so the loop runs downwards: hex bytes 10 01 followed by six zeros give
  // 0x110 = 272. The cast keeps a byte of 0x80 or more from sign-extending over the higher bits.
  for (int i = 7; i >= 0; --i) raw = (raw << 8) | static_cast<unsigned char>(data_[i]);
  const auto headerLength = static_cast<std::int64_t>(raw);
  const auto available = static_cast<std::int64_t>(data_.size()) - 8;
  // A length of 2^63 or more has turned negative in the cast. Comparing with what is left after
  // the 8 length bytes avoids a sum that could overflow.
  if (headerLength < 0 || headerLength > available) throw malformed(file + ": bad JSON header");

  const Json header = [&] {
    try {
      return foundation::parseJson(
          std::string_view(data_).substr(8, static_cast<std::size_t>(headerLength)));
    } catch (const foundation::JsonError& error) {
      throw error.inFile(file);
    }
  }();
  if (!header.is_object()) throw malformed(file + ": bad JSON header");
  const std::int64_t regionSize = available - headerLength;

  for (const auto& item : header.items()) {
    const std::string& name = item.key();
    const Json& value = item.value();
    if (name == "__metadata__") continue;
    const auto bad = [&] { return malformed(file + ": entry " + name); };
    if (!value.is_object()) throw bad();
    const auto dtype = value.find("dtype");
    if (dtype == value.end() || !dtype->is_string()) throw bad();
    const auto shapeValue = value.find("shape");
    if (shapeValue == value.end()) throw bad();
    auto shape = integers(*shapeValue);
    if (!shape) throw bad();
    for (auto d : *shape) {
      if (d < 0) throw bad();
    }
    const auto offsetsValue = value.find("data_offsets");
    if (offsetsValue == value.end()) throw bad();
    auto offsets = integers(*offsetsValue);
    if (!offsets || offsets->size() != 2) throw bad();
    const auto begin = (*offsets)[0], end = (*offsets)[1];
    // Offsets count from the end of the header, and an empty range passes. Once this holds,
    // bytes() can subtract and slice without leaving data_.
    if (begin < 0 || end < begin || end > regionSize) throw bad();
    // The dtype is stored unjudged, so a type the readers don't support fails only when its tensor
    // is asked for.
    entries_[name] = Entry{dtype->get<std::string>(), std::move(*shape), begin, end};
  }
  dataStart_ = 8 + headerLength;
}

const SafetensorsFile::Entry& SafetensorsFile::entry(const std::string& name) const {
  const auto found = entries_.find(name);
  if (found == entries_.end()) throw malformed("missing tensor '" + name + "'");
  return found->second;
}

std::string_view SafetensorsFile::bytes(const Entry& e) const {
  return std::string_view(data_).substr(static_cast<std::size_t>(dataStart_ + e.begin),
                                        static_cast<std::size_t>(e.end - e.begin));
}

std::vector<float> SafetensorsFile::floats(const std::string& name) const {
  const auto& e = entry(name);
  const auto raw = bytes(e);
  const std::size_t size = e.dtype == "F32" ? 4 : 2;
  if (raw.size() % size != 0) {
    throw malformed(tensor(name) + ": " + std::to_string(raw.size()) + " bytes not " +
                    std::to_string(size) + "-aligned");
  }
  if (e.dtype == "F32") {
    std::vector<float> out(raw.size() / 4);
    // A tensor may start at any byte offset, so the values are copied out instead of read through
    // a cast pointer. The emptiness test keeps null pointers away from memcpy.
    if (!out.empty()) std::memcpy(out.data(), raw.data(), raw.size());
    return out;
  }
  if (e.dtype == "F16") {
    std::vector<accelerate::Float16Bits> halves(raw.size() / 2);
    if (!halves.empty()) std::memcpy(halves.data(), raw.data(), raw.size());
    return widenHalves(halves);
  }
  throw malformed(tensor(name) + ": unsupported dtype " + e.dtype);
}

std::vector<std::int32_t> SafetensorsFile::int32s(const std::string& name) const {
  const auto& e = entry(name);
  if (e.dtype != "I32") throw malformed(tensor(name) + ": expected I32, got " + e.dtype);
  const auto raw = bytes(e);
  if (raw.size() % 4 != 0) {
    throw malformed(tensor(name) + ": " + std::to_string(raw.size()) + " bytes not 4-aligned");
  }
  std::vector<std::int32_t> out(raw.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), raw.data(), raw.size());
  return out;
}

ChatterboxTables::Table SafetensorsFile::table(const std::string& name) const {
  const auto& e = entry(name);
  // Shape [1, 1, 5, 80] gives 5 x 80, [1, 7] gives 1 x 7 and all ones give 1 x 1. Only leading
  // ones go: [1, 4, 1] is 4 x 1.
  std::size_t first = 0;
  while (first < e.shape.size() && e.shape[first] == 1) ++first;
  std::int64_t rows = 1, cols = 1;
  if (first < e.shape.size()) {
    cols = e.shape.back();
    for (std::size_t i = first; i + 1 < e.shape.size(); ++i) {
      if (__builtin_mul_overflow(rows, e.shape[i], &rows)) {
        throw malformed(tensor(name) + ": shape overflow");
      }
    }
  }
  std::int64_t count = 0;
  if (__builtin_mul_overflow(rows, cols, &count)) {
    throw malformed(tensor(name) + ": shape overflow");
  }
  auto values = floats(name);
  // The header's shape and byte range are independent claims; this is where they are held against
  // each other.
  if (static_cast<std::int64_t>(values.size()) != count) {
    throw malformed(tensor(name) + " shape/data mismatch");
  }
  return {rows, cols, std::move(values)};
}

}  // namespace drovan
