/*
 * Turns English text into audio samples: text is split into sentences, each is normalized and
 * phonemized, the phonemes are cut to the model's length limit, and the chunks are synthesized in
 * order and joined. initialize() must have succeeded before text can be phonemized, while
 * ready-made phonemes need only the loaded models. The public calls that touch the phonemizers or
 * run the models hold one mutex throughout, and the private helpers rely on their caller holding
 * it. A missing lexicon lowers the front end to word-by-word G2P instead of failing.
 */
#include "TTS/Orvessa/OrvessaManager.h"

#include <unordered_set>

#include "Shared/Logging/AppLogger.h"
#include "Shared/ModelHub/DownloadError.h"
#include "TTS/G2P/EnglishFrontEndDownloads.h"
#include "TTS/G2P/G2PModel.h"
#include "TTS/G2P/LexiconAssetCache.h"
#include "TTS/Orvessa/OrvessaError.h"
#include "TTS/Orvessa/OrvessaModelStore.h"
#include "TTS/Orvessa/OrvessaSynthesis.h"
#include "TTS/Text/EnglishTextNormalizer.h"
#include "TTS/Text/KokoroAneEnglishPhonemizer.h"
#include "TTS/Text/PhonemeChunking.h"
#include "TTS/Text/TextCharacters.h"
#include "dispatch/Task.h"
#include "foundation/StringReplacing.h"
#include "foundation/Unicode.h"

