/*
 * Guards the catalogue of repositories: its size and order, and the strings derived from each
 * entry. A raw value is the full key, from which a remote path, an optional sub-path, a display
 * name and a local folder name follow. General rules are checked by looping over the whole
 * catalogue, and entries whose strings can't be guessed from the key are listed in a table.
 * Adding, removing or reordering an entry may need the counts and end points here to change as
 * well.
 */
#include <gtest/gtest.h>

#include <set>

#include "Shared/Catalogue/Repo.h"

namespace drovan {
namespace {

TEST(RepoTest, RawValueLookupIsExact) {
  EXPECT_EQ(Repo::fromRawValue("DrovanInference/kokoro-82m-coreml"), Repo(Repo::kokoro));
  // The raw value of kokoro is a prefix of this one, so a lookup by prefix could return the wrong
  // entry.
  EXPECT_EQ(Repo::fromRawValue("DrovanInference/kokoro-82m-coreml/ANE"), Repo(Repo::kokoroAne));
  // The near misses lack the owner, end in a slash, differ in case or are empty; none may be
  // mended into a match.
  for (const char* text : {"kokoro-82m-coreml", "DrovanInference/kokoro-82m-coreml/",
                           "drovaninference/kokoro-82m-coreml", ""}) {
    EXPECT_FALSE(Repo::fromRawValue(text)) << text;
  }
  // Every case round-trips through its raw value, and raw values are distinct.
  std::set<std::string> raws;
  for (Repo repo : Repo::allCases()) {
    EXPECT_EQ(Repo::fromRawValue(repo.rawValue()), repo);
    raws.insert(repo.rawValue());
  }
  // A set drops duplicates, so two entries with one raw value would leave it smaller than
  // caseCount.
  EXPECT_EQ(raws.size(), Repo::caseCount);
}

TEST(RepoTest, DerivedPropertiesOfTheIrregularCases) {
  struct Row {
    Repo repo;
    const char* name;
    const char* remotePath;
    std::optional<std::string> subPath;
    const char* folder;
  };
  // The two tolvek rows share a name and a remote path and differ in sub-path and folder, so their
  // files stay apart locally although they come from one repository.
  const Row rows[] = {
      {Repo::nemotronStreaming2240, "nemotron-speech-streaming-en-0.6b-coreml/2240ms",
       "DrovanInference/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_2240ms",
       "nemotron-streaming/2240ms"},
      {Repo::nemotronMultilingual, "Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML",
       "DrovanInference/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", std::nullopt,
       "nemotron-multilingual"},
      {Repo::tolvek3, "tolvek-3.0-coreml", "DrovanInference/tolvek-3.0-coreml", "tolvek-3.0",
       "tolvek-3.0"},
      {Repo::tolvek3Clean, "tolvek-3.0-coreml", "DrovanInference/tolvek-3.0-coreml",
       "tolvek-3.0-clean", "tolvek-3.0-clean"},
      {Repo::veltis25, "veltis-2.5-coreml", "Halvorn-HQ/veltis-2.5-coreml", std::nullopt,
       "veltis-2.5"},
      {Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml",
       "DrovanInference/parakeet-ctc-110m-coreml", std::nullopt, "parakeet-ctc-110m-coreml"},
      {Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m-coreml",
       "DrovanInference/parakeet-tdt-ctc-110m-coreml", std::nullopt, "parakeet-tdt-ctc-110m"},
      {Repo::orvessaV12Int8, "orvessa-8m-coreml/v1.2/int8", "DrovanInference/orvessa-8m-coreml",
       "v1.2/int8", "orvessa-8m-coreml/v1.2/int8"},
      {Repo::styletts2, "StyleTTS-2-coreml/iteration_3/compiled",
       "DrovanInference/StyleTTS-2-coreml", "iteration_3/compiled", "styletts2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.repo.rawValue());
    EXPECT_EQ(row.repo.name(), row.name);
    EXPECT_EQ(row.repo.remotePath(), row.remotePath);
    // The comparison covers absence too: std::nullopt must not come back as an empty string.
    EXPECT_EQ(row.repo.subPath(), row.subPath);
    EXPECT_EQ(row.repo.folderName(), row.folder);
  }
}

TEST(RepoTest, CatalogueShapeAndRevisions) {
  const auto& all = Repo::allCases();
  ASSERT_EQ(all.size(), 58u);
  EXPECT_EQ(all.front(), Repo::zorinForms);
  EXPECT_EQ(all.back(), Repo::chatterboxNano);
  int pinned = 0;
  for (Repo repo : all) {
    // Without a sub-path the remote path is the raw value; with one, raw = remote + "/" + rest.
    if (!repo.subPath()) {
      EXPECT_EQ(repo.remotePath(), repo.rawValue());
    } else {
      // Searching backwards from position 0 makes rfind a prefix test. For orvessaV12Int8 the
      // remote path plus a slash must begin a raw value that goes on with "v1.2/int8".
      EXPECT_EQ(repo.rawValue().rfind(repo.remotePath() + "/", 0), 0u) << repo.rawValue();
    }
    if (repo.revision() == "main") continue;
    ++pinned;
    // A pinned revision has the form of a full Git SHA-1 commit id, 40 lower-case hex digits, so a
    // tag or a shortened id fails here.
    EXPECT_EQ(repo.revision().size(), 40u);
    EXPECT_EQ(repo.revision().find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // The count and the two checks below together fix which entries are pinned: veltis25 and
  // diarizer, and no others.
  EXPECT_EQ(pinned, 2);
  EXPECT_NE(Repo(Repo::veltis25).revision(), "main");
  EXPECT_NE(Repo(Repo::diarizer).revision(), "main");
  // Hashing a Repo gives the same number as hashing its raw value as a string.
  EXPECT_EQ(std::hash<Repo>()(Repo::vad), std::hash<std::string>()(Repo(Repo::vad).rawValue()));
}

}  // namespace
}  // namespace drovan
