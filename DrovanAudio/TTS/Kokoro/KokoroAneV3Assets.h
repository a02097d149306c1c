#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "TTS/Kokoro/KokoroAneVariant.h"

namespace drovan {

// The third-generation Kokoro assets of one language, installed byte-exact from the hub
// repository at two pinned revisions into a language folder:
//
//   <root>/kokoro-82m-coreml/ANE-v3/<v3 revision>/<en|zh|ja>/
//     manifest.json            the pinned manifest, written last
//     fast/…, decoder/…        the v3 packages the manifest lists (sizes and SHA-256)
//     vocab.json, voices/…     vocabulary and voices
//     base-index-v3.json       the cached listing of the base packages
//     base/<Package>…          the seven base stage packages (SHA-256 or git blob SHA-1)
//
//   auto folder = KokoroAneV3Assets::ensure(KokoroAneVariant::english, {}, true);
//   auto voice = KokoroAneV3Assets::ensureVoice("af_bella", KokoroAneVariant::english, folder);
//
// Every local file is verified on each call (except packages already compiled beside their
// source) and fetched again when missing or different; every write is atomic, so a failed
// call keeps what it verified. Only English, Mandarin and Japanese have v3 assets.
//
// Blocking, stateless and safe from any thread; concurrent calls on one folder may fetch a
// file twice. Cancellation (dispatch::Task) is noticed before each file. The repository id
// and revisions are used literally, without the registry's overrides. Failures are
// KokoroAneError (downloadFailed, invalidVoicePack, inputProcessingFailed) with the texts
// below, or the hub client's, file system's or JSON decoder's own errors.
class KokoroAneV3Assets {
 public:
  using Path = std::filesystem::path;
  using Bytes = std::vector<std::uint8_t>;

  static constexpr const char* repoId = "DrovanInference/kokoro-82m-coreml";
  static constexpr std::size_t englishVocabBytes = 1416;
  static constexpr std::size_t voiceBytes = 522240;

  // The published state the assets are pinned to. Until the revisions and the language's
  // manifest digest are filled in, ensure() fails before any request with "Pinned v3
  // revisions and manifest checksum are unset".
  struct Pins {
    std::string v3Revision;
    std::string baseRevision;
    std::map<KokoroAneVariant, std::string> manifestSHA256;  // english, mandarin, japanese
    std::string englishVocabSHA256;
  };
  static Pins pins();
  // Replaces the pins (tests serve a manifest of their own); returns the previous ones.
  static Pins setPinsForTesting(Pins pins);

  struct Manifest {
    struct Base {
      std::string repoId;
      std::string revision;
      std::string directory;
      std::vector<std::string> models;
    };
    struct File {
      std::string path;
      std::int64_t bytes = 0;
      std::string sha256;
    };
    std::int64_t schemaVersion = 0;
    std::string language;
    Base base;
    std::vector<File> files;

    // "manifest.json" text; the JSON decoder's error is thrown.
    static Manifest decode(std::string_view json);
  };

  // An entry of the hub's tree listing and of "base-index-v3.json".
  struct TreeFile {
    struct LFS {
      std::string oid;  // SHA-256
      bool operator==(const LFS&) const = default;
    };
    std::string type;
    std::string path;
    std::optional<std::int64_t> size;
    std::optional<std::string> oid;  // git blob SHA-1
    std::optional<LFS> lfs;
    bool operator==(const TreeFile&) const = default;

    static std::vector<TreeFile> decodeList(std::string_view json);
    static std::string encodeList(const std::vector<TreeFile>& files);
  };

  static const std::set<std::string>& requiredBaseModels();
  static const std::vector<std::string>& requiredV3Packages();

  // ---- Main operations ----
  static Path ensure(KokoroAneVariant variant, const std::optional<Path>& directory,
                     bool includeDecoder);
  static Path ensureVoice(const std::string& voice, KokoroAneVariant variant,
                          const Path& directory);
  static void requireSupported(KokoroAneVariant variant);
  static bool hasCompiledModel(const Path& url);

  // ---- Supporting operations ----
  static Path assetDirectory(KokoroAneVariant variant, const std::optional<Path>& directory);
  static std::string remoteFolder(KokoroAneVariant variant);
  static std::string resolveURL(const std::string& path, const std::string& revision);
  static Bytes fetch(const std::string& path, const std::string& revision);
  static void validateAssetPath(const std::string& path);
  static std::vector<Manifest::File> selectFiles(const Manifest& manifest, bool includeDecoder);
  static bool matches(std::string_view bytes, std::int64_t size, const std::string& sha256);
  static void validateVoice(const std::string& voice, KokoroAneVariant variant);
  static bool isValidVoiceData(std::string_view bytes);
  static Bytes englishVoiceData(std::string_view json);

  // ---- Base packages ----
  static std::vector<TreeFile> ensureBaseIndex(const Manifest& manifest, const Path& directory);
  static void ensureBaseFile(const std::string& localPath, const Path& directory,
                             const TreeFile& entry);
  static bool matches(std::string_view bytes, const TreeFile& entry);
  static std::string basePackagePrefix(const std::string& model, const Manifest& manifest);

  KokoroAneV3Assets() = delete;
};

}  // namespace drovan
