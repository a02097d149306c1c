/*
 * Turns the files of a language pack into checked in-memory values. One path, load, reads two raw
 * float files, the tokenizer model and an optional third float file into a bundle. The other,
 * loadVoice, cleans the voice name, builds a path from it, and passes the file's bytes to
 * parseSafetensors for the tensor layout and to parseVoiceSnapshot for the per-layer caches. Sizes
 * and offsets taken from a file are compared with the real byte count before memory is read
 * through them. Nothing is kept between calls except the logger.
 */
#include "TTS/PocketTTS/PocketTtsConstantsLoader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "Shared/Logging/AppLogger.h"
#include "TTS/PocketTTS/PocketTtsConstants.h"
#include "foundation/FileManager.h"
#include "foundation/JsonError.h"
#include "foundation/JsonReader.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

using LoadError = PocketTtsConstantsLoader::LoadError;
using foundation::FileManager;
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// Built on first use; C++ makes the initialisation of a function-local static thread-safe, which
// callers on several threads need.
const AppLogger& logger() {
  static const AppLogger instance(PocketTtsConstantsLoader::logCategory);
  return instance;
}

// Copies with memcpy because the bytes may not be aligned for float. The caller must have made
// sure that `bytes` holds at least count * 4 bytes; nothing is checked here. The bytes are taken
// in the machine's own order, so little-endian files need a little-endian host.
std::vector<float> floatsOf(std::string_view bytes, std::size_t count) {
  std::vector<float> values(count);
  if (count > 0) std::memcpy(values.data(), bytes.data(), count * sizeof(float));
  return values;
}

// `name` is the label that goes into the error, not the path, so messages read "bos_emb" instead
// of a full file name.
std::string readExisting(const std::filesystem::path& file, const std::string& name) {
  if (!FileManager::fileExists(file)) throw LoadError::fileNotFound(name);
  return FileManager::readFile(file);
}

// A JSON number as a whole number (fraction dropped); none when it does not fit.
std::optional<std::int64_t> wholeNumber(const nlohmann::json& value) {
  // Must come before the next test: nlohmann's is_number_integer is also true for unsigned values,
  // and reading one above 2^63 - 1 as signed would wrap to a negative number.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(kInt64Max)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // Truncation is toward zero, so 12.9 gives 12 and -0.5 gives 0. The range test has to precede
  // the cast, because casting a double that does not fit is undefined.
  const double v = std::trunc(value.get<double>());
  // 2^63 is the first double past the signed range; NaN fails both tests.
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// Formats shapes and layer indices for error messages, for example "[2, 1, 125, 16, 64]"; an empty
// list gives "[]".
std::string listText(const std::vector<std::int64_t>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(values[i]);
  }
  return text + "]";
}

// Needs eight readable bytes. It starts from the last, most significant byte, so 10 01 00 00 00 00
// 00 00 (hex) gives 0x110, or 272. The cast to unsigned char stops bytes of 0x80 and above from
// being sign-extended over the bits already collected.
std::uint64_t littleEndian64(const char* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

}  // namespace

// ---- LoadError ----

LoadError::LoadError(Kind kind, std::string payload, std::int64_t expected, std::int64_t actual)
    : platform::Error("DrovanAudio.PocketTtsConstantsLoader.LoadError", static_cast<long>(kind),
                      std::move(payload)),
      kind_(kind),
      expected_(expected),
      actual_(actual) {}

LoadError LoadError::fileNotFound(const std::string& payload) {
  return {Kind::fileNotFound, payload};
}
// The unit of expected and actual depends on the caller: floats for the raw files, bytes for most
// safetensors checks, layer indices for a gap in a snapshot.
LoadError LoadError::invalidSize(const std::string& payload, std::int64_t expected,
                                 std::int64_t actual) {
  return {Kind::invalidSize, payload, expected, actual};
}
LoadError LoadError::malformed(const std::string& payload) { return {Kind::malformed, payload}; }
LoadError LoadError::tokenizerLoadFailed(const std::string& payload) {
  return {Kind::tokenizerLoadFailed, payload};
}

