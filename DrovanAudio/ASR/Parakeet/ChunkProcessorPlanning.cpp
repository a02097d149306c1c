// Window planning: geometry, starts placed in quiet places, trailing-silence trim and the
// planned windows of a signal.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "ASR/Parakeet/ChunkProcessor.h"

namespace drovan {
namespace {

// Decides how a long signal is cut into model-sized windows; nothing is decoded here.
// windowGeometry fixes the window length, stride, warm-up and context; the stride then feeds
// either uniformChunkStarts or planChunkStarts, which moves starts toward quiet audio. planWindows
// turns those starts, together with the end found by trailingSilenceTrimmedEnd, into sample ranges
// to read, and windowFrames converts a range to frame numbers. The planning methods change no
// state: they share the sample source and totalSamples_, and fetch audio again whenever they need
// a level.
constexpr std::int64_t kFrame = ChunkProcessor::samplesPerFrame;
constexpr std::int64_t kUsableModelSamples = ChunkProcessor::maxModelSamples - 160;

// Single-precision accumulation keeps the levels the planner compares identical whatever
// the block sizes of the reads.
float sumOfSquares(const std::vector<float>& samples) {
  float sum = 0;
  for (float x : samples) sum += x * x;
  return sum;
}

float rms(const std::vector<float>& samples) {
  if (samples.empty()) return 0;
  return std::sqrt(sumOfSquares(samples) / static_cast<float>(samples.size()));
}

// A no-op deleter lets a borrowed source travel in the same shared pointer as an owned one.
std::shared_ptr<const AudioSampleSource> borrow(const AudioSampleSource& source) {
  // The aliasing constructor stores the address beside an empty owner, so nothing is counted or
  // freed. The source must therefore outlive the processor and its copies.
  return std::shared_ptr<const AudioSampleSource>(std::shared_ptr<const AudioSampleSource>(),
                                                  &source);
}

}  // namespace

ChunkProcessor::ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource,
                               std::int64_t totalSamples, AppLogger logger, double overlapSeconds,
                               int melContextSamples, int noMelWarmupPrefixFrames)
    : sampleSource_(std::move(sampleSource)),
      totalSamples_(totalSamples),
      logger_(std::move(logger)),
      overlapSeconds_(overlapSeconds),
      melContextSamples_(melContextSamples),
      noMelWarmupPrefixFrames_(noMelWarmupPrefixFrames) {}

ChunkProcessor::ChunkProcessor(const AudioSampleSource& sampleSource, std::int64_t totalSamples,
                               AppLogger logger, double overlapSeconds, int melContextSamples,
                               int noMelWarmupPrefixFrames)
    : ChunkProcessor(borrow(sampleSource), totalSamples, std::move(logger), overlapSeconds,
                     melContextSamples, noMelWarmupPrefixFrames) {}

std::vector<float> ChunkProcessor::readSamples(std::int64_t offset, std::int64_t count) const {
  // A negative count gives an empty buffer. The range is not checked against totalSamples_, so the
  // level helpers clamp it before calling.
  std::vector<float> buffer(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)), 0.0f);
  if (!buffer.empty()) sampleSource_->copySamples(buffer, offset, count);
  return buffer;
}

ChunkProcessor::WindowGeometry ChunkProcessor::windowGeometry(
    bool usesMelChunkContext, std::optional<AsrModelVersion> version) const {
  WindowGeometry g;
  const std::int64_t context = usesMelChunkContext ? melContextSamples_ : 0;
  // Context takes its room from the window. The result is rounded down to whole frames but stays
  // at least one frame, so later divisions and strides never see a zero length.
  g.windowSamples = std::max<std::int64_t>(kUsableModelSamples - context, kFrame) / kFrame * kFrame;
  const bool groupA = version && AsrModelVersions::isV3Family(*version);
  g.warmupSamples = (!usesMelChunkContext && groupA)
                        ? static_cast<std::int64_t>(noMelWarmupPrefixFrames_) * kFrame
                        : 0;
  g.strideSamples = strideSamples(g.windowSamples);
  g.contextSamples = context;
  return g;
}

