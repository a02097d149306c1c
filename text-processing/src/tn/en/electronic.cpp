/*
 * Reads web addresses, e-mail addresses, dotted number groups and slash-joined words aloud, and
 * returns nullopt for other text. parse tries the shapes in a fixed order and the first that fits
 * decides the reading. Hosts go through host_rule, which hands whatever follows the first slash to
 * path_rule, and both leave the single pieces to read_electronic_piece.
 */
#include "tn/en/electronic.h"

#include <vector>

#include "common/text.h"
#include "tn/en/electronic_segments.h"

namespace textproc::tn::en::electronic {
namespace {

std::string path_rule(std::string_view text, bool k) {
  std::vector<std::string> items;
  std::string segment;
  auto flush = [&]() {
    if (!segment.empty()) items.push_back(read_electronic_piece(segment, k, false));
    segment.clear();
  };
  for (char c : text) {
    if (c == '.' || c == '/' || c == ':') {
      flush();
      items.emplace_back(c == '.' ? "dot" : c == '/' ? "slash" : "colon");
    } else {
      segment += c;
    }
  }
  flush();
  // A known extension right after a final dot is capitalised: "index.html" reads "index dot HTML".
  if (items.size() >= 2 && items[items.size() - 2] == "dot" &&
      file_extensions().count(ascii_lower(items.back())))
    items.back() = ascii_upper(items.back());
  return join(items, " ");
}

std::string host_rule(std::string_view text, bool k) {
  size_t slash = text.find('/');
  // Without a slash, substr(0, npos) takes the whole text as the host.
  std::string_view host = text.substr(0, slash);
  auto labels = split_all(host, ".");
  std::vector<std::string> words;
  for (size_t i = 0; i < labels.size(); ++i)
    words.push_back(read_electronic_piece(labels[i], k, i + 1 == labels.size()));
  std::string out = join(words, " dot ");
  if (slash != std::string_view::npos) out += " slash " + path_rule(text.substr(slash + 1), k);
  return out;
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  char first = t.front(), last = t.back();
  if (!(is_ascii_letter(first) || is_ascii_digit(first))) return std::nullopt;
  if (!(is_ascii_letter(last) || is_ascii_digit(last) || last == '/')) return std::nullopt;

  // "yes/no" reads "yes slash no". Text with a dot or an @ is left to the address shapes below,
  // and "and/or" matches none of those, so it ends in nullopt.
  if (contains(t, "/") && !contains(t, ".") && !contains(t, "@") && ascii_lower(t) != "and/or") {
    auto pieces = split_all(t, "/");
    bool ok = pieces.size() >= 2;
    for (auto p : pieces) ok = ok && all_letters(p);
    if (ok) {
      std::vector<std::string> lower;
      for (auto p : pieces) lower.push_back(ascii_lower(p));
      return join(lower, " slash ");
    }
  }
  if (contains_white_space(t)) return std::nullopt;

  auto quads = split_all(t, ".");
  if (quads.size() == 4) {
    bool ip = true;
    for (auto q : quads) ip = ip && all_digits(q) && q.size() <= 3;
    if (ip) {
      std::vector<std::string> pieces(quads.begin(), quads.end());
      return join(spell_digit_pieces(pieces), " dot ");
    }
  }

  if (size_t at = t.find('@'); at != std::string_view::npos) {
    std::string_view local = t.substr(0, at);
    std::string_view domain = t.substr(at + 1);
    if (local.empty() || domain.empty() || contains(domain, "@")) return std::nullopt;
    return join(read_pieces_split(local, '.'), " dot ") + " at " + host_rule(domain, true);
  }

  std::string lower = ascii_lower(t);
  for (std::string_view protocol : {"https", "http", "ftp", "file"}) {
    if (lower.starts_with(protocol) && lower.size() > protocol.size() &&
        lower[protocol.size()] == ':') {
      std::string spoken = protocol == "file" ? "file" : ascii_upper(protocol);
      return spoken + " " + path_rule(t.substr(protocol.size()), true);
    }
  }
  if (lower.starts_with("www.")) return path_rule(t, true);

  std::string_view host = t.substr(0, t.find('/'));
  auto labels = split_all(host, ".");
  if (labels.size() >= 2) {
    bool ok = true;
    for (auto l : labels) ok = ok && !l.empty();
    std::string_view tld = labels.back();
    ok = ok && tld.size() >= 2 && tld.size() <= 4 && all_letters(tld);
    // Some label before the last must contain a letter; otherwise "12.kg" would pass as a host.
    bool letter_before = false;
    for (size_t i = 0; i + 1 < labels.size(); ++i)
      for (char c : labels[i]) letter_before = letter_before || is_ascii_letter(c);
    if (ok && letter_before) return host_rule(t, false);
  }
  return std::nullopt;
}

}  // namespace textproc::tn::en::electronic
