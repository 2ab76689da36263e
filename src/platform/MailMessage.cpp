#include "platform/MailMessage.h"

#include <gmime/gmime.h>
#include <iconv.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/Text.h"

namespace platform {
namespace {

const std::string kEmpty;
constexpr size_t npos = std::string_view::npos;

void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsSpace(char c) { return IsBlank(c) || c == '\r' || c == '\n'; }
bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// In place: a value may be megabytes long.
void EraseLeadingBlanks(std::string& s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  s.erase(0, i);
}

// A field's name as GMime takes it: without the blanks before the colon ("Content-Type :" is
// a Content-Type field).
std::string_view FieldName(std::string_view name) {
  while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
  return name;
}

// The bytes of the lines from `from` on that begin with a blank (the folds of a header value).
size_t FoldedLines(std::string_view raw, size_t from, char eol) {
  size_t end = from;
  while (end < raw.size() && IsBlank(raw[end])) {
    const size_t lineEnd = raw.find(eol, end);
    end = lineEnd == npos ? raw.size() : lineEnd + 1;
  }
  return end - from;
}

// A header field's value, from the field as written (its name, colon, value and folds, lines
// ending in `eol`): behind the colon, each fold joined by one blank in place of its line end
// and first blank, leading blanks removed. The message's own fields and those of its parts'
// header blocks are read alike.
std::string FieldValue(std::string_view field, char eol) {
  std::string value;
  value.reserve(field.size());
  size_t pos = field.find(':') + 1;
  for (bool first = true;; first = false) {
    const size_t end = field.find(eol, pos);
    std::string_view line = field.substr(pos, (end == npos ? field.size() : end) - pos);
    if (eol == '\n' && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first) {
      value += ' ';
      line.remove_prefix(1);
    }
    value.append(line);
    if (end == npos || end + 1 == field.size()) break;
    pos = end + 1;
  }
  EraseLeadingBlanks(value);
  return value;
}

// A POP3 retrieval ends with a line that holds only "."; it belongs to no body.
std::string_view WithoutEndMark(std::string_view raw) {
  size_t n = raw.size();
  size_t tail = 0;  // line end behind the dot
  if (n >= 2 && raw.substr(n - 2) == "\r\n") tail = 2;
  else if (n >= 1 && (raw[n - 1] == '\n' || raw[n - 1] == '\r')) tail = 1;
  if (n < tail + 1 || raw[n - tail - 1] != '.') return raw;
  size_t dot = n - tail - 1;
  if (dot == 0 || raw[dot - 1] == '\n' || raw[dot - 1] == '\r') return raw.substr(0, dot);
  return raw;
}

// ---------------------------------------------------------------------------------------
// The fields that tell a part's structure (Content-Type, Content-Disposition), read as GMime
// reads them: blanks and comments (RFC 5322) wherever GMime passes over them, the parameters in
// the order GMime lists them (the RFC 2231 pieces of a name gathered at the place of the first),
// and of a parameter given twice the first.

// A field's value as GMime unfolds it: behind the colon, its line ends taken out (a fold keeps
// the blank that begins it), the blanks around it left out. GMime then decodes its encoded words
// before it takes the value apart (WordDecoder::Field).
std::string StructuralValue(std::string_view field) {
  std::string value;
  value.reserve(field.size());
  for (size_t i = field.find(':') + 1; i < field.size(); ++i)
    if (field[i] != '\r' && field[i] != '\n') value.push_back(field[i]);
  EraseLeadingBlanks(value);
  while (!value.empty() && IsBlank(value.back())) value.pop_back();
  return value;
}

// A character of a token (RFC 2045), as GMime takes one: no control character, blank or special
// character (bytes above ASCII are taken).
bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > ' ' && u != 127 && std::string_view("()<>@,;:\\\"/[]?=").find(c) == npos;
}

// Behind the comment that begins at `i` (nested ones and escapes passed over); npos when it is
// not closed.
size_t CommentEnd(std::string_view s, size_t i) {
  size_t depth = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    else if (s[i] == '(') ++depth;
    else if (s[i] == ')' && --depth == 0) return i + 1;
  }
  return npos;
}

// Behind the blanks and comments that begin at `i`; `i` itself where a comment is not closed
// (GMime passes over none of them then).
size_t Cfws(std::string_view s, size_t i) {
  size_t at = i;
  while (at < s.size() && IsSpace(s[at])) ++at;
  while (at < s.size() && s[at] == '(') {
    at = CommentEnd(s, at);
    if (at == npos) return i;
    while (at < s.size() && IsSpace(s[at])) ++at;
  }
  return at;
}

// A parameter as GMime lists it: a plain value, an RFC 2231 value in one piece ("name*="), or the
// RFC 2231 pieces of a name ("name*0=", "name*1*=" ...) in the order they are written.
struct Param {
  enum class Form { kPlain, kEncoded, kPieces };
  struct Piece {
    uint64_t number = 0;
    bool encoded = false;
    std::string value;
  };
  std::string name;
  Form form = Form::kPlain;
  std::string value;          // plain or encoded, without its quotes
  std::vector<Piece> pieces;  // kPieces
};

// One parameter from `i`, its name and form, with where it ends; none where GMime reads none (no
// name, no "=", no value).
std::optional<std::pair<Param::Piece, size_t>> ReadParam(std::string_view v, size_t i, std::string& name,
                                                         Param::Form& form) {
  size_t at = Cfws(v, i);
  const size_t nameStart = at;
  while (at < v.size() && IsTokenChar(v[at]) && v[at] != '*') ++at;
  if (at == nameStart) return std::nullopt;
  name.assign(v.substr(nameStart, at - nameStart));
  Param::Piece piece;
  form = Param::Form::kPlain;
  at = Cfws(v, at);
  if (at < v.size() && v[at] == '*') {
    at = Cfws(v, at + 1);
    if (at < v.size() && v[at] == '=') {
      form = Param::Form::kEncoded;
    } else {
      form = Param::Form::kPieces;
      for (; at < v.size() && v[at] >= '0' && v[at] <= '9'; ++at)
        piece.number = std::min<uint64_t>(piece.number * 10 + static_cast<uint64_t>(v[at] - '0'), INT32_MAX);
      at = Cfws(v, at);
      if (at < v.size() && v[at] == '*') {
        piece.encoded = true;
        at = Cfws(v, at + 1);
      }
    }
  }
  if (at >= v.size() || v[at] != '=') return std::nullopt;
  at = Cfws(v, at + 1);
  if (at < v.size() && v[at] == '"') {
    // A quoted string, its escapes taken out; one that is not closed runs to the end, its quote
    // kept (and, as GMime reads it, a backslash that ends it where nothing else was escaped).
    size_t end = at + 1;
    bool escaped = false;
    while (end < v.size() && v[end] != '"') {
      if (v[end] == '\\' && end + 1 < v.size()) escaped = true;
      end += v[end] == '\\' ? 2 : 1;
    }
    const bool closed = end < v.size();
    const std::string_view quoted = closed ? v.substr(at + 1, end - at - 1) : v.substr(at);
    for (size_t k = 0; k < quoted.size(); ++k) {
      if (quoted[k] == '\\' && escaped) ++k;
      if (k < quoted.size()) piece.value.push_back(quoted[k]);
    }
    return std::make_pair(std::move(piece), closed ? end + 1 : v.size());
  }
  // Anything else up to the next ";", its trailing blanks left out.
  size_t end = at;
  while (end < v.size() && v[end] != ';') ++end;
  size_t last = end;
  while (last > at && IsSpace(v[last - 1])) --last;
  if (last == at) return std::nullopt;
  piece.value.assign(v.substr(at, last - at));
  return std::make_pair(std::move(piece), end);
}

// The parameters of a field value from `from` on, in the order GMime lists them. One pass over
// the value, whatever it holds.
std::vector<Param> ReadParams(std::string_view v, size_t from) {
  std::vector<Param> params;
  std::unordered_map<std::string, size_t> pieced;  // by the name in lower case
  std::string name;
  Param::Form form = Param::Form::kPlain;
  size_t i = Cfws(v, from);
  while (true) {
    auto read = ReadParam(v, i, name, form);
    if (!read) {
      i = Cfws(v, i);
      if (i < v.size() && v[i] == ';') {
        ++i;
        continue;
      }
      break;
    }
    auto& [piece, end] = *read;
    if (form == Param::Form::kPieces) {
      auto [it, first] = pieced.try_emplace(text::Lower(name), params.size());
      if (first) params.push_back({name, form, {}, {}});
      params[it->second].pieces.push_back(std::move(piece));
    } else {
      params.push_back({name, form, std::move(piece.value), {}});
    }
    i = Cfws(v, end);
    if (i >= v.size() || v[i] != ';') break;
    ++i;
  }
  return params;
}