std::int64_t ChunkProcessor::strideSamples(std::int64_t windowSamples) const {
  const auto wanted = static_cast<std::int64_t>(overlapSeconds_ * sampleRate);
  // The overlap is capped at half a window and rounded down to whole frames. With a window of
  // 12800 samples, a wanted overlap of 3000 becomes 2560 and the stride 10240; a wanted 8000 is
  // capped at 6400, leaving a stride of 6400.
  const std::int64_t overlap = std::min(windowSamples / 2, wanted) / kFrame * kFrame;
  return std::max(windowSamples - overlap, kFrame) / kFrame * kFrame;
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::uniformChunkStarts(
    std::int64_t stride) const {
  std::vector<ChunkStartDecision> starts{{0, false, false}};
  // A stride of zero or less would keep the loop below from ending. The single start at 0 is
  // returned even for an empty signal; planWindows then drops it.
  if (stride <= 0) return starts;
  for (std::int64_t s = stride; s < totalSamples_; s += stride) starts.push_back({s, false, false});
  return starts;
}

// Steps back from the end one frame length at a time until a block is loud enough, and returns
// that block's end. Blocks are counted from the signal's end, not from the frame grid: with 5000
// samples of which the last 1500 are silent, [3720, 5000) is skipped and [2440, 3720) still holds
// sound, so the result is 3720.
std::int64_t ChunkProcessor::trailingSilenceTrimmedEnd() const {
  if (totalSamples_ < 1) return totalSamples_;
  std::int64_t e = totalSamples_;
  for (;;) {
    const std::int64_t begin = std::max<std::int64_t>(0, e - kFrame);
    if (rms(readSamples(begin, e - begin)) >= 0.0005f) return e;
    // A signal that is silent throughout is left untrimmed, so it still yields a window instead of
    // an empty plan.
    if (e <= kFrame) return totalSamples_;
    e = begin;
  }
}

std::vector<float> ChunkProcessor::frameEnergies() const {
  std::vector<float> energies;
  if (totalSamples_ <= 0) return energies;
  // Rounds up so that a partial last frame gets an entry; its sum covers fewer samples and is not
  // scaled up.
  const std::int64_t frames = (totalSamples_ + kFrame - 1) / kFrame;
  energies.reserve(static_cast<std::size_t>(frames));
  constexpr std::int64_t kBlockFrames = 256;
  for (std::int64_t first = 0; first < frames; first += kBlockFrames) {
    const std::int64_t begin = first * kFrame;
    const std::int64_t end = std::min(totalSamples_, (first + kBlockFrames) * kFrame);
    const auto block = readSamples(begin, end - begin);
    for (std::int64_t f = begin; f < end; f += kFrame) {
      float sum = 0;
      const std::int64_t stop = std::min(end, f + kFrame);
      for (std::int64_t i = f; i < stop; ++i) {
        const float x = block[static_cast<std::size_t>(i - begin)];
        sum += x * x;
      }
      energies.push_back(sum);
    }
  }
  return energies;
}

// Looks for the latest pause in which the window starting at chunkStart can end, so that the next
// window may begin there without cutting speech. Returns nothing when the search range is too
// short, the window is digital silence or no pause is long enough; planChunkStarts then falls back
// to its level search.
std::optional<std::int64_t> ChunkProcessor::findPauseCut(std::int64_t chunkStart,
                                                         std::int64_t windowSamples,
                                                         const std::vector<float>& E) const {
  const std::int64_t end = chunkStart + windowSamples;
  const std::int64_t limit = std::min(totalSamples_, end);
  // Pauses count just in the window's last 80000 samples, since an earlier cut would waste much of
  // the window. The loudness peak below is still taken over the whole window.
  const std::int64_t searchFrom = std::max(chunkStart + kFrame, end - 80000);
  if (searchFrom >= limit - kFrame) return std::nullopt;

  struct Entry {
    std::int64_t position;
    float level;
  };
  std::vector<Entry> entries;
  const auto count = static_cast<std::int64_t>(E.size());
  for (std::int64_t k = (chunkStart + kFrame) / kFrame; k * kFrame <= limit - kFrame && k < count;
       ++k) {
    if (k < 1) continue;
    // The level of a boundary is the mean square over the two frames that meet there, 2560
    // samples, so a boundary is quiet when both sides are.
    entries.push_back(
        {k * kFrame,
         (E[static_cast<std::size_t>(k - 1)] + E[static_cast<std::size_t>(k)]) / 2560.0f});
  }
  if (entries.empty()) return std::nullopt;
  float peak = 0;
  for (const auto& e : entries) peak = std::max(peak, e.level);
  if (peak <= 0) return std::nullopt;

  std::vector<Entry> zone;
  for (const auto& e : entries)
    if (e.position >= searchFrom) zone.push_back(e);
  // The limit is 18 percent of the peak RMS, with a floor for faint audio, and is squared because
  // the levels are mean squares. A peak of 0.01 means an RMS of 0.1, a root of 0.018 and a
  // threshold of 0.000324.
  const float root = std::max(0.18f * std::sqrt(peak), 0.004f);
  const float threshold = root * root;
  if (zone.size() <= 2) return std::nullopt;

  std::int64_t i = static_cast<std::int64_t>(zone.size()) - 1;
  while (i >= 0) {
    if (zone[static_cast<std::size_t>(i)].level > threshold) {
      --i;
      continue;
    }
    std::int64_t j = i;
    while (j > 0 && zone[static_cast<std::size_t>(j - 1)].level <= threshold) --j;
    // Three quiet boundaries in a row are needed, and the cut goes in their middle, away from
    // speech on both sides. A run from j = 7 to i = 12 gives index 9.
    if (i - j + 1 >= 3) return zone[static_cast<std::size_t>((i + j) / 2)].position;
    i = j - 1;
  }
  return std::nullopt;
}

// Answers false just when ten blocks in a row, 3200 samples from the position, are quiet. A signal
// that ends before the tenth block begins gives true.
bool ChunkProcessor::needsWarmupPrefix(std::int64_t position) const {
  constexpr std::int64_t kBlock = 320;
  std::int64_t p = position;
  for (int block = 0; block < 10; ++block) {
    if (p >= totalSamples_) return true;
    const std::int64_t n = std::min(kBlock, totalSamples_ - p);
    const float level = rms(readSamples(p, n));
    if (!(level < 0.003f)) return true;  // also a level that is not a number
    p += n;
  }
  return false;
}

float ChunkProcessor::meanSquare(std::int64_t centre, std::int64_t halfWidth) const {
  const std::int64_t begin = std::max<std::int64_t>(0, centre - halfWidth);
  const std::int64_t end = std::min(totalSamples_, centre + halfWidth);
  // The range is clipped to the signal and divided by the clipped length, so a boundary near an
  // edge is not made to look quieter than it is.
  if (end <= begin) return 0;
  return sumOfSquares(readSamples(begin, end - begin)) / static_cast<float>(end - begin);
}

// Walks from start to start. A pause cut wins if there is one; otherwise the start is sought
// around the nominal position, widely for a deep dip, then narrowly for a mild one, and failing
// both it is the fallback on the frame grid.
std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::planChunkStarts(
    std::int64_t w, std::int64_t s, bool allowWarmupPrefix, bool allowPauseCuts) const {
  std::vector<ChunkStartDecision> decisions{{0, false, false}};
  const std::vector<float> E = allowPauseCuts ? frameEnergies() : std::vector<float>{};
  if (s >= totalSamples_ || s <= 0) return decisions;
  const std::int64_t lastFrame = (totalSamples_ - 1) / kFrame;
  std::int64_t nominal = s;
  std::int64_t prev = 0;

  for (;;) {
    std::optional<std::int64_t> cut;
    if (allowPauseCuts) cut = findPauseCut(prev, w, E);
    if (cut) {
      decisions.push_back({*cut, false, true});
      // After a pause cut the nominal position is counted from the cut. In the other branch it
      // just advances by s, so small moves of a start do not add up along the signal.
      nominal = *cut + s;
    } else {
      // A later start would overlap the previous window, which begins at prev, by less than 7680
      // samples, six frames.
      const std::int64_t latest = prev + w - 7680;
      const std::int64_t W = nominal / kFrame;
      const std::int64_t grid = W * kFrame;
      const std::int64_t fallback = std::min(latest, std::max(grid, prev + kFrame));

      // Levels of the candidate boundaries k * 1280 for k in [lo, hi].
      struct Search {
        bool found = false;
        float minimum = 0;
        float median = 0;
        std::int64_t boundary = 0;
      };
      auto search = [&](std::int64_t lo, std::int64_t hi) {
        Search result;
        std::vector<float> levels;
        for (std::int64_t k = lo; k <= hi; ++k) {
          const std::int64_t b = k * kFrame;
          if (!(prev < b && b <= latest)) continue;
          const float level = meanSquare(b, kFrame);
          levels.push_back(level);
          // The strict comparison keeps the earliest boundary when several are equally quiet.
          if (!result.found || level < result.minimum) {
            result.minimum = level;
            result.boundary = b;
            result.found = true;
          }
        }
        if (result.found) {
          std::sort(levels.begin(), levels.end());
          result.median = levels[levels.size() / 2];
        }
        return result;
      };

      std::int64_t start = fallback;
      bool warmup = false;
      bool pauseCut = false;
      const Search coarse = search(std::max<std::int64_t>(1, W - 50), std::min(W + 50, lastFrame));
      // The quietest boundary must be at most 5 percent of the median level: with a median of 0.01
      // it needs 0.0005 or less. This relative test adapts to the recording's loudness.
      if (coarse.found && coarse.minimum <= 0.05f * coarse.median) {
        start = coarse.boundary;
        pauseCut = true;
        if (allowWarmupPrefix) {
          warmup = needsWarmupPrefix(start);
          // This is where the next window would have to start at the latest if this one began at
          // the dip. If both that place and the fallback are loud, the early dip merely moves the
          // problem to the next seam, so the fallback is kept.
          const std::int64_t tail = start + w - 7680;
          if (coarse.median > 0 && warmup && start < fallback && tail < totalSamples_ &&
              meanSquare(fallback, kFrame) > 0.8f * coarse.median &&
              meanSquare(tail, kFrame) > 0.8f * coarse.median) {
            start = fallback;
            pauseCut = false;
            warmup = false;
          }
        }
      } else {
        const Search fine = search(std::max<std::int64_t>(1, W - 6), std::min(W + 6, lastFrame));
        // This milder dip moves the start but does not set pauseCut, so planWindows keeps the
        // overlap with the window before it.
        if (fine.found && fine.minimum <= 0.35f * fine.median) start = fine.boundary;
      }
      if (start <= prev) {
        // Forces progress when the window is too short for a start after prev. The result may
        // equal totalSamples_, which planWindows treats as the end.
        start = std::min(totalSamples_, prev + s);
        pauseCut = false;
      }
      decisions.push_back({start, warmup, pauseCut});
      nominal += s;
    }
    if (nominal >= totalSamples_) return decisions;
    prev = decisions.back().start;
  }
}

// Each pass either appends one window or ends the loop, so a window's index is also its position
// in the result. When D runs out, further starts follow at the plain stride without warm-up.
std::vector<ChunkProcessor::PlannedWindow> ChunkProcessor::planWindows(
    const std::vector<ChunkStartDecision>& D, const WindowGeometry& geometry,
    std::int64_t trimmedEnd, bool trimMode, bool hasEncoderLadder) const {
  std::vector<PlannedWindow> windows;
  if (totalSamples_ <= 0) return windows;
  std::int64_t x = D.empty() ? 0 : D[0].start;
  bool useWarmup = D.empty() ? false : D[0].useWarmupPrefix;
  if (x >= totalSamples_) return windows;

  for (std::size_t i = 0;; ++i) {
    std::int64_t warm = (useWarmup && i > 0) ? std::min(x, geometry.warmupSamples) : 0;
    if (trimMode && x + std::max(geometry.windowSamples - warm, kFrame) >= totalSamples_ && x > 0) {
      const std::int64_t remaining = std::min(totalSamples_, trimmedEnd) - x;
      if (remaining > 0) {
        // The closing window has spare room, which is filled with audio from before its start.
        // With a window of 25600, a start at 64000 and speech ending at 70400, 6400 samples remain
        // and 19200 earlier ones are read as well.
        const std::int64_t back = (geometry.windowSamples - remaining) / kFrame * kFrame;
        if (back >= 1) warm = std::max(warm, std::min(back, x / kFrame * kFrame));
      }
    }
    const std::int64_t length = std::max(geometry.windowSamples - warm, kFrame);
    const std::int64_t end = x + length;
    const std::int64_t chunkEnd = std::min(end, totalSamples_);
    if (x >= chunkEnd) break;
    std::int64_t audioEnd =
        (trimMode && end >= totalSamples_) ? std::min(trimmedEnd, chunkEnd) : chunkEnd;
    // A next start in a pause needs no overlap, so the audio stops right there. chunkEnd keeps the
    // uncut reach.
    if (hasEncoderLadder && end < totalSamples_ && i + 1 < D.size() && D[i + 1].pauseCut)
      audioEnd = std::min(audioEnd, D[i + 1].start);
    // Also drops a closing window whose start lies in the trimmed silence.
    if (x >= audioEnd) break;
    // A window gets warm-up or context, not both; the first gets neither, having no audio before
    // it.
    const std::int64_t context = (i > 0 && warm == 0) ? geometry.contextSamples : 0;
    const bool last = end >= totalSamples_;
    windows.push_back({static_cast<int>(i), x, warm, context, chunkEnd, audioEnd, last});
    if (last) break;
    if (i + 1 < D.size()) {
      x = D[i + 1].start;
      useWarmup = D[i + 1].useWarmupPrefix;
    } else {
      x += geometry.strideSamples;
      useWarmup = false;
    }
    if (x >= totalSamples_) break;
  }
  return windows;
}

ChunkProcessor::WindowFrames ChunkProcessor::windowFrames(const PlannedWindow& window) {
  // Warm-up frames belong to the decoded span, whereas context does not count toward it.
  const std::int64_t first = window.warmupSamples > 0 ? window.readStart() : window.start;
  return {static_cast<int>(first / kFrame), static_cast<int>(window.audioEnd / kFrame)};
}

// Computes one window's range by the same end-of-signal rule as planWindows in trim mode. With N =
// 25600, k = 0, s = 64000 and both ends at 70400, k grows to 19200 and the range is 44800 to
// 70400. Nothing is returned when no speech lies after s.
std::optional<ChunkProcessor::WindowBounds> ChunkProcessor::windowBounds(
    std::int64_t s, std::int64_t N, std::int64_t k, std::int64_t speechEnd) const {
  const std::int64_t T = totalSamples_;
  const std::int64_t L = std::min(T, speechEnd);
  const std::int64_t R = L - s;
  const std::int64_t firstLength = std::max(N - k, kFrame);
  if (s + firstLength >= T && s > 0 && R > 0) {
    const std::int64_t x = (N - R) / kFrame;
    if (x > 0) k = std::max(k, std::min(x * kFrame, s / kFrame * kFrame));
  }
  const std::int64_t length = std::max(N - k, kFrame);
  const std::int64_t end = s + length < T ? s + length : L;
  if (!(s < T && s < end)) return std::nullopt;
  return WindowBounds{s - k, end, k, s + length >= T};
}

std::optional<ChunkProcessor::WindowFrames> ChunkProcessor::windowFrames(
    std::size_t index, const std::vector<ChunkStartDecision>& plan, bool warmupPlan,
    std::int64_t chunkSamples, std::int64_t speechEnd) const {
  if (index >= plan.size()) return std::nullopt;
  const std::int64_t s = plan[index].start;
  // Here the warm-up is a fixed seven frames, cut to what precedes the start, and not the value
  // held in WindowGeometry.
  std::int64_t k = (index > 0 && warmupPlan && plan[index].useWarmupPrefix)
                       ? std::min<std::int64_t>(s, 7 * kFrame)
                       : 0;
  // The same reach as windowBounds, kept also for a window that holds no audio.
  const std::int64_t T = totalSamples_;
  const std::int64_t L = std::min(T, speechEnd);
  const std::int64_t R = L - s;
  if (s + std::max(chunkSamples - k, kFrame) >= T && s > 0 && R > 0) {
    const std::int64_t x = (chunkSamples - R) / kFrame;
    if (x > 0) k = std::max(k, std::min(x * kFrame, s / kFrame * kFrame));
  }
  const std::int64_t length = std::max(chunkSamples - k, kFrame);
  const std::int64_t end = s + length < T ? s + length : L;
  return WindowFrames{static_cast<int>((s - k) / kFrame), static_cast<int>(end / kFrame)};
}

}  // namespace drovan
