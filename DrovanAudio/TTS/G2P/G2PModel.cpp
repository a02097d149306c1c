/*
 * Converts a word with an encoder that runs once and a decoder that runs once for each output
 * token. Vocabulary and models are loaded on first use under the instance's mutex, which phonemize
 * keeps through decoding. The word becomes ids framed by the begin and end ids, the encoder's
 * hidden states go into each decoder step, and the picked ids are mapped back to phoneme strings.
 * Instances come from a process-wide registry with a lock of its own; it holds weak references, so
 * a model is freed with its last user.
 */
#include "TTS/G2P/G2PModel.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "Shared/ML/ModelLoading.h"
#include "TTS/G2P/G2PModelSupport.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLFeatureValue.h"
#include "coreml/MLModel.h"
#include "coreml/MLMultiArray.h"
#include "foundation/FileManager.h"
#include "foundation/JsonValue.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

constexpr const char* vocabularyFile = "g2p_vocab.json";
constexpr const char* encoderFile = "G2PEncoder.mlmodelc";
constexpr const char* decoderFile = "G2PDecoder.mlmodelc";
// Bounds the decoding of a word for which the end id is never picked; the ids gathered by then are
// used as they are.
constexpr int maxDecodeSteps = 64;

using Error = G2PModel::G2PModelError;

std::string describe(Error::Kind kind, const std::string& detail) {
  switch (kind) {
    case Error::Kind::vocabLoadFailed:
      return std::string("Failed to load G2P ") + vocabularyFile + ": " + detail;
    case Error::Kind::modelLoadFailed:
      return "Failed to load G2P CoreML model: " + detail;
    case Error::Kind::encoderPredictionFailed:
      return "G2P encoder prediction failed.";
    case Error::Kind::decoderPredictionFailed:
      return "G2P decoder prediction failed.";
  }
  return detail;
}

Error invalidStructure() { return Error(Error::Kind::vocabLoadFailed, "invalid JSON structure"); }

// A JSON integer that the models can take (32 bits); anything else is a malformed file.
std::int64_t tokenId(const foundation::Json& value) {
  if (!value.is_number_integer()) throw invalidStructure();
  // Unsigned values are tested before any conversion to a signed type. 18446744073709551615 would
  // otherwise wrap to -1 and pass the 32-bit range check.
  if (value.is_number_unsigned()) {
    const auto id = value.get<std::uint64_t>();
    if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      throw invalidStructure();
    }
    return static_cast<std::int64_t>(id);
  }
  const auto id = value.get<std::int64_t>();
  if (id < std::numeric_limits<std::int32_t>::min() ||
      id > std::numeric_limits<std::int32_t>::max()) {
    throw invalidStructure();
  }
  return id;
}

// A decimal key of "id_to_phoneme"; nothing for a key that is not an integer.
std::optional<std::int64_t> idKey(const std::string& key) {
  std::string_view digits = key;
  // One leading sign is allowed, so "-1" and "+5" are numbers, while "--1", "5a" and a bare "-"
  // are not and the caller skips them.
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  try {
    const long long value = std::stoll(key);
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
      throw invalidStructure();
    }
    return value;
  } catch (const std::out_of_range&) {
    // A key of digits too long for 64 bits is refused like one outside 32 bits: a number out of
    // range makes the file malformed, whereas a key that is no number is only ignored.
    throw invalidStructure();
  }
}

std::mutex& registryMutex() {
  static std::mutex mutex;
  return mutex;
}
// Touch the table only with registryMutex held.
G2PModel::Registry& registry() {
  static G2PModel::Registry table;
  return table;
}

}  // namespace

// The enum's position becomes the error code, so reordering the kinds changes the codes. The base
// class is initialized before the members, so describe reads detail before it is moved away.
G2PModel::G2PModelError::G2PModelError(Kind kind, std::string detail)
    : platform::Error("DrovanAudio.G2PModelError", static_cast<long>(kind), describe(kind, detail)),
      kind_(kind),
      detail_(std::move(detail)) {}

G2PModel::G2PModel(std::optional<std::filesystem::path> modelsDirectory)
    : logger_("com.drovanaudio.tts", "G2PModel"), modelsDirectory_(std::move(modelsDirectory)) {}

G2PModel::~G2PModel() = default;

void G2PModel::loadIfNeeded() {
  std::lock_guard lock(mutex_);
  loadLocked();
}

