#pragma once

#include <string>
#include <string_view>

namespace textproc::grammars {

// One complete gzip member of `data` whose header carries `fileName` (operating system 3,
// no modification time, so that builds are reproducible).
std::string gzipMember(std::string_view data, const std::string& fileName);

}  // namespace textproc::grammars
