#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/RegexForms.h"

#include <pcre2.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace platform::regexforms {
namespace {

// One item of an expression's syntax as PCRE2 reads it with its default options.
enum class Kind {
  kLiteral,  // one character of text
  kAtom,     // one character of a kind (a class, ".", \d), or something else that is neither text nor an assertion
  kAssert,   // ^, $, \b, \B, \A, \z, \Z, \G
  kOptions,  // an option setting: (?i)
  kOpen,     // a group's opening
  kClose,
  kAlt,
  kQuant,
};
enum class Group {
  kPlain,  // a group whose text is part of the match: capturing, non-capturing, atomic
  kLook,   // a lookaround
};

struct Token {
  Kind kind = Kind::kLiteral;
  std::string text;  // as written (an option setting or group opening without its x)
  unsigned char byte = 0;           // kLiteral
  Group group = Group::kPlain;      // kOpen
  uint64_t low = 0;                 // kQuant
  std::optional<uint64_t> high;     // kQuant: none when unbounded
  bool extendable = false;          // kAtom: an escape that a digit or letter written after it would extend (\1, \x)
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsAlnum(unsigned char c) { return IsDigit(static_cast<char>(c)) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
int HexValue(char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// Whether the text from `i` is a repeat's bounds as PCRE2 reads them ({n}, {n,} or {n,m}); the
// bounds (m none for {n,}) and where they end.
bool RepeatBounds(std::string_view p, size_t i, uint64_t& low, std::optional<uint64_t>& high, size_t& end) {
  auto number = [&](size_t& at, uint64_t& value) {
    const size_t from = at;
    value = 0;
    while (at < p.size() && IsDigit(p[at])) {
      value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(p[at] - '0'), UINT32_MAX);
      ++at;
    }
    return at > from;
  };
  size_t at = i + 1;
  if (!number(at, low)) return false;
  high = low;
  if (at < p.size() && p[at] == ',') {
    ++at;
    uint64_t m = 0;
    high = number(at, m) ? std::optional<uint64_t>(m) : std::nullopt;
  }
  if (at >= p.size() || p[at] != '}') return false;
  end = at + 1;
  return true;
}

// Where a bracketed name that opens at `i` ends (behind its `close`); npos when it does not.
size_t PastBracket(std::string_view p, size_t i, char close) {
  const size_t end = p.find(close, i + 1);
  return end == std::string_view::npos ? end : end + 1;
}

// The escape that begins at `i` (a backslash): its token and where it ends. Escapes whose tail
// PCRE2 reads by rules of its own (\0 and the digits of a reference or an octal number) are read
// to their last digit: an item of no text, never a wrong character. False for \Q and \E.
bool ReadEscape(std::string_view p, size_t i, Token& token, size_t& end) {
  token = Token{};
  token.kind = Kind::kAtom;
  if (i + 1 >= p.size()) return false;  // a backslash at the end: no expression
  const char c = p[i + 1];
  end = i + 2;
  auto literal = [&](unsigned char byte) {
    token.kind = Kind::kLiteral;
    token.byte = byte;
  };
  auto braced = [&](size_t from, char close) {
    const size_t past = PastBracket(p, from, close);
    if (past == std::string_view::npos) return false;
    end = past;
    return true;
  };
  switch (c) {
    case 'Q':
    case 'E':
      return false;
    case 'b': case 'B': case 'A': case 'z': case 'Z': case 'G':
      token.kind = Kind::kAssert;
      break;
    case 'n': literal('\n'); break;
    case 't': literal('\t'); break;
    case 'r': literal('\r'); break;
    case 'f': literal('\f'); break;
    case 'e': literal(0x1b); break;
    case 'a': literal(0x07); break;
    case 'x':
      if (end < p.size() && p[end] == '{') {
        if (!braced(end, '}')) return false;
        unsigned value = 0;
        bool hex = end - i > 4;
        for (size_t k = i + 3; k + 1 < end; ++k) {
          hex = hex && IsHex(p[k]) && value < 0x100;
          if (hex) value = value * 16 + static_cast<unsigned>(HexValue(p[k]));
        }
        if (hex && value < 0x100) literal(static_cast<unsigned char>(value));
      } else {
        unsigned value = 0;
        int digits = 0;
        while (digits < 2 && end < p.size() && IsHex(p[end])) {
          value = value * 16 + static_cast<unsigned>(HexValue(p[end]));
          ++end;
          ++digits;
        }
        literal(static_cast<unsigned char>(value));
        // \x4 followed by a digit written later would read as \x4 and the digit: an atom so that
        // the plain form keeps them apart.
        if (digits < 2) {
          token.kind = Kind::kAtom;
          token.extendable = true;
        }
      }
      break;
    case 'c':
      if (end >= p.size()) return false;
      ++end;
      break;
    case 'o': case 'N': case 'p': case 'P':
      if (end < p.size() && p[end] == '{' && (c != 'N' || (end + 1 < p.size() && p[end + 1] == 'U'))) {
        if (!braced(end, '}')) return false;
      } else if (c == 'o') {
        return false;
      } else if (c != 'N') {
        if (end >= p.size()) return false;
        ++end;
      }
      break;
    case 'g': case 'k':
      if (end < p.size() && (p[end] == '{' || p[end] == '<' || p[end] == '\'')) {
        if (!braced(end, p[end] == '{' ? '}' : p[end] == '<' ? '>' : '\'')) return false;
      } else {
        if (end < p.size() && (p[end] == '+' || p[end] == '-')) ++end;
        while (end < p.size() && IsDigit(p[end])) ++end;
        token.extendable = true;
      }
      break;
    default:
      if (IsDigit(c)) {
        while (end < p.size() && IsDigit(p[end])) ++end;
        token.extendable = true;
      } else if (!IsAlnum(static_cast<unsigned char>(c))) {
        literal(static_cast<unsigned char>(c));
      }
      // Any other letter is an item of a kind (\d, \w, \s, \h, \v, \R, \X, \C, \K, ...).
      break;
  }
  token.text = std::string(p.substr(i, end - i));
  return true;
}

// A class as PCRE2 reads it: where it ends (behind its "]") and its text without quoted
// stretches (\Q...\E) and stray \E, each quoted character written as an escape (which, like
// it, is a member that may end a range but never joins two).
struct Class {
  size_t end = 0;
  std::string text;
  bool rewritten = false;
};

// Whether two classes, each a whole expression, hold the same bytes.
bool SameMembers(const std::string& a, const std::string& b);

// The class that opens at `i`, read as PCRE2 reads it: a "]" first is a member (quoted
// stretches and \E before it are nothing), an escape takes what it takes outside (\c]), a POSIX
// name ([:alpha:]) holds its own "]". None for one left open, and one whose text without quoted
// stretches does not hold the same bytes.
std::optional<Class> ReadClass(std::string_view p, size_t i) {
  Class read;
  size_t at = i + 1;
  if (at < p.size() && p[at] == '^') ++at;
  read.text = std::string(p.substr(i, at - i));
  bool first = true;  // no member yet
  while (at < p.size()) {
    const char c = p[at];
    if (c == '\\' && at + 1 < p.size() && (p[at + 1] == 'Q' || p[at + 1] == 'E')) {
      read.rewritten = true;
      if (p[at + 1] == 'E') {
        at += 2;
        continue;
      }
      const size_t close = p.find("\\E", at + 2);
      if (close == std::string_view::npos) return std::nullopt;  // quoted to the end: the class stays open
      static const char* const kDigits = "0123456789abcdef";
      for (size_t k = at + 2; k < close; ++k) {
        const auto q = static_cast<unsigned char>(p[k]);
        read.text += std::string{'\\', 'x', kDigits[q >> 4], kDigits[q & 15]};
        first = false;
      }
      at = close + 2;
      continue;
    }
    size_t next = at + 1;
    if (c == '\\') {
      Token escape;
      if (!ReadEscape(p, at, escape, next)) return std::nullopt;
    } else if (c == '[' && at + 1 < p.size() && (p[at + 1] == ':' || p[at + 1] == '.' || p[at + 1] == '=')) {
      // A POSIX name only when its terminator comes before any "]" or "[" + terminator.
      const char terminator = p[at + 1];
      size_t k = at + 2;
      bool name = false;
      for (; k < p.size(); ++k) {
        if (p[k] == '\\' && k + 1 < p.size() && (p[k + 1] == ']' || p[k + 1] == '\\')) ++k;
        else if ((p[k] == '[' && k + 1 < p.size() && p[k + 1] == terminator) || p[k] == ']') break;
        else if (p[k] == terminator && k + 1 < p.size() && p[k + 1] == ']') {
          name = true;
          break;
        }
      }
      if (name) next = k + 2;
    } else if (c == ']' && !first) {
      read.text += ']';
      read.end = at + 1;
      if (read.rewritten && !SameMembers(std::string(p.substr(i, read.end - i)), read.text)) return std::nullopt;
      return read;
    }
    read.text += p.substr(at, next - at);
    first = false;
    at = next;
  }
  return std::nullopt;
}

bool Quantifiable(const std::vector<Token>& tokens) {
  if (tokens.empty()) return false;
  const Kind k = tokens.back().kind;
  return k == Kind::kLiteral || k == Kind::kAtom || k == Kind::kClose;
}

// White space that extended syntax ignores: the C locale's, and NEL.
bool ExtendedBlank(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85; }

// The option letters of "(?...)" from `i` (behind "(?"): where they end (at ")" or ":"), and
// whether extended syntax is on after them, from `extended` before.
std::optional<size_t> ReadOptions(std::string_view p, size_t i, bool& extended, bool& mentionsX) {
  bool on = true;
  int xs = 0;
  size_t at = i;
  for (; at < p.size() && p[at] != ')' && p[at] != ':'; ++at) {
    const char c = p[at];
    if (c == '-') {
      if (!on) return std::nullopt;
      on = false;
    } else if (c == '^') {
      if (at != i) return std::nullopt;
      extended = false;
    } else if (c == 'x') {
      mentionsX = true;
      if (on && ++xs > 1) return std::nullopt;  // (?xx): blanks in classes too
      extended = on;
    } else if (std::string_view("imnsJU").find(c) == std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (at >= p.size()) return std::nullopt;
  return at;
}

// An option setting or group opening without its x ("(?ix)" "(?i)", "(?i-x:" "(?i:").
std::string WithoutX(std::string_view options) {
  std::string out;
  for (char c : options)
    if (c != 'x') out += c;
  if (out.size() >= 2 && out[out.size() - 2] == '-') out.erase(out.size() - 2, 1);
  return out;
}

// The items of `p` in order. `rewritten` is set when the expression has what its plain form
// leaves out (a quoted stretch, a comment, a stray \E, extended syntax). None when this reading
// is not sure of it: control verbs, conditions, callouts, (?xx), a quantifier after nothing a
// repeat can take, an expression that does not compile.
std::optional<std::vector<Token>> Tokenize(std::string_view p, bool& rewritten) {
  rewritten = false;
  std::vector<Token> tokens;
  std::vector<bool> extendedOf{false};  // per open group: extended syntax on
  auto push = [&](Kind kind, std::string text) {
    Token t;
    t.kind = kind;
    t.text = std::move(text);
    tokens.push_back(std::move(t));
  };
  for (size_t i = 0; i < p.size();) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (extendedOf.back() && ExtendedBlank(c)) {
      rewritten = true;
      ++i;
      continue;
    }
    if (extendedOf.back() && c == '#') {
      rewritten = true;
      const size_t line = p.find('\n', i);
      i = line == std::string_view::npos ? p.size() : line + 1;
      continue;
    }
    if (c == '\\') {
      if (i + 1 < p.size() && p[i + 1] == 'E') {  // ignored where no \Q is open
        rewritten = true;
        i += 2;
        continue;
      }
      if (i + 1 < p.size() && p[i + 1] == 'Q') {
        rewritten = true;
        const size_t close = p.find("\\E", i + 2);
        const std::string_view quoted = p.substr(i + 2, close == std::string_view::npos ? std::string_view::npos : close - i - 2);
        if (quoted.empty()) return std::nullopt;  // \Q\E: whether it parts what stands around it is not read here
        for (unsigned char q : quoted) {
          Token t;
          t.kind = Kind::kLiteral;
          t.byte = q;
          tokens.push_back(t);
        }
        i = close == std::string_view::npos ? p.size() : close + 2;
        continue;
      }
      Token t;
      size_t end = 0;
      if (!ReadEscape(p, i, t, end)) return std::nullopt;
      if (t.kind == Kind::kLiteral) t.text = std::string(p.substr(i, end - i));
      tokens.push_back(std::move(t));
      i = end;
      continue;
    }
    if (c == '[') {
      const auto read = ReadClass(p, i);
      if (!read) return std::nullopt;
      rewritten = rewritten || read->rewritten;
      push(Kind::kAtom, read->text);
      i = read->end;
      continue;
    }
    if (c == '(') {
      const std::string_view rest = p.substr(i);
      if (rest.starts_with("(*") || rest.starts_with("(?(") || rest.starts_with("(?C")) return std::nullopt;
      if (rest.starts_with("(?#")) {
        rewritten = true;
        const size_t close = p.find(')', i);
        if (close == std::string_view::npos) return std::nullopt;
        i = close + 1;
        continue;
      }
      const bool extended = extendedOf.back();
      if (!rest.starts_with("(?")) {
        push(Kind::kOpen, "(");
        extendedOf.push_back(extended);
        ++i;
        continue;
      }
      size_t end = 0;
      Group group = Group::kPlain;
      if (rest.starts_with("(?:") || rest.starts_with("(?|") || rest.starts_with("(?>")) {
        end = i + 3;
      } else if (rest.starts_with("(?=") || rest.starts_with("(?!")) {
        end = i + 3;
        group = Group::kLook;
      } else if (rest.starts_with("(?<=") || rest.starts_with("(?<!")) {
        end = i + 4;
        group = Group::kLook;
      } else if (rest.starts_with("(?<") || rest.starts_with("(?'") || rest.starts_with("(?P<")) {
        const size_t open = rest.starts_with("(?P<") ? i + 3 : i + 2;
        end = PastBracket(p, open, p[open] == '<' ? '>' : '\'');
        if (end == std::string_view::npos) return std::nullopt;
      } else if (rest.starts_with("(?R)") || rest.starts_with("(?&") || rest.starts_with("(?P=") ||
                 rest.starts_with("(?P>") || (rest.size() > 2 && (IsDigit(rest[2]) ||
                                                                  ((rest[2] == '+' || rest[2] == '-') && rest.size() > 3 && IsDigit(rest[3]))))) {
        // A call of a group or a reference back to one: an item of no known text.
        const size_t close = p.find(')', i);
        if (close == std::string_view::npos) return std::nullopt;
        push(Kind::kAtom, std::string(p.substr(i, close + 1 - i)));
        i = close + 1;
        continue;
      } else {
        bool now = extended, mentionsX = false;
        const auto at = ReadOptions(p, i + 2, now, mentionsX);
        if (!at) return std::nullopt;
        std::string text = std::string(p.substr(i, *at + 1 - i));
        if (mentionsX) {
          rewritten = true;
          text = WithoutX(text);
        }
        if (p[*at] == ')') {
          extendedOf.back() = now;  // to the end of the group it stands in
          if (text != "(?)") push(Kind::kOptions, std::move(text));
          i = *at + 1;
          continue;
        }
        push(Kind::kOpen, std::move(text));
        extendedOf.push_back(now);
        i = *at + 1;
        continue;
      }
      Token t;
      t.kind = Kind::kOpen;
      t.group = group;
      t.text = std::string(p.substr(i, end - i));
      tokens.push_back(std::move(t));
      extendedOf.push_back(extended);
      i = end;
      continue;
    }
    if (c == ')') {
      if (extendedOf.size() == 1) return std::nullopt;
      extendedOf.pop_back();
      push(Kind::kClose, ")");
      ++i;
      continue;
    }
    if (c == '|') {
      push(Kind::kAlt, "|");
      ++i;
      continue;
    }
    uint64_t low = 0;
    std::optional<uint64_t> high;
    size_t end = i + 1;
    const bool quantifier = c == '*' || c == '+' || c == '?' || (c == '{' && RepeatBounds(p, i, low, high, end));
    if (quantifier) {
      if (!Quantifiable(tokens)) return std::nullopt;
      if (c == '*') low = 0, high.reset();
      if (c == '+') low = 1, high.reset();
      if (c == '?') low = 0, high = 1;
      if (end < p.size() && (p[end] == '?' || p[end] == '+')) ++end;
      Token t;
      t.kind = Kind::kQuant;
      t.text = std::string(p.substr(i, end - i));
      t.low = low;
      t.high = high;
      tokens.push_back(std::move(t));
      i = end;
      // A blank then a "?" or "+" would still be read with it, or as a repeat of the repeat.
      continue;
    }
    if (c == '.') {
      push(Kind::kAtom, ".");
    } else if (c == '^' || c == '$') {
      push(Kind::kAssert, std::string(1, static_cast<char>(c)));
    } else {
      Token t;
      t.kind = Kind::kLiteral;
      t.byte = c;
      t.text = std::string(1, static_cast<char>(c));
      tokens.push_back(std::move(t));
    }
    ++i;
  }
  if (extendedOf.size() != 1) return std::nullopt;
  for (size_t k = 1; k < tokens.size(); ++k) {
    if (tokens[k].kind == Kind::kQuant && tokens[k - 1].kind == Kind::kQuant) return std::nullopt;
  }
  return tokens;
}

// A character written so that it reads as itself wherever it stands in an expression without
// extended syntax.
std::string Quoted(unsigned char c) {
  if (IsAlnum(c)) return std::string(1, static_cast<char>(c));
  if (c >= 0x20 && c < 0x7f) return std::string{'\\', static_cast<char>(c)};
  static const char* const kDigits = "0123456789abcdef";
  return std::string{'\\', 'x', kDigits[c >> 4], kDigits[c & 15]};
}

struct Compiled {
  pcre2_code* code = nullptr;
  explicit Compiled(const std::string& p, uint32_t flags = PCRE2_CASELESS) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(), flags, &error, &offset, nullptr);
  }
  ~Compiled() { pcre2_code_free(code); }
  uint32_t Info(uint32_t what) const {
    uint32_t value = 0;
    pcre2_pattern_info(code, what, &value);
    return value;
  }
};

// What PCRE2 tells of both compiled: a plain form that reads otherwise than the expression shows
// here (a wrong character, a lost group, a repeat moved), and is given up.
bool ReadAlike(const std::string& written, const std::string& plain) {
  const Compiled a(written), b(plain);
  if (!a.code || !b.code) return false;
  for (uint32_t what : {PCRE2_INFO_CAPTURECOUNT, PCRE2_INFO_BACKREFMAX, PCRE2_INFO_MINLENGTH, PCRE2_INFO_FIRSTCODETYPE,
                        PCRE2_INFO_FIRSTCODEUNIT, PCRE2_INFO_LASTCODETYPE, PCRE2_INFO_LASTCODEUNIT, PCRE2_INFO_MATCHEMPTY,
                        PCRE2_INFO_HASBACKSLASHC, PCRE2_INFO_MAXLOOKBEHIND, PCRE2_INFO_NAMECOUNT}) {
    if (a.Info(what) != b.Info(what)) return false;
  }
  return true;
}

// The bytes that an expression of one character matches.
std::bitset<256> BytesMatched(const Compiled& one) {
  std::bitset<256> bytes;
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  for (unsigned b = 0; b < 256; ++b) {
    const auto byte = static_cast<unsigned char>(b);
    if (pcre2_match(one.code, &byte, 1, 0, PCRE2_ANCHORED, data, nullptr) > 0) bytes.set(b);
  }
  pcre2_match_data_free(data);
  return bytes;
}

// Letter case counts here: classes the same in it hold the same bytes however they are compared.
bool SameMembers(const std::string& a, const std::string& b) {
  const Compiled one(a, 0), other(b, 0);
  return one.code && other.code && BytesMatched(one) == BytesMatched(other);
}

// The tokens of the plain form of `pattern`; `plain` its text.
std::optional<std::vector<Token>> PlainTokens(const std::string& pattern, std::string& plain) {
  bool rewritten = false;
  auto tokens = Tokenize(pattern, rewritten);
  if (!tokens) return std::nullopt;
  if (!rewritten) {
    plain = pattern;
    return tokens;
  }
  // Each item written whole: a character quoted, an escape that a later digit or letter would
  // extend closed by a group of its own, an option without its x.
  plain.clear();
  for (size_t k = 0; k < tokens->size(); ++k) {
    Token& t = (*tokens)[k];
    if (t.kind == Kind::kLiteral) t.text = Quoted(t.byte);
    if (t.extendable && k + 1 < tokens->size() && (*tokens)[k + 1].kind == Kind::kLiteral &&
        IsAlnum((*tokens)[k + 1].byte))
      t.text = "(?:" + t.text + ")";
    plain += t.text;
  }
  // Nothing left (a comment alone) would be the empty expression, which Regex takes to match nothing.
  if (plain.empty() || !ReadAlike(pattern, plain)) return std::nullopt;
  return tokens;
}

// Past this many bytes, a fixed repeat of literal text is counted as a repeat, not as text.
constexpr uint64_t kLongestRepeatedText = 256;

// The pass form of plain tokens, item by item: a repeat keeps its written bounds where it is a
// fixed count of literal text outside any other repeat, or where the copies it makes of an
// item stay within the budget, else it is unbounded. Copies multiply through nesting: an item
// within repeats is made as many times as their bounds multiplied, written out text too
// (w(?:x{256}){32} makes 8,192 x). Every form matches all the written one matches, wherever it
// stands: word boundaries go; an atomic group or a possessive repeat becomes an ordinary one,
// which matches all it matches and more; and a negative lookaround goes whole, since widening
// anything within it would make it refuse more (zqoffer(?!.{0,40}unsubscribe) with .{0,} in it
// misses what the expression matches).
class PassWriter {
 public:
  explicit PassWriter(const std::vector<Token>& tokens) : m_t(tokens), m_close(tokens.size(), tokens.size()) {
    std::vector<size_t> open;
    for (size_t k = 0; k < m_t.size(); ++k) {
      if (m_t[k].kind == Kind::kOpen) open.push_back(k);
      if (m_t[k].kind == Kind::kClose && !open.empty()) {
        m_close[open.back()] = k;
        open.pop_back();
      }
    }
  }

