/*
 * Maps each chunk size to its fixed geometry and its model repository; ms1280 leaves either switch
 * and takes the final return.
 */
#include "ASR/Streaming/Eou/StreamingChunkSize.h"

namespace drovan {

const StreamingChunkGeometry& geometry(StreamingChunkSize size) {
  // Static storage keeps the returned references valid for callers that store them. Consecutive
  // chunks share chunkSamples - shiftSamples samples: 1280, 4960 and 0.
  static const StreamingChunkGeometry ms160{2560, 1280, 160, 17, 16, 2, "160ms"};
  static const StreamingChunkGeometry ms320{10080, 5120, 630, 64, 9, 4, "320ms"};
  static const StreamingChunkGeometry ms1280{20480, 20480, 1280, 129, 16, 16, "1280ms"};
  switch (size) {
    case StreamingChunkSize::ms160:
      return ms160;
    case StreamingChunkSize::ms320:
      return ms320;
    case StreamingChunkSize::ms1280:
      break;
  }
  return ms1280;
}

Repo repo(StreamingChunkSize size) {
  switch (size) {
    case StreamingChunkSize::ms160:
      return Repo::parakeetEou160;
    case StreamingChunkSize::ms320:
      return Repo::parakeetEou320;
    case StreamingChunkSize::ms1280:
      break;
  }
  return Repo::parakeetEou1280;
}

}  // namespace drovan
