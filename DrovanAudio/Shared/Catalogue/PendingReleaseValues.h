#pragma once

// Every value here is a stand-in, not yet the real one: the two pinned repository commits, the
// maker's mirror hosts and the manifest digests pinned for the mirror's copy. They are kept in
// this one file so that none ships unnoticed; replace each with the published value before a
// release. Until real digests are set, no manifest matches them and the copy on the second
// mirror site is never used (every variant comes from the maker's own site).

#include <string_view>

namespace drovan::pending {

// Commits of the two repositories whose revision is pinned. A deployment that mirrors these
// repositories pins its own commits through ModelRegistry's revision overrides.
inline constexpr const char* veltis25Commit = "3f0c2a9d8b7e6f5a4c3b2a1908f7e6d5c4b3a291";
inline constexpr const char* diarizerCommit = "8e1d4c7b0a3f6e9d2c5b8a1f4e7d0c3b6a9f2e51";

// The maker's mirror, and its copy on a model-hosting service (the raw-file path of the mirror
// repository on its "master" branch).
inline constexpr const char* mirrorBase = "https://models.drovaninference.com/drovanaudio/";
inline constexpr const char* mirrorCopy =
    "https://hub.drovaninference.com/models/drovaninference/drovanaudio-models/resolve/master/";

// The digest that stands for "not published yet": it is never accepted for a manifest.
inline constexpr std::string_view placeholderDigest =
    "0000000000000000000000000000000000000000000000000000000000000000";

// The variants whose manifest digest on the copy is still the placeholder.
inline constexpr const char* variantsWithPlaceholderDigests[] = {
    "silero-vad", "sensevoice-small", "parakeet-vantra", "parakeet-ctc-0.6b-zh-cn",
    "granite-speech-5.0-470m-nimbactc"};

}  // namespace drovan::pending
