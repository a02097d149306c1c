/*
 * Turns per-window speaker activity and the cluster given to each local speaker into a timeline of
 * speaker turns. All windows are laid onto one global frame grid, where they vote for clusters;
 * the average activity decides how many speakers a frame has, and the votes decide which.
 * Stretches of speech without any vote can be embedded again through a callback and matched to the
 * centroids. A sweep then joins frames into turns, which are merged over short gaps, filtered by
 * length and, if configured, cut so that they don't overlap. A separate helper averages the
 * embeddings of finished turns per speaker.
 */
#include "Diarizer/Offline/OfflineReconstruction.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "foundation/NumberText.h"

namespace drovan {
namespace {

// Ties on start and end are broken by the speaker id, which keeps the order deterministic. Ids
// compare as text, so "S10" comes before "S2".
bool earlier(const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
  if (a.startTimeSeconds != b.startTimeSeconds) return a.startTimeSeconds < b.startTimeSeconds;
  if (a.endTimeSeconds != b.endTimeSeconds) return a.endTimeSeconds < b.endTimeSeconds;
  return a.speakerId < b.speakerId;
}

float clamp01(double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); }

// Names count from 1: cluster 0 is "S1".
std::string speakerName(std::size_t cluster) {
  std::string name = std::to_string(cluster + 1);
  name.insert(name.begin(), 'S');
  return name;
}

}  // namespace

