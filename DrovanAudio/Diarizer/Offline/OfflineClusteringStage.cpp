/*
 * Turns prepared window embeddings into speaker turns. Embeddings with non-finite values are left
 * out while clusters are formed, but centroids are then compared with all embeddings, so the
 * excluded ones are assigned as well. The assignments fill a table by window and local speaker,
 * from which the reconstruction builds segments and the speaker database. A centroid's position in
 * its list is the cluster number used in the table, the export and the published speaker ids, so
 * that order must not change once assignments exist.
 */
#include "Diarizer/Offline/OfflineClusteringStage.h"

#include <chrono>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "Diarizer/Clustering/AHCClustering.h"
#include "Diarizer/Clustering/ChunkAssignment.h"
#include "Diarizer/Clustering/SpeakerCountConstraints.h"
#include "Diarizer/Clustering/VBxClustering.h"
#include "Diarizer/Offline/OfflineDiarizationError.h"
#include "Diarizer/Speakers/SpeakerJson.h"
#include "Shared/Logging/AppLogger.h"
#include "foundation/FileManager.h"
#include "foundation/NumberText.h"

namespace drovan {
namespace {

using Clock = std::chrono::steady_clock;
using Rows = std::vector<std::vector<double>>;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Scales a vector to length 1, so that a dot product of two results is their cosine similarity.
// For {3, 4} the squared sum is 25 and the result {0.6, 0.8}. A zero vector comes back unchanged,
// as does one whose sum is NaN, because the negated comparison catches both.
std::vector<double> unit(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x * x;
  if (!(s > 0)) return v;
  const double scale = 1.0 / std::sqrt(s);
  std::vector<double> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] * scale;
  return out;
}

// Picks the first source that applies: the centroids of a constraint adjustment, means weighted by
// the VBx responsibilities, plain means per warm-start label, and, if none of these gave a
// centroid, the mean of all embeddings. The labels and the rows of gamma are matched to filtered
// by position, not to all.
Rows centroidsOf(const VBxOutput& output, const Rows& filtered, const std::vector<int>& labels,
                 const Rows& all) {
  if (output.wasAdjusted && !output.centroids.empty()) return output.centroids;
  const std::size_t D = filtered.empty() ? 0 : filtered.front().size();
  Rows centroids;
  bool anyActive = false;
  for (double p : output.pi) anyActive = anyActive || p > VBxOutput::activeClusterEpsilon;
  if (!output.gamma.empty() && !output.pi.empty() && anyActive) {
    const std::size_t rows = std::min(output.gamma.size(), filtered.size());
    for (std::size_t k = 0; k < output.pi.size(); ++k) {
      // Skipped clusters leave no gap. If only the middle one of three is at or below the limit,
      // gamma column 2 becomes centroid 1, so column numbers and centroid numbers can differ.
      if (!(output.pi[k] > VBxOutput::activeClusterEpsilon)) continue;
      std::vector<double> sum(D, 0.0);
      double weight = 0;
      for (std::size_t j = 0; j < rows; ++j) {
        // A gamma row too short for this cluster counts as weight 0 and is not read past its end.
        const double g = k < output.gamma[j].size() ? output.gamma[j][k] : 0.0;
        if (!(g > 0)) continue;
        for (std::size_t i = 0; i < D; ++i) sum[i] += g * filtered[j][i];
        weight += g;
      }
      if (weight > 0) {
        for (double& x : sum) x /= weight;
      } else {
        // An active cluster without any weight still gets a centroid, of zeros, so the clusters
        // after it keep their positions. Its similarity to a finite embedding is 0.
        sum.assign(D, 0.0);
      }
      centroids.push_back(std::move(sum));
    }
  } else if (labels.size() == filtered.size() && !labels.empty()) {
    // The ordered map emits centroids by ascending label and closes gaps: labels 0 and 2 become
    // centroids 0 and 1.
    std::map<int, std::pair<std::vector<double>, int>> sums;
    for (std::size_t j = 0; j < labels.size(); ++j) {
      auto& [sum, count] = sums[labels[j]];
      if (sum.empty()) sum.assign(D, 0.0);
      for (std::size_t i = 0; i < D; ++i) sum[i] += filtered[j][i];
      count += 1;
    }
    for (auto& [label, entry] : sums) {
      for (double& x : entry.first) x /= entry.second;
      centroids.push_back(std::move(entry.first));
    }
  }
  // With one centroid for the whole recording, the later steps still have a cluster to assign to.
  if (centroids.empty() && !all.empty()) {
    std::vector<double> mean(all.front().size(), 0.0);
    for (const auto& e : all) {
      for (std::size_t i = 0; i < mean.size() && i < e.size(); ++i) mean[i] += e[i];
    }
    for (double& x : mean) x /= static_cast<double>(all.size());
    centroids.push_back(std::move(mean));
  }
  return centroids;
}

}  // namespace

