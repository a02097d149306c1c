#include "Transcript/LocalTranscript.h"

#include <cstdio>
#include <fstream>
#include <system_error>

#include "platform/Error.h"

namespace parlune {
namespace {

// The encoder's default escaping: quote, backslash, "/" and control characters.
void appendJSONString(std::string& out, const std::string& text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

std::string LocalTranscript::jsonData() const {
  std::string out = "{\"language\":";
  appendJSONString(out, language);
  out += ",\"durationMs\":" + std::to_string(durationMs) + ",\"words\":[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto& w = words[i];
    if (i) out += ',';
    out += "{\"text\":";
    appendJSONString(out, w.text);
    out += ",\"start\":" + std::to_string(w.start) + ",\"end\":" + std::to_string(w.end) +
           ",\"space\":" + (w.space ? "true" : "false") + "}";
  }
  out += "],\"speech\":[";
  for (std::size_t i = 0; i < speech.size(); ++i) {
    if (i) out += ',';
    out += '[';
    out += std::to_string(speech[i][0]);
    out += ',';
    out += std::to_string(speech[i][1]);
    out += ']';
  }
  out += "]}";
  return out;
}

void LocalTranscript::write(const std::filesystem::path& path) const {
  const std::string data = jsonData();
  const std::filesystem::path part = path.string() + ".part";
  {
    std::ofstream file(part, std::ios::binary | std::ios::trunc);
    if (!file) {
      throw platform::Error("NSCocoaErrorDomain", 513,
                            "You don't have permission to save the file \"" +
                                part.filename().string() + "\".");
    }
    file.write(data.data(), static_cast<std::streamsize>(data.size()));
    file.flush();
    if (!file) {
      throw platform::Error("NSCocoaErrorDomain", 640,
                            "The file \"" + part.filename().string() +
                                "\" couldn't be saved because there isn't enough space.");
    }
  }
  std::error_code ec;
  std::filesystem::rename(part, path, ec);
  if (ec) {
    throw platform::Error("NSCocoaErrorDomain", 512,
                          "The file \"" + path.filename().string() +
                              "\" couldn't be saved: " + ec.message() + ".");
  }
}

}  // namespace parlune
