#pragma once

#include <span>
#include <vector>

namespace drovan {

// Cuts a long recording into pieces for one encoder call each: a recording of at most
// `maxSeconds` stays whole; otherwise every cut lies in the middle of the quietest 20 ms
// window among those ending at most `chunkSeconds` after the piece's start and starting no
// earlier than `searchSeconds` before that (the earlier window on equal energy). The pieces
// are views of `samples`, in order, covering all of them; an empty recording is one empty
// piece. Throws LFM3AudioError::processingFailed unless rate > 0 and
// 1 <= window < search <= chunk <= max in samples, all finite.
std::vector<std::span<const float>> splitAtQuietPoints(std::span<const float> samples,
                                                       int sampleRate, double chunkSeconds,
                                                       double maxSeconds, double searchSeconds);

}  // namespace drovan
