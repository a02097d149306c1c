/*
 * Turns text, or phonemes the caller already has, into speech by driving one model store and the
 * language front end of the manager's variant. normalizeText makes phonemes and, for Mandarin, a
 * map of the punctuation behind them; synthesizeParts cuts these into chunks, and synthesizeCore
 * runs each chunk, splitting it further when the models report too many frames. The results are
 * joined into one detailed result or streamed into a WAV image. Models, vocabulary and voices
 * belong to the store, while mutex_ guards the default voice, the pauses, the custom lexicon and
 * the cached English phonemizer. For English, initialize is the step that prepares the front end;
 * normalizeText does not do it.
 */
#include "TTS/Kokoro/KokoroAneManager.h"

#include <unordered_set>

#include "Shared/Audio/AudioWAV.h"
#include "TTS/French/FrenchG2P.h"
#include "TTS/G2P/G2PModel.h"
#include "TTS/G2P/LexiconAssetCache.h"
#include "TTS/Japanese/JapaneseCutlet.h"
#include "TTS/Japanese/JapaneseG2P.h"
#include "TTS/Kokoro/KokoroAneConstants.h"
#include "TTS/Kokoro/KokoroAneError.h"
#include "TTS/Kokoro/KokoroAneModelStore.h"
#include "TTS/Kokoro/KokoroAneSynthesizer.h"
#include "TTS/Kokoro/KokoroAneV3Pipeline.h"
#include "TTS/Kokoro/KokoroAneV3Synthesizer.h"
#include "TTS/Kokoro/KokoroAneVocab.h"
#include "TTS/Mandarin/MandarinG2P.h"
#include "TTS/Spanish/SpanishG2P.h"
#include "TTS/Text/EnglishTextNormalizer.h"
#include "TTS/Text/NemoTextNormalizer.h"
#include "TTS/Text/PhonemeChunking.h"
#include "TTS/Text/TextCharacters.h"
#include "foundation/Memory.h"
#include "foundation/Unicode.h"
#include "host/HostInfo.h"

