#include "Engine/LocalASR.h"

#include <system_error>

#include "Engine/ParluneError.h"

namespace parlune {
namespace fs = std::filesystem;

bool LocalASR::zhModelsComplete(const fs::path& folder) {
  for (const char* name : {".complete", "Preprocessor.mlmodelc", "Encoder-v2-int8.mlmodelc",
                           "Decoder.mlmodelc", "vocab.json"}) {
    if (!fs::exists(folder / name)) return false;
  }
  return true;
}

bool LocalASR::graniteModelsComplete(const fs::path& folder) {
  return fs::exists(folder / ".complete") && fs::exists(folder / "tokenizer.json") &&
         (fs::exists(folder / "GraniteSpeech.mlmodelc") ||
          fs::exists(folder / "GraniteSpeech.mlpackage"));
}

bool LocalASR::installed(LocalEngineKind kind) {
  switch (kind) {
    case LocalEngineKind::parakeetZh:
      return zhModelsComplete(directory(kind));
    case LocalEngineKind::granite:
      return graniteModelsComplete(directory(kind));
    default:
      // The hub-backed model sets are recognised by their bundle loaders, which this build
      // does not carry yet: such a set never counts as installed.
      return false;
  }
}

void LocalASR::remove(LocalEngineKind kind) {
  const fs::path folder = directory(kind);
  if (folder.filename() != variantName(kind)) throw ParluneError::unexpectedDir(folder.string());
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder))) return;
  fs::remove_all(folder, ec);
  if (ec) {
    throw platform::Error("NSCocoaErrorDomain", 513,
                          "\"" + folder.filename().string() + "\" couldn't be removed: " +
                              ec.message() + ".");
  }
}

void LocalASR::prepare(const std::function<void()>& loading, const Progress& progress) {
  (void)progress;
  if (!installed(kind_)) {
    // Neither the mirror fetcher nor the hub loaders are part of this build: nothing can
    // provide the model set.
    throw ParluneError::noModel();
  }
  loading();
  throw ParluneError::noModel();
}

LocalTranscript LocalASR::transcribe(const fs::path& file, const std::string& language,
                                     std::int32_t langId, const Progress& progress) {
  (void)file;
  (void)language;
  (void)langId;
  (void)progress;
  if (!ready_) throw ParluneError::noModel();
  return {};
}

}  // namespace parlune
