/*
 * Answers every query about a Repo from one constant table with a row per case. A Repo's value is
 * its row index, so kRows and the enum must stay in the same order. Parsing goes the other way: it
 * scans the rows for an exact identifier and turns the index back into a Repo. The name and remote
 * path are mostly cut out of the identifier at its slashes, whereas sub-path, folder and revision
 * are stored separately because they don't reliably follow from it.
 */
#include "Shared/Catalogue/Repo.h"

#include <utility>

#include "Shared/Catalogue/PendingReleaseValues.h"

namespace drovan {
namespace {

// Commits of the two repositories whose revision is pinned (stand-ins until release).
constexpr const char* kVeltis25Commit = pending::veltis25Commit;
constexpr const char* kDiarizerCommit = pending::diarizerCommit;
// A branch name rather than a commit, so rows using it follow whatever the branch currently holds,
// unlike the two pinned rows.
constexpr const char* kMain = "main";

// Several rows can point into the same repository and differ only in the variant, as the three
// kokoro ANE rows do.
struct Row {
  // Account, "/", repository and, for some rows, a further "/" and variant. It must be unique
  // because fromRawValue stops at the first match. The variant part needn't be a real sub-path:
  // the row ending in "/2240ms" has the subPath "nemotron_coreml_2240ms".
  const char* rawValue;
  const char* subPath;  // null: the whole repository
  // May itself contain "/", as in "parakeet-eou-streaming/160ms", which keeps variants of one
  // repository apart.
  const char* folderName;
  const char* revision;
};

// In declaration order of Repo::Value.
constexpr Row kRows[Repo::caseCount] = {
    {"DrovanInference/zorin-forms-coreml", nullptr, "zorin-forms", kMain},
    {"DrovanInference/silero-vad-coreml", nullptr, "silero-vad", kMain},
    {"DrovanInference/localvqe-coreml", nullptr, "localvqe", kMain},
    {"DrovanInference/parakeet-tdt-0.6b-v3-coreml", nullptr, "parakeet-tdt-0.6b-v3", kMain},
    {"DrovanInference/parakeet-covel-coreml", nullptr, "parakeet-covel", kMain},
    {"DrovanInference/parakeet-vantra-coreml", nullptr, "parakeet-vantra", kMain},
    {"DrovanInference/veltis-2-coreml", nullptr, "veltis-2", kMain},
    {"Halvorn-HQ/veltis-2.5-coreml", nullptr, "veltis-2.5", kVeltis25Commit},
    {"DrovanInference/tolvek-3.0-coreml/tolvek-3.0", "tolvek-3.0", "tolvek-3.0", kMain},
    {"DrovanInference/tolvek-3.0-coreml/tolvek-3.0-clean", "tolvek-3.0-clean", "tolvek-3.0-clean",
     kMain},
    {"DrovanInference/parakeet-tdt-0.6b-v2-coreml", nullptr, "parakeet-tdt-0.6b-v2", kMain},
    {"DrovanInference/parakeet-ctc-110m-coreml", nullptr, "parakeet-ctc-110m-coreml", kMain},
    {"DrovanInference/parakeet-ctc-0.6b-coreml", nullptr, "parakeet-ctc-0.6b-coreml", kMain},
    {"DrovanInference/sensevoice-small-coreml", nullptr, "sensevoice-small", kMain},
    {"DrovanInference/nemotron-3.5-transcribe-lite-coreml", nullptr, "nemotron-3.5-transcribe-lite",
     kMain},
    {"DrovanInference/lfm3-audio-2b-coreml", nullptr, "lfm3-audio-2b", kMain},
    {"DrovanInference/lfm3-audio-2b-coreai", nullptr, "lfm3-audio-2b-coreai", kMain},
    {"DrovanInference/campplus-coreml", nullptr, "campplus", kMain},
    {"DrovanInference/fsmn-vad-coreml", nullptr, "fsmn-vad", kMain},
    {"DrovanInference/paraformer-large-zh-coreml", nullptr, "paraformer-large-zh", kMain},
    {"DrovanInference/parakeet-0.6b-ja-coreml", nullptr, "parakeet-ja", kMain},
    {"DrovanInference/parakeet-realtime-eou-120m-coreml/160ms", "160ms",
     "parakeet-eou-streaming/160ms", kMain},
    {"DrovanInference/parakeet-realtime-eou-120m-coreml/320ms", "320ms",
     "parakeet-eou-streaming/320ms", kMain},
    {"DrovanInference/parakeet-realtime-eou-120m-coreml/1280ms", "1280ms",
     "parakeet-eou-streaming/1280ms", kMain},
    {"DrovanInference/nemotron-speech-streaming-en-0.6b-coreml/2240ms", "nemotron_coreml_2240ms",
     "nemotron-streaming/2240ms", kMain},
    {"DrovanInference/nemotron-speech-streaming-en-0.6b-coreml/1120ms", "nemotron_coreml_1120ms",
     "nemotron-streaming/1120ms", kMain},
    {"DrovanInference/nemotron-speech-streaming-en-0.6b-coreml/560ms", "nemotron_coreml_560ms",
     "nemotron-streaming/560ms", kMain},
    {"DrovanInference/parakeet-unified-en-0.6b-coreml", nullptr, "parakeet-unified-en-0.6b", kMain},
    {"DrovanInference/nemotron-labs-unified-asr-0.6b-coreml/coreml", "coreml",
     "nemotron-labs-unified-asr/coreml", kMain},
    {"DrovanInference/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", nullptr,
     "nemotron-multilingual", kMain},
    {"DrovanInference/speaker-diarization-coreml", nullptr, "speaker-diarization", kDiarizerCommit},
    {"DrovanInference/kokoro-82m-coreml", nullptr, "kokoro", kMain},
    {"DrovanInference/kokoro-82m-coreml/ANE", "ANE", "kokoro-82m-coreml/ANE", kMain},
    {"DrovanInference/kokoro-82m-coreml/ANE-zh", "ANE-zh", "kokoro-82m-coreml/ANE-zh", kMain},
    {"DrovanInference/kokoro-82m-coreml/ANE-ja", "ANE-ja", "kokoro-82m-coreml/ANE-ja", kMain},
    {"DrovanInference/diar-streaming-sortformer-coreml", nullptr, "sortformer", kMain},
    {"DrovanInference/nemotron-3-diarization-coreml", nullptr, "nemotron-3-diarization", kMain},
    {"DrovanInference/ls-eend-coreml/optimized/ami", "optimized/ami", "ls-eend/ami", kMain},
    {"DrovanInference/ls-eend-coreml/optimized/ch", "optimized/ch", "ls-eend/ch", kMain},
    {"DrovanInference/ls-eend-coreml/optimized/dih2", "optimized/dih2", "ls-eend/dih2", kMain},
    {"DrovanInference/ls-eend-coreml/optimized/dih3", "optimized/dih3", "ls-eend/dih3", kMain},
    {"DrovanInference/pocket-tts-coreml", nullptr, "pocket-tts", kMain},
    {"DrovanInference/charsiu-g2p-byt5-coreml", nullptr, "charsiu-g2p-byt5", kMain},
    {"DrovanInference/parakeet-tdt-ctc-110m-coreml", nullptr, "parakeet-tdt-ctc-110m", kMain},
    {"DrovanInference/cohere-transcribe-03-2026-coreml/q8", "q8", "cohere-transcribe/q8", kMain},
    {"DrovanInference/canary-1b-v2-coreml", nullptr, "canary-1b-v2", kMain},
    {"DrovanInference/StyleTTS-2-coreml/iteration_3/compiled", "iteration_3/compiled", "styletts2",
     kMain},
    {"DrovanInference/supertonic-3-coreml", nullptr, "supertonic-3", kMain},
    {"DrovanInference/neutts-2e-coreml", nullptr, "neutts-2e", kMain},
    {"DrovanInference/luxtts-coreml", nullptr, "luxtts", kMain},
    {"DrovanInference/brennic-v2-coreml/micro", "micro", "brennic-v2-coreml/micro", kMain},
    {"DrovanInference/brennic-v2-coreml/nano", "nano", "brennic-v2-coreml/nano", kMain},
    {"DrovanInference/orvessa-8m-coreml/int8", "int8", "orvessa-8m-coreml/int8", kMain},
    {"DrovanInference/orvessa-8m-coreml/fp32", "fp32", "orvessa-8m-coreml/fp32", kMain},
    {"DrovanInference/orvessa-8m-coreml/v1.2/int8", "v1.2/int8", "orvessa-8m-coreml/v1.2/int8",
     kMain},
    {"DrovanInference/orvessa-8m-coreml/v1.2/fp32", "v1.2/fp32", "orvessa-8m-coreml/v1.2/fp32",
     kMain},
    {"DrovanInference/chatterbox-multilingual-coreml", nullptr, "chatterbox-multilingual", kMain},
    {"DrovanInference/chatterbox-nano-coreml", nullptr, "chatterbox-nano", kMain},
};

// Indexes without a range check, relying on each Value being the position of its row and below
// caseCount.
const Row& row(Repo repo) { return kRows[repo.value()]; }

}  // namespace

// Compares the complete identifier, case-sensitively. "DrovanInference/kokoro-82m-coreml"
// therefore gives the whole-repository case and not one of its ANE variants; empty or unknown text
// gives nullopt.
std::optional<Repo> Repo::fromRawValue(std::string_view rawValue) {
  for (std::size_t i = 0; i < caseCount; ++i) {
    if (rawValue == kRows[i].rawValue) return Repo(static_cast<Value>(i));
  }
  return std::nullopt;
}

namespace {
// Expands to Repo values for 0, 1, 2 and so on up to caseCount - 1. The elements are built
// directly in the initializer, so Repo needs no default constructor.
template <std::size_t... I>
std::array<Repo, sizeof...(I)> makeAllCases(std::index_sequence<I...>) {
  return {Repo(static_cast<Repo::Value>(I))...};
}
}  // namespace

const std::array<Repo, Repo::caseCount>& Repo::allCases() {
  // Built once, on the first call, and the language makes that initialization thread-safe. Later
  // calls return a reference to the same array.
  static const auto cases = makeAllCases(std::make_index_sequence<caseCount>());
  return cases;
}

std::string Repo::rawValue() const { return row(*this).rawValue; }

std::string Repo::name() const {
  // Both variants share the bare repository name. The general rule below would keep their suffix
  // and give "tolvek-3.0-coreml/tolvek-3.0" for the first.
  if (value_ == tolvek3 || value_ == tolvek3Clean) return "tolvek-3.0-coreml";
  std::string raw = rawValue();
  // Drops only the account, so a variant suffix stays: "DrovanInference/kokoro-82m-coreml/ANE"
  // becomes "kokoro-82m-coreml/ANE".
  return raw.substr(raw.find('/') + 1);
}

std::string Repo::remotePath() const {
  // Account "/" repository: the raw value up to its second "/".
  std::string raw = rawValue();
  // The inner find locates the slash after the account and the outer one starts just past it. For
  // "DrovanInference/kokoro-82m-coreml/ANE" these are positions 15 and 33, which leaves
  // "DrovanInference/kokoro-82m-coreml". An identifier with a single slash gives npos and is
  // returned whole.
  const std::size_t second = raw.find('/', raw.find('/') + 1);
  return second == std::string::npos ? raw : raw.substr(0, second);
}

std::optional<std::string> Repo::subPath() const {
  const char* sub = row(*this).subPath;
  // The null check must come first, because constructing a std::string from a null pointer is
  // undefined behavior.
  if (sub == nullptr) return std::nullopt;
  return std::string(sub);
}

std::string Repo::folderName() const { return row(*this).folderName; }

std::string Repo::revision() const { return row(*this).revision; }

}  // namespace drovan
