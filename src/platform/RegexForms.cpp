#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/RegexForms.h"

#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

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

// Where the class that opens at `i` ends (behind its "]"), as PCRE2 reads a class: a "]" first
// is a member, an escape takes what it takes outside (\c]), a POSIX name ([:alpha:]) holds its
// own "]". None for a class with a quoted stretch or \E in it, or one left open.
std::optional<size_t> PastClass(std::string_view p, size_t i) {
  size_t at = i + 1;
  if (at < p.size() && p[at] == '^') ++at;
  if (at < p.size() && p[at] == ']') ++at;
  while (at < p.size()) {
    const char c = p[at];
    if (c == '\\') {
      Token escape;
      size_t end = 0;
      if (!ReadEscape(p, at, escape, end)) return std::nullopt;
      at = end;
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
      at = name ? k + 2 : at + 1;
    } else if (c == ']') {
      return at + 1;
    } else {
      ++at;
    }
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
      const auto end = PastClass(p, i);
      if (!end) return std::nullopt;
      push(Kind::kAtom, std::string(p.substr(i, *end - i)));
      i = *end;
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
  explicit Compiled(const std::string& p) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(), PCRE2_CASELESS, &error, &offset, nullptr);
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

// The pass form of plain tokens: per repeat, the written bounds where they are a fixed count of
// literal text or within the budget, else unbounded; no word boundaries.
std::string Widened(const std::vector<Token>& tokens) {
  // Per open group: the most copies of any item in it, and whether it is literal text (its
  // length) so far. The last item: its copies, whether it is literal text and its length.
  struct Frame {
    uint64_t most = 1;
    bool text = true;
    uint64_t length = 0;
  };
  struct Item {
    uint64_t copies = 0;  // 0: no item to repeat
    bool text = false;
    uint64_t length = 0;
  };
  std::vector<Frame> frames{Frame{}};
  Item last;
  auto item = [&](Item it) {
    last = it;
    frames.back().most = std::max(frames.back().most, it.copies);
    if (it.text) frames.back().length += it.length;
    else frames.back().text = false;
  };
  std::string out;
  for (const Token& t : tokens) {
    switch (t.kind) {
      case Kind::kLiteral:
        out += t.text;
        item({1, true, 1});
        break;
      case Kind::kAtom:
        out += t.text;
        item({1, false, 0});
        break;
      case Kind::kAssert:
        out += t.text == "\\b" || t.text == "\\B" ? "(?:)" : t.text;
        item({1, false, 0});
        break;
      case Kind::kOptions:
        out += t.text;
        frames.back().text = false;
        last = {};
        break;
      case Kind::kOpen:
        out += t.text;
        frames.push_back({});
        if (t.group == Group::kLook) frames.back().text = false;
        last = {};
        break;
      case Kind::kClose: {
        out += t.text;
        const Frame inner = frames.back();
        if (frames.size() > 1) frames.pop_back();
        item({inner.most, inner.text, inner.length});
        break;
      }
      case Kind::kAlt:
        out += t.text;
        frames.back().text = false;
        last = {};
        break;
      case Kind::kQuant: {
        const bool fixed = t.high && *t.high == t.low;
        const uint64_t made = std::max<uint64_t>(t.low, t.high.value_or(t.low)) * last.copies;
        Frame& frame = frames.back();
        if (fixed && last.text && t.low * last.length <= kLongestRepeatedText) {
          // Text written out: cheaper as it is than any repeat.
          out += t.text;
          frame.length += (t.low - 1) * last.length;
        } else {
          frame.text = false;
          if (t.text[0] != '{' || made <= kRepeatBudget) {
            out += t.text;
            frame.most = std::max(frame.most, made);
          } else {
            // Unbounded, and neither lazy nor possessive: it then matches whatever they match.
            out += t.low == 0 ? "{0,}" : "{1,}";
          }
        }
        last = {};
        break;
      }
    }
  }
  return out;
}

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
  return Widened(*tokens);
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

}  // namespace platform::regexforms