// ---- Raw float files ----

std::vector<float> PocketTtsConstantsLoader::readFloats(const Path& file,
                                                        std::int64_t expectedCount,
                                                        const std::string& name) {
  const auto bytes = readExisting(file, name);
  // Integer division drops a partial last float: with 32 values expected, files of 128 to 131
  // bytes pass, while 127 bytes count as 31 and fail.
  const auto count = static_cast<std::int64_t>(bytes.size() / 4);
  if (count != expectedCount) throw LoadError::invalidSize(name, expectedCount, count);
  return floatsOf(bytes, static_cast<std::size_t>(count));
}

std::vector<float> PocketTtsConstantsLoader::readFloatTable(const Path& file, std::int64_t rowWidth,
                                                            const std::string& name) {
  const auto bytes = readExisting(file, name);
  const auto count = static_cast<std::int64_t>(bytes.size() / 4);
  // Zero is tested separately because 0 % rowWidth is 0 and an empty table would pass. The
  // rowWidth test must stand before the modulo to prevent a division by zero. With a width of
  // 1024, 2048 floats pass as two rows and 1500 fail; the error then reports the width as the
  // expected value.
  if (count == 0 || rowWidth <= 0 || count % rowWidth != 0) {
    throw LoadError::invalidSize(name, rowWidth, count);
  }
  return floatsOf(bytes, static_cast<std::size_t>(count));
}

// ---- The pack's constants ----

PocketTtsConstantsBundle PocketTtsConstantsLoader::load(const Path& languageRoot) {
  const auto folder = languageRoot / constantsFolder;
  auto bos = readFloats(folder / "bos_emb.bin", PocketTtsConstants::latentDim, "bos_emb");
  auto table = readFloatTable(folder / "text_embed_table.bin", PocketTtsConstants::embeddingDim,
                              "text_embed_table");
  const auto tokenizerFile = folder / "tokenizer.model";
  if (!FileManager::fileExists(tokenizerFile)) throw LoadError::fileNotFound("tokenizer.model");
  // Read outside the try block, so a failure to read the file keeps its own error and is not
  // reported as a bad tokenizer model.
  const auto modelData = FileManager::readFile(tokenizerFile);
  // The optional lets construction happen inside the try block while the result outlives it. Once
  // past the catch it is known to hold a value, which the dereference in the return statement
  // relies on.
  std::optional<SentencePieceTokenizer> tokenizer;
  try {
    tokenizer.emplace(modelData);
  } catch (const platform::Error& error) {
    throw LoadError::tokenizerLoadFailed(error.description());
  }
  std::optional<std::vector<float>> bosBeforeVoice;
  const auto bosBeforeVoiceFile = folder / "bos_before_voice.bin";
  // Absence is accepted here and leaves the optional empty; prefillKVCache throws later if a
  // cloned voice needs the vector. A file that is present but has the wrong size still fails the
  // whole load.
  if (FileManager::fileExists(bosBeforeVoiceFile)) {
    bosBeforeVoice =
        readFloats(bosBeforeVoiceFile, PocketTtsConstants::embeddingDim, "bos_before_voice");
  } else {
    logger().debug(
        "PocketTTS constants_bin/bos_before_voice.bin not present; cloned-voice v1 prefill will "
        "fail until the language pack is updated");
  }
  logger().info("Loaded PocketTTS constants from " + languageRoot.filename().string());
  return {std::move(bos), std::move(table), std::move(*tokenizer), std::move(bosBeforeVoice)};
}

// ---- Safetensors ----

