/*
 * Reads the text of an ML program into the Program tree by recursive descent. The grammar methods
 * call one another over a shared cursor, line count and nesting depth, and they lean on small
 * scanning helpers that skip spaces and comments before they look at a character. Statements hold
 * blocks and blocks hold statements, while values go through expr(), which picks a form from the
 * next character or word. Names stay plain text and are not checked against definitions. A
 * mismatch throws through fail(), so a caller gets a whole tree or none.
 */
#include "mil/MilParser.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "coreml/Float16.h"
#include "coreml/MLModelError.h"
#include "foundation/PrintableText.h"

namespace coreml::mil {

namespace {

// The grammar recurses on the C++ stack, so this limit turns text with endless opening brackets
// into a parse error instead of a stack overflow.
constexpr int kMaxDepth = 64;
// 67,108,864 values. The check runs after each element of a bracketed list, so an oversized
// literal stops while it is being read, not after it has been collected.
constexpr std::int64_t kMaxLiteralElements = std::int64_t{1} << 26;

class Parser {
 public:
  // Keeps a view, not a copy: the text has to stay alive until program() returns. The tree itself
  // holds its own strings.
  explicit Parser(std::string_view text) : s_(text) {}

  Program program() {
    Program p;
    expectWord("program");
    expect('(');
    // The version is kept as raw text, quotes included. scanUntil stops at a line break too, so
    // the closing parenthesis has to be on the same line.
    p.version = scanUntil(')');
    expect(')');
    if (peek('[')) p.attributes = attributes();
    expect('{');
    while (!peek('}')) {
      if (atEnd()) fail("'}' closing the program");
      p.functions.push_back(function());
    }
    expect('}');
    skipSpace();
    if (!atEnd()) fail("the end of the program");
    return p;
  }

 private:
  // ---- scanning -----------------------------------------------------------------------
  bool atEnd() const { return pos_ >= s_.size(); }

  // Moves the shared cursor, so even the peek methods advance past spaces and comments. A comment
  // is skipped up to its line break, not through it; the next turn of the loop then counts that
  // line.
  void skipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  bool peek(char c) {
    skipSpace();
    return pos_ < s_.size() && s_[pos_] == c;
  }

  bool accept(char c) {
    if (peek(c)) {
      ++pos_;
      return true;
    }
    return false;
  }

  void expect(char c) {
    if (!accept(c)) fail(std::string("'") + c + "'");
  }

  static bool identStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
  // A dot belongs to a name after the first character, so "a.b" is read as one identifier.
  static bool identChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
  }

  bool peekIdent() {
    skipSpace();
    return pos_ < s_.size() && identStart(s_[pos_]);
  }

  std::string ident() {
    skipSpace();
    if (atEnd() || !identStart(s_[pos_])) fail("a name");
    std::size_t start = pos_;
    while (pos_ < s_.size() && identChar(s_[pos_])) ++pos_;
    if (pos_ - start > 4096) fail("a shorter name");
    return std::string(s_.substr(start, pos_ - start));
  }

  // The identifier at the cursor without consuming it ("" when none).
  std::string peekWord() {
    skipSpace();
    std::size_t p = pos_;
    if (p >= s_.size() || !identStart(s_[p])) return {};
    while (p < s_.size() && identChar(s_[p])) ++p;
    return std::string(s_.substr(pos_, p - pos_));
  }

  // The character right after the identifier at the cursor (after spaces).
  char charAfterWord() {
    // Looks ahead without moving past the word, so line_ must not change here. Unlike skipSpace,
    // this passes over spaces only: a comment between the word and the next character is returned
    // as '/'.
    skipSpace();
    std::size_t p = pos_;
    while (p < s_.size() && identChar(s_[p])) ++p;
    while (p < s_.size() && std::isspace(static_cast<unsigned char>(s_[p]))) ++p;
    return p < s_.size() ? s_[p] : '\0';
  }

  // Compares the whole identifier, so "function" does not pass for "func".
  void expectWord(const char* w) {
    std::string got = peekWord();
    if (got != w) fail(std::string("'") + w + "'");
    pos_ += got.size();
  }

  std::string scanUntil(char c) {
    skipSpace();
    std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] != c && s_[pos_] != '\n') ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  std::string stringLiteral() {
    skipSpace();
    if (!accept('"')) fail("a string");
    std::string out;
    while (true) {
      if (atEnd() || s_[pos_] == '\n') fail("the end of the string");
      char c = s_[pos_++];
      if (c == '"') break;
      if (c == '\\') {
        if (atEnd()) fail("an escaped character");
        char e = s_[pos_++];
        switch (e) {
          case 'n':
            out += '\n';
            break;
          case 't':
            out += '\t';
            break;
          default:
            out += e;
            break;
        }
      } else {
        out += c;
      }
      if (out.size() > (1u << 20)) fail("a shorter string");
    }
    return out;
  }

