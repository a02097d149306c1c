#pragma once

#include <filesystem>
#include <memory>

#include "Shared/ModelHub/DownloadProgress.h"
#include "TTS/NeuTTS/NeuTtsBpeTokenizer.h"
#include "coreml/MLModel.h"

namespace drovan {

// Everything a NeuTTS-2E synthesis reads from disk: the prefill, stateful decode and NeuCodec
// decoder models, the BPE tokenizer and the repository folder, where the speaker references
// "samples/<speaker>.json" live. An immutable value of shared handles; the models are
// released with its last copy and may serve several syntheses at once.
//
// Layout: <base>/neutts-2e/ with "LM-Prefill-T768-M2048-fp16.mlmodelc",
// "LM-Decode-M2048-fp16-stateful.mlmodelc", "NeuCodec-Decoder-fp16.mlmodelc",
// "tokenizer.json" and "samples/{emily,paul,sophie,steven}.json". The base folder defaults to
// <synthesis cache>/Models.
struct NeuTtsModels {
  std::shared_ptr<coreml::MLModel> prefill;
  std::shared_ptr<coreml::MLModel> decode;
  std::shared_ptr<coreml::MLModel> codec;
  std::shared_ptr<const NeuTtsBpeTokenizer> tokenizer;
  std::filesystem::path repoDir;

  // When any of the eight files is missing (a plain existence test: a folder counts whatever
  // it holds), downloads the repository through the hub client into `directory` (the default
  // base folder when empty) and then fetches each speaker file still missing by one plain GET;
  // then loads the three models (prefill on all units, decode on CPU and GPU, codec on CPU and
  // Neural Engine) and the tokenizer. Every error passes through unchanged: the file system's,
  // the hub's (DownloadError, ModelRegistry::Error, AssetDownloader::Error described as
  // "neutts samples/<speaker>.json"), Core ML's and the tokenizer's. Files already written stay.
  static NeuTtsModels downloadAndLoad(const std::filesystem::path& directory = {},
                                      const DownloadProgressHandler& progressHandler = {});
  // <synthesis cache>/Models, created when missing.
  static std::filesystem::path defaultCacheDirectory();
  // Fetches each speaker reference missing from `repoDir`/samples, in the speakers' order.
  static void ensureSpeakerSamples(const std::filesystem::path& repoDir);
};

}  // namespace drovan