// What a Content-Type value says: its type/subtype in lower case and, where GMime reads them,
// where its parameters begin. GMime takes the type and the subtype as tokens with blanks and
// comments around them and the "/"; without either it reads application/octet-stream and no
// parameters. The parameters begin behind the first ";" that follows (blanks and comments
// passed over first, then anything up to it).
struct TypeField {
  std::string type;
  size_t params = npos;
  bool read = false;  // a type and a subtype were found
};

TypeField ReadType(std::string_view value) {
  TypeField field{"application/octet-stream", npos};
  size_t i = Cfws(value, 0);
  const size_t typeStart = i;
  while (i < value.size() && IsTokenChar(value[i])) ++i;
  const std::string_view type = value.substr(typeStart, i - typeStart);
  i = Cfws(value, i);
  if (i >= value.size() || value[i] != '/') return field;
  i = Cfws(value, i + 1);
  const size_t subtypeStart = i;
  while (i < value.size() && IsTokenChar(value[i])) ++i;
  const std::string_view subtype = value.substr(subtypeStart, i - subtypeStart);
  if (subtype.empty()) return field;
  if (!type.empty()) field.type = text::Lower(std::string(type) + "/" + std::string(subtype));
  field.read = !type.empty();
  const size_t semicolon = value.find(';', Cfws(value, i));
  if (semicolon != npos && semicolon + 1 < value.size()) field.params = semicolon + 1;
  return field;
}

// What a Content-Disposition value says, as GMime reads it: the text up to its first ";",
// blanks around it, is the disposition; the parameters follow.
struct DispositionField {
  bool attachment = false;
  size_t params = npos;
};

DispositionField ReadDisposition(std::string_view value) {
  const size_t semicolon = value.find(';');
  std::string_view lead = value.substr(0, semicolon);
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!lead.empty() && space(lead.front())) lead.remove_prefix(1);
  while (!lead.empty() && space(lead.back())) lead.remove_suffix(1);
  return {text::Equal(lead, "attachment"), semicolon != npos && semicolon + 1 < value.size() ? semicolon + 1 : npos};
}

// The bytes an RFC 2231 value stands for, as GMime reads them, and the charset it names: the
// pieces in the order of their numbers, each encoded one with its "%XX" codes made bytes; the
// charset and language stand before the second quote of the first piece written, where that is
// encoded (with one quote only, nothing of it is the value).
struct Rfc2231Value {
  std::optional<std::string> charset;
  std::string bytes;
};

void PercentDecoded(std::string_view encoded, std::string& out) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size() && hex(encoded[i + 1]) >= 0 && hex(encoded[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(encoded[i + 1]) * 16 + hex(encoded[i + 2])));
      i += 2;
    } else {
      out.push_back(encoded[i]);
    }
  }
}

// The charset before the first quote of an encoded value; `rest` is what follows the language.
std::optional<std::string> CharsetOf(std::string_view value, std::string_view& rest) {
  rest = value;
  const size_t first = value.find('\'');
  if (first == npos) return std::nullopt;
  const size_t second = value.find('\'', first + 1);
  rest = second == npos ? std::string_view() : value.substr(second + 1);
  return std::string(value.substr(0, first));
}

Rfc2231Value Rfc2231Of(const Param& param) {
  Rfc2231Value out;
  if (param.form == Param::Form::kEncoded) {
    std::string_view rest;
    out.charset = CharsetOf(param.value, rest);
    PercentDecoded(rest, out.bytes);
    return out;
  }
  std::vector<std::pair<uint64_t, std::string>> decoded;
  for (size_t p = 0; p < param.pieces.size(); ++p) {
    const Param::Piece& piece = param.pieces[p];
    std::string_view rest = piece.value;
    if (p == 0 && piece.encoded) out.charset = CharsetOf(piece.value, rest);
    std::string bytes;
    if (piece.encoded) PercentDecoded(rest, bytes);
    else bytes.assign(rest);
    decoded.emplace_back(piece.number, std::move(bytes));
  }
  std::stable_sort(decoded.begin(), decoded.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [number, bytes] : decoded) out.bytes += bytes;
  return out;
}

// The first parameter of that name (letter case ignored); null when there is none.
const Param* FirstParam(const std::vector<Param>& params, std::string_view name) {
  for (const Param& p : params)
    if (text::Equal(p.name, name)) return &p;
  return nullptr;
}

// A name that is blank is no name.
bool Blank(std::string_view s) { return std::all_of(s.begin(), s.end(), IsSpace); }
// ---------------------------------------------------------------------------------------
// Charsets of encoded names

// A charset as the C library looks it up: letters in upper case, without the characters it
// passes over, up to the "//" that begins options.
std::string CharsetKey(std::string_view charset) {
  std::string key;
  for (size_t i = 0; i < charset.size(); ++i) {
    const char c = charset[i];
    if (c == '/' && i + 1 < charset.size() && charset[i + 1] == '/') break;
    if (IsAsciiAlnum(c) || c == '_' || c == '-' || c == '.' || c == ',' || c == ':' || c == '/')
      key.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
  }
  return key;
}

// The charset of an encoded word as GMime takes it: as written, without the language behind a
// "*".
std::string_view WordCharset(std::string_view written) { return written.substr(0, written.find('*')); }

// A name in the characters of charset names alone, which the C library looks up as written.
bool Plain(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return IsAsciiAlnum(c) || c == '_' || c == '-' || c == '.' || c == ':';
  });
}

// The name GMime converts a charset by (g_mime_charset_iconv_name), worked out here: GMime keeps
// every name it is asked about for the process, so it is asked about none that a sender writes.
// Its own table of names first, then its forms of ISO and Windows names, else the name as it is.
std::string GMimeIconvName(std::string_view charset) {
  static constexpr std::pair<std::string_view, std::string_view> kKnown[] = {
      {"utf-8", "UTF-8"},           {"utf8", "UTF-8"},         {"iso-10646-1", "UCS-2BE"},
      {"iso_10646-1", "UCS-2BE"},   {"iso10646-1", "UCS-2BE"}, {"iso-10646", "UCS-2BE"},
      {"iso_10646", "UCS-2BE"},     {"iso10646", "UCS-2BE"},   {"ks_c_5601-1987", "EUC-KR"},
      {"5601", "EUC-KR"},           {"ksc-5601", "EUC-KR"},    {"ksc-5601-1987", "EUC-KR"},
      {"ksc-5601_1987", "EUC-KR"},  {"ks_c_5861-1992", "EUC-KR"}, {"euckr-0", "EUC-KR"},
      {"big5-0", "BIG5"},           {"big5.eten-0", "BIG5"},   {"big5hkscs-0", "BIG5HKSCS"},
      {"gb2312", "GBK"},            {"gb-2312", "GBK"},        {"gb2312-0", "GBK"},
      {"gb2312-80", "GBK"},         {"gb2312.1980-0", "GBK"},  {"euc-cn", "GBK"},
      {"gb18030-0", "gb18030"},     {"gbk-0", "GBK"},          {"eucjp-0", "eucJP"},
      {"ujis-0", "ujis"},           {"jisx0208.1983-0", "SJIS"}, {"jisx0212.1990-0", "SJIS"},
      {"pck", "SJIS"}};
  // GMime reads the name as a C string and lowers its ASCII letters.
  charset = charset.substr(0, charset.find('\0'));
  const std::string name = text::Lower(charset);
  for (const auto& [written, iconv] : kKnown)
    if (name == written) return std::string(iconv);
  auto unsignedText = [](unsigned long n) { return std::to_string(static_cast<unsigned>(static_cast<int>(n))); };
  if (name.starts_with("iso")) {
    const char* buf = name.c_str() + 3;
    if (*buf == '-' || *buf == '_') ++buf;
    char* end = nullptr;
    const unsigned long iso = std::strtoul(buf, &end, 10);
    if (static_cast<int>(iso) == 10646) return "iso-10646";
    if (end == buf) return name;
    buf = end;
    if (*buf == '-' || *buf == '_') ++buf;
    const unsigned long codepage = std::strtoul(buf, &end, 10);
    if (end > buf) return "iso-" + unsignedText(iso) + "-" + unsignedText(codepage);
    return "iso-" + unsignedText(iso) + "-" + std::string(end);
  }
  for (std::string_view prefix : {"windows-", "microsoft-"}) {
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    if (rest.starts_with("cp")) rest.remove_prefix(2);
    return "CP" + std::string(rest);
  }
  return std::string(charset);
}

