#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace foundation {

// The one way JSON from outside the program (model metadata, vocabularies, tokenizers,
// manifests, hub listings, configurations, messages on a pipe) becomes a document.
//
// A hostile file can be small and still ruin a plain parse: a few hundred kilobytes of `[`
// overflow the stack of a recursive reader, and a huge file takes memory in proportion. The
// reader refuses both before they cost anything: text longer than `maxBytes` is refused unread,
// and nesting deeper than `maxDepth` stops the parse at the first level too many, so no
// document that deep is ever built (nor has to be taken apart again).
//
// Every failure (limits, malformed text, invalid UTF-8) throws JsonError(dataCorrupted) whose
// detail says what was wrong; callers map it to their own error. Reading a file may also throw
// the FileError of the read. Stateless and safe to share between threads.
class JsonReader {
 public:
  struct Options {
    // Largest text accepted. Vocabularies and tokenizers of the models in use stay well below.
    std::size_t maxBytes = 64u << 20;
    // Deepest nesting of arrays and objects; the root container is level 1.
    std::size_t maxDepth = 128;
  };

  JsonReader() = default;
  explicit JsonReader(Options options) : options_(options) {}

  const Options& options() const noexcept { return options_; }

  nlohmann::json read(std::string_view text) const;
  // The same, keeping the members of each object in document order.
  nlohmann::ordered_json readOrdered(std::string_view text) const;
  // Reads the file after checking its size against `maxBytes`.
  nlohmann::json readFile(const std::filesystem::path& file) const;

 private:
  Options options_;
};

}  // namespace foundation
