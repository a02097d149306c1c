/*
 * Turns a word into phoneme characters by running an encoder once over its language-tagged bytes
 * and then a decoder step by step, one output byte token at a time. The public calls take the
 * instance's mutex and load the models on first use; the private load and decode steps rely on
 * that lock being held. Instances are shared through a process-wide table of weak pointers with a
 * mutex of its own, so a model goes away with its last user.
 */
#include "TTS/G2P/MultilingualG2PModel.h"

#include <limits>
#include <map>

#include "Shared/ML/ModelLoading.h"
#include "TTS/G2P/G2PModelSupport.h"
#include "TTS/Text/TextCharacters.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLFeatureValue.h"
#include "coreml/MLModel.h"
#include "coreml/MLMultiArray.h"
#include "foundation/FileManager.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

constexpr const char* encoderFile = "MultilingualG2PEncoder.mlmodelc";
constexpr const char* decoderFile = "MultilingualG2PDecoder.mlmodelc";

using Error = MultilingualG2PModel::MultilingualG2PError;
using Language = MultilingualG2PLanguage;

// Indexed by the enum's value, so the order must be that of MultilingualG2PLanguage.
constexpr std::array<std::string_view, 9> codes = {"eng-us", "eng-uk", "spa",    "fra", "hin",
                                                   "ita",    "jpn",    "por-bz", "cmn"};
// Same order as allCases: a letter's position selects the language, as "z" at 8 gives
// mandarinChinese.
constexpr std::array<std::string_view, 9> voiceLetters = {"a", "b", "e", "f", "h",
                                                          "i", "j", "p", "z"};

// Only a load failure carries its detail into the message; the two prediction failures have fixed
// texts.
std::string describe(Error::Kind kind, const std::string& detail) {
  switch (kind) {
    case Error::Kind::modelLoadFailed:
      return "Failed to load multilingual G2P CoreML model: " + detail;
    case Error::Kind::encoderPredictionFailed:
      return "Multilingual G2P encoder prediction failed.";
    case Error::Kind::decoderPredictionFailed:
      return "Multilingual G2P decoder prediction failed.";
  }
  return detail;
}

std::mutex& registryMutex() {
  static std::mutex mutex;
  return mutex;
}
// To be touched only with registryMutex held. As a function-local static it is built on first use.
MultilingualG2PModel::Registry& registry() {
  static MultilingualG2PModel::Registry table;
  return table;
}

}  // namespace

namespace MultilingualG2PLanguages {

std::string_view charsiuCode(Language language) noexcept {
  return codes[static_cast<std::size_t>(language)];
}
std::string_view rawValue(Language language) noexcept { return charsiuCode(language); }

// The match is exact: "spa" gives spanish, "SPA" gives nothing.
std::optional<Language> fromRawValue(std::string_view code) {
  for (auto language : allCases) {
    if (charsiuCode(language) == code) return language;
  }
  return std::nullopt;
}

std::string prefix(Language language) {
  std::string tag = "<";
  tag.append(charsiuCode(language));
  tag.append(">: ");
  return tag;
}

// The second character must be "f" or "m", whatever the first is: "bf_x" gives britishEnglish,
// while "bx" and "b" give nothing.
std::optional<Language> fromKokoroVoice(std::string_view voice) {
  const auto characters = foundation::graphemeClusters(voice);
  if (characters.size() < 2 || (characters[1] != "f" && characters[1] != "m")) return std::nullopt;
  for (std::size_t i = 0; i < voiceLetters.size(); ++i) {
    if (characters[0] == voiceLetters[i]) return allCases[i];
  }
  return std::nullopt;
}

}  // namespace MultilingualG2PLanguages

// The kind's position in its enum becomes the numeric error code, so reordering the kinds changes
// the codes.
MultilingualG2PModel::MultilingualG2PError::MultilingualG2PError(Kind kind, std::string detail)
    : platform::Error("DrovanAudio.MultilingualG2PError", static_cast<long>(kind),
                      describe(kind, detail)),
      kind_(kind) {}

MultilingualG2PModel::MultilingualG2PModel(std::optional<std::filesystem::path> modelsDirectory)
    : modelsDirectory_(std::move(modelsDirectory)),
      logger_("com.drovanaudio.tts", "MultilingualG2PModel") {}

MultilingualG2PModel::~MultilingualG2PModel() = default;

void MultilingualG2PModel::ensureModelsAvailable() {
  std::lock_guard lock(mutex_);
  loadModelsLocked();
}

// The caller holds mutex_. If the decoder's load throws after the encoder's succeeded, the next
// call loads both again, since both pointers must be set to skip the work.
void MultilingualG2PModel::loadModelsLocked() {
  if (encoder_ && decoder_) return;
  const auto folder = G2PModelSupport::kokoroFolder(modelsDirectory_);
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
  logger_.info("Loaded multilingual G2P CoreML models from " + folder.string());
}

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(std::string_view word,
                                                                        Language language) {
  std::lock_guard lock(mutex_);
  try {
    loadModelsLocked();
  } catch (...) {
    // Outside CI the load error reaches the caller unchanged; in CI it becomes a warning and an
    // empty answer.
    if (!G2PModelSupport::isContinuousIntegration()) throw;
    logger_.warning("Multilingual G2P unavailable in CI, returning nil for word: " +
                    std::string(word));
    return std::nullopt;
  }
  // The decode step dereferences both pointers without testing them.
  if (!encoder_ || !decoder_) return std::nullopt;
  return decode(word, language);
}