// The names of charsets GMime is given. GMime keeps every charset name it is asked about for the
// process, and the C library unloads a converter's module once a few others have been closed
// after it (words whose charsets took turns loaded a module for each run GMime decoded). So GMime
// is never given a name as a sender writes it, but the one name of the few that it converts
// alike: "utf-8" where it reads UTF-8 without a converter, "x-unknown" where it takes the
// locale's, one of no charset where the C library has no converter, and otherwise the C
// library's plain name of the converter behind a "+" (which the C library passes over and which
// keeps GMime from reading the name as one of its own forms). Each such name holds a converter
// open (GMime's own open), which keeps its module loaded: a charset costs its loading once, and
// a word no more than its bytes. The names are as many as the C library's, whatever mail names.
class Charsets {
 public:
  // A name of no charset that GMime reads as it reads any name it cannot convert.
  static constexpr const char* kUnknown = "x-no-charset";

  // The name GMime is given for a charset written so (a word's, its language left out, or an
  // RFC 2231 value's): one it converts as it converts the name as written.
  static std::string Given(std::string_view written) {
    const std::string converted = GMimeIconvName(written);
    if (text::Equal(converted, "UTF-8")) return "utf-8";
    if (text::Equal(converted, "x-unknown")) return "x-unknown";
    // GMime's open of a converter asks its name of the name once more.
    const std::string opened = GMimeIconvName(converted);
    if (Plain(opened)) {
      const std::string given = "+" + text::Lower(opened);
      if (Held(given)) return given;
    }
    if (!LibraryKnows(opened)) return kUnknown;
    const std::string key = text::Lower(CharsetKey(opened));
    const std::string name = key.substr(0, key.find_first_of(",/"));
    if (!Plain(name) || !LibraryKnows(name)) return kUnknown;
    const std::string given = "+" + name;
    Hold(given);
    return given;
  }

  // The names held so far.
  static size_t NamesHeld() {
    std::lock_guard lock(Mutex());
    return Converters().size();
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  // Never destroyed, as the converters are never closed.
  static std::unordered_map<std::string, iconv_t>& Converters() {
    static auto& held = *new std::unordered_map<std::string, iconv_t>;
    return held;
  }
  static bool Held(const std::string& given) {
    std::lock_guard lock(Mutex());
    return Converters().contains(given);
  }
  static void Hold(const std::string& given) {
    std::lock_guard lock(Mutex());
    if (!Converters().contains(given)) Converters().emplace(given, g_mime_iconv_open("UTF-8", given.c_str()));
  }

  static bool LibraryKnows(const std::string& name) {
    if (name.empty() || name.find('\0') != npos) return false;
    const iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
    return true;
  }
};

// ---------------------------------------------------------------------------------------
// Encoded words and names

// Decodes what one message's structural fields encode, as GMime reads them: the RFC 2047 words
// of a field before the field is taken apart, those of a plain parameter value once more, and
// RFC 2231 values, each with GMime's decoders. No word or name is read otherwise for what came
// before it: GMime is given the charsets' names of Charsets, whose converters stay loaded.
//
// Words in one charset and Base64 of which a word before the last ends its text with "=" are
// read in two ways. Mail programs write a long name so, each word on its own, and GMime's decoder
// stops at the first "=", so that what the words behind it say would be lost: the rating reads
// each word to its end (kWordByWord). A sender can write such words so that GMime reads a type, a
// boundary or a name that the words read one by one do not say: the reading as GMime reads them
// (kAsGMime) is the other. Differences() counts the runs the two read otherwise.
class WordDecoder {
 public:
  enum class Runs { kWordByWord, kAsGMime };
  // The two readings of the padded runs one message's decoders met, by the run as GMime is given
  // it: the decoders of the two readings of one message decode each run once.
  using PaddedRuns = std::unordered_map<std::string, std::pair<std::string, std::string>>;
  WordDecoder(Runs runs, PaddedRuns& padded) : m_runs(runs), m_padded(&padded) {}

  size_t Differences() const { return m_differences; }

  // A structural field's value (as written, from its name on) as GMime takes it apart: unfolded
  // (StructuralValue), its encoded words decoded.
  std::string Field(std::string_view field) {
    std::string value = StructuralValue(field);
    if (value.find("=?") == npos) return value;
    return Words(value);
  }

  // Text with its RFC 2047 words decoded by GMime, the rest as it is. A word is found where
  // GMime finds one: "=?", a charset up to the next "?" (whatever it holds, but not empty nor
  // beginning with "*"), "B" or "Q", "?", and its text up to the next "?=", wherever it stands in
  // the text; where a "=?" begins none, the search goes on behind that "?", and where it begins
  // one of no charset (empty, or a language alone), that one is text and the search goes on
  // behind its end, as GMime goes on. Words with nothing but
  // blanks between them are decoded as GMime decodes them: the blanks left out, and the bytes of
  // neighbours in one charset (as GMime names it) and one encoding joined before they are
  // converted, so that a character or a "=XX" cut between two words is read whole.
  std::string Words(std::string_view text) {
    size_t at = text.find("=?");
    if (at == npos) return std::string(text);
    std::string out;
    std::vector<Word> words;  // the words since the last text that is no blank
    size_t from = 0;          // what is neither copied nor decoded yet
    while (at != npos) {
      const size_t mark = text.find('?', at + 2);
      if (mark == npos) break;
      if (mark + 2 >= text.size() || text[mark + 2] != '?' || std::string_view("BbQq").find(text[mark + 1]) == npos) {
        at = text.find("=?", mark + 1);
        continue;
      }
      const size_t close = text.find("?=", mark + 3);
      if (close == npos) break;
      if (mark == at + 2 || text[at + 2] == '*') {
        at = text.find("=?", close + 2);
        continue;
      }
      const std::string_view between = text.substr(from, at - from);
      if (words.empty() || !std::all_of(between.begin(), between.end(), IsSpace)) {
        Decode(text, words, out);
        out.append(between);
      }
      words.push_back({at, mark, close + 2});
      from = close + 2;
      at = text.find("=?", from);
    }
    Decode(text, words, out);
    out.append(text.substr(from));
    return out;
  }

  // A multipart's boundary: its first "boundary" parameter, in whichever form it is written; none
  // when the field names none. A plain value's words are decoded, as any plain parameter's; an
  // RFC 2231 value is its bytes, whatever its charset.
  std::optional<std::string> Boundary(std::string_view contentType, size_t params) {
    if (params == npos) return std::nullopt;
    const std::vector<Param> all = ReadParams(contentType, params);
    const Param* boundary = FirstParam(all, "boundary");
    if (boundary == nullptr) return std::nullopt;
    if (boundary->form == Param::Form::kPlain) return Words(boundary->value);
    return Rfc2231Of(*boundary).bytes;
  }

  // The Content-Disposition's filename, else the Content-Type's name; the values of the fields
  // as Field() gives them, each with where its parameters begin (npos: none). A name that is
  // blank gives way to the next one that the fields give (a second parameter of the name, in any
  // form, then the other field's).
  std::string FileName(std::string_view disposition, size_t dispositionParams, std::string_view contentType,
                       size_t typeParams) {
    if (std::optional<std::string> name = Value(disposition, dispositionParams, "filename")) return *std::move(name);
    return Value(contentType, typeParams, "name").value_or("");
  }

 private:
  // An encoded word in the text: where it begins, the "?" behind its charset, and its end.
  struct Word {
    size_t start, mark, end;
  };
  // A charset as GMime tells words apart by it (GMimeIconvName, letter case aside), and the name
  // GMime is given for it (Charsets).
  struct Name {
    std::string key;
    std::string given;
  };

  const Name& NameOf(std::string_view text, const Word& w) {
    const std::string_view charset = WordCharset(text.substr(w.start + 2, w.mark - w.start - 2));
    auto found = m_names.find(charset);
    if (found != m_names.end()) return found->second;
    Name name{text::Lower(GMimeIconvName(charset)), Charsets::Given(charset)};
    return m_names.emplace(std::string(charset), std::move(name)).first->second;
  }

  static bool Base64(std::string_view text, const Word& w) { return text[w.mark + 1] == 'B' || text[w.mark + 1] == 'b'; }
  static std::string_view Payload(std::string_view text, const Word& w) {
    return text.substr(w.mark + 3, w.end - 2 - w.mark - 3);
  }

  static std::string Decoded(const std::string& text) {
    std::string out;
    if (char* decoded = g_mime_utils_header_decode_text(nullptr, text.c_str())) {
      out = decoded;
      g_free(decoded);
    }
    return out;
  }