PocketTtsConstantsLoader::TensorMap PocketTtsConstantsLoader::parseSafetensors(
    std::string_view bytes, const std::string& name) {
  const std::string file = name + ".safetensors: ";
  const auto byteCount = static_cast<std::int64_t>(bytes.size());
  // The file starts with an eight-byte header length, which littleEndian64 reads without a bounds
  // check of its own.
  if (bytes.size() < 8) throw LoadError::invalidSize(file + "too small", 8, byteCount);
  const std::uint64_t headerLength = littleEndian64(bytes.data());
  // Tested while still unsigned; after the cast below, such a length would be negative and slip
  // past the comparison with the file size.
  if (headerLength > static_cast<std::uint64_t>(kInt64Max)) {
    throw LoadError::invalidSize(
        file + "header length " + std::to_string(headerLength) + " exceeds Int.max", kInt64Max,
        byteCount);
  }
  const auto n = static_cast<std::int64_t>(headerLength);
  // Written as a subtraction because 8 + n could overflow for a huge n. A 100-byte file allows a
  // header of at most 92 bytes. This also guarantees that dataStart is not past the end of the
  // file.
  if (n > byteCount - 8) throw LoadError::invalidSize(file + "header overflow", byteCount, n);

  nlohmann::json header;
  try {
    foundation::JsonReader::Options options;
    // Raises the reader's size limit when the header is longer than the default, so a large header
    // is not refused for its length; n is already bounded by the file size.
    options.maxBytes = std::max<std::size_t>(options.maxBytes, static_cast<std::size_t>(n));
    header = foundation::JsonReader(options).read(bytes.substr(8, static_cast<std::size_t>(n)));
  } catch (const platform::Error& error) {
    throw LoadError::malformed(file + "header JSON parse failed: " + error.description());
  }
  if (!header.is_object()) throw LoadError::malformed(file + "header is not a JSON object");

  const std::int64_t dataStart = 8 + n;
  TensorMap tensors;
  for (const auto& [key, value] : header.items()) {
    // Entries that are not objects describe no tensor and are skipped, whereas an object lacking a
    // usable dtype, shape or offset pair is an error.
    if (key == "__metadata__" || !value.is_object()) continue;
    const auto dtype = value.find("dtype");
    const auto shape = value.find("shape");
    const auto offsets = value.find("data_offsets");
    if (dtype == value.end() || !dtype->is_string() || shape == value.end() || !shape->is_array() ||
        offsets == value.end() || !offsets->is_array() || offsets->size() != 2) {
      throw LoadError::malformed(file + "malformed entry '" + key + "'");
    }
    SafetensorsTensor tensor;
    tensor.dtype = dtype->get<std::string>();
    for (const auto& element : *shape) {
      // The is_number test guards wholeNumber, whose last branch reads the value as a double and
      // would throw a JSON exception on a string.
      const auto dimension = element.is_number() ? wholeNumber(element) : std::nullopt;
      if (!dimension) throw LoadError::malformed(file + "bad shape for '" + key + "'");
      tensor.shape.push_back(*dimension);
    }
    const auto& first = (*offsets)[0];
    const auto& second = (*offsets)[1];
    if (!first.is_number() || !second.is_number()) {
      throw LoadError::malformed(file + "bad offsets for '" + key + "'");
    }
    const auto begin = wholeNumber(first);
    const auto end = wholeNumber(second);
    const std::string overflows = file + "tensor '" + key + "' overflows file";
    // Offsets past the signed range cannot lie inside any file.
    if (!end) throw LoadError::invalidSize(overflows, byteCount, kInt64Max);
    // No value means the number is out of range on one side or the other. A hugely negative float
    // is a malformed offset; anything else is too large and is reported as running past the file.
    if (!begin) {
      if (first.is_number_float() && first.get<double>() < 0) {
        throw LoadError::malformed(file + "bad offsets for '" + key + "'");
      }
      throw LoadError::invalidSize(overflows, byteCount, kInt64Max);
    }
    // Equal offsets are allowed and describe an empty tensor.
    if (*end < *begin) {
      throw LoadError::invalidSize(file + "negative span for '" + key + "'", *begin, *end);
    }
    // A tensor never starts inside the header.
    if (*begin < 0) throw LoadError::malformed(file + "bad offsets for '" + key + "'");
    // Offsets in the header count from dataStart. With 1000 bytes and dataStart at 200, an end of
    // 900 exceeds the 800 available and is reported as 1100. The sum is capped for the message,
    // since it could overflow for a large end.
    if (*end > byteCount - dataStart) {
      const std::int64_t actual = *end > kInt64Max - dataStart ? kInt64Max : dataStart + *end;
      throw LoadError::invalidSize(overflows, byteCount, actual);
    }
    // Rebased to the start of the file, so users can index the original bytes directly: offset 64
    // with dataStart 200 becomes 264.
    tensor.byteOffset = dataStart + *begin;
    tensor.byteCount = *end - *begin;
    tensors.insert_or_assign(key, std::move(tensor));
  }
  return tensors;
}

