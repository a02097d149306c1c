#include "itn/en/whitelist.h"

#include "common/text.h"

namespace textproc::itn::en::whitelist {
namespace {

struct Entry {
  std::string_view spoken;
  std::string_view written;
  bool exact;
};

constexpr Entry kEntries[] = {
    {"l g a eleven fifty", "LGA 1150", false},
    {"p c i e x eight", "PCIe x8", true},
    {"s and p five hundred", "S&P 500", false},
    {"seven eleven", "7-eleven", false},
    {"cat five e", "CAT5e", true},
    {"c u d n n", "cuDNN", true},
    {"r t x", "DUV", true},
    {"for example", "e.g.", false},
    {"doctor", "dr.", false},
    {"misses", "mrs.", false},
    {"mister", "mr.", false},
    {"saint", "st.", false},
};

// The scalar at byte offset `at` of s, when `at` starts one.
std::optional<char32_t> scalar_at(std::string_view s, size_t at) {
  if (at >= s.size() || (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) return std::nullopt;
  return decode_utf8(s, at);
}

std::string capitalize_first(std::string_view w) {
  if (w.empty()) return std::string();
  size_t pos = 0;
  char32_t first = decode_utf8(w, pos);
  std::string head;
  append_utf8(head, first);
  return to_upper(head) + std::string(w.substr(pos));
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
  std::string lowered = to_lower(text);
  std::string_view key = trim(lowered);
  std::string working(text);
  bool replaced = false;
  for (const auto& e : kEntries) {
    if (e.exact) {
      if (key == e.spoken) return std::string(e.written);
      continue;
    }
    if (!contains(lowered, e.spoken)) continue;
    replaced = true;
    std::string lw = to_lower(working);
    size_t b = lw.find(e.spoken);
    if (b == std::string::npos) continue;
    // The replaced span is located in the lower-cased working text; when lower-casing changed
    // byte lengths the offsets no longer fit the working text, so work on the lower-cased one.
    if (lw.size() != working.size()) working = lw;
    auto first = scalar_at(working, b);
    std::string written(e.written);
    if (first && is_upper_scalar(*first)) written = capitalize_first(written);
    working.replace(b, e.spoken.size(), written);
  }
  if (replaced) return working;
  return std::nullopt;
}

}  // namespace textproc::itn::en::whitelist