  // Decodes `words` (with nothing but blanks between them) into `out`, and empties the list. Each
  // run of neighbours that GMime decodes as one text (one charset, one encoding) is given to
  // GMime under its charset's given name; runs are given together but where GMime would join
  // them under their given names, and a run that the two readings of words may read otherwise
  // is given alone.
  void Decode(std::string_view text, std::vector<Word>& words, std::string& out) {
    std::string batch;
    const Name* last = nullptr;  // of the run at the end of the batch
    bool lastBase64 = false;
    auto flush = [&] {
      if (!batch.empty()) out += Decoded(batch);
      batch.clear();
      last = nullptr;
    };
    for (size_t i = 0; i < words.size();) {
      const Name& name = NameOf(text, words[i]);
      const bool base64 = Base64(text, words[i]);
      size_t j = i + 1;
      while (j < words.size() && Base64(text, words[j]) == base64 && NameOf(text, words[j]).key == name.key) ++j;
      if (IsPadded(text, words, i, j)) {
        flush();
        out += Padded(text, words, i, j, name.given);
      } else {
        if (last != nullptr && lastBase64 == base64 && last->given == name.given) flush();
        for (size_t k = i; k < j; ++k) AppendWord(text, words[k], name.given, batch);
        last = &name;
        lastBase64 = base64;
      }
      i = j;
    }
    flush();
    words.clear();
  }

  // A word as GMime is given it: under the given name of its charset, without its language.
  static void AppendWord(std::string_view text, const Word& w, const std::string& given, std::string& out) {
    if (!out.empty()) out += ' ';
    out += "=?";
    out += given;
    out += text.substr(w.mark, w.end - w.mark);
  }

  // Whether the words [i, j) of one run are Base64 of which one before the last ends its text
  // with "=".
  static bool IsPadded(std::string_view text, const std::vector<Word>& words, size_t i, size_t j) {
    if (!Base64(text, words[i])) return false;
    for (size_t k = i; k + 1 < j; ++k)
      if (Payload(text, words[k]).find('=') != npos) return true;
    return false;
  }

  // The words [i, j), a run of padded Base64 words, decoded. The word-by-word reading gives GMime
  // one word of the bytes the words say, each decoded by GMime's decoder from where the one before
  // it ended (anew behind a "="); the other gives GMime the words as they are.
  std::string Padded(std::string_view text, const std::vector<Word>& words, size_t i, size_t j, const std::string& given) {
    std::string run;
    for (size_t k = i; k < j; ++k) AppendWord(text, words[k], given, run);
    auto known = m_padded->find(run);
    if (known == m_padded->end()) known = m_padded->emplace(run, ReadBothWays(text, words, i, j, given, run)).first;
    const auto& [wordByWord, asGMime] = known->second;
    if (wordByWord == asGMime) return wordByWord;
    ++m_differences;
    return m_runs == Runs::kWordByWord ? wordByWord : asGMime;
  }

  std::pair<std::string, std::string> ReadBothWays(std::string_view text, const std::vector<Word>& words, size_t i,
                                                   size_t j, const std::string& given, const std::string& run) {
    std::string asGMime = Decoded(run);
    std::string bytes;
    int state = 0;
    guint32 save = 0;
    for (size_t k = i; k < j; ++k) {
      const std::string_view p = Payload(text, words[k]);
      std::string decoded(p.size() + 3, '\0');  // with what the word before left
      decoded.resize(g_mime_encoding_base64_decode_step(reinterpret_cast<const unsigned char*>(p.data()), p.size(),
                                                        reinterpret_cast<unsigned char*>(decoded.data()), &state, &save));
      bytes += decoded;
      if (p.find('=') != npos) state = 0, save = 0;
    }
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string wordByWord = Decoded("=?" + given + "?B?" + encoded + "?=");
    g_free(encoded);
    return {std::move(wordByWord), std::move(asGMime)};
  }

  // The first value of a parameter of that name that holds more than blanks, in the order the
  // field gives them.
  std::optional<std::string> Value(std::string_view value, size_t from, std::string_view name) {
    if (from == npos) return std::nullopt;
    for (const Param& param : ReadParams(value, from)) {
      if (!text::Equal(param.name, name)) continue;
      if (param.form == Param::Form::kPlain) {
        std::string decoded = Words(param.value);
        if (!Blank(decoded)) return decoded;
        continue;
      }
      const Rfc2231Value written = Rfc2231Of(param);
      // Blank bytes are a blank name in any charset: no decoding is spent on them.
      if (Blank(written.bytes)) continue;
      std::string decoded = Rfc2231(written);
      if (!Blank(decoded)) return decoded;
    }
    return std::nullopt;
  }

  // An RFC 2231 value decoded by GMime, given as one encoded piece: the given name of the charset
  // it names (none where it names none), then every byte as "%XX".
  std::string Rfc2231(const Rfc2231Value& value) {
    std::string text = "n*=";
    if (value.charset) text += (value.charset->empty() ? std::string() : Charsets::Given(*value.charset)) + "''";
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : value.bytes) {
      text += '%';
      text += kHex[c >> 4];
      text += kHex[c & 15];
    }
    std::string out;
    if (GMimeParamList* list = g_mime_param_list_parse(nullptr, text.c_str())) {
      if (g_mime_param_list_length(list) > 0) {
        const char* decoded = g_mime_param_get_value(g_mime_param_list_get_parameter_at(list, 0));
        if (decoded != nullptr) out = decoded;
      }
      g_object_unref(list);
    }
    return out;
  }

  // Names by the charset as written, looked up without a copy of it.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  Runs m_runs;
  PaddedRuns* m_padded;
  std::unordered_map<std::string, Name, Hash, std::equal_to<>> m_names;
  size_t m_differences = 0;
};

// ---------------------------------------------------------------------------------------
// One reading of a header block, for the parts GMime builds and for the plain walk alike

// The fields of a header block that tell its part's structure, as a reader sees them (the last
// Content-Type and the last Content-Disposition, as BlockReader::Fields gives them).
struct Block {
  std::optional<std::string> contentType, contentDisposition;
  // The Content-Type before its words were decoded, where it held any: GMime's parser tells a
  // multipart or an attached message by the type as written.
  std::optional<std::string> typeAsWritten;
  // The fields as the other reading of words has them, where it reads them otherwise.
  std::shared_ptr<const Block> other;
};

// What a header block says of its part.
struct PartReading {
  enum class Kind { kLeaf, kMultipart, kMessage };
  std::string type;  // type/subtype in lower case
  Kind kind = Kind::kLeaf;
  bool digest = false;      // multipart/digest: a part without a type is a message
  bool attachment = false;  // its disposition says so
  std::optional<std::string> boundary;  // a multipart's
  // Where the parameters of the Content-Type and Content-Disposition values begin (npos: none).
  size_t typeParams = npos, dispositionParams = npos;
};

std::string TypeText(GMimeContentType* type) {
  if (type == nullptr) return "text/plain";
  const char* t = g_mime_content_type_get_media_type(type);
  const char* s = g_mime_content_type_get_media_subtype(type);
  return text::Lower(std::string(t ? t : "") + "/" + (s ? s : ""));
}

// Reads header blocks, the encoded words of their fields decoded by one message's decoder. Where
// the other reading of words is given, a block whose words the two read otherwise is read its way
// too, and OtherStructure() says whether it made any part's structure another.
class BlockReader {
 public:
  BlockReader(WordDecoder& words, WordDecoder* other) : m_words(&words), m_other(other) {}

  WordDecoder& Words() { return *m_words; }
  WordDecoder* Other() { return m_other; }
  bool OtherStructure() const { return m_otherStructure; }

  // A block of these fields (as written, from their names on; none where the block has none).
  Block Fields(std::optional<std::string_view> contentType, std::optional<std::string_view> contentDisposition) {
    const size_t before = m_words->Differences();
    Block block = FieldsBy(*m_words, contentType, contentDisposition);
    if (m_other != nullptr && m_words->Differences() != before)
      block.other = std::make_shared<const Block>(FieldsBy(*m_other, contentType, contentDisposition));
    return block;
  }

  // `inDigest`: a part of a multipart/digest, where a part without a type is a message.
  PartReading Read(const Block& block, bool inDigest) {
    const size_t before = m_words->Differences();
    PartReading r = ReadBy(*m_words, block, inDigest);
    if (m_other != nullptr && (block.other || m_words->Differences() != before)) {
      const PartReading o = ReadBy(*m_other, block.other ? *block.other : block, inDigest);
      if (o.type != r.type || o.kind != r.kind || o.digest != r.digest || o.attachment != r.attachment ||
          o.boundary != r.boundary)
        m_otherStructure = true;
    }
    return r;
  }