// Cluster indices refer to `centroids`, and chunkAssignments[k][l] is the cluster of local speaker
// l in window k, negative for none. The per-frame tables are flat, with cluster c of frame t at t
// * K + c.
std::vector<TimedSpeakerSegment> OfflineReconstruction::reconstruct(
    const SegmentationOutput& segmentation, const std::vector<std::vector<int>>& chunkAssignments,
    const std::vector<std::vector<double>>& centroids, const Reembed& reembed) const {
  const int C = segmentation.numChunks;
  const int M = segmentation.numFrames;
  const int S = segmentation.numSpeakers;
  const double F = segmentation.frameDuration;
  // Written as negated comparisons so that a NaN frame duration is rejected too.
  if (!(C > 0) || !(M > 0) || !(F > 0)) return {};
  // At least one column, so the tables work without centroids. Local speakers assigned to cluster
  // 0 can then still form turns, with empty embeddings.
  const std::size_t K = std::max<std::size_t>(centroids.size(), 1);

  auto windowStart = [&](int k) {
    return static_cast<std::size_t>(k) < segmentation.chunkOffsets.size()
               ? segmentation.chunkOffsets[static_cast<std::size_t>(k)]
               : k * config.segmentation.windowDurationSeconds;
  };
  double lastEnd = 0;
  for (int k = 0; k < C; ++k) lastEnd = std::max(lastEnd, windowStart(k) + F * M);
  // The grid reaches the latest window end. With 0.5 s frames, 20 frames per window and windows at
  // 0 s and 5 s, lastEnd is 15 s and T is 30.
  const auto T = static_cast<std::size_t>(std::max(1.0, std::ceil(lastEnd / F)));

  std::vector<double> votes(T * K, 0.0), voteCounts(T * K, 0.0), activitySum(T, 0.0);
  std::vector<int> contributions(T, 0);
  for (int k = 0; k < C; ++k) {
    if (static_cast<std::size_t>(k) >= segmentation.speakerWeights.size()) continue;
    const auto& frames = segmentation.speakerWeights[static_cast<std::size_t>(k)];
    if (frames.empty()) continue;
    // A window without assignments gets a row of negative entries: it votes for no cluster but
    // still counts towards the number of speakers.
    const std::vector<int> row = static_cast<std::size_t>(k) < chunkAssignments.size()
                                     ? chunkAssignments[static_cast<std::size_t>(k)]
                                     : std::vector<int>(static_cast<std::size_t>(S), -2);
    const double start = windowStart(k);
    for (std::size_t j = 0; j < frames.size(); ++j) {
      // Nearest global frame: frame 3 of a window at 5 s with 0.5 s frames lies at 6.5 s, so t is
      // 13. The clamp keeps offsets outside the grid from indexing out of range.
      const double position = std::round((start + F * static_cast<double>(j)) / F);
      const auto t =
          static_cast<std::size_t>(std::clamp(position, 0.0, static_cast<double>(T - 1)));
      std::vector<double> windowVote(K, 0.0);
      const auto& activities = frames[j];
      for (std::size_t l = 0; l < row.size() && l < activities.size(); ++l) {
        const int c = row[l];
        if (c < 0 || static_cast<std::size_t>(c) >= K) continue;
        // Takes the maximum, not the sum, so two local speakers mapped to the same cluster give
        // one vote per window: 0.4 and 0.9 give 0.9.
        windowVote[static_cast<std::size_t>(c)] =
            std::max(windowVote[static_cast<std::size_t>(c)], static_cast<double>(activities[l]));
      }
      // Sums over all local speakers, including those without a cluster, so a frame can have a
      // speaker count above 0 and yet no votes.
      activitySum[t] += std::accumulate(activities.begin(), activities.end(), 0.0);
      contributions[t] += 1;
      for (std::size_t c = 0; c < K; ++c) {
        // Windows that didn't hear the cluster are left out of its average: votes of 0.8, 0 and
        // 0.6 give a sum of 1.4, a count of 2 and a score of 0.7.
        if (windowVote[c] > 0) {
          votes[t * K + c] += windowVote[c];
          voteCounts[t * K + c] += 1;
        }
      }
    }
  }
  std::vector<double> scores(T * K, 0.0);
  for (std::size_t i = 0; i < T * K; ++i) {
    if (voteCounts[i] != 0) scores[i] = votes[i] / voteCounts[i];
  }

  // Speakers per frame, then the most voted clusters of each frame.
  std::vector<int> speakerCount(T, 0);
  std::map<int, int> histogram;
  // No frame may have more speakers than there are clusters; the ranking below relies on this when
  // it shortens its list.
  const int maxCount = std::min<int>(S, static_cast<int>(K));
  for (std::size_t t = 0; t < T; ++t) {
    if (contributions[t] == 0) continue;
    // Mean activity per window, rounded to a whole number: a sum of 4.2 over 3 windows is 1.4, so
    // one speaker. In the default rounding mode halves go to the even number, so 0.5 gives 0 and
    // 1.5 gives 2.
    const double estimate = std::nearbyint(activitySum[t] / contributions[t]);
    speakerCount[t] = static_cast<int>(std::clamp(estimate, 0.0, static_cast<double>(maxCount)));
    histogram[speakerCount[t]] += 1;
  }
  if (!histogram.empty()) {
    std::string text;
    for (const auto& [count, frames] : histogram) {
      if (!text.empty()) text += ", ";
      text += std::to_string(count);
      text += ":";
      text += std::to_string(frames);
    }
    logger.debug("Speaker-count histogram " + text);
  }
  std::vector<std::vector<std::size_t>> active(T);
  for (std::size_t t = 0; t < T; ++t) {
    if (speakerCount[t] <= 0) continue;
    std::vector<std::size_t> order(K);
    std::iota(order.begin(), order.end(), 0);
    // Ranks by summed votes, not by averaged scores, so a cluster heard in more windows gains. The
    // stable sort resolves ties in favour of the lower index; a frame without any votes therefore
    // falls to cluster 0.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return votes[t * K + a] > votes[t * K + b];
    });
    order.resize(static_cast<std::size_t>(speakerCount[t]));
    active[t] = std::move(order);
  }

  // Looks for runs of frames with one speaker but no vote, where the ranking above could only pick
  // cluster 0 by its tie rule. Each run that is long enough is embedded afresh and given to the
  // most similar centroid.
  if (!centroids.empty() && config.zeroVoteReembed.enabled && reembed) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    bool inSpan = false;
    std::size_t spanStart = 0;
    for (std::size_t t = 0; t < T; ++t) {
      bool zeroVote = speakerCount[t] == 1;
      for (std::size_t c = 0; zeroVote && c < K; ++c) zeroVote = votes[t * K + c] == 0;
      if (zeroVote && !inSpan) {
        inSpan = true;
        spanStart = t;
      }
      if (!zeroVote && inSpan) {
        spans.emplace_back(spanStart, t);
        inSpan = false;
      }
    }
    // Closes a run that lasts to the end of the grid. Spans are half-open, so T is a valid end.
    if (inSpan) spans.emplace_back(spanStart, T);
    for (const auto& [first, end] : spans) {
      if (!(F * static_cast<double>(end - first) >= config.zeroVoteReembed.minDurationSeconds)) {
        continue;
      }
      const double startSeconds = F * static_cast<double>(first);
      const double endSeconds = F * static_cast<double>(end);
      const std::string span =
          foundation::stringFormat("[%.2fs\u2013%.2fs]", startSeconds, endSeconds);
      const auto embedding = reembed(startSeconds, endSeconds);
      std::optional<std::size_t> best;
      std::vector<double> similarities;
      // One flag gathers every reason to give up on a span: no embedding, a non-finite value, a
      // length that differs from a centroid's, or an undefined cosine. The frames then keep the
      // cluster they had.
      bool usable = embedding && !embedding->empty();
      if (usable) {
        for (float v : *embedding) usable = usable && std::isfinite(v);
      }
      for (std::size_t c = 0; usable && c < centroids.size(); ++c) {
        if (centroids[c].size() != embedding->size()) {
          usable = false;
          break;
        }
        double dot = 0, ee = 0, cc = 0;
        for (std::size_t i = 0; i < centroids[c].size(); ++i) {
          const double e = (*embedding)[i];
          dot += e * centroids[c][i];
          ee += e * e;
          cc += centroids[c][i] * centroids[c][i];
        }
        const double similarity = dot / std::sqrt(ee * cc);
        // A zero vector makes the cosine 0/0, which is caught here. One such centroid rejects the
        // whole span, even if an earlier one matched.
        if (!std::isfinite(similarity)) {
          usable = false;
          break;
        }
        similarities.push_back(similarity);
        // One similarity is pushed per centroid, in order, so similarities[*best] belongs to
        // cluster *best. The strict comparison keeps the lower index on ties.
        if (!best || similarity > similarities[*best]) best = c;
      }
      if (!usable || !best) {
        logger.warning("Zero-vote re-embed " + span +
                       ": embedding failed; keeping tie-break assignment");
        continue;
      }
      // Only the active cluster changes. The scores of these frames stay 0, so they lower the
      // quality of the turn they join.
      for (std::size_t t = first; t < end; ++t) active[t] = {*best};
      std::string cosines;
      for (double s : similarities) {
        if (!cosines.empty()) cosines += ", ";
        cosines += foundation::stringFormat("%.3f", s);
      }
      logger.info("Zero-vote re-embed " + span + ": assigned " + speakerName(*best) +
                  " (cosines [" + cosines + "])");
    }
  }

  // Sweep: open and close one turn per cluster.
  const std::size_t embeddingLength = centroids.empty() ? 0 : centroids.front().size();
  std::vector<TimedSpeakerSegment> segments;
  // The turn carries its cluster's centroid, not an embedding of its own audio. Its quality is the
  // mean frame score, limited to 0..1.
  auto emit = [&](std::size_t c, const Accumulator& a, double end) {
    std::vector<float> embedding(embeddingLength, 0.0f);
    if (c < centroids.size()) embedding.assign(centroids[c].begin(), centroids[c].end());
    const double quality = a.frameCount == 0 ? a.scoreSum : a.scoreSum / a.frameCount;
    segments.emplace_back(speakerName(c), std::move(embedding), static_cast<float>(a.start),
                          static_cast<float>(end), clamp01(quality));
  };
  std::map<std::size_t, Accumulator> openTurns;
  for (std::size_t t = 0; t < T; ++t) {
    const double R = F * static_cast<double>(t);
    // Turns whose cluster is no longer active are closed before new ones open, and they end where
    // the current frame starts. A cluster active in frames 4 to 6 of 0.5 s each gives a turn from
    // 2.0 s to 3.5 s, emitted at frame 7.
    for (auto it = openTurns.begin(); it != openTurns.end();) {
      if (std::find(active[t].begin(), active[t].end(), it->first) == active[t].end()) {
        if (it->second.start < R) emit(it->first, it->second, R);
        it = openTurns.erase(it);
      } else {
        ++it;
      }
    }
    for (std::size_t c : active[t]) {
      const double s = c < K ? scores[t * K + c] : 0.0;
      auto it = openTurns.find(c);
      if (it != openTurns.end()) {
        it->second.end = R + F;
        it->second.scoreSum += s;
        it->second.frameCount += 1;
      } else {
        openTurns[c] = Accumulator{R, R + F, s, 1};
      }
    }
  }
  // Turns that last to the final frame have no later frame to close them, so they end at the end
  // of their last frame.
  for (const auto& [c, a] : openTurns) {
    if (a.start < a.end) emit(c, a, a.end);
  }

  // Merge across short gaps, then drop short turns.
  const double mergeGap =
      std::max(config.segmentation.minDurationOff, config.postProcessing.minGapDurationSeconds);
  std::stable_sort(segments.begin(), segments.end(), earlier);
  std::vector<TimedSpeakerSegment> merged;
  for (auto& next : segments) {
    if (!merged.empty()) {
      auto& current = merged.back();
      const double gap = static_cast<double>(next.startTimeSeconds) - current.endTimeSeconds;
      // Compares only with the latest merged turn, so another speaker's turn sorted in between
      // prevents a merge. Overlapping turns of one speaker have a negative gap and merge as well.
      if (next.speakerId == current.speakerId && gap <= mergeGap) {
        const double d1 = current.durationSeconds();
        const double d2 = next.durationSeconds();
        // Weighted by duration: 3 s at 0.8 and 1 s at 0.4 give 2.8 / 4 = 0.7. Two turns of zero
        // length use the plain mean instead of dividing by zero.
        const double quality =
            d1 + d2 > 0 ? (current.qualityScore * d1 + next.qualityScore * d2) / (d1 + d2)
                        : (current.qualityScore + next.qualityScore) / 2;
        current = TimedSpeakerSegment(
            current.speakerId, current.embedding, current.startTimeSeconds,
            std::max(current.endTimeSeconds, next.endTimeSeconds), clamp01(quality));
        continue;
      }
    }
    merged.push_back(std::move(next));
  }
  const double minLength =
      std::max(config.segmentation.minDurationOn, config.embedding.minSegmentDurationSeconds);
  std::stable_sort(merged.begin(), merged.end(), earlier);
  std::vector<TimedSpeakerSegment> kept;
  for (auto& s : merged) {
    // Applied after merging, so short pieces that together make a long enough turn are kept.
    if (static_cast<double>(s.endTimeSeconds) - s.startTimeSeconds >= minLength) {
      kept.push_back(std::move(s));
    }
  }
  if (!config.postProcessing.exclusiveSegments) return kept;

  std::vector<TimedSpeakerSegment> exclusive;
  for (const auto& s : kept) {
    // In an overlap the earlier turn keeps its full length and the later one starts where it ends.
    // Every accepted turn ends after its predecessor, so back() holds the latest end so far;
    // skipped turns don't move it.
    const float effectiveStart =
        exclusive.empty() ? s.startTimeSeconds
                          : std::max(s.startTimeSeconds, exclusive.back().endTimeSeconds);
    if (s.endTimeSeconds <= effectiveStart ||
        static_cast<double>(s.endTimeSeconds) - effectiveStart <
            config.embedding.minSegmentDurationSeconds) {
      continue;
    }
    const double length = static_cast<double>(s.endTimeSeconds) - s.startTimeSeconds;
    // Quality shrinks with the part that is left: a turn from 3 s to 9 s cut to start at 5 s keeps
    // 4/6, so 0.9 becomes 0.6.
    const double factor =
        length > 0 ? (static_cast<double>(s.endTimeSeconds) - effectiveStart) / length : 1.0;
    exclusive.emplace_back(s.speakerId, s.embedding, effectiveStart, s.endTimeSeconds,
                           clamp01(s.qualityScore * factor));
  }
  return exclusive;
}

// Each speaker's entry is the plain mean over their turns, without regard to how long each turn
// is.
std::map<std::string, std::vector<float>> OfflineReconstruction::speakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) {
  std::map<std::string, std::vector<float>> sums;
  std::map<std::string, int> counts;
  for (const auto& s : segments) {
    // The first turn's embedding starts the sum and fixes its length; later ones are added up to
    // the shorter of the two lengths.
    auto [it, inserted] = sums.emplace(s.speakerId, s.embedding);
    if (!inserted) {
      for (std::size_t i = 0; i < it->second.size() && i < s.embedding.size(); ++i) {
        it->second[i] += s.embedding[i];
      }
    }
    counts[s.speakerId] += 1;
  }
  for (auto& [id, sum] : sums) {
    // Both maps are filled in the same loop, so each id found here has a count of at least 1.
    const float scale = 1.0f / static_cast<float>(counts[id]);
    for (float& x : sum) x *= scale;
  }
  return sums;
}

}  // namespace drovan
