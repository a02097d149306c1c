/*
 * Runs text through compiled grammars with OpenFST, loading each grammar from its gzip member on
 * first use and keeping it for the life of the process. speak classifies the text, splits the
 * result into tokens, verbalizes each one and joins the pieces before tidying spaces and
 * punctuation. Every grammar step goes through applyGrammar, which works on bytes, so UTF-8 text
 * passes as several labels per character.
 */
#include "GrammarPipeline.h"

#include <fst/fstlib.h>
#include <zlib.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace textproc::testing {
namespace {

using Fst = fst::StdVectorFst;

// Decompresses up to the end of the first gzip member. Truncated input cannot loop forever: once
// no progress is possible, inflate returns Z_BUF_ERROR, which lands in the throwing branch.
std::string gunzip(const std::string& packed) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  zs.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  char buf[1 << 16];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw std::runtime_error("corrupt gzip member");
    }
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return out;
}

// The lock covers loading as well, so two threads cannot read the same grammar twice. The returned
// reference outlives the lock because entries are not erased from the static map. A failed load
// leaves the slot null, and the next call tries again.
const Fst& grammar(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Fst>> loaded;
  std::lock_guard<std::mutex> lock(mu);
  auto& slot = loaded[name];
  if (!slot) {
    const std::string path = std::string(TEXTPROC_GRAMMAR_MEMBERS_DIR) + "/" + name + ".gz";
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing grammar member " + path);
    std::ostringstream packed;
    packed << in.rdbuf();
    std::istringstream raw(gunzip(packed.str()));
    slot.reset(Fst::Read(raw, fst::FstReadOptions(name)));
    if (!slot) throw std::runtime_error("unreadable grammar " + name);
  }
  return *slot;
}

// The top-level `tokens { ... }` fields of a classifier output, each as its own text. A quoted
// value ends at a quote followed by a space or the end, as the driver reads it.
std::vector<std::string> splitTokens(const std::string& tagged) {
  std::vector<std::string> tokens;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < tagged.size(); ++i) {
    const char c = tagged[i];
    if (c == ':') {
      std::size_t j = i + 1;
      while (j < tagged.size() && tagged[j] == ' ') ++j;
      if (j < tagged.size() && tagged[j] == '"') {
        // A quote inside a value does not end it: in `name: "a"b" }` the one after a is followed
        // by b, so the scan goes on to the next.
        for (j = j + 1; j < tagged.size(); ++j) {
          if (tagged[j] == '"' && (j + 1 == tagged.size() || tagged[j + 1] == ' ')) break;
        }
        // Jumping to the closing quote keeps braces inside a value from changing the depth.
        i = j;
      }
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // Only a brace that returns to depth 0 ends a token; nested fields stay within it. The next
      // token starts right after, including its leading space.
      if (--depth == 0) {
        tokens.push_back(tagged.substr(start, i + 1 - start));
        start = i + 1;
      }
    }
  }
  return tokens;
}

std::string collapseSpaces(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  const auto b = out.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return out.substr(b, out.find_last_not_of(' ') + 1 - b);
}

// Searching resumes after the inserted text, so a replacement containing the search string is not
// replaced again. The search string must not be empty.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) {
    s.replace(p, from.size(), to);
  }
}

}  // namespace

// The text becomes a chain of states with one arc per byte, which is composed with the grammar;
// the cheapest path through the result spells the output. A path that writes nothing is reported
// as no result, just like a rejection.
std::optional<std::string> applyGrammar(const std::string& name, const std::string& text) {
  const Fst& g = grammar(name);
  Fst input;
  auto s = input.AddState();
  input.SetStart(s);
  for (unsigned char b : text) {
    auto n = input.AddState();
    input.AddArc(s, fst::StdArc(b, b, fst::TropicalWeight::One(), n));
    s = n;
  }
  input.SetFinal(s, fst::TropicalWeight::One());
  Fst composed;
  fst::Compose(input, g, &composed);
  Fst best;
  fst::ShortestPath(composed, &best);
  if (best.Start() == fst::kNoStateId) return std::nullopt;
  std::string out;
  // The shortest path is a single chain, so following the first arc of each state until a final
  // one visits all of it.
  for (auto state = best.Start(); best.Final(state) == fst::TropicalWeight::Zero();) {
    fst::ArcIterator<Fst> it(best, state);
    if (it.Done()) return std::nullopt;
    // Epsilon outputs add no byte.
    if (it.Value().olabel != 0) out.push_back(static_cast<char>(it.Value().olabel));
    state = it.Value().nextstate;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string speak(const std::string& language, const std::string& text) {
  const auto tagged = applyGrammar(language + "_classify.fst", text);
  if (!tagged) return text;
  const std::string sep = (language == "ja" || language == "zh") ? "" : " ";
  std::string joined;
  bool first = true;
  // A token the verbalizer rejects adds no text, but its separator is still inserted; the doubled
  // spaces this can leave are collapsed below.
  for (const auto& tok : splitTokens(*tagged)) {
    const auto spoken = applyGrammar(language + "_verbalize.fst", tok);
    if (!first) joined += sep;
    first = false;
    joined += spoken ? *spoken : std::string();
  }
  std::string out = collapseSpaces(joined);
  if (language == "en" || language == "hi") {
    // When post-processing rejects the text, the joined form is kept.
    if (auto post = applyGrammar(language + "_postprocess.fst", out)) out = *post;
  }
  // Adding 1 to the pointer skips the space, so "Hello , world ." becomes "Hello, world."
  for (const char* p : {" .", " ,", " !", " ?", " ;", " :"}) replaceAll(out, p, p + 1);
  return out;
}

}  // namespace textproc::testing