  std::string Write() const {
    std::string out;
    Sequence(0, m_t.size(), false, out);
    return out;
  }

 private:
  // What an item makes: the most copies of any character of it, and whether it is literal text
  // (its length).
  struct Shape {
    uint64_t copies = 1;
    bool text = true;
    uint64_t length = 0;
  };

  static bool Negative(const Token& t) { return t.text == "(?!" || t.text == "(?<!"; }
  // A product of counts, held at a ceiling far past any budget however deep repeats nest.
  static uint64_t Times(uint64_t a, uint64_t b) {
    constexpr uint64_t kCeiling = uint64_t{1} << 40;
    return b != 0 && a > kCeiling / b ? kCeiling : std::min(a * b, kCeiling);
  }
  static uint64_t Bound(const Token& q) { return std::max<uint64_t>({1, q.low, q.high.value_or(0)}); }
  static bool Fixed(const Token& q) { return q.high && *q.high == q.low; }
  // Where the item at `i` ends (its quantifier not counted).
  size_t ItemEnd(size_t i) const { return m_t[i].kind == Kind::kOpen ? m_close[i] + 1 : i + 1; }
  const Token* QuantifierAt(size_t k, size_t to) const {
    return k < to && m_t[k].kind == Kind::kQuant ? &m_t[k] : nullptr;
  }