 private:
  static Block FieldsBy(WordDecoder& words, std::optional<std::string_view> contentType,
                        std::optional<std::string_view> contentDisposition) {
    Block block;
    if (contentType) {
      std::string written = StructuralValue(*contentType);
      if (written.find("=?") == npos) {
        block.contentType = std::move(written);
      } else {
        block.contentType = words.Words(written);
        block.typeAsWritten = std::move(written);
      }
    }
    if (contentDisposition) block.contentDisposition = words.Field(*contentDisposition);
    return block;
  }

  static PartReading ReadBy(WordDecoder& words, const Block& block, bool inDigest) {
    PartReading r;
    const char* untyped = inDigest ? "message/rfc822" : "text/plain";
    const TypeField type = block.contentType ? ReadType(*block.contentType) : TypeField{};
    r.type = block.contentType ? type.type : untyped;
    r.typeParams = type.params;
    // GMime's parser builds a part by its type as written, and one it cannot read as one
    // without a type; the part's type, its parameters and whether it is a digest are those of
    // the decoded field.
    std::string built = untyped;
    if (block.contentType) {
      const TypeField written = block.typeAsWritten ? ReadType(*block.typeAsWritten) : type;
      if (written.read) built = written.type;
    }
    if (built.starts_with("multipart/")) {
      r.kind = PartReading::Kind::kMultipart;
      r.digest = r.type == "multipart/digest";
      r.boundary = words.Boundary(*block.contentType, type.params);
    } else if (built == "message/rfc822" || built == "message/news" || built == "message/global") {
      // The types whose content is a message of its own, as GMime builds them; the other
      // message types (delivery reports, partial and external bodies) are parts like any other.
      r.kind = PartReading::Kind::kMessage;
    }
    if (block.contentDisposition) {
      const DispositionField disposition = ReadDisposition(*block.contentDisposition);
      r.attachment = disposition.attachment;
      r.dispositionParams = disposition.params;
    }
    return r;
  }

  WordDecoder* m_words;
  WordDecoder* m_other;
  bool m_otherStructure = false;
};

// The longest line a message may hold: GMime finds no delimiter of a boundary several times
// longer.
constexpr size_t kLongestBoundary = 998;

