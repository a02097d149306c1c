/*
 * Scores a hypothesis by counting frames. Both segment lists are turned into frame-by-speaker
 * grids, co-active frames are counted for each speaker pair, and hungarianAssignment picks the
 * pairing with the largest total overlap. Frames inside a collar are then masked out, and the rest
 * are split into miss, false alarm and confusion, which are multiplied by the frame step to give
 * seconds.
 */
#include "Diarizer/Metrics/DiarizationDER.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "Diarizer/Chunked/DiarizerError.h"
#include "Diarizer/Metrics/HungarianAssignment.h"

namespace drovan {
namespace {

// Grids beyond this many cells (frames × speakers) are refused rather than allocated.
constexpr double kMaxGridCells = 4e9;

// Numbers labels from 0 in order of first appearance. names[i] is the label with index i, so grid
// columns can be turned back into labels; a repeated label gets its earlier index.
struct Labels {
  std::map<std::string, std::size_t> index;
  std::vector<std::string> names;
  std::size_t add(const std::string& label) {
    const auto [it, inserted] = index.emplace(label, names.size());
    if (inserted) names.push_back(label);
    return it->second;
  }
};

// Frame index nearest to a time; a time half-way between two frames goes to the lower one.
std::int64_t nearestFrame(double time, double frameStep) {
  // For example 2.5 frames give ceil(2.0) = 2, while 2.6 give ceil(2.1) = 3.
  return static_cast<std::int64_t>(std::ceil(time / frameStep - 0.5));
}

// Builds a row per frame with one byte per speaker, 1 where active. Overlapping segments of one
// speaker set the same byte again, so they count once.
std::vector<std::uint8_t> activityGrid(const std::vector<DERSpeakerSegment>& segments,
                                       const std::vector<std::size_t>& speakerOf,
                                       std::size_t speakers, std::int64_t frames,
                                       double frameStep) {
  std::vector<std::uint8_t> grid(static_cast<std::size_t>(frames) * speakers, 0);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    // Empty or reversed segments mark nothing, though their labels still have a column.
    if (!(s.start < s.end)) continue;
    const std::int64_t first = std::max<std::int64_t>(nearestFrame(s.start, frameStep), 0);
    // The end frame is exclusive, so segments that meet at a time do not share a frame. Clamping
    // to 0 and the frame count keeps the writes inside the grid.
    const std::int64_t last = std::min<std::int64_t>(nearestFrame(s.end, frameStep), frames);
    for (std::int64_t f = first; f < last; ++f) {
      grid[static_cast<std::size_t>(f) * speakers + speakerOf[i]] = 1;
    }
  }
  return grid;
}

}  // namespace