  Shape Measure(size_t from, size_t to) const {
    Shape whole;
    for (size_t i = from; i < to;) {
      const Token& t = m_t[i];
      if (t.kind == Kind::kAlt || t.kind == Kind::kOptions) {
        whole.text = false;
        ++i;
        continue;
      }
      Shape item = Item(i);
      i = ItemEnd(i);
      if (const Token* q = QuantifierAt(i, to)) {
        ++i;
        item.copies = Times(item.copies, Bound(*q));
        item.length = Times(item.length, q->low);
        item.text = item.text && Fixed(*q) && item.length <= kLongestRepeatedText;
      }
      whole.copies = std::max(whole.copies, item.copies);
      if (item.text) whole.length = std::min(whole.length + item.length, kLongestRepeatedText + 1);
      else whole.text = false;
    }
    return whole;
  }

  // The item at `i` without its quantifier.
  Shape Item(size_t i) const {
    const Token& t = m_t[i];
    if (t.kind == Kind::kLiteral) return {1, true, 1};
    if (t.kind != Kind::kOpen) return {1, false, 0};
    if (Negative(t)) return {1, false, 0};
    Shape inner = Measure(i + 1, m_close[i]);
    if (t.group == Group::kLook) inner.text = false;
    return inner;
  }

  // The items of [from, to), within a repeat (`inRepeat`) or not.
  void Sequence(size_t from, size_t to, bool inRepeat, std::string& out) const {
    for (size_t i = from; i < to;) {
      const Token& t = m_t[i];
      if (t.kind == Kind::kAlt || t.kind == Kind::kOptions) {
        out += t.text;
        ++i;
        continue;
      }
      const size_t end = ItemEnd(i);
      const Token* q = QuantifierAt(end, to);
      const size_t next = q ? end + 1 : end;
      if (t.kind == Kind::kOpen && Negative(t)) {
        out += "(?:)";  // and any repeat of it
        i = next;
        continue;
      }
      // A fixed count of text outside other repeats stays text: cheaper as written than any repeat.
      std::string repeat;
      bool within = inRepeat;
      if (q) {
        const Shape item = Item(i);
        if (!inRepeat && Fixed(*q) && item.text && Times(q->low, item.length) <= kLongestRepeatedText) {
          repeat = Ordinary(q->text);
        } else {
          within = true;
          const uint64_t made = Times(Bound(*q), item.copies);
          if (q->text[0] == '{' && made > kRepeatBudget) {
            // Unbounded, and neither lazy nor possessive: it then matches whatever they match.
            repeat = q->low == 0 ? "{0,}" : "{1,}";
          } else {
            repeat = Ordinary(q->text);
          }
        }
      }
      switch (t.kind) {
        case Kind::kAssert:
          out += t.text == "\\b" || t.text == "\\B" ? "(?:)" : t.text;
          break;
        case Kind::kOpen:
          out += t.text == "(?>" ? "(?:" : t.text;
          Sequence(i + 1, m_close[i], within, out);
          out += ")";
          break;
        default:
          out += t.text;
          break;
      }
      out += repeat;
      i = next;
    }
  }