namespace drovan {
namespace {

using SourceMap = KokoroAnePauses::SourceMap;

// Copies the stretches between flaps and writes 'T' for each flap, so "wɔɾəɹ" becomes "wɔTəɹ".
// Working on bytes is enough because a UTF-8 sequence cannot match in the middle of another
// character.
std::string replaceFlap(const std::string& phonemes) {
  static constexpr std::string_view flap = "\u027E";
  std::string out;
  out.reserve(phonemes.size());
  std::size_t from = 0;
  for (auto at = phonemes.find(flap); at != std::string::npos; at = phonemes.find(flap, from)) {
    out.append(phonemes, from, at - from);
    out += 'T';
    // The flap takes two bytes in UTF-8, so the next search starts after both of them.
    from = at + flap.size();
  }
  out.append(phonemes, from);
  return out;
}

// Punctuation is defined by exclusion: whatever is neither letter, number nor whitespace counts,
// symbols included.
bool isPunctuationSymbol(const std::string& symbol) {
  return !TextCharacters::isLetter(symbol) && !TextCharacters::isNumber(symbol) &&
         !TextCharacters::isWhitespace(symbol);
}

// Derived from the loaded vocabulary instead of a fixed list, so the phonemizer is given only
// marks that have a token id.
std::unordered_set<std::string> allowedPunctuation(const KokoroAneVocab& vocab) {
  std::unordered_set<std::string> allowed;
  for (const auto& [symbol, id] : vocab.map()) {
    if (isPunctuationSymbol(symbol)) allowed.insert(symbol);
  }
  return allowed;
}

template <typename T>
const T& required(const T& frontEnd, const char* name) {
  // An empty std::function is false here. Returning the same reference lets callers check and call
  // in one expression, as in required(frontEnds_.french, "French")(text).
  if (!frontEnd) throw KokoroAneError::modelNotLoaded(std::string(name) + " front end");
  return frontEnd;
}

// The store's front ends wherever the caller gave none.
KokoroAneLanguageFrontEnds withStoreFrontEnds(KokoroAneLanguageFrontEnds frontEnds,
                                              const std::shared_ptr<KokoroAneModelStore>& store) {
  if (!frontEnds.looksLikeHanzi) frontEnds.looksLikeHanzi = &MandarinG2P::looksLikeHanzi;
  if (!frontEnds.mandarin) {
    // The store is captured by shared_ptr and asked for its front end at call time, so filling the
    // table builds nothing and the store outlives these functions.
    frontEnds.mandarin = [store](const std::string& normalized) {
      auto result = store->mandarinG2PPipeline().phonemizeImpl(normalized);
      return KokoroAneLanguageFrontEnds::MandarinPhonemes{std::move(result.phonemes),
                                                          std::move(result.punctuationSources)};
    };
  }
  if (!frontEnds.japaneseNormalize) frontEnds.japaneseNormalize = &JapaneseCutlet::normalizeText;
  if (!frontEnds.japanese) {
    frontEnds.japanese = [store](const std::string& normalized,
                                 const std::vector<bool>& verbalized) {
      return store->loadJapaneseG2P()->phonemize(normalized, verbalized);
    };
  }
  if (!frontEnds.spanishLexicon) {
    frontEnds.spanishLexicon = [store] { return store->loadSpanishLexicon(); };
  }
  if (!frontEnds.spanish) {
    // No store is captured here because normalizeText fetches the lexicon through spanishLexicon
    // and passes it in.
    frontEnds.spanish = [](const std::string& normalized, const KokoroAneLexicon& lexicon) {
      return SpanishG2P::phonemize(normalized, lexicon.lower, lexicon.caseSensitive);
    };
  }
  if (!frontEnds.french) {
    frontEnds.french = [store](const std::string& normalized) {
      return store->loadFrenchG2P()->phonemize(normalized);
    };
    // The loader is filled in only together with the store's own French front end. A caller who
    // supplies french without loadFrench leaves the loader empty, and initialize then skips it.
    if (!frontEnds.loadFrench) frontEnds.loadFrench = [store] { store->loadFrenchG2P(); };
  }
  return frontEnds;
}

}  // namespace

// Members are initialized in the order the class declares them, and store_ must stay ahead of
// frontEnds_ and englishG2P_, which both read it. The resources are moved out of the options only
// when no shared store was given.
KokoroAneManager::KokoroAneManager(Options options)
    : logger_("KokoroAneManager"),
      store_(options.modelStore ? std::move(options.modelStore)
                                : std::make_shared<KokoroAneModelStore>(
                                      options.directory, options.computeUnits, options.variant,
                                      options.version, std::move(options.resources))),
      variant_(options.variant),
      frontEnds_(withStoreFrontEnds(std::move(options.frontEnds), store_)),
      englishLexiconCache_(std::make_unique<LexiconAssetCache>()),
      englishG2P_(G2PModel::shared(store_->directory())),
      englishFallback_(std::move(options.englishFallback)),
      defaultVoice_(options.defaultVoice ? *options.defaultVoice
                                         : KokoroAneVariants::defaultVoice(options.variant)) {
  // The lambda holds its own shared_ptr to the model instead of the manager. With a fallback from
  // the caller the flag stays false, and prepareEnglishFrontend does not load the neural model.
  if (!englishFallback_) {
    usesNeuralG2P_ = true;
    englishFallback_ = [g2p = englishG2P_](const std::string& key) { return g2p->phonemize(key); };
  }
}

KokoroAneManager::~KokoroAneManager() = default;

// Loads the store first, then the variant's front end, then the voices. Mandarin and Japanese have
// no step of their own here; their front ends are fetched from the store when text is first
// phonemized. Cancellation is checked before each voice, so a cancelled call keeps what was loaded
// until then.
void KokoroAneManager::initialize(const std::vector<std::string>& preloadVoices,
                                  const platform::CancellationToken& token) {
  const auto system = host::HostInfo::operatingSystemVersion();
  // Matches exactly 26.4 and 26.5, and only logs: loading goes on afterwards.
  if (system.majorVersion == 26 && (system.minorVersion == 4 || system.minorVersion == 5)) {
    logger_.warning(
        "This OS build has a known Apple BNNS bug that can intermittently crash Kokoro "
        "synthesis (EXC_BAD_ACCESS in libBNNS) regardless of compute-unit routing. macOS 26.6 "
        "fixes it; on iOS the 26.6 line still crashes.");
  }
  store_->loadIfNeeded();
  switch (variant_) {
    case KokoroAneVariant::english:
      prepareEnglishFrontend();
      break;
    case KokoroAneVariant::spanish:
      // The returned lexicon is dropped, as normalizeText asks for it again with each text.
      if (frontEnds_.spanishLexicon) frontEnds_.spanishLexicon();
      break;
    case KokoroAneVariant::french:
      if (frontEnds_.loadFrench) frontEnds_.loadFrench();
      store_->resources().ensureMultilingualG2PAssets(store_->directory());
      break;
    default:
      break;
  }
  for (const auto& voice : preloadVoices) {
    token.checkCancellation();
    store_->voicePack(voice);
  }
}

// Reports the store's state alone; it says nothing about whether a language front end is ready.
bool KokoroAneManager::isAvailable() const { return store_->isLoaded(); }

// Returns a copy, because a reference would be read after the lock is gone, while setDefaultVoice
// may be writing.
std::string KokoroAneManager::defaultVoice() const {
  std::lock_guard lock(mutex_);
  return defaultVoice_;
}

void KokoroAneManager::setDefaultVoice(std::string voice) {
  std::lock_guard lock(mutex_);
  defaultVoice_ = std::move(voice);
}

// Replaces the whole table, so marks absent from the new map lose their earlier pause and an empty
// map clears them all. The table is built before the lock is taken, which keeps the locked part to
// one move.
void KokoroAneManager::setPunctuationPauses(
    const std::unordered_map<std::string, double>& milliseconds) {
  KokoroAnePauses::PauseTable table;
  for (const auto& [character, ms] : milliseconds) {
    // Keys are brought to NFC so that composed and decomposed spellings of a character share one
    // entry. If the caller passes both, the one visited last wins, and the map's order is
    // unspecified.
    table[foundation::nfc(character)] = KokoroAnePauses::frames(ms);
  }
  std::lock_guard lock(mutex_);
  punctuationPauses_ = std::move(table);
}

void KokoroAneManager::setEnglishCustomLexicon(
    std::unordered_map<std::string, std::string> lexicon) {
  std::lock_guard lock(mutex_);
  englishCustomLexicon_ = std::move(lexicon);
  // The cached phonemizer holds its own copy of the custom words, so it has to go for the new ones
  // to count. A thread already using it keeps it alive through its shared_ptr.
  englishPhonemizer_.reset();
}

void KokoroAneManager::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
  store_->setMandarinCustomLexicon(std::move(lexicon));
}