// ---- Voice snapshots ----

PocketTtsVoiceCacheSnapshot PocketTtsConstantsLoader::parseVoiceSnapshot(std::string_view bytes,
                                                                         const std::string& name) {
  const std::string file = name + ".safetensors: ";
  const auto tensors = parseSafetensors(bytes, name);

  static constexpr std::string_view prefix = "transformer.layers.";
  // Ordered maps, so the layers come out by number and 10 follows 9, which the gap check and the
  // order of snapshot.layers rely on. The pointers refer into `tensors`, which must stay alive and
  // unchanged until the function returns.
  std::map<std::int64_t, const SafetensorsTensor*> caches;
  std::map<std::int64_t, const SafetensorsTensor*> offsets;
  for (const auto& [key, tensor] : tensors) {
    if (!std::string_view(key).starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(key).substr(prefix.size());
    const auto dot = rest.find('.');
    // Eighteen digits fit in a signed 64-bit integer, so stoll below cannot go out of range. An
    // empty index is skipped as well.
    if (dot == std::string_view::npos || dot == 0 || dot > 18) continue;
    const auto digits = rest.substr(0, dot);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const auto index = std::stoll(std::string(digits));
    const auto suffix = rest.substr(dot);
    if (suffix == ".self_attn/cache") {
      caches[index] = &tensor;
    } else if (suffix == ".self_attn/offset") {
      offsets[index] = &tensor;
    }
  }
  if (caches.empty()) {
    throw LoadError::invalidSize(file + "no transformer.layers.*.self_attn/cache entries", 1, 0);
  }
  const auto indices = [](const auto& map) {
    std::vector<std::int64_t> keys;
    for (const auto& entry : map) keys.push_back(entry.first);
    return keys;
  };
  const auto cacheIndices = indices(caches);
  const auto offsetIndices = indices(offsets);
  // Once the two index lists are equal, offsets.at(index) in the loop below cannot throw.
  if (cacheIndices != offsetIndices) {
    throw LoadError::malformed(
        file + "cache/offset layer indices differ (caches: " + listText(cacheIndices) +
        ", offsets: " + listText(offsetIndices) + ")");
  }
  // The sorted indices must be 0, 1, 2 and so on. Layers 0, 1 and 3 fail at j = 2 with 2 expected
  // and 3 found.
  for (std::size_t j = 0; j < cacheIndices.size(); ++j) {
    const auto want = static_cast<std::int64_t>(j);
    if (cacheIndices[j] != want) {
      throw LoadError::invalidSize(
          file + "layer indices not contiguous (gap at " + std::to_string(j) + ")", want,
          cacheIndices[j]);
    }
  }

  // The leading 2 stands for keys then values, the order in which KVCacheState::restored splits
  // the data. The third dimension is the number of cached positions and may vary between files,
  // but not between layers of one file.
  const auto& firstShape = caches.begin()->second->shape;
  if (firstShape.size() != 5 || firstShape[0] != 2 || firstShape[1] != 1 || firstShape[3] != 16 ||
      firstShape[4] != 64) {
    throw LoadError::malformed(file + "unexpected cache shape " + listText(firstShape));
  }
  PocketTtsVoiceCacheSnapshot snapshot;
  snapshot.cacheSeqLen = firstShape[2];
  for (const auto& [index, cache] : caches) {
    const std::string layer = std::to_string(index);
    if (cache->shape.size() != 5 || cache->shape != firstShape) {
      throw LoadError::malformed(file + "cache shape mismatch at layer " + layer + " (" +
                                 listText(cache->shape) + " vs " + listText(firstShape) + ")");
    }
    if (cache->dtype != "F32") {
      throw LoadError::malformed(file + "layer " + layer + " cache dtype " + cache->dtype +
                                 " (want F32)");
    }
    const auto* offset = offsets.at(index);
    // The counter is read as 8 bytes, so a shorter tensor is as unusable as a wrong shape.
    if (offset->dtype != "I64" || offset->shape != std::vector<std::int64_t>{1} ||
        offset->byteCount < 8) {
      throw LoadError::malformed(file + "layer " + layer + " offset shape/dtype unexpected (" +
                                 listText(offset->shape) + ", " + offset->dtype + ")");
    }
    PocketTtsVoiceCacheSnapshot::LayerCache layerCache;
    // The float count comes from the tensor's byte span, not its shape. KVCacheState::restored
    // later compares it with what cacheSeqLen calls for.
    layerCache.cache = floatsOf(bytes.substr(static_cast<std::size_t>(cache->byteOffset)),
                                static_cast<std::size_t>(cache->byteCount / 4));
    layerCache.offset = static_cast<std::int64_t>(
        littleEndian64(bytes.data() + static_cast<std::size_t>(offset->byteOffset)));
    // Because of the checks above, the position in this vector equals the layer number.
    snapshot.layers.push_back(std::move(layerCache));
  }
  return snapshot;
}

PocketTtsVoiceCacheSnapshot PocketTtsConstantsLoader::loadVoiceSnapshot(const Path& file,
                                                                        const std::string& name) {
  // Makes no existence check of its own; loadVoice does that first, to report a missing voice as a
  // LoadError.
  return parseVoiceSnapshot(FileManager::readFile(file), name);
}

// ---- Voices ----

std::string PocketTtsConstantsLoader::sanitizeVoiceName(std::string_view name) {
  // Code point by code point: a character whose first code point is a letter may carry a
  // slash or a dot behind it (a prepended mark joins what follows), and those must never
  // reach a path. Composed first, so an accent typed as a combining mark stays with its letter
  // as the precomposed one does, instead of being dropped as a mark.
  std::u32string kept;
  // Dropping everything else keeps separators and dots out of the file name: "../my-voice" becomes
  // "myvoice".
  for (const char32_t c : foundation::unicodeScalars(foundation::nfc(name))) {
    if (c == U'_' || foundation::isLetter(c) || foundation::isNumber(c)) kept += c;
  }
  return foundation::utf8String(kept);
}

PocketTtsVoiceData PocketTtsConstantsLoader::loadVoice(const std::string& name,
                                                       const Path& languageRoot) {
  const auto sanitized = sanitizeVoiceName(name);
  // A name made up of dropped characters alone, such as "../", ends here instead of becoming a
  // file called ".safetensors".
  if (sanitized.empty()) throw LoadError::fileNotFound("invalid voice name: " + name);
  const auto path = languageRoot / constantsFolder / (sanitized + ".safetensors");
  if (!FileManager::fileExists(path)) throw LoadError::fileNotFound(sanitized + ".safetensors");
  auto snapshot = loadVoiceSnapshot(path, sanitized);
  logger().info("Loaded PocketTTS voice '" + sanitized + "' from safetensors (" +
                std::to_string(snapshot.layers.size()) +
                " layers, seq=" + std::to_string(snapshot.cacheSeqLen) + ")");
  // Only the snapshot is filled in; prefillKVCache looks at it before the audio prompt, so a
  // shipped voice needs no prompt frames.
  PocketTtsVoiceData voice;
  voice.cacheSnapshot = std::move(snapshot);
  return voice;
}

}  // namespace drovan