// Needs the lock and both models. The word "hi" in Spanish is encoded as "<spa>: hi", 9 bytes and
// so 9 input ids. The prefix also keeps the input from being empty.
std::optional<std::vector<std::string>> MultilingualG2PModel::decode(std::string_view word,
                                                                     Language language) {
  // The word is taken as text: invalid UTF-8 is repaired before its bytes are encoded.
  const std::string text =
      MultilingualG2PLanguages::prefix(language) + foundation::decodeUtf8Lossy(word);
  std::vector<std::int32_t> inputIds;
  inputIds.reserve(text.size());
  // Read as unsigned char, because a signed char would make bytes above 127 negative. With the
  // offset of 3, "a" (97) becomes 100; the loop that collects the bytes below subtracts the same
  // offset.
  for (unsigned char byte : text) inputIds.push_back(byte + byteOffset_);
  auto inputArray = G2PModelSupport::int32Row(inputIds);
  // All ones, as the row holds exactly the input and no padding. The decoder gets the same mask at
  // each step.
  auto attentionMask = G2PModelSupport::int32Row(std::vector<std::int32_t>(inputIds.size(), 1));

  std::shared_ptr<coreml::MLFeatureValue> hiddenState;
  try {
    auto output = encoder_->prediction(coreml::MLDictionaryFeatureProvider(
        std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{
            {"input_ids", inputArray}, {"attention_mask", attentionMask}}));
    hiddenState = output->featureValue("last_hidden_state");
  } catch (const std::exception&) {
    throw Error(Error::Kind::encoderPredictionFailed);
  }
  // A missing output counts as a failed prediction, just like an exception.
  if (!hiddenState) throw Error(Error::Kind::encoderPredictionFailed);

  std::vector<std::int32_t> generated;
  // The decoder gets its whole sequence again at each step: first the pad token alone (length 1,
  // scores read from row 0), then pad plus one token (length 2, row 1), and so on. Reaching the
  // step limit ends the loop without an error.
  for (std::int64_t step = 0; step < maxDecodeSteps_; ++step) {
    std::vector<std::int32_t> decoderIds = {padTokenId_};
    decoderIds.insert(decoderIds.end(), generated.begin(), generated.end());
    const auto length = static_cast<std::int64_t>(decoderIds.size());
    std::optional<std::int64_t> pick;
    try {
      std::map<std::string, std::shared_ptr<coreml::MLFeatureValue>> inputs = {
          {"decoder_input_ids",
           coreml::MLFeatureValue::make(G2PModelSupport::int32Row(decoderIds))},
          {"encoder_hidden_states", hiddenState},
          {"encoder_attention_mask", coreml::MLFeatureValue::make(attentionMask)}};
      auto output = decoder_->prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
      auto logits = output->featureValue("logits");
      auto array = logits ? logits->multiArrayValue() : nullptr;
      if (array) pick = G2PModelSupport::nextToken(*array, length);
    } catch (const std::exception&) {
      throw Error(Error::Kind::decoderPredictionFailed);
    }
    // The range is checked before the cast to 32 bits below; an empty pick means that the logits
    // were absent or of the wrong shape.
    if (!pick || *pick > std::numeric_limits<std::int32_t>::max()) {
      throw Error(Error::Kind::decoderPredictionFailed);
    }
    // The end token is not stored, so it does not reach the bytes.
    if (*pick == eosTokenId_) break;
    generated.push_back(static_cast<std::int32_t>(*pick));
  }

  std::string bytes;
  for (std::int32_t id : generated) {
    // Ids below the offset or above 258 stand for no byte and are skipped.
    const std::int32_t byte = id - byteOffset_;
    if (byte >= 0 && byte <= 255) bytes.push_back(static_cast<char>(byte));
  }
  // Decoding is strict here, unlike for the input: a character cut off at the step limit gives no
  // answer rather than a replacement character.
  auto decoded = foundation::decodeUtf8Strict(bytes);
  if (!decoded || decoded->empty()) return std::nullopt;
  std::vector<std::string> phonemes;
  // Splitting by grapheme cluster keeps a combining mark with its base letter. Output made only of
  // blanks gives an empty list, not an empty optional.
  for (auto& character : foundation::graphemeClusters(*decoded)) {
    if (!TextCharacters::isSpaceOrTab(character)) phonemes.push_back(std::move(character));
  }
  return phonemes;
}

std::string MultilingualG2PModel::registryKey(const std::optional<std::filesystem::path>& folder) {
  return G2PModelSupport::registryKey(folder);
}

// Does no locking of its own, so a table used by several threads needs the caller's lock. The weak
// pointer is locked once and that result returned, so the model cannot expire between test and
// use.
std::shared_ptr<MultilingualG2PModel> MultilingualG2PModel::lookupOrCreate(
    Registry& table, const std::string& key,
    const std::optional<std::filesystem::path>& directory) {
  if (auto found = table.find(key); found != table.end()) {
    if (auto alive = found->second.model.lock()) return alive;
  }
  // Dead entries are swept only when a model is created, which keeps the table from growing with
  // folders no longer used.
  std::erase_if(table, [](const auto& entry) { return entry.second.model.expired(); });
  auto model = std::make_shared<MultilingualG2PModel>(directory);
  table[key] = WeakModel{model};
  return model;
}

std::shared_ptr<MultilingualG2PModel> MultilingualG2PModel::shared() {
  return shared(std::nullopt);
}

std::shared_ptr<MultilingualG2PModel> MultilingualG2PModel::shared(
    const std::optional<std::filesystem::path>& directory) {
  // The key is worked out before the mutex is taken, so resolving the path does not hold up other
  // lookups.
  const auto key = registryKey(directory);
  std::lock_guard lock(registryMutex());
  return lookupOrCreate(registry(), key, directory);
}

}  // namespace drovan
