#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace drovan {

// The tokenizer that `VeltisTextChunker` measures text with, supplied by the application.
// `decode` of a slice of `encode`'s output must give the text of that slice. Either operation
// may throw; the chunker passes the error on unchanged.
class VeltisChunkTokenizer {
 public:
  virtual ~VeltisChunkTokenizer() = default;
  virtual std::vector<std::int64_t> encode(std::string_view text) = 0;
  virtual std::string decode(std::span<const std::int64_t> ids) = 0;
};

}  // namespace drovan
