/*
 * Pins down two parts of a model download: which repository entries are picked, and what progress
 * is reported. The selection tests run tables of paths through static ModelHub functions that take
 * their whole input as arguments, so a row needs no network or disk. The progress tests feed byte
 * counts and completions to a ConcurrentProgress or a ProgressReporter whose handler appends to a
 * vector, then compare that vector with worked-out fractions. The order of calls matters there,
 * since a report depends on the ones before it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Shared/ModelHub/ConcurrentProgress.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ProgressReporter.h"

namespace drovan {
namespace {

// A family with a compiled bundle E, a ".json" file V and a required ".txt" file inside the
// sub-path "S", as the repository download builds its prefixes.
const std::vector<std::string> kSubPathPrefixes{"S/E.mlmodelc/", "S/v.json/", "S/vocab.txt/"};
// Without a sub-path: the bundle E and the file T.
const std::vector<std::string> kRootPrefixes{"E.mlmodelc/", "t.model/"};

// The list entries end in a slash, so names are compared as whole path components: "t.model/"
// takes "t.model" but not "t.model.bak", and "S/E.mlmodelc/" does not take "S/E-int8.mlmodelc".
// With a sub-path, loose files below it can also pass on their kind, as "S/deeper/table.bin" does,
// while "extra/w.bin" without a sub-path is turned down.
TEST(ModelHubSelectionTest, RequiredFileRule) {
  struct Case {
    const char* path;
    bool isDirectory;
    std::optional<std::string> subPath;
    // Points at a list that must outlive the table: one of the two constants above or the local
    // empty list.
    const std::vector<std::string>* prefixes;
    // Decides about files at the top that no prefix names: "config.json" is taken with true and
    // refused with false. It does not help once a sub-path is set, where the same file is refused
    // even with true.
    bool rootMetadata;
    bool taken;
  };
  // An empty list means no restriction rather than no match: everything is taken, but a sub-path
  // still applies, so "outside.json" is refused under "S".
  const std::vector<std::string> none;
  const std::optional<std::string> s = "S";
  const Case cases[] = {
      // With a sub-path.
      {"S", true, s, &kSubPathPrefixes, true, true},
      {"Other", true, s, &kSubPathPrefixes, true, false},
      {"S/deeper", true, s, &kSubPathPrefixes, true, true},
      {"S/E.mlmodelc", true, s, &kSubPathPrefixes, true, true},
      {"S/E.mlmodelc/weights", true, s, &kSubPathPrefixes, true, true},
      {"S/E-int8.mlmodelc", true, s, &kSubPathPrefixes, true, false},  // another precision
      {"S/E.mlmodelc/weights/weight.bin", false, s, &kSubPathPrefixes, true, true},
      {"S/E.mlmodelc/model.mil", false, s, &kSubPathPrefixes, true, true},
      {"S/E-int8.mlmodelc/coremldata.bin", false, s, &kSubPathPrefixes, true, false},
      {"S/v.json", false, s, &kSubPathPrefixes, true, true},
      {"S/other.json", false, s, &kSubPathPrefixes, true, true},
      {"S/spm.model", false, s, &kSubPathPrefixes, true, true},
      {"S/deeper/table.bin", false, s, &kSubPathPrefixes, true, true},
      {"S/readme.md", false, s, &kSubPathPrefixes, true, false},
      {"S/vocab.txt", false, s, &kSubPathPrefixes, true, false},  // looked for at the top
      {"config.json", false, s, &kSubPathPrefixes, true, false},
      {"Other/weights.bin", false, s, &kSubPathPrefixes, true, false},
      {"S/anything.xyz", false, s, &none, true, true},
      {"outside.json", false, s, &none, true, false},
      // Without a sub-path.
      {"t.model", false, std::nullopt, &kRootPrefixes, true, true},
      {"config.json", false, std::nullopt, &kRootPrefixes, true, true},
      {"notes.txt", false, std::nullopt, &kRootPrefixes, true, true},
      {"config.json", false, std::nullopt, &kRootPrefixes, false, false},
      {"extra/w.bin", false, std::nullopt, &kRootPrefixes, true, false},
      {"extra", true, std::nullopt, &kRootPrefixes, true, false},
      {"E.mlmodelc", true, std::nullopt, &kRootPrefixes, true, true},
      {"E.mlmodelc/analytics", true, std::nullopt, &kRootPrefixes, true, true},
      {"E.mlmodelc/analytics/coremldata.bin", false, std::nullopt, &kRootPrefixes, true, true},
      {"E2.mlmodelc", true, std::nullopt, &kRootPrefixes, true, false},
      {"t.model.bak", false, std::nullopt, &kRootPrefixes, true, false},
      {"anything/x.bin", false, std::nullopt, &none, true, true},
      {"dir", true, std::nullopt, &none, false, true},
  };
  for (const auto& c : cases) {
    // The path alone does not identify a failing row, because "config.json" occurs with different
    // settings; hence the folder mark, sub-path and metadata flag in the message.
    EXPECT_EQ(
        ModelHub::shouldInclude(c.path, c.isDirectory, c.subPath, *c.prefixes, c.rootMetadata),
        c.taken)
        << c.path << (c.isDirectory ? " (folder)" : "") << " sub-path " << c.subPath.value_or("-")
        << " metadata " << c.rootMetadata;
  }
}

// Here the wanted names come as two sets without trailing slashes, and are relative to the
// sub-path: with "S", the path "S/v.json" matches the plain name "v.json". A folder is also taken
// when a wanted name lies beneath it, so that the walk can reach it: "dir" passes for "dir/v.json"
// as a folder, but not as a file.
TEST(ModelHubSelectionTest, LegacyRuleAndNameSets) {
  struct Case {
    const char* path;
    bool isDirectory;
    std::optional<std::string> subPath;
    ModelHub::NameSet bundles;
    ModelHub::NameSet files;
    bool taken;
  };
  const ModelHub::NameSet e{"E.mlmodelc"}, v{"v.json"};
  const Case cases[] = {
      {"E.mlmodelc/weights/weight.bin", false, std::nullopt, e, v, true},
      {"E.mlmodelc", true, std::nullopt, e, v, true},
      {"v.json", false, std::nullopt, e, v, true},
      {"E2.mlmodelc/coremldata.bin", false, std::nullopt, e, v, false},
      {"E2.mlmodelc", true, std::nullopt, e, v, false},
      {"w.json", false, std::nullopt, e, v, false},
      {"anything/at/all", false, std::nullopt, {""}, {}, true},
      {"S/E.mlmodelc/coremldata.bin", false, "S", e, v, true},
      {"S/v.json", false, "S", e, v, true},
      {"dir", true, std::nullopt, {}, {"dir/v.json"}, true},
      {"dir", false, std::nullopt, {}, {"dir/v.json"}, false},
      {"models", true, std::nullopt, {"models/E.mlmodelc"}, {}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModelHub::shouldIncludeLegacy(c.path, c.isDirectory, c.subPath, c.bundles, c.files),
              c.taken)
        << c.path << (c.isDirectory ? " (folder)" : "");
  }

  // Of the wanted names, those not yet present come back, without the .mlmodelc and .mlpackage
  // bundles, which are left out even when absent.
  EXPECT_EQ(
      ModelHub::missingPlainNames({"E.mlmodelc", "P.mlpackage", "S/v.json", "t.model"}, {"v.json"}),
      (ModelHub::NameSet{"t.model"}));
  EXPECT_EQ(ModelHub::missingPlainNames({"E.mlmodelc", "v.json"}, {}),
            (ModelHub::NameSet{"v.json"}));
  // A name counts as top level when it has no slash, so "d/b.json" drops out.
  EXPECT_EQ(ModelHub::topLevelNames({"a.json", "d/b.json", "c"}),
            (ModelHub::NameSet{"a.json", "c"}));
}

// Values copied out of a progress callback, so that they can be checked after the calls are over.
struct Report {
  double fraction;
  DownloadPhase::Kind kind;
  std::int64_t completed, total;
};

// The handler keeps a reference to the vector, which must therefore outlive the reporter and
// anything built from it. The recorded fraction already includes the weight: a finished download
// with weight 0.5 records 0.5, not 1.
ProgressReporter recording(std::vector<Report>& reports, double weight) {
  return {[&reports](const DownloadProgress& p) {
            reports.push_back({p.fractionCompleted(), p.phase().kind, p.phase().completedFiles,
                               p.phase().totalFiles});
          },
          weight};
}

TEST(DownloadProgressTest, ConcurrentFilesReportAMonotoneMaximumWithinTheWeight) {
  std::vector<Report> reports;
  ConcurrentProgress progress(recording(reports, 0.5), 200, 3);
  progress.updateFile(0, 80);                  // 0.2
  progress.updateFile(1, 50);                  // 0.325
  // The sum falls to 60 + 50 = 110 bytes, which would be 0.275, so the earlier 0.325 is repeated.
  // The return value is the number of files finished so far.
  EXPECT_EQ(progress.completeFile(0, 60), 1);  // ends below its last count: no step back
  progress.updateFile(1, 10);                  // a restarted transfer: no step back either
  // Had file 1 kept its 50 bytes, the sum would be at least 60 + 50 + 40 = 150 and the report
  // 0.375. The expected 0.325 shows that its count did drop to 10, and only the reported maximum
  // was held.
  EXPECT_EQ(progress.completeFile(2, 40), 2);  // never reported bytes: size and count added
  EXPECT_EQ(progress.completeFile(1, 100), 3);
  // One entry per call, since a call that makes no headway still reports. The last is 60 + 100 +
  // 40 = 200 of 200 bytes, times 0.5.
  const std::vector<double> expected{0.2, 0.325, 0.325, 0.325, 0.325, 0.5};
  // Stops the test on a wrong count, before the loop could index past the end.
  ASSERT_EQ(reports.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_DOUBLE_EQ(reports[i].fraction, expected[i]) << i;
    EXPECT_EQ(reports[i].kind, DownloadPhase::Kind::downloading);
    EXPECT_EQ(reports[i].total, 3);
  }
  // Byte updates leave the completed count alone; it first moves with the third report, when file
  // 0 finishes.
  EXPECT_EQ(reports[1].completed, 0);
  EXPECT_EQ(reports[3].completed, 1);
  EXPECT_EQ(reports.back().completed, 3);

  // No size known: byte counts say nothing, completions count files.
  reports.clear();
  ConcurrentProgress unsized(recording(reports, 1.0), 0, 4);
  unsized.updateFile(0, 1000);
  EXPECT_TRUE(reports.empty());
  // Sizes of -1 and 0 are accepted and have no effect on the fraction, which goes 1/4, then 2/4.
  unsized.completeFile(0, -1);
  unsized.completeFile(1, 0);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_DOUBLE_EQ(reports[0].fraction, 0.25);
  EXPECT_DOUBLE_EQ(reports[1].fraction, 0.5);

  // No files: every report carries the whole weight.
  reports.clear();
  ConcurrentProgress empty(recording(reports, 0.5), 10, 0);
  empty.updateFile(0, 1);
  // One of 10 bytes would give 0.05; with zero files the byte share is not used.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_DOUBLE_EQ(reports[0].fraction, 0.5);
}

TEST(DownloadProgressTest, OneFileAtATimeReportsItsBytesOnTopOfTheFinishedOnes) {
  std::vector<Report> reports;
  const ProgressReporter reporter = recording(reports, 0.5);
  // The arguments are the current file's bytes, the bytes of finished files, the total bytes, the
  // finished files and the file count.
  reporter.reportBytes(50, 100, 400, 1, 3);   // (100 + 50) / 400
  reporter.reportBytes(500, 100, 400, 1, 3);  // capped at the whole
  reporter.reportBytes(10, 0, 0, 0, 3);       // no total: nothing
  reporter.reportBytes(10, 0, 400, 0, 0);     // no files: the whole weight
  // Four calls leave three reports, as the one without a total is dropped; index 2 below is thus
  // the fourth call.
  ASSERT_EQ(reports.size(), 3u);
  // 150 / 400 is 0.375, halved by the weight.
  EXPECT_DOUBLE_EQ(reports[0].fraction, 0.1875);
  EXPECT_EQ(reports[0].completed, 1);
  EXPECT_EQ(reports[0].total, 3);
  EXPECT_DOUBLE_EQ(reports[1].fraction, 0.5);
  EXPECT_DOUBLE_EQ(reports[2].fraction, 0.5);
  ProgressReporter{}.reportBytes(1, 0, 2, 0, 1);  // no handler: nothing to call
}

}  // namespace
}  // namespace drovan