  bool peekNumber() {
    skipSpace();
    if (atEnd()) return false;
    char c = s_[pos_];
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') return true;
    // A sign counts only when a digit, a dot or the start of inf or nan follows, so the '-' of
    // "->" is not taken for a number.
    if ((c == '-' || c == '+') && pos_ + 1 < s_.size()) {
      char d = s_[pos_ + 1];
      return std::isdigit(static_cast<unsigned char>(d)) || d == '.' || d == 'i' || d == 'n' ||
             d == 'I' || d == 'N';
    }
    // The whole word has to match, so a variable called "info" is still read as a name.
    std::string w = peekWord();
    return w == "inf" || w == "nan" || w == "INF" || w == "NAN";
  }

  // A number token as text ("-inf", "1.5e-3", "0x1p-4", "42").
  std::string numberToken() {
    // Collects characters loosely and leaves it to the caller's conversion to reject a malformed
    // token such as "12ab".
    skipSpace();
    std::size_t start = pos_;
    if (pos_ < s_.size() && (s_[pos_] == '-' || s_[pos_] == '+')) ++pos_;
    bool hex =
        pos_ + 1 < s_.size() && s_[pos_] == '0' && (s_[pos_ + 1] == 'x' || s_[pos_ + 1] == 'X');
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      char prev = pos_ > start ? s_[pos_ - 1] : '\0';
      // A sign continues the token only straight after the exponent letter: "1e-5" is one token,
      // but "1-5" stops after "1". In hexadecimal 'e' is a digit, so only 'p' introduces an
      // exponent there.
      bool exponentSign = (c == '-' || c == '+') &&
                          (hex ? (prev == 'p' || prev == 'P') : (prev == 'e' || prev == 'E'));
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || exponentSign) {
        ++pos_;
      } else {
        break;
      }
      if (pos_ - start > 64) fail("a shorter number");
    }
    if (pos_ == start) fail("a number");
    return std::string(s_.substr(start, pos_ - start));
  }

  double parseDouble(const std::string& tok) {
    std::string t = tok;
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const char* b = t.c_str();
    char* e = nullptr;
    double v = std::strtod(b, &e);
    // The conversion has to use up the whole token, otherwise trailing letters would be dropped
    // silently.
    if (e == b || *e != '\0') fail("a number instead of '" + tok + "'");
    return v;
  }

  std::int64_t parseInt(const std::string& tok) {
    double d = parseDouble(tok);
    // The 9.0e18 bound lies below the int64 limit of about 9.22e18, so the cast at the end of this
    // method stays in range.
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e18) {
      fail("an integer instead of '" + tok + "'");
    }
    const char* b = tok.c_str();
    char* e = nullptr;
    errno = 0;
    // Doubles are exact only up to 2^53, so plain digits are read again as an integer:
    // 9007199254740993 would otherwise become 9007199254740992. For "1e3" strtoll stops at the
    // 'e', and the double supplies 1000.
    long long v = std::strtoll(b, &e, 10);
    if (e != b && *e == '\0' && errno == 0) return v;
    return static_cast<std::int64_t>(d);
  }

  // Reports the cursor's current place, which is after the offending token when that token was
  // already consumed. It never returns, so callers go on without checking for failure.
  [[noreturn]] void fail(const std::string& expected) {
    std::string near;
    if (pos_ < s_.size()) {
      std::size_t n = std::min<std::size_t>(24, s_.size() - pos_);
      near = std::string(s_.substr(pos_, n));
      auto nl = near.find('\n');
      if (nl != std::string::npos) near.resize(nl);
      // A damaged file's bytes (terminal escape sequences among them) are quoted escaped.
      near = foundation::printableText(near);
    }
    throw MLModelError(
        MLModelError::Code::io,
        "model.mil line " + std::to_string(line_) + ": expected " + expected +
            (near.empty() ? std::string(" at the end of the text") : " near \"" + near + "\""));
  }

  // Counts one level for as long as a recursive call lasts. The levels add up across kinds of
  // nesting: "[[1]]" takes four, one for expr() and three for literalValues().
  struct DepthGuard {
    Parser& p;
    explicit DepthGuard(Parser& parser) : p(parser) {
      if (++p.depth_ > kMaxDepth) p.fail("less nesting");
    }
    ~DepthGuard() { --p.depth_; }
  };

  // ---- grammar ------------------------------------------------------------------------
  std::map<std::string, Expr> attributes() {
    std::map<std::string, Expr> out;
    expect('[');
    if (accept(']')) return out;
    do {
      std::string key = ident();
      expect('=');
      // A repeated key keeps its last value.
      out[key] = expr();
    } while (accept(','));
    expect(']');
    return out;
  }

  bool isTypeWord(const std::string& w) {
    DType d;
    return w == "tensor" || w == "state" || w == "list" || w == "tuple" || w == "dict" ||
           parseDType(w, d);
  }

  TypeSpec type() {
    DepthGuard guard(*this);
    TypeSpec t;
    std::string w = ident();
    if (w == "tensor") {
      expect('<');
      std::string d = ident();
      if (!parseDType(d, t.dtype)) fail("an element type instead of '" + d + "'");
      expect(',');
      // Here dims stays empty just as for a scalar tensor "[]"; rankKnown is what tells the two
      // apart.
      if (accept('*')) {
        t.rankKnown = false;
      } else {
        expect('[');
        if (!accept(']')) {
          do {
            if (accept('?')) {
              t.dims.push_back(-1);
            } else if (peekIdent()) {
              // The symbol's name is dropped, so two dimensions written with the same symbol both
              // become -1 and their equality is not recorded.
              ident();
              t.dims.push_back(-1);
            } else {
              std::int64_t v = parseInt(numberToken());
              if (v < 0) fail("a dimension of at least 0");
              t.dims.push_back(v);
            }
            if (t.dims.size() > 16) fail("a rank of at most 16");
          } while (accept(','));
          expect(']');
        }
      }
      expect('>');
      t.kind = TypeSpec::Kind::tensor;
      return t;
    }
    if (w == "state") {
      expect('<');
      TypeSpec inner = type();
      expect('>');
      if (inner.kind != TypeSpec::Kind::tensor) fail("a tensor type inside state<>");
      // The tensor's element type and dimensions stay directly on the returned type; only its kind
      // changes. A state inside a state is refused by the check above.
      inner.kind = TypeSpec::Kind::state;
      return inner;
    }
    // This test comes before the element type lookup, so an unknown word followed by '<' is
    // skipped instead of refused.
    if (w == "list" || w == "tuple" || w == "dict" || peek('<')) {
      // Composite (and any future parameterised) types are only skipped over: their values
      // are parsed structurally.
      expect('<');
      int nest = 1;
      while (nest > 0) {
        if (atEnd()) fail("'>'");
        char c = s_[pos_++];
        if (c == '<') ++nest;
        if (c == '>') --nest;
        // This loop moves the cursor without skipSpace, so it counts line breaks itself to keep
        // later error messages on the right line.
        if (c == '\n') ++line_;
      }
      t.kind = TypeSpec::Kind::other;
      return t;
    }
    if (!parseDType(w, t.dtype)) fail("a type instead of '" + w + "'");
    t.kind = TypeSpec::Kind::scalar;
    return t;
  }

  // Values inside a typed literal: nested [..] lists, a scalar, or bare values.
  void literalValues(DType dtype, std::vector<double>& nums, std::vector<std::string>& strs,
                     Shape& shape, int level, std::vector<Shape>& levelShapes) {
    DepthGuard guard(*this);
    // Values are appended in text order while each list records its length under its level.
    // "[[1,2],[3,4]]" gives the numbers 1, 2, 3, 4 and the level lengths {2} and {2,2}.
    if (accept('[')) {
      std::int64_t n = 0;
      if (!peek(']')) {
        do {
          literalValues(dtype, nums, strs, shape, level + 1, levelShapes);
          ++n;
          if (static_cast<std::int64_t>(nums.size() + strs.size()) > kMaxLiteralElements) {
            fail("a smaller literal");
          }
        } while (accept(','));
      }
      expect(']');
      // Inner lists close before the outer one, so a deeper level may already have made room for
      // this one. Resizing only when too small keeps the lengths recorded so far.
      if (static_cast<int>(levelShapes.size()) <= level) levelShapes.resize(level + 1);
      levelShapes[level].push_back(n);
      return;
    }
    scalarValue(dtype, nums, strs);
  }

  // Strings and numbers go to separate lists, and the later steps refuse a mixture. Booleans
  // become 1 and 0, and all numbers travel as doubles, which hold every int32 exactly.
  void scalarValue(DType dtype, std::vector<double>& nums, std::vector<std::string>& strs) {
    skipSpace();
    if (peek('"')) {
      strs.push_back(stringLiteral());
      return;
    }
    std::string w = peekWord();
    if (w == "true" || w == "false") {
      pos_ += w.size();
      nums.push_back(w == "true" ? 1.0 : 0.0);
      return;
    }
    (void)dtype;
    nums.push_back(parseDouble(numberToken()));
  }

  Tensor buildTensor(const TypeSpec& t, std::vector<double>& nums, std::vector<std::string>& strs,
                     const std::vector<Shape>& levelShapes, bool bracketed) {
    if (t.dtype == DType::string) {
      if (strs.size() != 1 || !nums.empty()) fail("one string value");
      return Tensor::stringScalar(strs[0]);
    }
    if (!strs.empty()) fail("numbers, not strings, for a " + std::string(dtypeName(t.dtype)));
    Shape shape;
    if (bracketed) {
      // Every level must be rectangular.
      for (const auto& lvl : levelShapes) {
        if (lvl.empty()) break;
        for (auto v : lvl) {
          if (v != lvl[0]) fail("a rectangular literal");
        }
        shape.push_back(lvl[0]);
      }
    }
    Shape declared = t.kind == TypeSpec::Kind::tensor ? t.dims : Shape{};
    for (auto d : declared) {
      if (d < 0) fail("a fixed shape for a literal");
    }
    std::int64_t declaredCount = shapeCount(declared);
    // The bracket structure is not compared with the declared shape, only the number of values is:
    // a flat list of four fills a [2,2] tensor.
    if (static_cast<std::int64_t>(nums.size()) != declaredCount) {
      // Only a value without brackets may stand for a whole tensor. "[7]" for a shape of three
      // elements is an error, while "7" is accepted.
      if (!(nums.size() == 1 && !bracketed)) {
        fail("a literal of " + std::to_string(declaredCount) + " values (got " +
             std::to_string(nums.size()) + ")");
      }
    }
    // One value for a larger shape stays one value here: the load makes the whole constant
    // once it has counted its bytes against memory, so a few bytes of text never fill
    // gigabytes while being read.
    const bool broadcast = nums.size() == 1 && declaredCount != 1;
    Tensor out = Tensor::make(t.dtype, broadcast ? Shape{} : declared);
    for (std::int64_t k = 0; k < out.count(); ++k) {
      double v = nums.size() == 1 ? nums[0] : nums[k];
      if (out.holdsFloats()) {
        // A half-precision literal holds what its type can represent.
        out.f()[k] = t.dtype == DType::fp16 ? halfToFloat(floatToHalf(static_cast<float>(v)))
                                            : static_cast<float>(v);
      } else {
        // Checked before the cast because converting a double outside the int32 range is undefined
        // in C++. NaN and infinities are refused here as well.
        if (!std::isfinite(v) || v != std::floor(v) || v > 2147483647.0 || v < -2147483648.0) {
          fail("an int32 value instead of " + std::to_string(v));
        }
        out.i()[k] = static_cast<std::int32_t>(v);
      }
    }
    (void)shape;
    return out;
  }

  // Reads the type first, since it decides how the parentheses are read: a blob reference, a
  // composite value, an exact uint64, or ordinary values.
  Expr typedLiteral() {
    Expr e;
    e.type = type();
    expect('(');
    if (peekWord() == "BLOBFILE") {
      expectWord("BLOBFILE");
      expect('(');
      bool havePath = false, haveOffset = false;
      do {
        std::string key = ident();
        expect('=');
        Expr v = expr();
        if (key == "path" && v.kind == Expr::Kind::literal && v.value.dtype == DType::string) {
          e.blobPath = v.value.text;
          havePath = true;
        } else if (key == "offset" && v.kind == Expr::Kind::literal &&
                   v.value.dtype != DType::string && !v.value.holdsFloats() &&
                   v.value.data != nullptr && v.value.count() == 1) {
          // A typed uint64 offset is taken from the exact copy, because its tensor value reads 0
          // above 2147483647. A bare number such as 64 was read as an int32 and has only the
          // tensor value.
          e.blobOffset = v.type.dtype == DType::uint64
                             ? v.blobOffset
                             : static_cast<std::uint64_t>(v.value.intAt(0));
          haveOffset = true;
        } else {
          fail("BLOBFILE(path = string(…), offset = uint64(…))");
        }
      } while (accept(','));
      expect(')');
      // The first parenthesis closed BLOBFILE, this one closes the type's own.
      expect(')');
      if (!havePath || !haveOffset) fail("both path and offset in BLOBFILE");
      if (e.type.kind != TypeSpec::Kind::tensor) fail("a tensor type for BLOBFILE");
      e.kind = Expr::Kind::blob;
      return e;
    }
    if (e.type.kind == TypeSpec::Kind::other) {
      // tuple<…>((a, b)) or list<…>(…) or dict<…>({…}): a list of the inner values.
      Expr inner = e.type.kind == TypeSpec::Kind::other && peek('{') ? dictValue() : expr();
      expect(')');
      // The composite type is dropped here: the caller gets the inner expression, whose items
      // carry their own types.
      return inner;
    }
    if (e.type.dtype == DType::uint64 &&
        (e.type.kind == TypeSpec::Kind::scalar ||
         (e.type.kind == TypeSpec::Kind::tensor && e.type.rankKnown && e.type.dims.empty()))) {
      // Offsets may exceed int32: keep the exact value aside (uint64(64) and the older
      // tensor<uint64, []>(64) alike).
      std::string tok = numberToken();
      const char* b = tok.c_str();
      char* end = nullptr;
      errno = 0;
      unsigned long long v = std::strtoull(b, &end, 0);
      // strtoull accepts a minus sign and wraps, turning "-1" into 18446744073709551615, so the
      // sign is refused explicitly.
      if (end == b || *end != '\0' || errno != 0 || tok[0] == '-') fail("an unsigned integer");
      expect(')');
      e.blobOffset = v;
      e.kind = Expr::Kind::literal;
      e.value =
          Tensor::scalarInt(v <= 0x7fffffffu ? static_cast<std::int32_t>(v) : 0, DType::uint64);
      return e;
    }
    std::vector<double> nums;
    std::vector<std::string> strs;
    Shape shape;
    std::vector<Shape> levels;
    // Has to be noted before the values are read, as literalValues consumes the bracket.
    bool bracketed = peek('[');
    literalValues(e.type.dtype, nums, strs, shape, 0, levels);
    expect(')');
    e.kind = Expr::Kind::literal;
    e.value = buildTensor(e.type, nums, strs, levels, bracketed);
    return e;
  }

  // Keys and values are stored alternately in items, so two entries give four items with the keys
  // at 0 and 2. Duplicate keys are kept.
  Expr dictValue() {
    DepthGuard guard(*this);
    Expr e;
    e.kind = Expr::Kind::dict;
    expect('{');
    if (!accept('}')) {
      do {
        expect('{');
        e.items.push_back(expr());
        expect(',');
        e.items.push_back(expr());
        expect('}');
      } while (accept(','));
      expect('}');
    }
    return e;
  }

  Expr bareLiteral() {
    // Untyped convenience forms: 3, -1.5, true, "text", [1, 2].
    std::vector<double> nums;
    std::vector<std::string> strs;
    Shape shape;
    std::vector<Shape> levels;
    bool bracketed = peek('[');
    literalValues(DType::fp32, nums, strs, shape, 0, levels);
    Expr e;
    e.kind = Expr::Kind::literal;
    if (!strs.empty()) {
      if (strs.size() != 1 || bracketed) fail("one string");
      e.type.kind = TypeSpec::Kind::scalar;
      e.type.dtype = DType::string;
      e.value = Tensor::stringScalar(strs[0]);
      return e;
    }
    // One fraction makes the whole literal fp32: [1, 2.5] is fp32 and [1, 2] is int32. Since true
    // was read as 1, a bare true becomes an int32 too.
    bool allInt = true;
    for (double v : nums) {
      if (!std::isfinite(v) || v != std::floor(v) || std::fabs(v) > 2147483647.0) allInt = false;
    }
    TypeSpec t;
    t.dtype = allInt ? DType::int32 : DType::fp32;
    if (bracketed) {
      t.kind = TypeSpec::Kind::tensor;
      // The dimensions come from the list lengths per level: "[[1,2,3],[4,5,6]]" records {2} and
      // {3,3}, giving [2,3].
      for (const auto& lvl : levels) {
        if (lvl.empty()) break;
        for (auto v : lvl) {
          if (v != lvl[0]) fail("a rectangular literal");
        }
        t.dims.push_back(lvl[0]);
      }
    } else {
      t.kind = TypeSpec::Kind::scalar;
    }
    e.type = t;
    e.value = buildTensor(t, nums, strs, levels, bracketed);
    return e;
  }

  Expr expr() {
    DepthGuard guard(*this);
    skipSpace();
    // Parentheses always make a list, never a grouping: "(a)" is a list of one item.
    if (accept('(')) {
      Expr e;
      e.kind = Expr::Kind::list;
      if (!accept(')')) {
        do {
          e.items.push_back(expr());
          if (e.items.size() > 100000) fail("a shorter list");
        } while (accept(','));
        expect(')');
      }
      return e;
    }
    if (peek('{')) return dictValue();
    // Tested before names, because inf and nan are words as well and would otherwise become
    // references.
    if (peek('"') || peek('[') || peekNumber()) return bareLiteral();
    std::string w = peekWord();
    if (w.empty()) fail("a value");
    if (w == "true" || w == "false") return bareLiteral();
    // A name followed by '<' can only start a type; unknown ones are skipped with their value.
    if ((isTypeWord(w) && charAfterWord() == '(') || charAfterWord() == '<') return typedLiteral();
    Expr e;
    e.kind = Expr::Kind::ref;
    e.name = ident();
    return e;
  }

  std::pair<std::string, TypeSpec> typedName() {
    TypeSpec t = type();
    return {ident(), t};
  }

  Statement statement() {
    DepthGuard guard(*this);
    Statement st;
    // Callers have just peeked, which skipped the spaces and comments ahead, so this is the line
    // the statement starts on.
    st.line = line_;
    bool paren = accept('(');
    do {
      st.outputs.push_back(typedName());
      if (st.outputs.size() > 4096) fail("fewer outputs");
    } while (accept(','));
    if (paren) expect(')');
    expect('=');
    st.op = ident();
    expect('(');
    if (!accept(')')) {
      do {
        std::string key = ident();
        expect('=');
        // Arguments keep their order and any repeated names, unlike attributes, which go into a
        // map.
        st.args.emplace_back(key, expr());
      } while (accept(','));
      expect(')');
    }
    if (peek('[')) st.attributes = attributes();
    // Whatever stands between the arguments and the semicolon has to be a nested block.
    while (!accept(';')) {
      if (atEnd()) fail("';'");
      if (st.blocks.size() >= 16) fail("fewer nested blocks");
      st.blocks.push_back(block());
    }
    return st;
  }

  // [name] [(typed inputs)] { statements } -> (outputs)
  Block block() {
    // A block inside a statement costs two nesting levels, one here and one in statement().
    DepthGuard guard(*this);
    Block b;
    b.line = line_;
    if (peekIdent()) b.name = ident();
    if (accept('(')) {
      if (!accept(')')) {
        do {
          b.inputs.push_back(typedName());
          if (b.inputs.size() > 4096) fail("fewer block inputs");
        } while (accept(','));
        expect(')');
      }
    }
    expect('{');
    while (!peek('}')) {
      if (atEnd()) fail("'}' closing a block");
      b.statements.push_back(statement());
    }
    expect('}');
    expect('-');
    expect('>');
    expect('(');
    if (!accept(')')) {
      do {
        b.outputs.push_back(ident());
      } while (accept(','));
      expect(')');
    }
    return b;
  }

  // Functions do not nest, so no depth is counted. Unlike a block, a function ends with a
  // semicolon after its outputs.
  Function function() {
    Function f;
    expectWord("func");
    f.name = ident();
    if (accept('<')) {
      f.opset = ident();
      expect('>');
    }
    expect('(');
    if (!accept(')')) {
      do {
        f.inputs.push_back(typedName());
      } while (accept(','));
      expect(')');
    }
    if (peek('[')) f.attributes = attributes();
    expect('{');
    while (!peek('}')) {
      if (atEnd()) fail("'}' closing function " + f.name);
      f.statements.push_back(statement());
    }
    expect('}');
    expect('-');
    expect('>');
    expect('(');
    if (!accept(')')) {
      do {
        f.outputs.push_back(ident());
      } while (accept(','));
      expect(')');
    }
    expect(';');
    return f;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int line_ = 1;
  int depth_ = 0;
};

}  // namespace

// Returns the first function of that name, or null. The pointer refers into the functions vector,
// so it is valid only while the program lives and that vector is unchanged.
const Function* Program::function(const std::string& name) const {
  for (const auto& f : functions) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Each call uses a fresh parser, so calls share no state, and the text may be released once this
// returns.
Program parseProgram(std::string_view text) {
  Parser p(text);
  return p.program();
}

}  // namespace coreml::mil