// The caller must hold mutex_. The decoder is assigned last, so a load that fails part-way leaves
// the first test false and the next call starts again from the vocabulary file.
void G2PModel::loadLocked() {
  if (graphemeToId_ && encoder_ && decoder_) return;
  const auto folder = G2PModelSupport::kokoroFolder(modelsDirectory_);
  const auto vocabularyPath = folder / vocabularyFile;
  if (!foundation::FileManager::fileExists(vocabularyPath)) {
    throw Error(Error::Kind::vocabLoadFailed,
                std::string(vocabularyFile) + " not found at " + vocabularyPath.string());
  }
  const auto json = foundation::parseJson(foundation::FileManager::readFile(vocabularyPath));
  if (!json.is_object()) throw invalidStructure();
  const auto graphemes = json.find("grapheme_to_id");
  const auto phonemes = json.find("id_to_phoneme");
  if (graphemes == json.end() || !graphemes->is_object() || phonemes == json.end() ||
      !phonemes->is_object()) {
    throw invalidStructure();
  }
  std::unordered_map<std::string, std::int64_t> graphemeToId;
  for (const auto& [grapheme, id] : graphemes->items()) {
    const auto value = tokenId(id);
    // decode looks up one character at a time, so a longer key could never match and is left out.
    // Its id is still checked first, and a bad one rejects the file.
    if (foundation::graphemeCount(grapheme) == 1) graphemeToId.insert_or_assign(grapheme, value);
  }
  std::unordered_map<std::int64_t, std::string> idToPhoneme;
  for (const auto& [key, phoneme] : phonemes->items()) {
    if (!phoneme.is_string()) throw invalidStructure();
    if (auto id = idKey(key)) idToPhoneme.insert_or_assign(*id, phoneme.get<std::string>());
  }
  // These values stand when the file does not name the ids; an entry that is present must be a
  // valid id.
  std::int64_t bos = 1, eos = 2, unk = 3;
  for (auto [name, target] : {std::pair{"bos_token_id", &bos}, std::pair{"eos_token_id", &eos},
                              std::pair{"unk_token_id", &unk}}) {
    if (auto found = json.find(name); found != json.end()) *target = tokenId(*found);
  }
  logger_.info("Loaded G2P vocab (" + std::to_string(graphemeToId.size()) + " graphemes, " +
               std::to_string(idToPhoneme.size()) + " phonemes)");
  // Members are assigned only once the whole vocabulary has been read, so a malformed file cannot
  // leave a mixture of old and new tables.
  graphemeToId_ = std::move(graphemeToId);
  idToPhoneme_ = std::move(idToPhoneme);
  bosTokenId_ = bos;
  eosTokenId_ = eos;
  unkTokenId_ = unk;

  // Both files are looked for before either is loaded, so a missing decoder is reported without
  // first loading the encoder.
  for (const char* file : {encoderFile, decoderFile}) {
    if (!foundation::FileManager::fileExists(folder / file)) {
      throw Error(Error::Kind::modelLoadFailed,
                  std::string(file) + " not found at " + (folder / file).string());
    }
  }
  encoder_ = ModelLoading::load(folder / encoderFile, coreml::MLComputeUnits::cpuOnly);
  decoder_ = ModelLoading::load(folder / decoderFile, coreml::MLComputeUnits::cpuOnly);
  logger_.info("Loaded G2P CoreML models");
}

std::optional<std::vector<std::string>> G2PModel::phonemize(std::string_view word) {
  std::lock_guard lock(mutex_);
  try {
    // Calls loadLocked and not loadIfNeeded, because the mutex is not recursive and is already
    // held here.
    loadLocked();
  } catch (...) {
    if (!G2PModelSupport::isContinuousIntegration()) throw;
    logger_.warning("G2P unavailable in CI, returning nil for word: " + std::string(word));
    return std::nullopt;
  }
  if (!graphemeToId_ || !idToPhoneme_ || !encoder_ || !decoder_) return std::nullopt;
  return decode(word);
}

