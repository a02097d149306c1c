/*
 * Installs one language's speech assets by comparing local bytes with pinned sizes and digests and
 * downloading what differs. The pins vouch for the manifest, the manifest vouches for the v3 files
 * and names the base packages, and the base listing vouches for those packages, so ensure checks
 * them in that order. Paths from the manifest pass validateAssetPath before they become local
 * paths or request addresses. The pins, guarded by a mutex, are the shared mutable state; the
 * remaining methods work from their arguments and the file system.
 */
#include "TTS/Kokoro/KokoroAneV3Assets.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelLocations.h"
#include "Shared/ModelHub/ModelRegistry.h"
#include "TTS/Kokoro/KokoroAneConstants.h"
#include "TTS/Kokoro/KokoroAneError.h"
#include "cryptokit/SHA256.h"
#include "dispatch/Task.h"
#include "foundation/FileManager.h"
#include "foundation/JsonValue.h"

namespace drovan {
namespace {

using Path = KokoroAneV3Assets::Path;
using Bytes = KokoroAneV3Assets::Bytes;
using foundation::FileManager;

// Ties a variant to its names: code is the last folder component and must equal the manifest's
// language, baseDirectory must equal the manifest's base directory, and prefixes decide which
// voices belong to the language. English and Japanese share the base directory "ANE".
struct Language {
  const char* code;
  const char* baseDirectory;
  std::vector<std::string> prefixes;
  const char* name;
};

// Returns null for a variant without v3 assets, which requireSupported turns into an error. The
// other results point to function-local statics, so they stay valid for the rest of the program
// and may be kept without copying.
const Language* language(KokoroAneVariant variant) {
  static const Language english{"en", "ANE", {"af_", "am_", "bf_", "bm_"}, "english"};
  static const Language mandarin{"zh", "ANE-zh", {"zf_", "zm_"}, "mandarin"};
  static const Language japanese{"ja", "ANE", {"jf_", "jm_"}, "japanese"};
  switch (variant) {
    case KokoroAneVariant::english:
      return &english;
    case KokoroAneVariant::mandarin:
      return &mandarin;
    case KokoroAneVariant::japanese:
      return &japanese;
    default:
      return nullptr;
  }
}

// Must be held around each use of currentPins(), which hands out a reference to the shared object.
std::mutex pinsMutex;
KokoroAneV3Assets::Pins& currentPins() {
  // Filled in from the published repository state; empty values match nothing.
  static KokoroAneV3Assets::Pins pins;
  return pins;
}

// Borrows the bytes without copying, so the view is valid only while the vector lives and is not
// resized. Passing a fetch result directly is fine within one full expression, because the
// temporary lives until that expression ends.
std::string_view view(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The file's bytes, or nothing when it cannot be read.
std::optional<std::string> readIfPossible(const Path& file) {
  try {
    return FileManager::readFile(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Creates the parent folders first, since asset paths such as "voices/af_bella.bin" are nested and
// their folder may not exist on a first install.
void writeFile(const Path& file, std::string_view bytes) {
  FileManager::createDirectory(file.parent_path(), true);
  FileManager::writeAtomically(file, bytes);
}

// The compiled form beside a package file ("x.mlpackage/…" → "x.mlmodelc"), if any.
bool coveredByCompiledModel(const std::string& path, const Path& directory) {
  // For "fast/KokoroAlbert_32.mlpackage/Manifest.json" the text before the match is
  // "fast/KokoroAlbert_32", so the folder tested is "fast/KokoroAlbert_32.mlmodelc". Paths outside
  // a package have no match and are not covered.
  const auto at = path.find(".mlpackage/");
  if (at == std::string::npos) return false;
  return KokoroAneV3Assets::hasCompiledModel(directory / (path.substr(0, at) + ".mlmodelc"));
}

// The source generator and native-source.json lie under "fast/" but count as decoder files, so a
// test on the folder name alone would keep them when the decoder is left out.
bool isDecoderSide(const std::string& path) {
  return path.starts_with("decoder/") ||
         path.starts_with("fast/KokoroSourceGenerator.mlpackage/") ||
         path == "fast/native-source.json";
}

}  // namespace

// Returns a copy made while the lock is held, so the caller can read it without locking.
KokoroAneV3Assets::Pins KokoroAneV3Assets::pins() {
  std::lock_guard lock(pinsMutex);
  return currentPins();
}

// Swap pins only while no ensure is running: ensure takes one copy, but assetDirectory,
// ensureVoice and the base listing read the pins again, and a change in between would mix two
// states. The returned value lets a test restore the previous pins.
KokoroAneV3Assets::Pins KokoroAneV3Assets::setPinsForTesting(Pins pins) {
  std::lock_guard lock(pinsMutex);
  return std::exchange(currentPins(), std::move(pins));
}

// Only reads the structure. The schema version is judged in selectFiles, and the language and base
// fields in ensure, so a decoded manifest is not yet an accepted one.
KokoroAneV3Assets::Manifest KokoroAneV3Assets::Manifest::decode(std::string_view json) {
  const auto document = foundation::parseJson(json);
  const foundation::JsonValue root(document);
  Manifest manifest;
  manifest.schemaVersion = root.decode<std::int64_t>("schema_version");
  manifest.language = root.decode<std::string>("language");
  const auto base = root.member("base");
  manifest.base.repoId = base.decode<std::string>("repo_id");
  manifest.base.revision = base.decode<std::string>("revision");
  manifest.base.directory = base.decode<std::string>("directory");
  manifest.base.models = base.decode<std::vector<std::string>>("models");
  for (const auto& file : root.member("files").elements()) {
    manifest.files.push_back({file.decode<std::string>("path"), file.decode<std::int64_t>("bytes"),
                              file.decode<std::string>("sha256")});
  }
  return manifest;
}

// Type and path are required for an entry, while size, oid and lfs stay empty when absent. The
// same decoder reads the hub's pages and the cached index, so both must keep this shape.
std::vector<KokoroAneV3Assets::TreeFile> KokoroAneV3Assets::TreeFile::decodeList(
    std::string_view json) {
  const auto document = foundation::parseJson(json);
  const foundation::JsonValue root(document);
  std::vector<TreeFile> list;
  for (const auto& item : root.elements()) {
    TreeFile file;
    file.type = item.decode<std::string>("type");
    file.path = item.decode<std::string>("path");
    file.size = item.decodeIfPresent<std::int64_t>("size");
    file.oid = item.decodeIfPresent<std::string>("oid");
    if (const auto lfs = item.memberIfPresent("lfs")) {
      file.lfs = LFS{lfs->decode<std::string>("oid")};
    }
    list.push_back(std::move(file));
  }
  return list;
}

// Writes optional fields only when they are set, so decodeList gives back equal entries. Writing a
// placeholder for a missing size or oid would change what the entry matches on the next run.
std::string KokoroAneV3Assets::TreeFile::encodeList(const std::vector<TreeFile>& files) {
  foundation::Json array = foundation::Json::array();
  for (const auto& file : files) {
    foundation::Json item = {{"type", file.type}, {"path", file.path}};
    if (file.size) item["size"] = *file.size;
    if (file.oid) item["oid"] = *file.oid;
    if (file.lfs) item["lfs"] = {{"oid", file.lfs->oid}};
    array.push_back(std::move(item));
  }
  return array.dump();
}

// These are the names the manifest uses, not always the package names on the hub:
// basePackagePrefix adds "_v2" to KokoroProsody and KokoroTail. Comparison is by set, so the
// manifest's order does not matter.
const std::set<std::string>& KokoroAneV3Assets::requiredBaseModels() {
  static const std::set<std::string> models = {
      "KokoroAlbert",   "KokoroPostAlbert", "KokoroAlignment", "KokoroProsody",
      "KokoroNoise_v2", "KokoroVocoder",    "KokoroTail"};
  return models;
}

// Paths carry no extension; selectFiles appends ".mlpackage/Manifest.json" to each and demands
// that file.
const std::vector<std::string>& KokoroAneV3Assets::requiredV3Packages() {
  static const std::vector<std::string> packages = {
      "fast/KokoroAlbert_32", "fast/KokoroAlbert_64", "fast/KokoroSourceGenerator",
      "decoder/KokoroDecoderPre_120", "decoder/KokoroDecoderPre_200"};
  return packages;
}

// Callers rely on this throwing before they dereference language(variant), which is null for the
// remaining variants.
void KokoroAneV3Assets::requireSupported(KokoroAneVariant variant) {
  if (!language(variant)) {
    throw KokoroAneError::inputProcessingFailed(
        "ANE-v3 currently supports English, Japanese and Mandarin");
  }
}

// Tests presence only, not content. A folder without coremldata.bin does not count, so its source
// package is still verified and fetched.
bool KokoroAneV3Assets::hasCompiledModel(const Path& url) {
  return FileManager::isDirectory(url) && FileManager::itemExists(url / "coremldata.bin");
}

// The revision is part of the path, so changing the pin leads to a fresh folder and leaves files
// of the earlier revision untouched. Without a directory argument the shared models root is used.
Path KokoroAneV3Assets::assetDirectory(KokoroAneVariant variant,
                                       const std::optional<Path>& directory) {
  requireSupported(variant);
  const auto root = directory ? *directory : ModelLocations::synthesisModelsRoot();
  return root / "kokoro-82m-coreml" / "ANE-v3" / pins().v3Revision / language(variant)->code;
}

// The remote layout differs from the local one: English lies directly in "ANE-v3", while Mandarin
// is in "ANE-v3/zh" and Japanese in "ANE-v3/ja". Locally all three have a language folder,
// including "en".
std::string KokoroAneV3Assets::remoteFolder(KokoroAneVariant variant) {
  requireSupported(variant);
  return variant == KokoroAneVariant::english ? "ANE-v3"
                                              : std::string("ANE-v3/") + language(variant)->code;
}

// The path is inserted without percent-encoding, so it must pass validateAssetPath first. The
// result is parsed once here, which lets fetch dereference its own parse of the same text.
std::string KokoroAneV3Assets::resolveURL(const std::string& path, const std::string& revision) {
  validateAssetPath(path);
  const auto text = ModelRegistry::baseURL() + "/" + repoId + "/resolve/" + revision + "/" + path;
  if (!urlsession::URL::fromString(text)) {
    throw KokoroAneError::downloadFailed("Invalid asset URL");
  }
  return text;
}

Bytes KokoroAneV3Assets::fetch(const std::string& path, const std::string& revision) {
  const auto url = urlsession::URL::fromString(resolveURL(path, revision));
  return ModelHub::fetchFile(*url, "Kokoro ANE-v3 " + path, 4, 1.0);
}

// Splits at each '/' and rejects empty, "." and ".." pieces, so "fast//x", "fast/" and
// "decoder/../x" all fail. This keeps a listed path inside the install folder. '?', '#' and '%'
// are refused because in a URL they start a query, a fragment or an escape.
void KokoroAneV3Assets::validateAssetPath(const std::string& path) {
  bool unsafe =
      path.empty() || path.front() == '/' || path.find_first_of("\\?#%") != std::string::npos;
  std::size_t start = 0;
  while (!unsafe) {
    const auto end = path.find('/', start);
    const auto piece =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A bad piece ends the loop through its condition, and a good last piece ends it through the
    // break below.
    unsafe = piece.empty() || piece == "." || piece == "..";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (unsafe) throw KokoroAneError::downloadFailed("Unsafe asset path: " + path);
}

// Picks the files to install and rejects a manifest that cannot give a full set. Paths are
// validated for the whole list, including entries that are then ignored. Entries of no known kind
// are skipped without error.
std::vector<KokoroAneV3Assets::Manifest::File> KokoroAneV3Assets::selectFiles(
    const Manifest& manifest, bool includeDecoder) {
  if (manifest.schemaVersion != 1) throw KokoroAneError::downloadFailed("Unsupported v3 manifest");
  for (const auto& file : manifest.files) validateAssetPath(file.path);
  std::vector<Manifest::File> selected;
  std::set<std::string> paths;
  bool duplicate = false;
  for (const auto& file : manifest.files) {
    const auto& p = file.path;
    const bool package = (p.starts_with("fast/") || p.starts_with("decoder/")) &&
                         p.find(".mlpackage/") != std::string::npos;
    // Accepts a voice such as "af_heart.bin" at the top level, but not "voices/af_heart.bin",
    // since that path contains a slash.
    const bool topLevelBin = p.find('/') == std::string::npos && p.ends_with(".bin");
    if (package || p == "fast/native-source.json" || p == "vocab.json" || topLevelBin) {
      duplicate = duplicate || !paths.insert(p).second;
      selected.push_back(file);
    }
  }
  // Completeness is judged before the decoder files are removed, so a manifest lacking a decoder
  // package fails even when the caller does not want the decoder.
  bool complete = !selected.empty() && !duplicate && paths.contains("fast/native-source.json");
  for (const auto& package : requiredV3Packages()) {
    complete = complete && paths.contains(package + ".mlpackage/Manifest.json");
  }
  if (!complete) throw KokoroAneError::downloadFailed("Incomplete v3 manifest");
  if (!includeDecoder) {
    std::erase_if(selected, [](const Manifest::File& file) { return isDecoderSide(file.path); });
  }
  return selected;
}

// The size comparison comes first and spares hashing when the length already differs. Digests are
// compared as text, so the pinned form must be spelled exactly as the hash function prints it.
bool KokoroAneV3Assets::matches(std::string_view bytes, std::int64_t size,
                                const std::string& sha256) {
  return static_cast<std::int64_t>(bytes.size()) == size &&
         cryptokit::SHA256::hash(bytes) == sha256;
}

// The name becomes part of a file name and a request path, so beyond the language prefix only
// digits, lowercase letters and '_' are allowed. "zf_001" passes for Mandarin and fails for
// English; an empty name fails for lack of a prefix.
void KokoroAneV3Assets::validateVoice(const std::string& voice, KokoroAneVariant variant) {
  const auto* lang = language(variant);
  if (!lang) throw KokoroAneError::invalidVoicePack("Unsupported ANE-v3 language");
  const bool prefixed = std::any_of(lang->prefixes.begin(), lang->prefixes.end(),
                                    [&](const std::string& p) { return voice.starts_with(p); });
  const bool plain = std::all_of(voice.begin(), voice.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_';
  });
  if (!prefixed || !plain) {
    throw KokoroAneError::invalidVoicePack("Voice '" + voice + "' does not belong to " +
                                           lang->name);
  }
}

bool KokoroAneV3Assets::isValidVoiceData(std::string_view bytes) {
  // The fixed size is a multiple of four, so the loop below reads whole words and never passes the
  // end.
  if (bytes.size() != voiceBytes) return false;
  for (std::size_t at = 0; at < bytes.size(); at += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes.data() + at, 4);
    // A float whose exponent bits are all set is an infinity or a NaN. 1.0 is 0x3F800000 and
    // passes, while infinity is 0x7F800000 and makes the whole voice invalid.
    if ((word & 0x7F800000u) == 0x7F800000u) return false;
  }
  return true;
}

// Turns the JSON form of a voice into the raw float layout of the .bin files, row after row in the
// host's byte order. Rows are looked up by number because the map sorts its keys as text, where
// "10" comes before "2". Missing rows, wrong lengths and non-finite values throw.
Bytes KokoroAneV3Assets::englishVoiceData(std::string_view json) {
  const auto rows = foundation::decodeJson<std::map<std::string, std::vector<float>>>(json);
  Bytes data;
  data.reserve(voiceBytes);
  for (int row = 1; row <= KokoroAneConstants::voicePackRows; ++row) {
    const auto it = rows.find(std::to_string(row));
    const bool valid =
        it != rows.end() &&
        it->second.size() == static_cast<std::size_t>(KokoroAneConstants::voicePackCols) &&
        std::all_of(it->second.begin(), it->second.end(), [](float v) { return std::isfinite(v); });
    if (!valid) {
      throw KokoroAneError::invalidVoicePack("Invalid English voice row " + std::to_string(row));
    }
    const auto* raw = reinterpret_cast<const std::uint8_t*>(it->second.data());
    data.insert(data.end(), raw, raw + it->second.size() * sizeof(float));
  }
  return data;
}

// Returns the first usable local copy, looking in the folder itself and then in "voices", and
// downloads only if neither passes. Voices are checked by size and finite values, not by a digest.
// Downloads come from the base revision and are stored under "voices".
Path KokoroAneV3Assets::ensureVoice(const std::string& voice, KokoroAneVariant variant,
                                    const Path& directory) {
  validateVoice(voice, variant);
  const std::string file = voice + ".bin";
  for (const auto& candidate : {directory / file, directory / "voices" / file}) {
    if (auto bytes = readIfPossible(candidate); bytes && isValidVoiceData(*bytes)) return candidate;
  }
  const auto revision = pins().baseRevision;
  Bytes data;
  if (variant == KokoroAneVariant::english) {
    // For English, af_heart is fetched as a ready binary; other voices are fetched as JSON and
    // converted, so both branches deliver the same layout to the check below.
    data = voice == "af_heart"
               ? fetch("ANE/" + file, revision)
               : englishVoiceData(view(fetch("voices/" + voice + ".json", revision)));
  } else {
    const char* voices =
        variant == KokoroAneVariant::mandarin ? "ANE-zh/voices/" : "ANE-ja/voices/";
    data = fetch(voices + file, revision);
  }
  if (!isValidVoiceData(view(data))) {
    throw KokoroAneError::invalidVoicePack("Invalid downloaded voice size");
  }
  const auto destination = directory / "voices" / file;
  writeFile(destination, view(data));
  return destination;
}

// Each step relies on the one before: the folder needs the pins, the file list needs a manifest
// whose digest matched, and the base files need the index. Rerunning after a failure skips files
// that already match.
Path KokoroAneV3Assets::ensure(KokoroAneVariant variant, const std::optional<Path>& directory,
                               bool includeDecoder) {
  requireSupported(variant);
  const auto pinned = pins();
  const auto pinnedDigest = [&]() -> std::string {
    auto it = pinned.manifestSHA256.find(variant);
    return it == pinned.manifestSHA256.end() ? std::string() : it->second;
  }();
  // Without the published state there is nothing to ask the hub for, and no digest could
  // ever match: say so rather than report a checksum failure.
  if (pinned.v3Revision.empty() || pinned.baseRevision.empty() || pinnedDigest.empty()) {
    throw KokoroAneError::downloadFailed("Pinned v3 revisions and manifest checksum are unset");
  }
  const auto folder = assetDirectory(variant, directory);
  FileManager::createDirectory(folder, true);

  std::string manifestBytes = readIfPossible(folder / "manifest.json").value_or("");
  // A missing, unreadable or altered local manifest fails this test and is fetched again; a
  // matching one saves the request.
  if (cryptokit::SHA256::hash(manifestBytes) != pinnedDigest) {
    manifestBytes =
        std::string(view(fetch(remoteFolder(variant) + "/manifest.json", pinned.v3Revision)));
  }
  // Applies to the local and the downloaded text alike, and must stay ahead of decoding because
  // the sizes and digests used below come from this text.
  if (cryptokit::SHA256::hash(manifestBytes) != pinnedDigest) {
    throw KokoroAneError::downloadFailed("Invalid pinned v3 manifest checksum");
  }
  const auto manifest = Manifest::decode(manifestBytes);
  const auto* lang = language(variant);
  const std::set<std::string> models(manifest.base.models.begin(), manifest.base.models.end());
  // Ties the manifest to this build's pins: a manifest for another language, repository, base
  // revision or model set stops here, before any of its files are fetched.
  if (manifest.language != lang->code || manifest.base.repoId != repoId ||
      manifest.base.revision != pinned.baseRevision ||
      manifest.base.directory != lang->baseDirectory || models != requiredBaseModels()) {
    throw KokoroAneError::downloadFailed("Unexpected v3 checkpoint dependencies");
  }

  // Cancellation is checked before the local read too, because hashing large files takes time even
  // when nothing has to be downloaded.
  for (const auto& file : selectFiles(manifest, includeDecoder)) {
    dispatch::Task::checkCancellation();
    if (coveredByCompiledModel(file.path, folder)) continue;
    const auto local = folder / file.path;
    if (auto bytes = readIfPossible(local); bytes && matches(*bytes, file.bytes, file.sha256)) {
      continue;
    }
    const auto fetched = fetch(remoteFolder(variant) + "/" + file.path, pinned.v3Revision);
    if (!matches(view(fetched), file.bytes, file.sha256)) {
      throw KokoroAneError::downloadFailed("Checksum mismatch: " + file.path);
    }
    writeFile(local, view(fetched));
  }

  // Drops the base directory and its slash: with "ANE" skip is 4, so
  // "ANE/KokoroAlbert.mlpackage/Manifest.json" is stored as
  // "base/KokoroAlbert.mlpackage/Manifest.json". The min keeps substr from throwing on a shorter
  // path.
  const auto skip = manifest.base.directory.size() + 1;
  for (const auto& entry : ensureBaseIndex(manifest, folder)) {
    ensureBaseFile("base/" + entry.path.substr(std::min(skip, entry.path.size())), folder, entry);
  }

  // The English vocabulary comes from the base revision and is checked against its own pinned
  // digest. For the other languages, vocab.json is installed only if the manifest lists it.
  if (variant == KokoroAneVariant::english) {
    const auto vocab = readIfPossible(folder / "vocab.json").value_or("");
    if (!matches(vocab, englishVocabBytes, pinned.englishVocabSHA256)) {
      const auto fetched = fetch("ANE/vocab.json", pinned.baseRevision);
      if (!matches(view(fetched), englishVocabBytes, pinned.englishVocabSHA256)) {
        throw KokoroAneError::downloadFailed("Invalid English vocab checksum");
      }
      writeFile(folder / "vocab.json", view(fetched));
    }
  }
  ensureVoice(KokoroAneVariants::defaultVoice(variant), variant, folder);
  // Written after everything else has succeeded, so a failed first install leaves no manifest.json
  // behind.
  FileManager::writeAtomically(folder / "manifest.json", manifestBytes);
  return folder;
}

}  // namespace drovan