// The default voice, the pauses and the custom lexicon are kept. The manager can still be used
// afterwards, since synthesizeCore calls loadIfNeeded on each run.
void KokoroAneManager::cleanup() {
  store_->cleanup();
  std::lock_guard lock(mutex_);
  englishPhonemizer_.reset();
}

// The lock covers only the flag, not the downloads and loading, so two threads arriving together
// may both do the work. The flag is set after the last step, so a step that throws leaves it false
// and the next call tries again.
void KokoroAneManager::prepareEnglishFrontend() {
  {
    std::lock_guard lock(mutex_);
    if (englishFrontendReady_) return;
  }
  // The assets go into the folder the G2P model was created for, hence this step comes before
  // loading it.
  store_->resources().ensureG2PAssets(store_->directory());
  if (usesNeuralG2P_) englishG2P_->loadIfNeeded();
  // The returned folder is ignored: a missing lexicon is no error here, and
  // ensureEnglishPhonemizer asks again and manages without it.
  store_->resources().ensureEnglishLexicon(store_->directory());
  std::lock_guard lock(mutex_);
  englishFrontendReady_ = true;
}

// Returns the cached phonemizer or builds one in stages: custom words first, then the allowed
// punctuation, then the lexicon tables. When the vocabulary or lexicon cannot be had, it returns
// the stage reached so far. Only the complete one is cached, so a later call tries the missing
// steps again.
std::shared_ptr<const KokoroAneEnglishPhonemizer> KokoroAneManager::ensureEnglishPhonemizer() {
  std::unordered_map<std::string, std::string> custom;
  {
    std::lock_guard lock(mutex_);
    if (englishPhonemizer_) return englishPhonemizer_;
    // Copied under the lock so that the slow building below can run without it.
    custom = englishCustomLexicon_;
  }
  auto bare = std::make_shared<KokoroAneEnglishPhonemizer>();
  bare->customLexicon = std::move(custom);
  auto unavailable = [&](const std::string& reason) {
    logger_.warning("English lexicon unavailable (" + reason + "); using BART G2P only");
  };
  KokoroAneVocab vocab;
  try {
    store_->loadIfNeeded();
    vocab = store_->vocabulary();
  } catch (const platform::Error& error) {
    // Cancellation must reach the caller; treated like the other errors it would turn into a
    // phonemizer without a lexicon.
    if (error.isCancellation()) throw;
    unavailable(error.description());
    return bare;
  }
  bare->allowedPunctuation = allowedPunctuation(vocab);
  const auto folder = store_->resources().ensureEnglishLexicon(store_->directory());
  if (!folder) return bare;
  try {
    std::unordered_set<std::string> tokens;
    for (const auto& [symbol, id] : vocab.map()) tokens.insert(symbol);
    englishLexiconCache_->ensureLoaded(*folder, tokens, "us_lexicon_cache.json");
  } catch (const platform::Error& error) {
    unavailable(error.description());
    return bare;
  }
  auto tables = englishLexiconCache_->lexicons();
  // Starts from a copy of bare so the custom words and punctuation carry over. It is filled
  // completely before it is shared, because other threads see it as const once it is cached.
  auto built = std::make_shared<KokoroAneEnglishPhonemizer>(*bare);
  built->wordToPhonemes = std::move(tables.word);
  built->caseSensitiveWordToPhonemes = std::move(tables.caseSensitive);
  std::lock_guard lock(mutex_);
  englishPhonemizer_ = built;
  return built;
}