namespace drovan {

namespace {

const AppLogger& logger() {
  static const AppLogger instance(OrvessaManager::logCategory);
  return instance;
}

// Lets a cluster of several scalars be tested by its first: CR LF is one grapheme cluster and is
// recognised as a line break by its CR. An empty cluster gives NUL, since front() on an empty
// vector is undefined.
char32_t firstScalar(std::string_view character) {
  const auto scalars = foundation::unicodeScalars(character);
  return scalars.empty() ? U'\0' : scalars.front();
}

std::string trimSpacesAndTabs(const std::vector<std::string>& characters) {
  std::size_t begin = 0, end = characters.size();
  while (begin < end && TextCharacters::isSpaceOrTab(characters[begin])) ++begin;
  while (end > begin && TextCharacters::isSpaceOrTab(characters[end - 1])) --end;
  std::string out;
  for (auto i = begin; i < end; ++i) out += characters[i];
  return out;
}

}  // namespace

OrvessaManager::OrvessaManager(OrvessaVersion version, OrvessaVariant variant,
                               std::optional<Path> directory, coreml::MLComputeUnits computeUnits,
                               WordG2P wordG2P)
    : version_(version),
      store_(std::make_shared<OrvessaModelStore>(version, variant, directory, computeUnits)),
      englishG2P_(G2PModel::shared(directory)),
      wordG2P_(std::move(wordG2P)),
      americanLexiconCache_(std::make_unique<LexiconAssetCache>()),
      britishLexiconCache_(std::make_unique<LexiconAssetCache>()) {}

// Defaulted here, where LexiconAssetCache is a complete type, as deleting the two caches requires.
OrvessaManager::~OrvessaManager() = default;

void OrvessaManager::initialize() {
  std::lock_guard lock(mutex_);
  store_->loadIfNeeded();
  if (englishFrontendReady_) return;
  EnglishFrontEndDownloads::ensureG2PAssets(store_->directory(),
                                            EnglishFrontEndDownloads::kokoroLogCategory);
  // A caller-supplied word function replaces the shared G2P model, which then need not be loaded.
  if (!wordG2P_) englishG2P_->loadIfNeeded();
  EnglishFrontEndDownloads::ensureEnglishLexicon(store_->directory(), false,
                                                 EnglishFrontEndDownloads::kokoroLogCategory);
  // Set last, so an exception in a step above leaves it false and the next initialize() tries the
  // front end again.
  englishFrontendReady_ = true;
}

bool OrvessaManager::isAvailable() const { return store_->hasModels(); }

// Drops the models and both built phonemizers but leaves englishFrontendReady_ set, so a later
// initialize() reloads the models and skips the front-end steps.
void OrvessaManager::cleanup() {
  std::lock_guard lock(mutex_);
  store_->unload();
  americanPhonemizer_.reset();
  britishPhonemizer_.reset();
}

void OrvessaManager::validateVoice(OrvessaVoice voice) const {
  if (!version_.hasVoice(voice))
    throw OrvessaError::unsupportedVoice(voice.rawValue(), version_.rawValue());
}

// Returns the accent's phonemizer, building it on first use. Only one with its lexicon loaded is
// cached; the bare fallback is returned uncached, so the next call tries the vocabulary and
// lexicon again.
std::shared_ptr<const KokoroAneEnglishPhonemizer> OrvessaManager::englishPhonemizer(bool british) {
  auto& cached = british ? britishPhonemizer_ : americanPhonemizer_;
  if (cached) return cached;
  auto bare = std::make_shared<KokoroAneEnglishPhonemizer>();
  bare->british = british;
  const auto warn = [british](const std::string& reason) {
    logger().warning(std::string(british ? "British" : "American") +
                     " English lexicon unavailable (" + reason + "); using BART G2P only");
  };
  KokoroAneVocab vocab;
  try {
    vocab = store_->vocabulary();
  } catch (const std::exception& error) {
    warn(errorDescription(error));
    return bare;
  }
  std::unordered_set<std::string> tokens;
  for (const auto& [symbol, id] : vocab.map()) {
    tokens.insert(symbol);
    // Vocabulary symbols that are neither letters, numbers nor whitespace become the allowed
    // punctuation: a comma would be added, the letter "a" would not.
    if (!TextCharacters::isLetter(symbol) && !TextCharacters::isNumber(symbol) &&
        !TextCharacters::isWhitespace(symbol))
      bare->allowedPunctuation.insert(symbol);
  }
  // initialize() asks only for the American lexicon, so the British one is first requested here,
  // when a British voice is used.
  const auto folder = EnglishFrontEndDownloads::ensureEnglishLexicon(
      store_->directory(), british, EnglishFrontEndDownloads::kokoroLogCategory);
  if (!folder) return bare;
  auto& cache = british ? *britishLexiconCache_ : *americanLexiconCache_;
  try {
    cache.ensureLoaded(*folder, tokens, LexiconAssetCache::englishFileName(british));
  } catch (const std::exception& error) {
    // Cancellation must reach the caller; treating it as a missing lexicon would let the cancelled
    // work continue with the fallback.
    if (platform::isCancellation(error)) throw;
    warn(errorDescription(error));
    return bare;
  }
  auto tables = cache.lexicons();
  auto built = std::make_shared<KokoroAneEnglishPhonemizer>(*bare);
  built->wordToPhonemes = std::move(tables.word);
  built->caseSensitiveWordToPhonemes = std::move(tables.caseSensitive);
  cached = built;
  return built;
}

// Phonemizes one normalized piece of text; the fallback handed to the phonemizer supplies pieces
// for a word from the caller's function or the G2P model.
std::string OrvessaManager::sentencePhonemes(std::string_view text, bool british) {
  const auto phonemizer = englishPhonemizer(british);
  const auto normalized = normalizeEnglishText(text);
  const KokoroAneEnglishPhonemizer::WordFallback fallback =
      [this, british](const std::string& key) -> std::optional<Pieces> {
    auto pieces = wordG2P_ ? wordG2P_(key) : englishG2P_->phonemize(key);
    // American pieces, or no answer, pass through unchanged. British pieces are joined before
    // remapping, so symbols are seen across piece borders, and come back as a single piece.
    if (!british || !pieces) return pieces;
    std::string joined;
    for (const auto& piece : *pieces) joined += piece;
    return Pieces{KokoroAneEnglishPhonemizer::remapPhonemeSymbols(joined)};
  };
  auto phonemes = phonemizer->phonemize(normalized, fallback);
  // Done on the finished string, so the replacements cover lexicon entries as well as fallback
  // results.
  foundation::replaceOccurrences(phonemes, "\u027E", "T");
  foundation::replaceOccurrences(phonemes, "\u0294", "t");
  return phonemes;
}

std::vector<float> OrvessaManager::synthesize(std::string_view text, OrvessaVoice voice,
                                              float speed, std::uint64_t noiseSeed) {
  std::lock_guard lock(mutex_);
  validateVoice(voice);
  std::vector<std::string> chunks;
  for (const auto& sentence : splitSentences(text)) {
    // Checked inside the loop, so text without a sentence skips it and is rejected by
    // synthesizeChunks instead.
    if (!englishFrontendReady_) throw OrvessaError::notInitialized();
    for (auto& chunk : chunkPhonemes(sentencePhonemes(sentence, voice.isBritish())))
      chunks.push_back(std::move(chunk));
  }
  return synthesizeChunks(chunks, voice, speed, noiseSeed);
}

// Bypasses the English front end, so englishFrontendReady_ is not consulted; synthesizeChunks
// still requires loaded models.
std::vector<float> OrvessaManager::synthesizePhonemes(std::string_view phonemes, OrvessaVoice voice,
                                                      float speed, std::uint64_t noiseSeed) {
  std::lock_guard lock(mutex_);
  validateVoice(voice);
  return synthesizeChunks(chunkPhonemes(phonemes), voice, speed, noiseSeed);
}

// Takes the text as one piece, without sentence splitting or the length limit. The voice only
// selects the accent and is not checked against the version.
std::string OrvessaManager::phonemes(std::string_view text, OrvessaVoice voice) {
  std::lock_guard lock(mutex_);
  if (!englishFrontendReady_) throw OrvessaError::notInitialized();
  return sentencePhonemes(text, voice.isBritish());
}

std::vector<std::string> OrvessaManager::splitSentences(std::string_view text) {
  std::vector<std::string> sentences;
  std::vector<std::string> current;
  auto close = [&] {
    auto sentence = trimSpacesAndTabs(current);
    if (!sentence.empty()) sentences.push_back(std::move(sentence));
    current.clear();
  };
  const auto characters = foundation::graphemeClusters(text);
  for (std::size_t i = 0; i < characters.size(); ++i) {
    const auto& character = characters[i];
    bool isBreak = foundation::isLineBreak(firstScalar(character));
    // A sentence ends at whitespace directly after a terminator, which stays with its sentence.
    // "It is 3.5 m. Go" gives "It is 3.5 m." and "Go", because the first point is followed by a
    // digit.
    if (!isBreak && TextCharacters::isWhitespace(character) && !current.empty()) {
      const auto& previous = current.back();
      isBreak = previous == "." || previous == "!" || previous == "?" || previous == "\u2026";
    }
    if (!isBreak) {
      current.push_back(character);
      continue;
    }
    close();
    while (i + 1 < characters.size() && TextCharacters::isWhitespace(characters[i + 1])) ++i;
  }
  close();
  return sentences;
}

std::vector<std::string> OrvessaManager::chunkPhonemes(std::string_view phonemes) {
  // One string per scalar makes the limit of 510 count scalars, not UTF-8 bytes, and lets the
  // returned half-open ranges index this vector directly.
  std::vector<std::string> scalars;
  for (char32_t scalar : foundation::unicodeScalars(phonemes))
    scalars.push_back(foundation::utf8String(std::u32string_view(&scalar, 1)));
  std::vector<std::string> chunks;
  if (scalars.empty()) return chunks;
  for (const auto& range :
       chunkPhonemeString(scalars, OrvessaConstants::maxPhonemeLength, phonemeBreakCharacters())) {
    std::string chunk;
    for (auto i = range.start; i < range.end; ++i) chunk += scalars[static_cast<std::size_t>(i)];
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

std::vector<float> OrvessaManager::synthesizeChunks(const std::vector<std::string>& chunks,
                                                    OrvessaVoice voice, float speed,
                                                    std::uint64_t noiseSeed) {
  if (!store_->hasModels()) throw OrvessaError::notInitialized();
  const auto [text, acoustic] = store_->models();
  const auto vocab = store_->vocabulary();
  // Only version 1.2 receives a speaker id; 1.0 has a single voice and gets none.
  const std::optional<std::int32_t> speakerId = version_ == OrvessaVersion::v12
                                                    ? std::optional<std::int32_t>(voice.speakerId())
                                                    : std::nullopt;
  std::vector<float> samples;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    // Checked before each chunk, so a cancelled call stops between chunks and returns none of the
    // samples gathered so far.
    dispatch::Task::checkCancellation();
    const auto ids = vocab.encode(chunks[k]);
    // A chunk encoding to fewer than three ids is skipped, but k still advances. With seed 7 and
    // three chunks the seeds are 7, 8 and 9, and the third keeps 9 even if the second is skipped.
    if (ids.size() < 3) continue;
    const auto chunk =
        OrvessaSynthesis::synthesizeChunk(ids, speakerId, noiseSeed + k, text, acoustic, speed);
    samples.insert(samples.end(), chunk.begin(), chunk.end());
  }
  // Covers both an empty chunk list and one whose chunks were all skipped, so a normal return has
  // at least one sample.
  if (samples.empty()) throw OrvessaError::inputProcessingFailed("no speakable phonemes in input");
  return samples;
}

}  // namespace drovan
