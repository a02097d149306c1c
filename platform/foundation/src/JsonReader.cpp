#include "foundation/JsonReader.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/FileManager.h"
#include "foundation/JsonError.h"
#include "foundation/PrintableText.h"

namespace foundation {

namespace {

[[noreturn]] void refuse(const std::string& detail) {
  throw JsonError(JsonError::Code::dataCorrupted, "", detail);
}

void checkSize(std::size_t size, const JsonReader::Options& options) {
  if (size > options.maxBytes) {
    refuse("The given data was not valid JSON. The text is " + std::to_string(size) +
           " bytes long, more than the " + std::to_string(options.maxBytes) + " accepted.");
  }
}

// The parser calls back with the number of open containers before each one starts, so the
// parse stops at the first level too many, before it is built.
template <class Document>
Document parseBounded(std::string_view text, const JsonReader::Options& options) {
  checkSize(text.size(), options);
  const std::size_t maxDepth = options.maxDepth;
  auto limitDepth = [maxDepth](int depth, nlohmann::detail::parse_event_t event, Document&) {
    if ((event == nlohmann::detail::parse_event_t::object_start ||
         event == nlohmann::detail::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= maxDepth) {
      refuse("The given data was not valid JSON. Arrays and objects are nested deeper than " +
             std::to_string(maxDepth) + " levels.");
    }
    return true;
  };
  try {
    return Document::parse(text.begin(), text.end(), limitDepth);
  } catch (const nlohmann::json::exception& e) {
    // The parser's message quotes the bytes it stopped at, which may be anything.
    refuse("The given data was not valid JSON. " + printableText(e.what()));
  }
}

// Builds an ordered document from the parser's events. The library's own builder inserts each
// member by a search of the members before it, which makes an object of n members cost n^2
// (a lexicon of 200 000 words took most of a minute): here a member is appended directly, and
// an object past a few members keeps an index of its keys for the duplicates test. A repeated
// key keeps its first place and takes the last value, as the library's builder does.
class OrderedBuilder {
 public:
  using Document = nlohmann::ordered_json;

  explicit OrderedBuilder(std::size_t maxDepth) : maxDepth_(maxDepth) {}

  Document take() { return std::move(root_); }

  bool null() { return place(Document(nullptr)); }
  bool boolean(bool value) { return place(Document(value)); }
  bool number_integer(Document::number_integer_t value) { return place(Document(value)); }
  bool number_unsigned(Document::number_unsigned_t value) { return place(Document(value)); }
  bool number_float(Document::number_float_t value, const std::string&) {
    return place(Document(value));
  }
  bool string(std::string& value) { return place(Document(std::move(value))); }
  // JSON text has no binary values; the parser never calls this for it.
  bool binary(Document::binary_t&) { return place(Document()); }

  bool start_object(std::size_t) { return open(Document::object()); }
  bool start_array(std::size_t) { return open(Document::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    Frame& frame = frames_.back();
    auto& members = frame.container->get_ref<Document::object_t&>();
    auto& list = static_cast<Document::object_t::Container&>(members);
    std::optional<std::size_t> found;
    if (!frame.index.empty()) {
      found = frame.find(list, name);
    } else {
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].first == name) {
          found = i;
          break;
        }
      }
    }
    if (found) {
      slot_ = &list[*found].second;
      return true;
    }
    list.emplace_back(std::move(name), nullptr);
    if (!frame.index.empty() || list.size() > kIndexedFrom) frame.add(list, list.size() - 1);
    slot_ = &list.back().second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    // The parser's message quotes the bytes it stopped at, which may be anything.
    refuse("The given data was not valid JSON. " + printableText(error.what()));
  }

 private:
  static constexpr std::size_t kIndexedFrom = 16;

  // An open container; an object past a few members also has an index of its keys: an open
  // addressing table of member positions (plus one; 0 is a free slot), compared by the keys in
  // the object itself, so no key is copied.
  struct Frame {
    using List = Document::object_t::Container;
    Document* container;
    std::vector<std::uint32_t> index;

    static std::size_t hash(const std::string& key) { return std::hash<std::string>()(key); }

    std::optional<std::size_t> find(const List& list, const std::string& key) const {
      const std::size_t mask = index.size() - 1;
      for (std::size_t at = hash(key) & mask;; at = (at + 1) & mask) {
        if (index[at] == 0) return std::nullopt;
        if (list[index[at] - 1].first == key) return index[at] - 1;
      }
    }

    // Indexes the member at `position`; a table growing past half full is made anew, four
    // times the members in size, with every member before it.
    void add(const List& list, std::size_t position) {
      if (index.empty() || 2 * (position + 1) > index.size()) {
        index.assign(std::bit_ceil(std::max<std::size_t>(64, 4 * (position + 1))), 0);
        for (std::size_t i = 0; i < position; ++i) place(list, i);
      }
      place(list, position);
    }

    void place(const List& list, std::size_t position) {
      const std::size_t mask = index.size() - 1;
      std::size_t at = hash(list[position].first) & mask;
      while (index[at] != 0) at = (at + 1) & mask;
      index[at] = static_cast<std::uint32_t>(position + 1);
    }
  };

  // Puts a value where the document expects the next one; returns where it went.
  Document* put(Document&& value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Document& container = *frames_.back().container;
    if (container.is_array()) {
      auto& elements = container.get_ref<Document::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  bool place(Document&& value) {
    put(std::move(value));
    return true;
  }

  bool open(Document&& empty) {
    if (frames_.size() >= maxDepth_) {
      refuse("The given data was not valid JSON. Arrays and objects are nested deeper than " +
             std::to_string(maxDepth_) + " levels.");
    }
    frames_.push_back(Frame{put(std::move(empty)), {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  std::size_t maxDepth_;
  Document root_;
  std::vector<Frame> frames_;
  Document* slot_ = nullptr;
};

}  // namespace

nlohmann::json JsonReader::read(std::string_view text) const {
  return parseBounded<nlohmann::json>(text, options_);
}

nlohmann::ordered_json JsonReader::readOrdered(std::string_view text) const {
  checkSize(text.size(), options_);
  OrderedBuilder builder(options_.maxDepth);
  nlohmann::ordered_json::sax_parse(text.begin(), text.end(), &builder);
  return builder.take();
}

nlohmann::json JsonReader::readFile(const std::filesystem::path& file) const {
  // A device or a pipe has no size to check and may never end.
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    refuse("The given data was not valid JSON. " + file.string() + " is not a regular file.");
  }
  const auto size = std::filesystem::file_size(file, ec);
  if (!ec) checkSize(static_cast<std::size_t>(size), options_);
  return read(FileManager::readFile(file));
}

}  // namespace foundation