// Needs the mutex held and everything loaded. With the default ids and a vocabulary of c=5, a=6,
// t=7, "cat" is encoded as 1, 5, 6, 7, 2.
std::optional<std::vector<std::string>> G2PModel::decode(std::string_view word) {
  std::vector<std::int32_t> inputIds = {static_cast<std::int32_t>(bosTokenId_)};
  for (const auto& character : foundation::graphemeClusters(word)) {
    auto found = graphemeToId_->find(character);
    // An unknown character still takes a place in the input, as the unknown id, so the encoder
    // sees the word at its full length.
    inputIds.push_back(
        static_cast<std::int32_t>(found != graphemeToId_->end() ? found->second : unkTokenId_));
  }
  inputIds.push_back(static_cast<std::int32_t>(eosTokenId_));

  std::shared_ptr<coreml::MLFeatureValue> hiddenStates;
  try {
    auto output = encoder_->prediction(coreml::MLDictionaryFeatureProvider(
        std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{
            {"input_ids", G2PModelSupport::int32Row(inputIds)}}));
    hiddenStates = output->featureValue("encoder_hidden_states");
  } catch (const std::exception&) {
    throw Error(Error::Kind::encoderPredictionFailed);
  }
  if (!hiddenStates) throw Error(Error::Kind::encoderPredictionFailed);

  // Greedy decoding: each step runs the decoder over the whole sequence so far and appends the
  // best next id. No state is carried between steps except ids and the encoder's output.
  std::vector<std::int32_t> ids = {static_cast<std::int32_t>(bosTokenId_)};
  for (int step = 0; step < maxDecodeSteps; ++step) {
    const auto length = static_cast<std::int64_t>(ids.size());
    std::vector<std::int32_t> positions(ids.size());
    for (std::size_t j = 0; j < positions.size(); ++j)
      positions[j] = static_cast<std::int32_t>(j + 2);
    auto mask =
        coreml::MLMultiArray::make({1, length, length}, coreml::MLMultiArrayDataType::float32);
    auto* maskValues = static_cast<float*>(mask->dataPointer());
    // Row j leaves columns 0 to j open with 0 and blocks the later ones with -10000. For length 3
    // the rows are (0, -10000, -10000), (0, 0, -10000) and (0, 0, 0).
    for (std::int64_t j = 0; j < length; ++j) {
      for (std::int64_t k = 0; k < length; ++k)
        maskValues[j * length + k] = k <= j ? 0.0f : -10000.0f;
    }
    std::optional<std::int64_t> pick;
    try {
      std::map<std::string, std::shared_ptr<coreml::MLFeatureValue>> inputs = {
          {"decoder_input_ids", coreml::MLFeatureValue::make(G2PModelSupport::int32Row(ids))},
          {"encoder_hidden_states", hiddenStates},
          {"position_ids", coreml::MLFeatureValue::make(G2PModelSupport::int32Row(positions))},
          {"causal_mask", coreml::MLFeatureValue::make(mask)}};
      auto output = decoder_->prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
      auto logits = output->featureValue("logits");
      auto array = logits ? logits->multiArrayValue() : nullptr;
      if (array) pick = G2PModelSupport::nextToken(*array, length);
    } catch (const std::exception&) {
      throw Error(Error::Kind::decoderPredictionFailed);
    }
    // No pick means that the logits were absent or had an unusable shape. The upper bound protects
    // the narrowing to 32 bits below.
    if (!pick || *pick > std::numeric_limits<std::int32_t>::max()) {
      throw Error(Error::Kind::decoderPredictionFailed);
    }
    // The end id is not appended, so ids holds the begin id and at most 64 picks.
    if (*pick == eosTokenId_) break;
    ids.push_back(static_cast<std::int32_t>(*pick));
  }

  std::vector<std::string> phonemes;
  for (std::int32_t id : ids) {
    // Id 0 is dropped together with the begin, end and unknown ids; an id without a phoneme in the
    // table is passed over as well.
    if (id == 0 || id == bosTokenId_ || id == eosTokenId_ || id == unkTokenId_) continue;
    if (auto found = idToPhoneme_->find(id); found != idToPhoneme_->end()) {
      phonemes.push_back(found->second);
    }
  }
  // Answers nothing rather than an empty list, so callers have one case for "no pronunciation".
  if (phonemes.empty()) return std::nullopt;
  return phonemes;
}

std::string G2PModel::registryKey(const std::optional<std::filesystem::path>& folder) {
  return G2PModelSupport::registryKey(folder);
}

std::shared_ptr<G2PModel> G2PModel::lookupOrCreate(
    Registry& table, const std::string& key,
    const std::optional<std::filesystem::path>& directory) {
  if (auto found = table.find(key); found != table.end()) {
    // Locking the weak reference yields an owning one in a single step, so the instance cannot
    // disappear between the test and the return.
    if (auto alive = found->second.model.lock()) return alive;
  }
  // Expired entries are swept only when a new instance is needed, which keeps the table from
  // growing with folders no longer in use.
  std::erase_if(table, [](const auto& entry) { return entry.second.model.expired(); });
  // Construction only stores the folder, so the registry's lock is not held during a model load.
  auto model = std::make_shared<G2PModel>(directory);
  table[key] = WeakModel{model};
  return model;
}

std::shared_ptr<G2PModel> G2PModel::shared() { return shared(std::nullopt); }

std::shared_ptr<G2PModel> G2PModel::shared(const std::optional<std::filesystem::path>& directory) {
  // The key is worked out before locking, since resolving a path may touch the file system.
  const auto key = registryKey(directory);
  std::lock_guard lock(registryMutex());
  return lookupOrCreate(registry(), key, directory);
}

}  // namespace drovan
