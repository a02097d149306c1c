#include "Tagged.h"

#include <fstream>

namespace textproc::grammars {
namespace {

constexpr std::string_view kAsciiPunct = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
constexpr std::string_view kWhiteSpace = " \t\n\r";

// One UTF-8 character of two to four bytes.
Fst wideChar() {
  const Fst cont = byteRange(0x80, 0xBF);
  return (byteRange(0xC2, 0xDF) + cont) | (byteRange(0xE0, 0xEF) + cont + cont) |
         (byteRange(0xF0, 0xF4) + cont + cont + cont);
}

// A character that may begin or end a word: not white space and not ASCII punctuation. Wide
// marks may ("¿Qué", "«Bonjour»" stay whole words); after a number they split off, since a
// class reading with a separate mark is cheaper than one copied word.
Fst wordEdge() {
  std::string except(kAsciiPunct);
  except += kWhiteSpace;
  for (int b = 0x80; b <= 0xF4; ++b) except.push_back(static_cast<char>(b));
  return anyByteExcept(except) | optimizedAcceptor(wideChar());
}

}  // namespace

Fst field(const std::string& key, const Fst& value) {
  return insert(key + ": \"") + value + insert("\" ");
}

Fst token(const std::string& cls, const Fst& fields) {
  return insert("tokens { " + cls + " { ") + fields + insert("} } ");
}

Fst nameToken(const Fst& copy) { return insert("tokens { name: \"") + copy + insert("\" } "); }

Fst spaces() { return star(remove(" ")); }

Fst vfield(const std::string& key, const Fst& value) {
  return remove(key + ":") + spaces() + remove("\"") + value + remove("\"");
}

Fst vclass(const std::string& cls, const Fst& fields) {
  return remove(cls) + spaces() + remove("{") + spaces() + fields + spaces() + remove("}");
}

Fst verbalizer(const Fst& classBodies) {
  const Fst nameBody =
      remove("name:") + spaces() + remove("\"") + plus(anyByteExcept("")) + remove("\"");
  const Fst sp = spaces();
  return finished(sp + remove("tokens") + sp + remove("{") + sp + (nameBody | classBodies) + sp +
                  remove("}") + sp);
}

const std::vector<std::string>& wideMarks() {
  static const std::vector<std::string> marks = {
      "\u00AB", "\u00BB", "\u00BF", "\u00A1", "\u201E", "\u201C", "\u201D", "\u2018",
      "\u2019", "\u2014", "\u2013", "\u2026", "\u0964", "\u0965", "\u3002", "\u3001",
      "\uFF0C", "\uFF01", "\uFF1F", "\uFF1A", "\uFF1B", "\u300C", "\u300D", "\u300E",
      "\u300F", "\uFF08", "\uFF09", "\u3010", "\u3011", "\u00B7"};
  return marks;
}

Fst whiteSpace() { return oneOf(kWhiteSpace); }

Fst spacedSentence(const Fst& cores, const Fst& nonFinal, const Fst& phrases) {
  const Fst punct = weighted(nameToken(oneOf(kAsciiPunct) | anyOf(wideMarks())), cost::kPunct);
  const Fst edge = wordEdge();
  const Fst word = edge + optional(star(anyByteExcept(kWhiteSpace)) + edge);
  // The classes share most of their prefixes (digits); a deterministic union keeps the number
  // of paths alive at each input position small.
  // A copied word and the phrases that begin with one share that beginning.
  const Fst core = optimizedTransducer(cores) |
                   optimizedTransducer(phrases | weighted(nameToken(word), cost::kWord));
  auto chunkOf = [&](const Fst& c) {
    return star(punct + insert(" ")) + c + star(insert(" ") + punct);
  };
  const Fst onlyPunct = punct + star(insert(" ") + punct);
  const Fst chunk = chunkOf(core) | onlyPunct;
  const Fst nonFinalChunk = chunkOf(optimizedTransducer(nonFinal));
  const Fst gap = deleting(plus(whiteSpace()));
  const Fst sep = gap + insert(" ");
  return finished(optional(gap) + star((chunk | nonFinalChunk) + sep) + chunk + optional(gap));
}

Fst unspacedRun() {
  // Runs of other text stop at digits, ASCII or full-width, and at the common fraction
  // characters ("½"), so that every number is read.
  std::string except = "0123456789\"";
  for (int b = 0x80; b <= 0xF4; ++b) except.push_back(static_cast<char>(b));
  Fst numberStarts = nothing();
  for (int k = 0; k <= 9; ++k)
    numberStarts =
        numberStarts | acceptor(std::string{'\xEF', '\xBC', static_cast<char>(0x90 + k)});
  for (const char* glyph : {"\u00BC", "\u00BD", "\u00BE"})
    numberStarts = numberStarts | acceptor(glyph);
  for (int b = 0x93; b <= 0x9E; ++b)  // U+2153 to U+215E
    numberStarts = numberStarts | acceptor(std::string{'\xE2', '\x85', static_cast<char>(b)});
  const Fst wideOther = difference(optimizedAcceptor(wideChar()), optimizedAcceptor(numberStarts));
  return optimizedAcceptor(plus(anyByteExcept(except) | wideOther));
}

Fst unspacedSentence(const Fst& classes) {
  const Fst run = unspacedRun();
  const Fst quote = weighted(nameToken(acceptor("\"")), cost::kPunct);
  const Fst tok = optimizedTransducer(classes) | weighted(nameToken(run), cost::kWord) | quote;
  return finished(plus(tok));
}

Fst passThroughWith(const Fst& rewrites) {
  return finished(star(weighted(anyByteExcept(""), 0.1f) | rewrites));
}

Table Tables::read(const std::string& relative, std::size_t minColumns) const {
  const auto path = root_ / relative;
  std::ifstream in(path);
  if (!in) throw GrammarError("cannot read word table " + path.string());
  Table rows;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> row;
    std::size_t from = 0;
    for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1) {
      row.push_back(line.substr(from, tab - from));
    }
    row.push_back(line.substr(from));
    if (row.size() < minColumns) {
      throw GrammarError(path.string() + ":" + std::to_string(number) + ": expected " +
                         std::to_string(minColumns) + " tab-separated columns");
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Fst Tables::map(const std::string& relative, float cost) const {
  std::vector<MapEntry> entries;
  for (const auto& row : read(relative)) entries.push_back({row[0], row[1], cost});
  return stringMap(entries);
}

}  // namespace textproc::grammars