// Writes one object per payload in the given order. The keys are what readers of the export depend
// on, so renaming one changes the file format. No payloads give an empty array.
std::string OfflineClusteringStage::exportJson(const std::vector<ExportPayload>& payloads) {
  foundation::Json array = foundation::Json::array();
  for (const auto& p : payloads) {
    foundation::Json entry;
    entry["chunkIndex"] = p.chunkIndex;
    entry["speakerIndex"] = p.speakerIndex;
    entry["startFrame"] = p.startFrame;
    entry["endFrame"] = p.endFrame;
    entry["startTime"] = p.startTime;
    entry["endTime"] = p.endTime;
    entry["embedding256"] = speakerjson::floats(p.embedding256);
    entry["rho128"] = p.rho128;
    entry["cluster"] = p.cluster;
    array.push_back(std::move(entry));
  }
  return foundation::JsonEncoder{}.encode(array);
}

// Two index spaces run through this method. embeddings, rho, similarities and assignments follow
// timed, while filtered, filteredRho and labels follow valid. With embedding 1 of three excluded,
// valid is {0, 2} and label 1 belongs to embedding 2, so labels must never be indexed by a
// position in timed.
DiarizationResult OfflineClusteringStage::cluster(const PreparedDiarization& prepared) const {
  const AppLogger logger("OfflineDiarizer");
  const auto stageStart = Clock::now();
  const auto& timed = prepared.timedEmbeddings;
  if (timed.empty()) throw OfflineDiarizationError::noSpeechDetected();

  Rows embeddings, rho;
  for (const auto& t : timed) {
    embeddings.emplace_back(t.embedding256.begin(), t.embedding256.end());
    rho.push_back(t.rho128);
  }
  const auto clusteringStart = Clock::now();
  std::vector<std::size_t> valid;
  for (std::size_t i = 0; i < timed.size(); ++i) {
    // A single NaN or infinite component excludes the embedding, since it would spread into every
    // distance and mean it takes part in.
    bool finite = true;
    for (float v : timed[i].embedding256) finite = finite && std::isfinite(v);
    if (finite) valid.push_back(i);
  }
  // If no embedding is finite, all are kept, so filtered has at least one row from here on.
  if (valid.empty()) {
    for (std::size_t i = 0; i < timed.size(); ++i) valid.push_back(i);
  }
  Rows filtered, filteredRho;
  for (std::size_t i : valid) {
    filtered.push_back(embeddings[i]);
    filteredRho.push_back(rho[i]);
  }
  logger.debug("Clustering will use " + std::to_string(valid.size()) + "/" +
               std::to_string(timed.size()) + " embeddings (NaN filtered)");

  std::vector<int> labels;
  // A lone embedding has nothing to merge with and gets label 0 without the agglomerative step.
  if (filtered.size() >= 2) {
    labels = AHCClustering{}.cluster(filtered, config.clustering.threshold);
  } else if (filtered.size() == 1) {
    labels = {0};
  }

  VBxOutput output;
  if (!filteredRho.empty() && !labels.empty()) {
    std::optional<SpeakerCountConstraints> constraints;
    const auto& c = config.clustering;
    // Constraints are resolved against the number of filtered embeddings, not of all. With none of
    // the three settings present the optional stays empty.
    if (c.numSpeakers || c.minSpeakers || c.maxSpeakers) {
      constraints = SpeakerCountConstraints::resolve(static_cast<int>(filtered.size()),
                                                     c.numSpeakers, c.minSpeakers, c.maxSpeakers);
    }
    VBxClustering vbx;
    vbx.config = config;
    vbx.psi = psi;
    output = VBxClustering::adjustForConstraints(vbx.cluster(filteredRho, labels), filtered,
                                                 constraints);
  } else {
    output.hardClusters = {labels};
    output.numClusters = labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
  }

  // Assignment starts again from the centroids instead of reusing the labels, because the labels
  // do not cover the excluded embeddings and the clusters may have been merged, dropped or
  // renumbered since.
  const Rows centroids = centroidsOf(output, filtered, labels, embeddings);
  std::vector<int> assignments;
  if (!embeddings.empty()) {
    Rows units;
    for (const auto& c : centroids) units.push_back(unit(c));
    Rows similarities;
    for (const auto& e : embeddings) {
      const auto u = unit(e);
      std::vector<double> row;
      for (const auto& c : units) {
        double dot = 0;
        // Vectors of different sizes score 0, which keeps one column per centroid in the row.
        if (c.size() == u.size() && !u.empty()) {
          for (std::size_t i = 0; i < u.size(); ++i) dot += u[i] * c[i];
        }
        row.push_back(dot);
      }
      similarities.push_back(std::move(row));
    }
    // The per-window assignment is used only for two or more centroids that no speaker-count
    // adjustment has replaced. The other branch picks the best centroid for each embedding on its
    // own, so two local speakers of one window may end up in the same cluster.
    if (config.clustering.constrainedAssignment && !output.wasAdjusted && centroids.size() >= 2) {
      std::vector<int> chunkIndices;
      for (const auto& t : timed) chunkIndices.push_back(t.chunkIndex);
      assignments = assignPerChunk(similarities, chunkIndices);
    } else {
      for (const auto& row : similarities) {
        // The strict comparison gives ties to the lower cluster. NaN never compares greater, so an
        // embedding whose similarities are all NaN stays with cluster 0.
        int best = 0;
        double bestValue = -std::numeric_limits<double>::infinity();
        for (std::size_t c = 0; c < row.size(); ++c) {
          if (row[c] > bestValue) {
            bestValue = row[c];
            best = static_cast<int>(c);
          }
        }
        assignments.push_back(best);
      }
    }
  }

  const auto& seg = prepared.segmentation;
  // Slots start at -2, meaning no cluster, and keep it when no usable assignment arrives for that
  // window and speaker.
  std::vector<std::vector<int>> chunkAssignments(
      static_cast<std::size_t>(std::max(seg.numChunks, 0)),
      std::vector<int>(static_cast<std::size_t>(std::max(seg.numSpeakers, 0)), -2));
  for (std::size_t i = 0; i < timed.size() && i < assignments.size(); ++i) {
    const auto& t = timed[i];
    // Negative assignments and indices outside the table or the centroid list are skipped, so a
    // value written here can index centroids. If two embeddings share a slot, the later one wins.
    if (t.chunkIndex < 0 || t.chunkIndex >= seg.numChunks || t.speakerIndex < 0 ||
        t.speakerIndex >= seg.numSpeakers || assignments[i] < 0 ||
        static_cast<std::size_t>(assignments[i]) >= centroids.size()) {
      continue;
    }
    chunkAssignments[static_cast<std::size_t>(t.chunkIndex)]
                    [static_cast<std::size_t>(t.speakerIndex)] = assignments[i];
  }
  // Taken before reconstruction and export, whose time is counted as post-processing below.
  const double clusteringSeconds = secondsSince(clusteringStart);
  if (!assignments.empty()) {
    std::map<int, int> histogram;
    for (int a : assignments) histogram[a] += 1;
    std::string text = "[";
    for (const auto& [cluster, count] : histogram) {
      if (text.size() > 1) text += ", ";
      text += std::to_string(cluster) + ": " + std::to_string(count);
    }
    logger.debug("Clustering completed in " + foundation::doubleDescription(clusteringSeconds) +
                 "s with " + std::to_string(centroids.size()) +
                 " centroids (assignment histogram: " + text + "])");
  } else {
    logger.debug("Clustering completed in " + foundation::doubleDescription(clusteringSeconds) +
                 "s with no assignments");
  }

  OfflineReconstruction::Reembed reembed;
  if (config.zeroVoteReembed.enabled && !centroids.empty() && spanEmbedder &&
      prepared.audioSource) {
    // The callback refers to prepared and this stage by reference, so it must not be kept beyond
    // this call. A span that fails to embed yields no value and does not end the whole clustering.
    reembed = [&](double start, double end) -> std::optional<std::vector<float>> {
      try {
        return spanEmbedder(*prepared.audioSource, start, end);
      } catch (...) {
        return std::nullopt;
      }
    };
  }
  OfflineReconstruction reconstruction;
  reconstruction.config = config;
  auto segments = reconstruction.reconstruct(seg, chunkAssignments, centroids, reembed);
  // Built from the segments, so it has to come before they are moved into the result.
  auto database = OfflineReconstruction::speakerDatabase(segments);

  if (config.exportSettings.embeddingsPath) {
    std::vector<ExportPayload> payloads;
    for (std::size_t i = 0; i < timed.size(); ++i) {
      const auto& t = timed[i];
      payloads.push_back({t.chunkIndex, t.speakerIndex, t.startFrame, t.endFrame, t.startTime,
                          t.endTime, t.embedding256, t.rho128,
                          i < assignments.size() ? assignments[i] : -1});
    }
    const std::string json = exportJson(payloads);
    // Replaces any file at the path, not atomically.
    foundation::FileManager::writeFile(*config.exportSettings.embeddingsPath, json);
    logger.info("Exported " + std::to_string(payloads.size()) + " embeddings to " +
                *config.exportSettings.embeddingsPath);
  }

  DiarizationResult result;
  if (config.exposeChunkEmbeddings) {
    std::vector<ChunkEmbedding> chunks;
    if (timed.size() == assignments.size()) {
      for (std::size_t i = 0; i < timed.size(); ++i) {
        // Published ids count from one: cluster 0 becomes "S1".
        ChunkEmbedding e;
        // An embedding its window had no cluster left for belongs to no speaker.
        e.speakerId = assignments[i] >= 0 ? "S" + std::to_string(assignments[i] + 1) : "";
        e.chunkIndex = timed[i].chunkIndex;
        e.speakerIndex = timed[i].speakerIndex;
        e.startTimeSeconds = timed[i].startTime;
        e.endTimeSeconds = timed[i].endTime;
        e.embedding256 = timed[i].embedding256;
        e.rho128 = timed[i].rho128;
        chunks.push_back(std::move(e));
      }
    } else {
      logger.warning("buildPublicChunkEmbeddings: timedEmbeddings.count (" +
                     std::to_string(timed.size()) + ") != assignments.count (" +
                     std::to_string(assignments.size()) + "); chunkEmbeddings will be empty");
    }
    result.chunkEmbeddings = std::move(chunks);
  }
  const double stageSeconds = secondsSince(stageStart);
  // Post-processing is what remains of the total after the measured parts. Segmentation and
  // extraction overlap, so their sum can exceed the wall time: with 10 s of preparation, a 3 s
  // stage, 8 s and 9 s for the two workers and 2 s of clustering, the remainder is -6 and is
  // reported as 0.
  double post = prepared.prepareWallSeconds + stageSeconds - prepared.segmentationSeconds -
                prepared.embeddingExtractionSeconds - clusteringSeconds;
  if (!(post >= 0)) post = 0;
  result.segments = std::move(segments);
  result.speakerDatabase = std::move(database);
  result.timings = PipelineTimings(modelCompilationSeconds, prepared.audioLoadingSeconds,
                                   prepared.segmentationSeconds,
                                   prepared.embeddingExtractionSeconds, clusteringSeconds, post);
  return result;
}

}  // namespace drovan
