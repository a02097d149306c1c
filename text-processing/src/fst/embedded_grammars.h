#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// The text normalization grammars the library carries: each entry is one complete gzip
// member (its header names the file) holding an OpenFST vector transducer over UTF-8 bytes.
// The data is generated at build time from the word tables under text-processing/grammars.
namespace textproc::fst {

struct EmbeddedGrammar {
  std::string_view file_name;  // as the front ends name it, e.g. "en_classify.fst"
  const unsigned char* data;
  std::size_t size;  // exact byte length of the member
};

// All carried grammars, in a fixed order; valid for the whole process.
std::span<const EmbeddedGrammar> embedded_grammars();

}  // namespace textproc::fst
