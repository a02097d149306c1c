/*
 * Derives the body length and media type from the raw header fields, reporting -1 or nullopt when
 * the field is absent.
 */
#include "urlsession/HTTPURLResponse.h"

#include <cctype>
#include <charconv>

namespace urlsession {

std::int64_t HTTPURLResponse::expectedContentLength() const {
  auto text = value("Content-Length");
  if (!text) return -1;
  // Repeated identical fields read as "n, n"; the first one decides.
  std::string_view view(*text);
  // "42, 42" is cut to "42"; without a comma find gives npos and the whole text stays.
  view = view.substr(0, view.find(','));
  while (!view.empty() && std::isspace(static_cast<unsigned char>(view.front())))
    view.remove_prefix(1);
  while (!view.empty() && std::isspace(static_cast<unsigned char>(view.back())))
    view.remove_suffix(1);
  std::int64_t length = -1;
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), length);
  // Empty text, trailing characters as in "12abc", overflow and negative numbers all count as an
  // unknown length.
  if (ec != std::errc() || end != view.data() + view.size() || length < 0) return -1;
  return length;
}

std::optional<std::string> HTTPURLResponse::mimeType() const {
  auto text = value("Content-Type");
  if (!text) return std::nullopt;
  std::string type = text->substr(0, text->find(';'));
  while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back()))) type.pop_back();
  std::size_t start = 0;
  while (start < type.size() && std::isspace(static_cast<unsigned char>(type[start]))) ++start;
  type.erase(0, start);
  // "Text/HTML; charset=utf-8" ends up as "text/html", so callers can compare it directly.
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type;
}

}  // namespace urlsession
