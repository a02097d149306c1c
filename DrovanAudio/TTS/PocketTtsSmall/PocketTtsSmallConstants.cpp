/*
 * Loads a pack's descriptors, float tables and tokenizer into one value, and reads its voice files
 * on request. load runs validateDimensions before it touches a table, because the later products,
 * divisions and clamps use those dimensions without testing them again. Voices are not kept in
 * memory: loadVoice and loadVoiceConditioning open their file on each call, check it against the
 * descriptor and return their own copies. Voice names pass through the same slash removal in each
 * lookup, so hasKVSnapshot and loadVoice agree on the file they mean.
 */
#include "TTS/PocketTtsSmall/PocketTtsSmallConstants.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

#include "Shared/ML/FeatureArrays.h"
#include "TTS/PocketTTS/PocketTTSError.h"
#include "TTS/PocketTTS/PocketTtsConstantsLoader.h"
#include "foundation/FileManager.h"

namespace drovan {
namespace {

using Loader = PocketTtsConstantsLoader;
using LoadError = Loader::LoadError;
using foundation::FileManager;
using Path = std::filesystem::path;

constexpr std::string_view kSuffix = ".safetensors";
// Element counts whose float storage still has a byte size in a signed 64-bit integer.
constexpr std::int64_t kMaxElements = std::numeric_limits<std::int64_t>::max() / 4;

// Keeps a voice name to a single path component below its folder. Slashes are dropped, not
// replaced, so "a/b" and "ab" lead to the same file.
std::string withoutSlashes(const std::string& name) {
  std::string kept;
  for (const char c : name) {
    if (c != '/') kept += c;
  }
  return kept;
}

// The product, or none when it leaves 0 … kMaxElements.
std::optional<std::int64_t> elementCount(std::initializer_list<std::int64_t> factors) {
  std::int64_t product = 1;
  for (const auto factor : factors) {
    // The sign is tested before multiplying, and the limit after each factor, so the product stays
    // between 0 and the limit throughout. For example, 2^31 × 2^31 = 2^62 fits a signed 64-bit
    // integer but exceeds kMaxElements, which is 2^61 - 1, and gives none.
    if (factor < 0 || __builtin_mul_overflow(product, factor, &product) || product > kMaxElements) {
      return std::nullopt;
    }
  }
  return product;
}

// Copies count floats out of a file's bytes, so the result outlives the buffer and byteOffset need
// not be aligned for float. There is no bounds check: the caller must have established that count
// × 4 bytes exist from byteOffset on.
std::vector<float> floatsAt(std::string_view bytes, std::int64_t byteOffset, std::int64_t count) {
  std::vector<float> values(static_cast<std::size_t>(count));
  // An empty vector or view may have a null data pointer, which memcpy must not be given even for
  // zero bytes.
  if (count > 0) {
    std::memcpy(values.data(), bytes.data() + byteOffset,
                static_cast<std::size_t>(count) * sizeof(float));
  }
  return values;
}

void requirePositive(std::int64_t value, const std::string& key) {
  if (value < 1) {
    throw PocketTTSError::processingFailed("arch.json: " + key + " " + std::to_string(value) +
                                           " is not positive");
  }
}

}  // namespace

void PocketTtsSmallConstants::validateDimensions(const PocketTtsSmallArch& arch,
                                                 const PocketTtsSmallStateInfo& state) {
  requirePositive(arch.dModel, "d_model");
  requirePositive(arch.textVocab, "text_vocab");
  requirePositive(arch.ldim, "ldim");
  requirePositive(arch.frameSize, "frame_size");
  requirePositive(arch.numKvHeads, "num_kv_heads");
  requirePositive(arch.headDim, "head_dim");
  // Zero layers are accepted, unlike the dimensions above: loadVoice then skips its loop and
  // returns a voice of length 0.
  if (arch.numLayers < 0) {
    throw PocketTTSError::processingFailed("arch.json: num_layers " +
                                           std::to_string(arch.numLayers) + " is negative");
  }
  // load multiplies these two directly to get the table's element count, so an overflow has to be
  // caught here.
  if (!elementCount({arch.textVocab, arch.dModel})) {
    throw PocketTTSError::processingFailed("arch.json: text_vocab × d_model (" +
                                           std::to_string(arch.textVocab) + " × " +
                                           std::to_string(arch.dModel) + ") is out of range");
  }
  // More frames after end of speech than the cache holds can never be generated; a larger
  // count would only overflow the step arithmetic.
  if (arch.eosTailExtra && (*arch.eosTailExtra < 0 || *arch.eosTailExtra > state.kvCacheLen)) {
    throw PocketTTSError::processingFailed(
        "arch.json: eos_tail_extra " + std::to_string(*arch.eosTailExtra) +
        " is out of range for a cache of " + std::to_string(state.kvCacheLen) + " positions");
  }
  // elementCount also refuses negative factors, so this is where a negative cache length or
  // prefill size is rejected, even if the product would be small. Zero passes for both.
  if (!elementCount({state.kvCacheLen, arch.numKvHeads, arch.headDim}) ||
      !elementCount({state.condPrefillTMax, arch.dModel})) {
    throw PocketTTSError::processingFailed(
        "pocket_state.json: the cache of " + std::to_string(state.kvCacheLen) +
        " positions or the prefill of " + std::to_string(state.condPrefillTMax) +
        " rows is out of range for the pack's dimensions");
  }
}

PocketTtsSmallConstants PocketTtsSmallConstants::load(const Path& packFolder) {
  auto arch = PocketTtsSmallArch::load(packFolder);
  auto state = PocketTtsSmallStateInfo::load(packFolder);
  validateDimensions(arch, state);
  const auto bin = packFolder / Loader::constantsFolder;

  // The two required tables are read with the element counts that arch implies; a failure here
  // throws before any result is built.
  auto bos = Loader::readFloats(bin / "bos_emb.bin", arch.ldim, "bos_emb.bin");
  auto table = Loader::readFloats(bin / "text_embed_table.bin", arch.textVocab * arch.dModel,
                                  "text_embed_table.bin");
  std::vector<float> bosBeforeVoice;
  // The next two tables are optional. An absent file leaves its vector empty, which is how users
  // of the struct tell that the pack has none, but an error while reading a file that exists still
  // fails the load.
  if (FileManager::fileExists(bin / "bos_before_voice.bin")) {
    bosBeforeVoice =
        Loader::readFloats(bin / "bos_before_voice.bin", arch.dModel, "bos_before_voice.bin");
  }
  std::vector<float> speakerProjection;
  if (FileManager::fileExists(bin / "speaker_proj_weight.bin")) {
    // Only the row width is passed, because the descriptor has no row count for this table; the
    // number of rows comes from the file.
    speakerProjection = Loader::readFloatTable(bin / "speaker_proj_weight.bin", arch.dModel,
                                               "speaker_proj_weight.bin");
  }
  const auto tokenizerFile = bin / "tokenizer.model";
  if (!FileManager::fileExists(tokenizerFile)) throw LoadError::fileNotFound("tokenizer.model");
  SentencePieceTokenizer tokenizer(FileManager::readFile(tokenizerFile));

  // The initialisers are matched to the members by position. Four of them are float vectors, so
  // swapping two here, or reordering the struct, would still compile and mix up the tables. The
  // moves come last because arch is needed for the sizes above.
  return PocketTtsSmallConstants{std::move(arch),
                                 std::move(state),
                                 std::move(bos),
                                 std::move(table),
                                 std::move(tokenizer),
                                 std::move(bosBeforeVoice),
                                 std::move(speakerProjection),
                                 bin,
                                 packFolder / "voices"};
}

std::vector<std::string> PocketTtsSmallConstants::voiceNames() const {
  // The set both sorts the names and merges a voice that has a file in each folder into one entry.
  std::set<std::string> names;
  for (const auto& folder : {constantsBinDirectory, voicesDirectory}) {
    std::vector<Path> entries;
    try {
      entries = FileManager::contentsOfDirectory(folder);
    } catch (const std::exception&) {
      continue;  // a pack without that folder simply has no voices of its kind
    }
    // The file name alone decides; nothing is opened. A listed name can therefore still fail to
    // load, and hasKVSnapshot is needed to tell whether it has a snapshot or only conditioning
    // rows.
    for (const auto& entry : entries) {
      const auto name = entry.filename().string();
      if (name.size() >= kSuffix.size() && name.ends_with(kSuffix)) {
        names.insert(name.substr(0, name.size() - kSuffix.size()));
      }
    }
  }
  return {names.begin(), names.end()};
}

bool PocketTtsSmallConstants::hasKVSnapshot(const std::string& name) const {
  return FileManager::fileExists(constantsBinDirectory / (withoutSlashes(name) + ".safetensors"));
}

// Splits each layer's cache tensor into separate key and value vectors, in layer order. Every
// layer is checked for type, shape, byte size and length before its floats are copied, and any
// mismatch throws, so a partly filled voice is never returned.
PocketTtsSmallVoice PocketTtsSmallConstants::loadVoice(const std::string& name) const {
  const auto s = withoutSlashes(name);
  const std::string file = s + ".safetensors";
  const auto path = constantsBinDirectory / file;
  if (!FileManager::fileExists(path)) throw LoadError::fileNotFound(file);
  const auto bytes = FileManager::readFile(path);
  const auto tensors = Loader::parseSafetensors(bytes, s);

  PocketTtsSmallVoice voice;
  voice.name = s;
  std::optional<std::int64_t> length;
  for (std::int64_t i = 0; i < arch.numLayers; ++i) {
    const auto layer = std::to_string(i);
    const auto cache = tensors.find("transformer.layers." + layer + ".self_attn/cache");
    const auto offset = tensors.find("transformer.layers." + layer + ".self_attn/offset");
    if (cache == tensors.end() || offset == tensors.end()) {
      throw LoadError::malformed(file + ": missing layer " + layer);
    }
    const auto& shape = cache->second.shape;
    // The number of dimensions is tested before the single ones are indexed, and the order of the
    // conditions keeps it so.
    if (cache->second.dtype != "F32" || shape.size() != 5 || shape[0] != 2 || shape[1] != 1 ||
        shape[2] < 0 || shape[3] != arch.numKvHeads || shape[4] != arch.headDim) {
      throw LoadError::malformed(file + ": layer " + layer + " cache shape " +
                                 ml::shapeText(shape) + " does not match [2,1,n," +
                                 std::to_string(arch.numKvHeads) + "," +
                                 std::to_string(arch.headDim) + "] F32");
    }
    const std::int64_t n = shape[2];
    const auto half = elementCount({n, arch.numKvHeads, arch.headDim});
    // half counts the floats of the keys alone; times 8 is two halves of 4 bytes each. With n =
    // 125, 16 heads and 64 values per head, half is 128000 and the tensor must have 1024000 bytes.
    // If the size cannot be represented, the error reports the largest 64-bit integer as the
    // expected size.
    const auto bytesWanted = half ? elementCount({*half, 8}) : std::nullopt;
    if (!bytesWanted || *bytesWanted != cache->second.byteCount) {
      throw LoadError::invalidSize(file + " layer " + layer + " cache",
                                   bytesWanted.value_or(std::numeric_limits<std::int64_t>::max()),
                                   cache->second.byteCount);
    }
    // At least 8 bytes must be there for the copy below, which reads just the first value of the
    // tensor.
    if (offset->second.dtype != "I64" || offset->second.byteCount < 8) {
      throw LoadError::malformed(file + ": layer " + layer + " offset is not an I64 scalar");
    }
    std::int64_t stored = 0;
    std::memcpy(&stored, bytes.data() + offset->second.byteOffset, sizeof stored);
    // The stored position counter has to equal the cache's length, meaning that each position in
    // the file is filled. Together with the equal-length check below, this lets one promptLength
    // stand for all layers.
    if (stored != n) {
      throw LoadError::malformed(file + ": layer " + layer + " offset " + std::to_string(stored) +
                                 " != cache length " + std::to_string(n));
    }
    if (length && *length != n) throw LoadError::malformed(file + ": layers differ in length");
    length = n;
    voice.kLayers.push_back(floatsAt(bytes, cache->second.byteOffset, *half));
    // The values follow the keys directly, half × 4 bytes further on: 512000 bytes in the example
    // above.
    voice.vLayers.push_back(floatsAt(bytes, cache->second.byteOffset + *half * 4, *half));
  }
  voice.promptLength = length.value_or(0);
  return voice;
}

PocketTtsSmallConstants::ConditioningRows PocketTtsSmallConstants::loadVoiceConditioning(
    const std::string& name) const {
  const auto s = withoutSlashes(name);
  const std::string file = "voices/" + s + ".safetensors";
  const auto path = voicesDirectory / (s + ".safetensors");
  if (!FileManager::fileExists(path)) throw LoadError::fileNotFound(file);
  const auto bytes = FileManager::readFile(path);
  const auto tensors = Loader::parseSafetensors(bytes, s);

  auto found = tensors.find("emb");
  // A file with a single tensor is accepted whatever that tensor is called; with several, one must
  // be named "emb".
  if (found == tensors.end() && tensors.size() == 1) found = tensors.begin();
  if (found == tensors.end()) throw LoadError::malformed(file + ": no emb tensor");
  const auto& tensor = found->second;
  // Only the last dimension is fixed, so [125, 1024] and [1, 125, 1024] are both read as 125 rows
  // when dModel is 1024.
  if (tensor.dtype != "F32" || tensor.shape.empty() || tensor.shape.back() != arch.dModel) {
    throw LoadError::malformed(file + ": emb " + ml::shapeText(tensor.shape) + " " + tensor.dtype +
                               ", expected [..., " + std::to_string(arch.dModel) + "] F32");
  }
  ConditioningRows result;
  result.rows = floatsAt(bytes, tensor.byteOffset, tensor.byteCount / 4);
  // Leading dimensions are flattened into one row count. The division relies on validateDimensions
  // having made dModel at least 1.
  result.count = static_cast<std::int64_t>(result.rows.size()) / arch.dModel;
  return result;
}

std::vector<float> PocketTtsSmallConstants::embed(std::span<const std::int64_t> ids) const {
  const auto width = static_cast<std::size_t>(arch.dModel);
  std::vector<float> rows;
  rows.reserve(ids.size() * width);
  for (const auto id : ids) {
    // An id outside the table takes the nearest end row instead of failing: with 4000 rows, -1
    // becomes 0 and 5000 becomes 3999. The upper bound is never below the lower one because
    // validateDimensions requires textVocab to be at least 1.
    const auto row = static_cast<std::size_t>(std::clamp<std::int64_t>(id, 0, arch.textVocab - 1));
    const auto begin = textEmbedTable.begin() + static_cast<std::ptrdiff_t>(row * width);
    rows.insert(rows.end(), begin, begin + static_cast<std::ptrdiff_t>(width));
  }
  return rows;
}

}  // namespace drovan
