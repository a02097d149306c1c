/*
 * Compresses a buffer into one gzip member with a single deflate call and a header filled in by
 * hand.
 */
#include "GzipMember.h"

#include <zlib.h>

#include <stdexcept>
#include <vector>

namespace textproc::grammars {

std::string gzipMember(std::string_view data, const std::string& fileName) {
  z_stream zs{};
  // 15 + 16: a gzip wrapper instead of the zlib one. The default level keeps the header's
  // extra-flags byte at 0.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("gzip: cannot start the compressor");
  }
  std::vector<char> name(fileName.begin(), fileName.end());
  name.push_back('\0');
  gz_header header{};
  // zlib keeps pointers to the header and the name and reads them during deflate, so both must
  // outlive that call; the name must end in a zero byte.
  header.name = reinterpret_cast<Bytef*>(name.data());
  header.os = 3;
  header.time = 0;
  if (deflateSetHeader(&zs, &header) != Z_OK) {
    deflateEnd(&zs);
    throw std::runtime_error("gzip: cannot set the header");
  }
  // The buffer must hold the whole output: if it runs full, deflate does not return Z_STREAM_END
  // and the check on rc below throws.
  std::string out(deflateBound(&zs, data.size()) + name.size() + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const auto written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: compression did not finish");
  out.resize(written);
  return out;
}

}  // namespace textproc::grammars