// The local shared_ptr keeps the phonemizer alive even if a setter drops the cached one meanwhile.
// Flaps are replaced in the finished string, so custom and lexicon words are covered as well as
// fallback ones.
std::string KokoroAneManager::phonemizeEnglish(const std::string& normalized) {
  const auto phonemizer = ensureEnglishPhonemizer();
  return replaceFlap(phonemizer->phonemize(normalized, englishFallback_));
}

// Prepares the front end itself and does not look at variant_, so it needs no earlier initialize.
std::string KokoroAneManager::englishPhonemes(std::string_view text) {
  prepareEnglishFrontend();
  return phonemizeEnglish(normalizeEnglishText(std::string(text)));
}

// One letter anywhere lets the whole string through unchanged; an empty string or one of blanks
// and punctuation such as "..." throws. Grapheme clusters are tested so that a letter and its
// combining marks count as one character.
std::string KokoroAneManager::validatePhonemes(std::string phonemes, std::string_view input) const {
  for (const auto& character : foundation::graphemeClusters(phonemes)) {
    if (TextCharacters::isLetter(character)) return phonemes;
  }
  throw KokoroAneError::inputProcessingFailed("G2P produced no phonemes for '" +
                                              std::string(input) + "'.");
}

// Gives the phonemes to synthesize, with normalizedText left empty when the input itself was taken
// as phonemes. Sources come only from the Mandarin front end. Phonemes are computed before the
// normalized text is moved into the result, an order that must be kept.
KokoroAneManager::PreparedText KokoroAneManager::normalizeText(std::string_view text) {
  using Language = NemoTextNormalizer::Language;
  const std::string input(text);
  switch (variant_) {
    case KokoroAneVariant::english: {
      auto normalized = normalizeEnglishText(input);
      auto phonemes = phonemizeEnglish(normalized);
      return {std::move(normalized), std::move(phonemes), std::nullopt};
    }
    case KokoroAneVariant::mandarin: {
      store_->loadIfNeeded();
      auto normalized = NemoTextNormalizer::normalize(input, Language::mandarin);
      // The test runs on the normalized text, so Han characters written by the normalizer count
      // too. Text that fails it is taken as phonemes already and passed on as such.
      if (required(frontEnds_.looksLikeHanzi, "Mandarin")(normalized)) {
        auto result = required(frontEnds_.mandarin, "Mandarin")(normalized);
        return {std::move(normalized), std::move(result.phonemes), std::move(result.sources)};
      }
      return {std::nullopt, std::move(normalized), std::nullopt};
    }
    case KokoroAneVariant::japanese: {
      // Input wholly within the phoneme alphabet is used as phonemes: "konnichiwa" passes straight
      // through, while kana or a digit goes to the front end. The empty text needs its own test,
      // since containsNonPhonemeScalar is false for it.
      if (!input.empty() && !containsNonPhonemeScalar(input)) return {std::nullopt, input, {}};
      const std::string written = required(frontEnds_.japaneseNormalize, "Japanese")(input);
      auto spoken = NemoTextNormalizer::normalizeMarked(written, Language::japanese);
      // The flags index the bytes of spoken.text, so the two must be passed on together and the
      // text not altered in between.
      auto phonemes = required(frontEnds_.japanese, "Japanese")(spoken.text, spoken.verbalized);
      return {std::move(spoken.text), std::move(phonemes), std::nullopt};
    }
    case KokoroAneVariant::spanish: {
      auto normalized = NemoTextNormalizer::normalize(input, Language::spanish);
      const auto lexicon =
          frontEnds_.spanishLexicon ? frontEnds_.spanishLexicon() : KokoroAneLexicon::empty();
      auto phonemes = required(frontEnds_.spanish, "Spanish")(normalized, lexicon);
      // The error quotes the caller's input, not the normalized form.
      return {std::move(normalized), validatePhonemes(std::move(phonemes), input), std::nullopt};
    }
    case KokoroAneVariant::french: {
      auto normalized = NemoTextNormalizer::normalize(input, Language::french);
      auto phonemes = required(frontEnds_.french, "French")(normalized);
      return {std::move(normalized), validatePhonemes(std::move(phonemes), input), std::nullopt};
    }
  }
  // Reached only if variant_ matches none of the cases, since each of them returns or throws.
  throw KokoroAneError::inputProcessingFailed("unknown variant");
}