DERResult DiarizationDER::compute(const std::vector<DERSpeakerSegment>& ref,
                                  const std::vector<DERSpeakerSegment>& hyp, double frameStep,
                                  double collar) {
  // Written as a negated comparison so that NaN is rejected too.
  if (!(frameStep > 0) || !std::isfinite(frameStep)) {
    throw DiarizerError::processingFailed(
        "DiarizationDER: frameStep must be a positive finite number");
  }
  if (!(collar >= 0) || !std::isfinite(collar)) {
    throw DiarizerError::processingFailed("DiarizationDER: collar must be a finite number >= 0");
  }
  Labels refLabels, hypLabels;
  std::vector<std::size_t> refSpeaker, hypSpeaker;
  double maxEnd = 0;
  for (const auto* list : {&ref, &hyp}) {
    for (const auto& s : *list) {
      if (!std::isfinite(s.start) || !std::isfinite(s.end)) {
        throw DiarizerError::processingFailed("DiarizationDER: segment times must be finite");
      }
      maxEnd = std::max(maxEnd, s.end);
    }
  }
  for (const auto& s : ref) refSpeaker.push_back(refLabels.add(s.speaker));
  for (const auto& s : hyp) hypSpeaker.push_back(hypLabels.add(s.speaker));
  const std::size_t R = refLabels.names.size();
  const std::size_t H = hypLabels.names.size();
  if (R == 0 && H == 0) return {};

  // The extra frame keeps the grid at least one frame long even when maxEnd is 0. The size is
  // checked in double, before the conversion to an integer, so a huge ratio cannot overflow it.
  const double frameCount = std::ceil(maxEnd / frameStep) + 1;
  if (frameCount * static_cast<double>(std::max(R + H, std::size_t{1})) > kMaxGridCells) {
    throw DiarizerError::processingFailed("DiarizationDER: the frame grid is too large");
  }
  const auto N = static_cast<std::int64_t>(frameCount);
  const auto refGrid = activityGrid(ref, refSpeaker, R, N, frameStep);
  const auto hypGrid = activityGrid(hyp, hypSpeaker, H, N, frameStep);

  // Overlap counts, hypothesis speakers by reference speakers.
  std::vector<std::int64_t> overlap(H * R, 0);
  // Counts over all frames, including those a collar removes from scoring later, so the collar has
  // no influence on the matching.
  for (std::int64_t f = 0; f < N; ++f) {
    const auto fi = static_cast<std::size_t>(f);
    for (std::size_t h = 0; h < H; ++h) {
      if (!hypGrid[fi * H + h]) continue;
      for (std::size_t r = 0; r < R; ++r) {
        if (refGrid[fi * R + r]) ++overlap[h * R + r];
      }
    }
  }

  // Matching: maximal total overlap as a minimal cost.
  std::vector<int> mappedRef(H, -1);
  const std::size_t n = std::max(H, R);
  const std::int64_t m = overlap.empty() ? 0 : *std::max_element(overlap.begin(), overlap.end());
  // Costs are m minus the overlap, which keeps them at 0 or above. The matrix is padded to a
  // square with m, the cost of a pair with no overlap: with overlaps 30 and 10, m is 30, the costs
  // are 0 and 20, and a padded cell costs 30.
  std::vector<std::int64_t> cost(n * n, m);
  for (std::size_t h = 0; h < H; ++h) {
    for (std::size_t r = 0; r < R; ++r) cost[h * n + r] = m - overlap[h * R + r];
  }
  const auto assignment = hungarianAssignment(cost, n);
  for (std::size_t h = 0; h < H; ++h) {
    const int c = assignment[h];
    // A column at or beyond R is padding, and a pair without common frames is only a by-product of
    // the square matrix; both leave the hypothesis speaker unmatched.
    if (c >= 0 && static_cast<std::size_t>(c) < R && overlap[h * R + c] > 0) mappedRef[h] = c;
  }

  // Collars around reference boundaries.
  std::vector<std::uint8_t> scored(static_cast<std::size_t>(N), 1);
  if (collar > 0) {
    for (const auto& s : ref) {
      if (!(s.start < s.end)) continue;
      for (double t : {s.start, s.end}) {
        // Half the collar lies on each side and is widened to whole frames: at 1.0 s with collar
        // 0.5 and step 0.1, frames 7 to 12 are left out.
        const auto from = std::max<std::int64_t>(
            static_cast<std::int64_t>(std::floor((t - collar / 2) / frameStep)), 0);
        const auto to = std::min<std::int64_t>(
            static_cast<std::int64_t>(std::ceil((t + collar / 2) / frameStep)), N);
        for (std::int64_t f = from; f < to; ++f) scored[static_cast<std::size_t>(f)] = 0;
      }
    }
  }

  std::int64_t miss = 0, falseAlarm = 0, confusion = 0, total = 0;
  for (std::int64_t f = 0; f < N; ++f) {
    const auto fi = static_cast<std::size_t>(f);
    if (!scored[fi]) continue;
    std::int64_t nRef = 0, nHyp = 0, correct = 0;
    for (std::size_t r = 0; r < R; ++r) nRef += refGrid[fi * R + r];
    for (std::size_t h = 0; h < H; ++h) {
      if (!hypGrid[fi * H + h]) continue;
      ++nHyp;
      if (mappedRef[h] >= 0 && refGrid[fi * R + static_cast<std::size_t>(mappedRef[h])]) ++correct;
    }
    // With 2 reference and 3 hypothesis speakers of which 1 is correct, the frame adds 0 miss, 1
    // false alarm, 2 - 1 = 1 confusion and 2 to the total.
    miss += std::max<std::int64_t>(nRef - nHyp, 0);
    falseAlarm += std::max<std::int64_t>(nHyp - nRef, 0);
    confusion += std::min(nRef, nHyp) - correct;
    total += nRef;
  }

  DERResult result;
  result.miss = static_cast<double>(miss) * frameStep;
  result.falseAlarm = static_cast<double>(falseAlarm) * frameStep;
  result.confusion = static_cast<double>(confusion) * frameStep;
  result.totalRefSpeech = static_cast<double>(total) * frameStep;
  if (result.totalRefSpeech > 0) {
    result.der = (result.confusion + result.falseAlarm + result.miss) / result.totalRefSpeech;
  }
  for (std::size_t h = 0; h < H; ++h) {
    if (mappedRef[h] >= 0) {
      result.mapping[hypLabels.names[h]] = refLabels.names[static_cast<std::size_t>(mappedRef[h])];
    }
  }
  return result;
}

}  // namespace drovan
