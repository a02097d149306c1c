#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "TTS/Kokoro/KokoroAneVariant.h"
#include "platform/CancellationToken.h"

namespace drovan {

// Where the Kokoro store and manager get their files: one small interface over the asset
// downloads, so that a build, a program or a test chooses what stands behind it.
// `hub()` fetches what is missing from the model hub (KokoroAneResourceDownloader);
// `localFiles()` only looks on disk.
// Every operation may block and is called without any lock of the caller held.
struct KokoroAneResources {
  using Path = std::filesystem::path;
  using Directory = std::optional<Path>;

  // The variant's repository folder with the seven stage bundles, "vocab.json" and the
  // default voice.
  std::function<Path(KokoroAneVariant, const Directory& modelsDirectory,
                     const platform::CancellationToken&)>
      ensureModels;
  // The binary voice file of one voice inside a repository folder.
  std::function<Path(const std::string& voice, const Path& repoDirectory, KokoroAneVariant)>
      ensureVoicePack;
  // The English neural G2P files ("kokoro" folder of the models directory).
  std::function<void(const Directory& modelsDirectory)> ensureG2PAssets;
  // The folder holding "us_lexicon_cache.json", or nothing when it cannot be had.
  std::function<std::optional<Path>(const Directory& modelsDirectory)> ensureEnglishLexicon;
  // The multilingual G2P files the French front end falls back on.
  std::function<void(const Directory& modelsDirectory)> ensureMultilingualG2PAssets;

  // Front-end data. The Mandarin ones take the Mandarin repository folder.
  // The "g2p" folder with both pinyin tables; throws when they cannot be had.
  std::function<Path(const Path& repoDirectory)> ensureMandarinG2P;
  // The "g2p" folder with the jieba tables, or nothing.
  std::function<std::optional<Path>(const Path& repoDirectory)> ensureMandarinJiebaHmm;
  // The "g2pw" folder with the tokenizer, the polyphone list and the model, or nothing.
  std::function<std::optional<Path>(const Path& repoDirectory)> ensureMandarinG2pw;
  // The Japanese repository folder's "g2p" folder with the dictionary files and the word
  // list, each checked; throws when they cannot be had.
  std::function<Path(const Path& repoDirectory)> ensureJapaneseG2P;
  // A lexicon cache file ("fr_lexicon_cache.json", "es_lexicon_cache.json") in the
  // models directory's "kokoro" folder; throws when it cannot be had.
  std::function<Path(const std::string& fileName, const Directory& modelsDirectory)>
      ensureLexiconCache;

  // The pinned third-generation folder ("base", "fast", "decoder", "vocab.json", voices);
  // the decoder side only when `includeDecoder`.
  std::function<Path(KokoroAneVariant, const Directory& modelsDirectory, bool includeDecoder,
                     const platform::CancellationToken&)>
      ensureV3Assets;
  // One voice file of that folder.
  std::function<Path(const std::string& voice, KokoroAneVariant, const Path& v3Directory)>
      ensureV3Voice;

  // The model hub behind KokoroAneResourceDownloader and KokoroAneV3Assets, honouring the load's
  // cancellation.
  static KokoroAneResources hub();

  // Files already on disk under the models directory (the synthesis cache's "Models"
  // folder when none is given); nothing is downloaded. Voice names are reduced to letters,
  // digits and "_" (none left: KokoroAneError downloadFailed "Invalid voice name: <name>").
  // A missing required file is KokoroAneError modelNotLoaded with its path.
  static KokoroAneResources localFiles();
};

}  // namespace drovan