std::string KokoroAneManager::phonemes(std::string_view text) {
  return normalizeText(text).phonemes;
}

// Works on Unicode scalars, not bytes, so that the ranges, the 510 limit and the source offsets
// count the same units. A string of 1100 non-blank scalars thus needs at least three chunks, as
// two hold at most 1020.
std::vector<KokoroAneManager::Chunk> KokoroAneManager::chunkPhonemes(
    std::string_view phonemes, const std::optional<SourceMap>& sources) {
  const auto scalars = foundation::unicodeScalars(phonemes);
  std::vector<std::string> elements;
  elements.reserve(scalars.size());
  for (char32_t scalar : scalars) elements.push_back(foundation::utf8String({&scalar, 1}));
  std::vector<Chunk> chunks;
  for (const auto& range : chunkPhonemeString(elements, KokoroAneConstants::maxPhonemeLength,
                                              phonemeChunkBreakCharacters())) {
    Chunk chunk;
    for (auto i = range.start; i < range.end; ++i) chunk.phonemes += elements[i];
    if (sources) {
      // Creates an empty map even if no source falls in the range, which keeps "none in this
      // chunk" distinct from "no sources given".
      chunk.sources.emplace();
      // The ordered map lets lower_bound jump to the first source in the range, whose end is
      // exclusive. For the range 10 to 20, a source at 12 is stored at 2 and one at 20 is left for
      // a later chunk.
      for (auto it = sources->lower_bound(range.start);
           it != sources->end() && it->first < range.end; ++it) {
        chunk.sources->emplace(it->first - range.start, it->second);
      }
    }
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

// Runs one phoneme string through the models and, if it gives too many frames, calls itself on two
// halves. The recursion ends when a piece fits or has no pause left to split at.
KokoroAneSynthesisResult KokoroAneManager::synthesizeCore(
    const std::string& phonemes, const std::optional<std::string>& normalizedText,
    const std::optional<std::string>& voice, const std::optional<SourceMap>& sources, float speed,
    const platform::CancellationToken& token) {
  store_->loadIfNeeded();
  const auto vocab = store_->vocabulary();
  // defaultVoice() takes mutex_ itself, so this must not move inside a block that already holds
  // it.
  const auto pack = store_->voicePack(voice ? *voice : defaultVoice());
  const auto ids = vocab.encode(phonemes);
  // The style depends on the length of this very string, so each half of a split gets the slice
  // for its own length.
  const auto style = pack->slice(KokoroAneVocab::phonemeLength(phonemes));
  KokoroAnePauses::PauseTable pauses;
  {
    std::lock_guard lock(mutex_);
    // A copy, so the lock is free while the models run and a concurrent setPunctuationPauses
    // cannot change the table under this run.
    pauses = punctuationPauses_;
  }
  const auto spans = KokoroAnePauses::spans(phonemes, vocab, sources, pauses);
  KokoroAneSynthesizer::Input input{ids, style.styleS, style.styleTimbre, speed, spans};
  const auto store = store_;
  try {
    // The version is asked of the store because a shared store may differ from the options the
    // manager was made with.
    auto result =
        store->version() == KokoroAneVersion::v3
            ? KokoroAneV3Synthesizer::synthesize(input, *store->v3Pipeline(), token)
            : KokoroAneSynthesizer::synthesize(
                  input, [&store](KokoroAneStage stage) { return store->model(stage); }, token);
    result.normalizedText = normalizedText;
    result.phonemes = phonemes;
    return result;
  } catch (const KokoroAneError& error) {
    // Only the frame cap can be cured by splitting, so other errors pass on unchanged.
    if (error.errorCase() != KokoroAneError::Kind::acousticFramesExceedCap) throw;
    auto halves = KokoroAnePauses::splitAtPause(phonemes, spans, sources);
    // Rethrows the original cap error when there is no pause to split at.
    if (!halves) throw;
    std::vector<KokoroAneSynthesisResult> parts;
    for (const auto& half : *halves) {
      token.checkCancellation();
      // The halves get no normalized text, as it describes the whole string; it is set on the
      // joined result below, which then reads as if no split had happened.
      parts.push_back(
          synthesizeCore(half.phonemes, std::nullopt, voice, half.sources, speed, token));
    }
    auto joined = KokoroAneSynthesisResult::concatenated(parts);
    joined.normalizedText = normalizedText;
    joined.phonemes = phonemes;
    return joined;
  }
}

std::vector<KokoroAneSynthesisResult> KokoroAneManager::synthesizeParts(
    const PreparedText& prepared, const std::optional<std::string>& voice, float speed,
    const platform::CancellationToken& token) {
  std::vector<KokoroAneSynthesisResult> parts;
  synthesizeParts(prepared, voice, speed, token,
                  [&parts](KokoroAneSynthesisResult&& part) { parts.push_back(std::move(part)); });
  return parts;
}

// Calls take at least once: a string that yields no chunk, such as an empty one, still goes to
// synthesizeCore as it is. A lone chunk within the limit is synthesized from the untrimmed
// original.
void KokoroAneManager::synthesizeParts(
    const PreparedText& prepared, const std::optional<std::string>& voice, float speed,
    const platform::CancellationToken& token,
    const std::function<void(KokoroAneSynthesisResult&&)>& take) {
  const auto chunks = chunkPhonemes(prepared.phonemes, prepared.sources);
  if (chunks.size() < 2) {
    // One chunk whose blanks push the whole string past the limit: its trimmed content fits,
    // so the trimmed chunk is what the models get.
    if (chunks.size() == 1 &&
        KokoroAneVocab::phonemeLength(prepared.phonemes) > KokoroAneConstants::maxPhonemeLength) {
      auto part = synthesizeCore(chunks[0].phonemes, prepared.normalizedText, voice,
                                 chunks[0].sources, speed, token);
      // Puts back the untrimmed string, so the result reports the phonemes that were prepared.
      part.phonemes = prepared.phonemes;
      take(std::move(part));
      return;
    }
    take(synthesizeCore(prepared.phonemes, prepared.normalizedText, voice, prepared.sources, speed,
                        token));
    return;
  }
  for (const auto& chunk : chunks) {
    // Parts already handed to take stay delivered when this throws.
    token.checkCancellation();
    take(synthesizeCore(chunk.phonemes, std::nullopt, voice, chunk.sources, speed, token));
  }
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeDetailed(
    std::string_view text, const std::optional<std::string>& voice, float speed,
    const platform::CancellationToken& token) {
  const auto prepared = normalizeText(text);
  auto parts = synthesizeParts(prepared, voice, speed, token);
  // A lone part already carries its text and phonemes from synthesizeCore. The move is needed
  // because front() is an lvalue and would otherwise copy the samples.
  if (parts.size() == 1) return std::move(parts.front());
  auto joined = KokoroAneSynthesisResult::concatenatedReleasing(std::move(parts));
  joined.normalizedText = prepared.normalizedText;
  joined.phonemes = prepared.phonemes;
  return joined;
}

// Skips normalization and chunking, so the string reaches the encoder whole and the caller must
// keep it within the phoneme limit. Only the split at the frame cap still applies.
KokoroAneSynthesisResult KokoroAneManager::synthesizeFromPhonemesDetailed(
    const std::string& phonemes, const std::optional<std::string>& voice, float speed,
    const platform::CancellationToken& token) {
  return synthesizeCore(phonemes, std::nullopt, voice, std::nullopt, speed, token);
}

namespace {

// A WAV image built from results as they come: each is kept only as its 16-bit values (half
// its samples' size) while later ones are made, then copied into the image and let go, so an
// hour of speech peaks near one image.
class WavImage {
 public:
  void add(KokoroAneSynthesisResult&& part) {
    // The first part sets the rate for the whole image, so the parts must share one sample rate.
    if (pcm_.empty()) rate_ = static_cast<double>(part.sampleRate);
    pcm_.push_back(AudioWAV::pcm16(part.samples));
    // Swapping with an empty vector gives the memory back at once; clear() would keep the
    // capacity.
    std::vector<float>().swap(part.samples);
    foundation::releaseFreedMemory();
  }

  // To be called once, after the last add, because it empties the pieces as it goes. The spans
  // point into pcm_, so each piece may be freed only when the callback reports its index. Both
  // kinds of failure leave as audioConversionFailed.
  std::vector<std::uint8_t> take() {
    const std::vector<std::span<const std::int16_t>> pieces(pcm_.begin(), pcm_.end());
    try {
      return AudioWAV::dataFromPcm16(pieces, rate_, [this](std::size_t i) {
        std::vector<std::int16_t>().swap(pcm_[i]);
        foundation::releaseFreedMemory();
      });
    } catch (const platform::Error& error) {
      throw KokoroAneError::audioConversionFailed(error.description());
    } catch (const std::exception& error) {
      throw KokoroAneError::audioConversionFailed(error.what());
    }
  }

 private:
  std::vector<std::vector<std::int16_t>> pcm_;
  double rate_ = KokoroAneConstants::sampleRate;
};

}  // namespace

// Streams the parts into the image, so the float samples of only one part are held at a time,
// unlike synthesizeDetailed, which collects them all.
std::vector<std::uint8_t> KokoroAneManager::synthesize(std::string_view text,
                                                       const std::optional<std::string>& voice,
                                                       float speed,
                                                       const platform::CancellationToken& token) {
  WavImage image;
  synthesizeParts(normalizeText(text), voice, speed, token,
                  [&image](KokoroAneSynthesisResult&& part) { image.add(std::move(part)); });
  return image.take();
}

std::vector<std::uint8_t> KokoroAneManager::synthesizeFromPhonemes(
    const std::string& phonemes, const std::optional<std::string>& voice, float speed,
    const platform::CancellationToken& token) {
  WavImage image;
  image.add(synthesizeFromPhonemesDetailed(phonemes, voice, speed, token));
  return image.take();
}

}  // namespace drovan