// Whether GMime reads a boundary written as a quoted string as it is: it decodes what looks
// like an RFC 2047 word in it, and takes bytes that are no UTF-8 for another charset's.
bool GMimeTakes(std::string_view boundary) {
  if (boundary.size() > kLongestBoundary || boundary.find("=?") != npos) return false;
  return std::all_of(boundary.begin(), boundary.end(), [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

// What GMime is given of a header block: the fields that tell it the part's structure, written
// from the block's reading, so that GMime reads the block as we do. A leaf needs none (the
// walk over GMime's parts takes its type from the reading).
std::string GMimeFields(const PartReading& r) {
  if (r.kind == PartReading::Kind::kMessage) return "Content-Type: message/rfc822\n";
  if (r.kind != PartReading::Kind::kMultipart) return {};
  if (!r.boundary) return "Content-Type: multipart/mixed\n";
  std::string field = "Content-Type: multipart/mixed; boundary=\"";
  for (char c : *r.boundary) {
    if (c == '"' || c == '\\') field += '\\';
    field += c;
  }
  return field + "\"\n";
}

// The field that tells the walk over GMime's parts which header block a part was read from:
// every part block GMime is given holds one, with the block's number in the scan's list.
constexpr const char* kBlockField = "X-Brisko-Block";

// Whether a line (its line end removed) is a delimiter of `boundary`, as GMime reads one:
// "--", the boundary and nothing but blanks; or its close: the same with "--" behind the
// boundary.
enum class DelimiterKind { kNone, kOpen, kClose };

DelimiterKind DelimiterOf(std::string_view line, std::string_view boundary) {
  if (line.size() < 2 + boundary.size() || line.compare(2, boundary.size(), boundary) != 0) return DelimiterKind::kNone;
  std::string_view rest = line.substr(2 + boundary.size());
  auto blanks = [](std::string_view s) { return s.find_first_not_of(" \t\r") == npos; };
  if (rest.starts_with("--") && blanks(rest.substr(2))) return DelimiterKind::kClose;
  return blanks(rest) ? DelimiterKind::kOpen : DelimiterKind::kNone;
}

// Where a part's content ends before a delimiter line that begins at `lineStart`: the line end
// before it belongs to the delimiter.
size_t CutBefore(std::string_view body, size_t lineStart) {
  if (lineStart == 0) return 0;
  size_t cut = lineStart - 1;
  if (cut > 0 && body[cut - 1] == '\r') --cut;
  return cut;
}

// A change to the text GMime is given: [start, end) of the body replaced by `text`.
struct Edit {
  size_t start, end;
  std::string text;
};

// A part read, for the sink.
struct PartRead {
  const PartReading* reading;
  const Block* fields;
  size_t contentStart, contentEnd;
  bool byGMime = false;  // a part GMime built, not one of the plain walk
};

// A part block GMime is given, by its number: what it says, and where its content stands.
struct GMimeBlock {
  PartReading reading;
  Block fields;
  size_t contentStart = 0, contentEnd = 0;
};

// Walks the MIME structure of a body line by line: the delimiters of the open levels and the
// header blocks of the parts, each block read by BlockReader. One walk serves two readers:
//
// - GMime: it finds where the text handed to GMime must end so that GMime builds no part
//   beyond MailMessage::kMaxParts, no level beyond MailMessage::kMaxDepth and meets no more
//   than MailMessage::kMaxDelimiterLines lines that begin with "--", and how GMime is given
//   each header block (its fields written from the block's reading, Edits()). GMime takes the
//   delimiters as this walk does; each part it builds is read from its block (GMimeBlocks()).
// - The plain walk: the parts behind GMime's end (ReadRest), or the whole body (ReadAll), each
//   handed on with its reading and content. Only the levels stay bounded.
//
// A limit reached while a part is read moves GMime's end back to that part's delimiter, so the
// part is read whole by the plain walk, and so is everything behind it.
class StructureWalk {
 public:
  StructureWalk(std::string_view body, BlockReader& reader) : m_body(body), m_reader(&reader) {}

  // Where GMime's text ends (npos: the whole body) for the message's own multipart `top`;
  // Edits() then holds what GMime is given in place of each header block.
  size_t GMimeEnd(const PartReading& top) {
    Enter(top);
    return Run();
  }
  const std::vector<Edit>& Edits() const { return m_edits; }
  const std::vector<GMimeBlock>& GMimeBlocks() const { return m_blocks; }

  // Reads the parts behind GMime's end, each handed to `part`.
  void ReadRest(const std::function<void(const PartRead&)>& part) {
    m_part = &part;
    m_plain = true;
    Run();
  }

  // Reads the whole body of the message's own multipart `top` plainly.
  void ReadAll(const PartReading& top, const std::function<void(const PartRead&)>& part) {
    m_plain = true;
    Enter(top);
    ReadRest(part);
  }

  bool Bounded() const { return m_bounded; }
  // Whether a part of the message's own multipart was found.
  bool Delimited() const { return m_delimited; }

 private:
  struct Frame {
    std::optional<std::string> boundary;
    bool digest = false;
    bool inMessage = false;  // inside an attached message, whose parts are none of the message's
    // Where the delimiter line of the part of this level being read begins (npos: none yet).
    size_t partLine = npos;
  };
  using Span = std::pair<size_t, size_t>;  // a field's lines in the body
  static constexpr Span kNoSpan{npos, npos};

  // Opens the level a block declares; false when it would be one level or one part too many.
  bool Enter(const PartReading& r) {
    if (m_frames.size() >= MailMessage::kMaxDepth) return false;
    const bool inMessage = !m_frames.empty() && m_frames.back().inMessage;
    if (r.kind == PartReading::Kind::kMessage) {
      // An attached message is one more part for GMime; its header block follows at once.
      if (!m_plain && ++m_parts > MailMessage::kMaxParts) return false;
      m_frames.push_back({std::nullopt, false, true});
      StartBlock(false);
      return true;
    }
    m_frames.push_back({r.boundary, r.digest, inMessage});
    return true;
  }

  // A header block begins at m_pos: a part's (behind a delimiter line) or an attached message's.
  void StartBlock(bool part) {
    m_inBlock = true;
    m_partBlock = part;
    m_blockStart = m_pos;
    m_type = m_disposition = kNoSpan;
    m_lastField = nullptr;
  }

  // A field line of a header block: the last Content-Type and Content-Disposition are kept.
  void BlockLine(std::string_view line, size_t start, size_t next) {
    if (IsBlank(line[0])) {
      if (m_lastField != nullptr) m_lastField->second = next;
      return;
    }
    m_lastField = nullptr;
    const size_t colon = line.find(':');
    if (colon == npos) return;  // no field; its folds are passed over
    const std::string_view name = FieldName(line.substr(0, colon));
    if (text::Equal(name, "Content-Type")) m_lastField = &m_type;
    else if (text::Equal(name, "Content-Disposition")) m_lastField = &m_disposition;
    if (m_lastField != nullptr) *m_lastField = {start, next};
  }

  std::optional<std::string_view> FieldAt(Span span) const {
    if (span == kNoSpan) return std::nullopt;
    return m_body.substr(span.first, span.second - span.first);
  }

  // The block ends at `end`, by an empty line (`emptyLine`, m_pos behind it) or else by a
  // delimiter line or the body's end (its part has no content). Returns where GMime's text
  // ends when the block cannot be given to GMime, else npos.
  size_t EndBlock(size_t end, bool emptyLine) {
    m_inBlock = false;
    Block fields = m_reader->Fields(FieldAt(m_type), FieldAt(m_disposition));
    const bool inDigest = m_partBlock && !m_frames.empty() && m_frames.back().digest;
    const bool inMessage = !m_frames.empty() && m_frames.back().inMessage;
    const PartReading reading = m_reader->Read(fields, inDigest);
    const size_t contentStart = emptyLine ? m_pos : end;
    // A part of the message that is read: a leaf or an attached message (read as one part,
    // whatever it holds), not one of an attached message's own.
    const bool read = m_partBlock && !inMessage && reading.kind != PartReading::Kind::kMultipart;
    if (!m_plain) {
      // A boundary GMime would read otherwise: the part, and what follows, is read plainly.
      if (reading.kind == PartReading::Kind::kMultipart && reading.boundary && !GMimeTakes(*reading.boundary))
        return CutBack(false);
      std::string text = GMimeFields(reading);
      if (m_partBlock) {
        text = std::string(kBlockField) + ": " + std::to_string(m_blocks.size()) + "\n" + text;
        if (read && reading.kind == PartReading::Kind::kLeaf) m_openLeaf = m_blocks.size();
        m_blocks.push_back({reading, std::move(fields), contentStart, contentStart});
      }
      // A delimiter that ends the body without a line end is given one, for the block behind it.
      if (m_blockStart == m_body.size() && !m_body.ends_with('\n')) text.insert(0, "\n");
      m_edits.push_back({m_blockStart, end, emptyLine ? std::move(text) : text + "\n"});
    } else if (read) {
      m_plainPart = {reading, std::move(fields), contentStart, contentStart};
      m_partOpen = true;
      if (reading.kind == PartReading::Kind::kMessage) EndPlainPart(contentStart);
    }
    if (reading.kind != PartReading::Kind::kLeaf && !Enter(reading)) {
      // A part that would open one level too many is read as if empty.
      if (!m_plain) return CutBack(true);
      m_bounded = true;
    }
    return npos;
  }

  // GMime's text ends where the delimiter line of the part being read begins (the innermost
  // level that has one), and the plain walk reads from there on; the whole body when no part
  // has begun. Every header block GMime is given ends there or before (the part before it
  // keeps its content: GMime's is not read). `limit`: a limit was reached.
  size_t CutBack(bool limit) {
    if (limit) m_bounded = true;
    m_inBlock = false;
    m_openLeaf = npos;
    for (size_t f = m_frames.size(); f-- > 0;) {
      if (m_frames[f].partLine == npos) continue;
      m_pos = m_frames[f].partLine;
      m_frames.resize(f + 1);
      m_frames[f].partLine = npos;
      return m_pos;
    }
    m_frames.resize(std::min<size_t>(m_frames.size(), 1));
    m_pos = 0;
    return 0;
  }

  // The level whose delimiter the line is, and whether it closes that level: the innermost
  // first, as GMime looks.
  std::optional<std::pair<size_t, bool>> Delimiter(std::string_view line) const {
    for (size_t f = m_frames.size(); f-- > 0;) {
      if (!m_frames[f].boundary) continue;
      const DelimiterKind kind = DelimiterOf(line, *m_frames[f].boundary);
      if (kind != DelimiterKind::kNone) return std::make_pair(f, kind == DelimiterKind::kClose);
    }
    return std::nullopt;
  }

  // The plain walk: the part being read ends at `end`.
  void EndPlainPart(size_t end) {
    if (!m_partOpen) return;
    m_partOpen = false;
    m_plainPart.contentEnd = std::max(end, m_plainPart.contentStart);
    (*m_part)({&m_plainPart.reading, &m_plainPart.fields, m_plainPart.contentStart, m_plainPart.contentEnd});
  }

  // The part being read ends at `end`.
  void EndPart(size_t end) {
    if (m_plain) {
      EndPlainPart(end);
    } else if (m_openLeaf != npos) {
      m_blocks[m_openLeaf].contentEnd = std::max(end, m_blocks[m_openLeaf].contentStart);
      m_openLeaf = npos;
    }
  }

  // Reads lines from m_pos on. For GMime, returns where GMime's text ends when a limit is
  // reached (the rest is then read plainly from where m_pos stands); npos at the body's end.
  size_t Run() {
    while (m_pos < m_body.size()) {
      // Outside a header block only the lines that begin with "--" matter.
      if (!m_inBlock && m_body.compare(m_pos, 2, "--") != 0) {
        const size_t dashes = m_body.find("\n--", m_pos);
        if (dashes == npos) break;
        m_pos = dashes + 1;
      }
      const size_t lineStart = m_pos;
      const size_t eol = m_body.find('\n', m_pos);
      std::string_view line = m_body.substr(m_pos, (eol == npos ? m_body.size() : eol) - m_pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const size_t next = eol == npos ? m_body.size() : eol + 1;

      if (m_inBlock) {
        // A delimiter ends the block (its part has no content) and is read again behind it,
        // with the levels the block opened.
        if (line.starts_with("--") && Delimiter(line)) {
          if (const size_t end = EndBlock(lineStart, false); end != npos) return end;
          continue;
        }
        m_pos = next;
        if (line.empty()) {
          if (const size_t end = EndBlock(lineStart, true); end != npos) return end;
        } else {
          BlockLine(line, lineStart, next);
        }
        continue;
      }
      m_pos = next;
      if (!m_plain && ++m_dashLines > MailMessage::kMaxDelimiterLines) return CutBack(true);
      const auto delimiter = Delimiter(line);
      if (!delimiter) continue;
      const size_t cut = CutBefore(m_body, lineStart);
      EndPart(cut);
      const auto [frame, closing] = *delimiter;
      m_frames.resize(closing ? frame : frame + 1);
      if (closing) continue;
      if (frame == 0) m_delimited = true;
      m_frames[frame].partLine = lineStart;
      if (!m_plain && ++m_parts > MailMessage::kMaxParts) return CutBack(true);
      StartBlock(true);
    }
    // A header block that no empty line ended: a part without content (and an attached
    // message's block behind it, up to the levels).
    while (m_inBlock) {
      if (const size_t end = EndBlock(m_body.size(), false); end != npos) return end;
    }
    EndPart(m_body.size());
    return npos;
  }

  std::string_view m_body;
  BlockReader* m_reader;
  size_t m_pos = 0;  // where the next line begins
  std::vector<Frame> m_frames;  // the open levels, outermost first
  bool m_bounded = false;
  bool m_delimited = false;
  bool m_plain = false;
  // The header block being read.
  bool m_inBlock = false;
  bool m_partBlock = false;
  size_t m_blockStart = 0;
  Span m_type = kNoSpan, m_disposition = kNoSpan;
  Span* m_lastField = nullptr;  // the field whose folds follow
  // For GMime.
  size_t m_parts = 0;
  size_t m_dashLines = 0;
  std::vector<Edit> m_edits;
  std::vector<GMimeBlock> m_blocks;
  size_t m_openLeaf = npos;  // the block whose content is being read
  // For the plain walk.
  const std::function<void(const PartRead&)>* m_part = nullptr;
  GMimeBlock m_plainPart;
  bool m_partOpen = false;
};

// A text body as read: its text, and where it stands in the body (npos: nowhere).
struct Body {
  std::string text;
  size_t start = npos, end = npos;
};

// What one reading of the structure gives.
struct Readout {
  Body plain, html, enriched;
  std::vector<MailAttachment> attachments;
  std::vector<MailPart> parts;
  bool bounded = false;
  bool undelimited = false;  // a multipart of which no part was found: its text is the plain body
};

// Where the parts read go, from GMime's walk and from the plain walk alike: a part of a text
// type that is not disposed as an attachment is that type's body (the last part of a type
// wins), any other part an attachment with its name, and with the name the other reading of
// words gives it where that says more.
class PartSink {
 public:
  PartSink(std::string_view body, bool crOnly, MailMessage::Reading reading, BlockReader& reader, Readout& out)
      : m_body(body), m_crOnly(crOnly), m_list(reading.listParts), m_reader(reader), m_out(out) {}

  void Part(const PartRead& part) {
    const PartReading& r = *part.reading;
    const size_t length = part.contentEnd - part.contentStart;
    Body* body = r.attachment ? nullptr : BodyFor(r.type);
    if (m_list) m_out.parts.push_back({r.type, body == nullptr, part.contentStart, length, part.byGMime});
    if (body == nullptr) return Attachment(*part.fields, r);
    body->text.assign(m_body.substr(part.contentStart, length));
    body->start = part.contentStart;
    body->end = part.contentEnd;
    if (m_crOnly) std::replace(body->text.begin(), body->text.end(), '\n', '\r');
  }

  // A part GMime built from no block the walk gave it: GMime took a line for a delimiter that
  // the walk did not. Only listed, for the tests that compare the two readings.
  void Unread(GMimeObject* object) {
    if (m_list)
      m_out.parts.push_back({TypeText(g_mime_object_get_content_type(object)) + " (GMime alone)", true, 0, 0, true});
  }

 private:
  Body* BodyFor(const std::string& type) const {
    if (type == "text/plain") return &m_out.plain;
    if (type == "text/html") return &m_out.html;
    if (type == "text/enriched") return &m_out.enriched;
    return nullptr;
  }

  static std::string NameBy(WordDecoder& words, const Block& fields) {
    auto value = [](const std::optional<std::string>& field) {
      return field ? std::string_view(*field) : std::string_view();
    };
    const size_t dispositionParams = fields.contentDisposition ? ReadDisposition(*fields.contentDisposition).params : npos;
    const size_t typeParams = fields.contentType ? ReadType(*fields.contentType).params : npos;
    return words.FileName(value(fields.contentDisposition), dispositionParams, value(fields.contentType), typeParams);
  }

  void Attachment(const Block& fields, const PartReading& r) {
    WordDecoder& words = m_reader.Words();
    const size_t before = words.Differences();
    std::string name = NameBy(words, fields);
    std::string other;
    if (m_reader.Other() != nullptr && (fields.other || words.Differences() != before))
      other = NameBy(*m_reader.Other(), fields.other ? *fields.other : fields);
    // A name the first holds says nothing more (GMime's reading of a name mail programs write in
    // padded words is the first of its letters).
    const bool another = name.find(other) == npos;
    m_out.attachments.push_back({std::move(name), r.type});
    if (another) m_out.attachments.push_back({std::move(other), r.type});
  }

  std::string_view m_body;
  bool m_crOnly;
  bool m_list;
  BlockReader& m_reader;
  Readout& m_out;
};

// The walk over the parts GMime built, in message order: each is read from its block.
struct Walker {
  PartSink& sink;
  const std::vector<GMimeBlock>& blocks;

  void Walk(GMimeObject* object, int depth) {
    if (object == nullptr || depth > 64) return;
    if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* mp = GMIME_MULTIPART(object);
      int count = g_mime_multipart_get_count(mp);
      for (int i = 0; i < count; ++i) Walk(g_mime_multipart_get_part(mp, i), depth + 1);
      return;
    }
    const char* index = g_mime_object_get_header(object, kBlockField);
    const size_t i = index != nullptr ? std::strtoul(index, nullptr, 10) : blocks.size();
    if (i >= blocks.size()) return sink.Unread(object);
    const GMimeBlock& b = blocks[i];
    sink.Part({&b.reading, &b.fields, b.contentStart, b.contentEnd, true});
  }
};

// Fields past MailMessage::kMaxHeaders that are still listed: those the rating reads by name.
bool ReadByName(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "From",     "Sender",       "To",         "CC",       "BCC",          "Reply-To",
      "Return-Path", "Subject",   "Date",       "Message-ID", "X-Mailer",   "Received",
      "Content-Type", "Content-Disposition", "Content-Transfer-Encoding", "MIME-Version"};
  name = FieldName(name);
  return std::any_of(std::begin(kNames), std::end(kNames), [&](std::string_view n) { return text::Equal(n, name); });
}

// The fields past the limit that are listed, by name: the first MailMessage::kKeptFirst and
// the last MailMessage::kKeptLast of each, in message order once the header ends.
class FieldsPastTheLimit {
 public:
  // The listed field that a field of that name becomes (its value filled in by the caller).
  MailHeader& Add(std::string_view name) {
    Name* seen = nullptr;
    for (Name& n : m_names)
      if (text::Equal(n.name, FieldName(name))) seen = &n;
    if (seen == nullptr) seen = &m_names.emplace_back(Name{std::string(FieldName(name)), 0, {}, 0});
    const size_t order = m_next++;
    size_t slot;
    if (seen->count < MailMessage::kKeptFirst + MailMessage::kKeptLast) {
      slot = m_fields.size();
      m_fields.push_back({order, {}});
      if (seen->count >= MailMessage::kKeptFirst) seen->last.push_back(slot);
    } else {
      // In place of the oldest of the last ones.
      slot = seen->last[seen->oldest];
      seen->oldest = (seen->oldest + 1) % MailMessage::kKeptLast;
      m_fields[slot] = {order, {}};
    }
    ++seen->count;
    m_fields[slot].second.name = std::string(name);
    return m_fields[slot].second;
  }

  void AppendTo(std::vector<MailHeader>& headers) {
    std::sort(m_fields.begin(), m_fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& f : m_fields) headers.push_back(std::move(f.second));
  }

 private:
  struct Name {
    std::string name;
    size_t count;
    std::vector<size_t> last;  // the slots of the last ones
    size_t oldest;
  };
  std::vector<Name> m_names;
  std::vector<std::pair<size_t, MailHeader>> m_fields;  // message order and field
  size_t m_next = 0;
};

}  // namespace

const std::string& MailMessage::HeaderName(size_t i) const { return i < m_headers.size() ? m_headers[i].name : kEmpty; }

const std::string& MailMessage::HeaderValue(size_t i) const { return i < m_headers.size() ? m_headers[i].value : kEmpty; }

const std::string& MailMessage::Header(std::string_view name) const {
  for (const auto& h : m_headers)
    if (text::Equal(h.name, name)) return h.value;
  return kEmpty;
}

std::string_view MailMessage::StructuralHeader(std::string_view name) const {
  for (const auto& h : m_headers) {
    if (text::Equal(h.name, name) && h.name.size() + 1 + h.value.size() <= kMaxStructuralField) return h.value;
  }
  return {};
}


size_t MailMessage::CharsetNamesHeld() { return Charsets::NamesHeld(); }

void MailMessage::Clear() {
  m_bounded = false;
  m_headers.clear();
  m_bodyPlain.clear();
  m_bodyHTML.clear();
  m_bodyEnriched.clear();
  m_attachments.clear();
  m_parts.clear();
}

void MailMessage::Source(std::string_view raw, bool keep, Reading reading) {
  if (keep) {
    m_source = std::string(raw);
  } else {
    m_source = std::string();
  }
  Clear();
  std::string_view text = WithoutEndMark(raw);
  Fields fields;
  size_t bodyStart = ParseHeaders(text, fields);
  ParseStructure(text, bodyStart, reading, fields);
}

size_t MailMessage::ParseHeaders(std::string_view raw, Fields& structural) {
  // A message with no LF at all uses bare CR line ends; otherwise lines end at LF and a
  // CR before it belongs to the line end.
  const bool crOnly = raw.find('\n') == npos && raw.find('\r') != npos;
  const char eolChar = crOnly ? '\r' : '\n';
  FieldsPastTheLimit past;
  size_t pos = 0;
  size_t end = raw.size();
  while (pos < raw.size()) {
    const size_t eol = raw.find(eolChar, pos);
    const size_t next = eol == npos ? raw.size() : eol + 1;
    std::string_view line = raw.substr(pos, (eol == npos ? raw.size() : eol) - pos);
    if (!crOnly && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      end = next;
      break;
    }
    // The field with its folds.
    const std::string_view field = raw.substr(pos, next + FoldedLines(raw, next, eolChar) - pos);
    pos += field.size();
    if (IsBlank(line[0])) continue;  // a fold of no field
    const size_t colon = line.find(':');
    if (colon == npos) continue;  // not a header line
    const std::string_view name = line.substr(0, colon);
    if (text::Equal(FieldName(name), "Content-Type")) structural.contentType = field;
    else if (text::Equal(FieldName(name), "Content-Disposition")) structural.contentDisposition = field;
    MailHeader* header;
    if (m_headers.size() < kMaxHeaders) {
      header = &m_headers.emplace_back(MailHeader{std::string(name), {}});
    } else {
      m_bounded = true;
      if (!ReadByName(name)) continue;  // not listed, though the body is still found
      header = &past.Add(name);
    }
    header->value = FieldValue(field, eolChar);
  }
  past.AppendTo(m_headers);
  return end;
}

namespace {

// Reads the structure of a body (`bodyBytes`, its line ends LF; `wholeBody` as it stands in the
// message) that the message's own fields declare, by one reader, into `out`.
void ReadStructure(std::string_view wholeBody, std::string_view bodyBytes, bool crOnly, MailMessage::Reading reading,
                   std::optional<std::string_view> contentType, std::optional<std::string_view> contentDisposition,
                   BlockReader& reader, Readout& out) {
  PartSink sink(bodyBytes, crOnly, reading, reader, out);
  // The message's own fields, read as any header block's.
  const Block fields = reader.Fields(contentType, contentDisposition);
  const PartReading top = reader.Read(fields, false);
  const std::function<void(const PartRead&)> part = [&](const PartRead& p) { sink.Part(p); };
  auto finish = [&](const StructureWalk& walk) {
    // A multipart whose boundary never shows: its text stays readable as plain text.
    if (!walk.Delimited()) {
      out.plain = {std::string(wholeBody), 0, bodyBytes.size()};
      out.undelimited = true;
    }
    if (walk.Bounded()) out.bounded = true;
  };

  if (top.kind != PartReading::Kind::kMultipart) {
    // One part: the whole body as it stands in the message (an attached message included,
    // whatever it holds).
    sink.Part({&top, &fields, 0, bodyBytes.size()});
    return;
  }
  StructureWalk walk(bodyBytes, reader);
  if (reading.plainOnly || (top.boundary && !GMimeTakes(*top.boundary))) {
    walk.ReadAll(top, part);
    finish(walk);
    return;
  }

  // GMime is given the message's own structure and the body with each header block written
  // from its reading, up to the end the walk found; the text behind it is read by the walk.
  const size_t end = walk.GMimeEnd(top);
  const std::string head = GMimeFields(top) + "\n";
  const std::string_view gmimeBody = bodyBytes.substr(0, std::min(end, bodyBytes.size()));
  GMimeStream* stream = g_mime_stream_cat_new();
  auto add = [&](GMimeStream* piece) {
    g_mime_stream_cat_add_source(GMIME_STREAM_CAT(stream), piece);
    g_object_unref(piece);
  };
  add(g_mime_stream_mem_new_with_buffer(head.data(), head.size()));
  GByteArray bodyArray{reinterpret_cast<guint8*>(const_cast<char*>(gmimeBody.data())), static_cast<guint>(gmimeBody.size())};
  GMimeStream* bodyStream = g_mime_stream_mem_new();
  g_mime_stream_mem_set_byte_array(GMIME_STREAM_MEM(bodyStream), &bodyArray);
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(bodyStream), FALSE);  // read only, never freed
  // The stretches between the edits are read where they stand.
  size_t from = 0;
  for (const Edit& edit : walk.Edits()) {
    if (edit.start > gmimeBody.size() || edit.end > gmimeBody.size()) break;
    if (edit.start > from)
      add(g_mime_stream_substream(bodyStream, static_cast<gint64>(from), static_cast<gint64>(edit.start)));
    if (!edit.text.empty()) add(g_mime_stream_mem_new_with_buffer(edit.text.data(), edit.text.size()));
    from = std::max(from, edit.end);
  }
  if (from < gmimeBody.size())
    add(g_mime_stream_substream(bodyStream, static_cast<gint64>(from), static_cast<gint64>(gmimeBody.size())));
  g_object_unref(bodyStream);
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  GMimeObject* gmimeTop = message ? g_mime_message_get_mime_part(message) : nullptr;
  const bool built = gmimeTop != nullptr && GMIME_IS_MULTIPART(gmimeTop);
  if (built) {
    Walker{sink, walk.GMimeBlocks()}.Walk(gmimeTop, 0);
    if (end != npos) walk.ReadRest(part);
  }
  if (message) g_object_unref(message);
  g_object_unref(parser);
  g_object_unref(stream);
  if (built) return finish(walk);
  StructureWalk plain(bodyBytes, reader);
  plain.ReadAll(top, part);
  finish(plain);
}

// A body of both readings: one where they give the same text or where one holds the other, the
// stretch of the body both cover where they overlap, else both texts in message order, a line end
// between.
void MergeBody(Body& body, Body other, std::string_view bodyBytes, bool crOnly) {
  if (other.start == npos || other.text == body.text) return;
  if (body.start == npos || (other.start <= body.start && body.end <= other.end)) {
    body = std::move(other);
    return;
  }
  if (body.start <= other.start && other.end <= body.end) return;
  const size_t start = std::min(body.start, other.start), end = std::max(body.end, other.end);
  if (other.start < body.end && body.start < other.end) {
    body = {std::string(bodyBytes.substr(start, end - start)), start, end};
    if (crOnly) std::replace(body.text.begin(), body.text.end(), '\n', '\r');
    return;
  }
  const std::string eol = crOnly ? "\r" : "\r\n";
  body.text = body.start < other.start ? body.text + eol + other.text : other.text + eol + body.text;
  body.start = start;
  body.end = end;
}

// What the rating reads of both readings of the structure: the bodies of both (MergeBody), the
// attachments of both (but those whose name one of the same type already holds), and the parts
// of both. A multipart is split by the parts either finds: where one reading finds none, its text
// read whole gives way to the other's parts.
void Merge(Readout& read, Readout other, std::string_view bodyBytes, bool crOnly) {
  if (read.undelimited && !other.undelimited) read.plain = {};
  if (other.undelimited && !read.undelimited) other.plain = {};
  MergeBody(read.plain, std::move(other.plain), bodyBytes, crOnly);
  MergeBody(read.html, std::move(other.html), bodyBytes, crOnly);
  MergeBody(read.enriched, std::move(other.enriched), bodyBytes, crOnly);
  for (MailAttachment& attachment : other.attachments) {
    const bool known = std::any_of(read.attachments.begin(), read.attachments.end(), [&](const MailAttachment& a) {
      return a.contentType == attachment.contentType && a.name.find(attachment.name) != npos;
    });
    if (!known) read.attachments.push_back(std::move(attachment));
  }
  for (MailPart& part : other.parts) {
    const bool known = std::any_of(read.parts.begin(), read.parts.end(), [&](const MailPart& p) {
      return p.contentType == part.contentType && p.attachment == part.attachment && p.offset == part.offset &&
             p.length == part.length;
    });
    if (!known) read.parts.push_back(std::move(part));
  }
  read.bounded = read.bounded || other.bounded;
}

}  // namespace