  // A quantifier as written, not possessive.
  static std::string Ordinary(const std::string& quantifier) {
    if (quantifier.size() > 1 && quantifier.back() == '+') return quantifier.substr(0, quantifier.size() - 1);
    return quantifier;
  }

  const std::vector<Token>& m_t;
  std::vector<size_t> m_close;  // per opening, its closing
};

// Literal texts one of which a match holds (lowercase); empty for none.
using Texts = std::vector<std::string>;

// How well `texts` tell a text apart: the shortest of them (at most kLongestLiteral), then the fewer.
bool Better(const Texts& a, const Texts& b) {
  if (a.empty()) return false;
  if (b.empty()) return true;
  auto shortest = [](const Texts& t) {
    size_t n = SIZE_MAX;
    for (const auto& s : t) n = std::min(n, std::min(s.size(), kLongestLiteral));
    return n;
  };
  const size_t sa = shortest(a), sb = shortest(b);
  return sa != sb ? sa > sb : a.size() < b.size();
}

constexpr size_t kMostTexts = 64;

// The texts of the alternation that begins at tokens[i], up to the end of the group it stands in
// (whose ")" is read): one of each branch's.
Texts Alternation(const std::vector<Token>& t, size_t& i);

// One branch: the best of its runs of literal text and of its groups' texts.
Texts Branch(const std::vector<Token>& t, size_t& i) {
  Texts best;
  std::string run;
  auto flush = [&] {
    if (!run.empty() && Better(Texts{run}, best)) best = Texts{run};
    run.clear();
  };
  auto quantifier = [&](size_t k) -> const Token* { return k < t.size() && t[k].kind == Kind::kQuant ? &t[k] : nullptr; };
  while (i < t.size() && t[i].kind != Kind::kAlt && t[i].kind != Kind::kClose) {
    const Token& token = t[i];
    switch (token.kind) {
      case Kind::kLiteral: {
        const Token* q = quantifier(i + 1);
        const char c = static_cast<char>(token.byte >= 'A' && token.byte <= 'Z' ? token.byte | 0x20 : token.byte);
        const uint64_t low = q ? q->low : 1;
        run.append(static_cast<size_t>(std::min<uint64_t>(low, 64)), c);
        if (q && !(q->high && *q->high == q->low)) flush();
        i += q ? 2 : 1;
        break;
      }
      case Kind::kOpen: {
        const bool look = token.group == Group::kLook;
        ++i;
        const Texts inner = Alternation(t, i);  // behind its ")"
        const Token* q = quantifier(i);
        if (q) ++i;
        flush();
        if (!look && (!q || q->low >= 1) && Better(inner, best)) best = inner;
        break;
      }
      case Kind::kOptions:
        ++i;
        break;
      default:  // an atom, an assertion: the run of text ends
        flush();
        i += quantifier(i + 1) ? 2 : 1;
        break;
    }
  }
  flush();
  return best;
}

Texts Alternation(const std::vector<Token>& t, size_t& i) {
  Texts all = Branch(t, i);
  bool none = all.empty();
  while (i < t.size() && t[i].kind == Kind::kAlt) {
    ++i;
    const Texts branch = Branch(t, i);
    none = none || branch.empty();
    all.insert(all.end(), branch.begin(), branch.end());
  }
  if (i < t.size() && t[i].kind == Kind::kClose) ++i;
  if (none || all.size() > kMostTexts) return {};
  return all;
}

}  // namespace

std::optional<std::string> Plain(const std::string& pattern) {
  std::string plain;
  if (!PlainTokens(pattern, plain)) return std::nullopt;
  return plain;
}

std::optional<std::string> PassForm(const std::string& pattern) {
  std::string plain;
  const auto tokens = PlainTokens(pattern, plain);
  if (!tokens) {
    // Unread, its costly constructs cannot be told apart from text: where it may hold one, it
    // is searched on its own.
    const bool mayCost = pattern.find("\\b") != std::string::npos || pattern.find("\\B") != std::string::npos ||
                         pattern.find('{') != std::string::npos;
    if (mayCost) return std::nullopt;
    return pattern;
  }
  return PassWriter(*tokens).Write();
}

std::vector<std::string> RequiredLiterals(const std::string& pattern) {
  std::string plain;
  const auto tokens = PlainTokens(pattern, plain);
  if (!tokens) return {};
  size_t i = 0;
  Texts texts = Alternation(*tokens, i);
  if (i < tokens->size()) return {};
  for (const std::string& text : texts) {
    if (text.size() < 3) return {};  // found in nearly every text: as good as none
  }
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

bool EveryPathAlike(const std::string& pattern) {
  bool rewritten = false;
  const auto tokens = Tokenize(pattern, rewritten);
  if (!tokens) return false;
  for (const Token& t : *tokens) {
    switch (t.kind) {
      case Kind::kOpen:
        if (t.text == "(?>") return false;
        break;
      case Kind::kQuant:
        if (t.text.size() > 1 && t.text.back() == '+') return false;  // possessive
        break;
      case Kind::kAssert:
        if (t.text == "\\G") return false;
        break;
      case Kind::kAtom:
        // Calls of groups, references back to them, \K.
        if (t.text.starts_with("(?") || t.text == "\\K" || t.text.starts_with("\\g") || t.text.starts_with("\\k") ||
            (t.text.size() > 1 && t.text[0] == '\\' && IsDigit(t.text[1]) && t.text[1] != '0'))
          return false;
        break;
      default:
        break;
    }
  }
  return true;
}

std::optional<std::vector<RowCharacter>> CharacterRow(const std::string& pattern) {
  bool rewritten = false;
  const auto tokens = Tokenize(pattern, rewritten);
  if (!tokens) return std::nullopt;
  // The bytes of each kind of character, as Regex compares them: a list's expressions share a few.
  thread_local std::unordered_map<std::string, std::bitset<256>> known;
  auto bytesOf = [](const std::string& one) -> std::optional<std::bitset<256>> {
    if (const auto it = known.find(one); it != known.end()) return it->second;
    const Compiled compiled(one);
    if (!compiled.code) return std::nullopt;
    if (known.size() >= 4096) known.clear();
    return known[one] = BytesMatched(compiled);
  };
  auto oneCharacter = [](const Token& t) {
    const std::string& e = t.text;
    if (t.kind == Kind::kLiteral) return true;
    if (e == "." || e[0] == '[') return true;
    if (e.size() == 2 && e[0] == '\\' && std::string_view("dDwWsShHvVN").find(e[1]) != std::string_view::npos) return true;
    return e.starts_with("\\x") || e.starts_with("\\c") || e.starts_with("\\o{") || e.starts_with("\\0");
  };
  std::vector<RowCharacter> row;
  for (const Token& t : *tokens) {
    switch (t.kind) {
      case Kind::kAssert:
        break;
      case Kind::kLiteral:
      case Kind::kAtom: {
        if (!oneCharacter(t)) return std::nullopt;
        const auto bytes = bytesOf(t.kind == Kind::kLiteral ? Quoted(t.byte) : t.text);
        if (!bytes) return std::nullopt;
        row.push_back({*bytes, false});
        break;
      }
      case Kind::kQuant:
        if (row.empty() || t.low != 1 || (t.high && *t.high != 1)) return std::nullopt;
        row.back().repeats = !t.high;
        break;
      default:
        return std::nullopt;
    }
  }
  return row;
}

}  // namespace platform::regexforms