// The structure is read with the words read one by one; where the reading of words as GMime reads
// them makes any part's structure another, it is read that way too, and the rating reads both.
void MailMessage::ParseStructure(std::string_view raw, size_t bodyStart, Reading reading, const Fields& structural) {
  InitGMime();
  const bool crOnly = raw.find('\n') == npos && raw.find('\r') != npos;

  // The body is read where it stands, not copied (but for the rare bare-CR message, whose
  // line ends the walk and GMime need as LF).
  const std::string_view wholeBody = raw.substr(std::min(bodyStart, raw.size()));
  std::string_view bodyBytes = wholeBody;
  std::string lfBody;
  if (crOnly) {
    lfBody.assign(bodyBytes);
    std::replace(lfBody.begin(), lfBody.end(), '\r', '\n');
    bodyBytes = lfBody;
  }

  WordDecoder::PaddedRuns padded;
  WordDecoder words(WordDecoder::Runs::kWordByWord, padded), asGMime(WordDecoder::Runs::kAsGMime, padded);
  BlockReader reader(words, &asGMime);
  Readout read;
  ReadStructure(wholeBody, bodyBytes, crOnly, reading, structural.contentType, structural.contentDisposition, reader,
                read);
  if (reader.OtherStructure()) {
    BlockReader gmimeReader(asGMime, nullptr);
    Readout other;
    ReadStructure(wholeBody, bodyBytes, crOnly, reading, structural.contentType, structural.contentDisposition,
                  gmimeReader, other);
    Merge(read, std::move(other), bodyBytes, crOnly);
  }
  m_bodyPlain = std::move(read.plain.text);
  m_bodyHTML = std::move(read.html.text);
  m_bodyEnriched = std::move(read.enriched.text);
  m_attachments = std::move(read.attachments);
  m_parts = std::move(read.parts);
  if (read.bounded) m_bounded = true;
}

}  // namespace platform
