#include "platform/MailMessage.h"

#include <gmime/gmime.h>
#include <iconv.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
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

std::string_view TrimmedView(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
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
// The parameters of a Content-Type or Content-Disposition value, read where they stand

// Behind the quoted string that begins at `i`, its escapes passed over.
size_t PastQuoted(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return s.size();
}

// Behind the comment that begins at `i`, nested ones and escapes passed over.
size_t PastComment(std::string_view s, size_t i) {
  size_t depth = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == '(') ++depth;
    else if (s[i] == ')' && --depth == 0) return i + 1;
  }
  return s.size();
}

// Where the parameters of a field value begin: its first ";" outside quotes and comments, or
// its end. What stands before is the type or the disposition.
size_t LeadEnd(std::string_view value) {
  size_t i = 0;
  while (i < value.size()) {
    if (value[i] == '"') i = PastQuoted(value, i);
    else if (value[i] == '(') i = PastComment(value, i);
    else if (value[i] == ';') return i;
    else ++i;
  }
  return value.size();
}

// Calls `param(attribute, value)` for each parameter of a field value, the value as written
// (a quoted one with its quotes): one pass over the value, whatever it holds.
template <typename OnParam>
void ForEachParam(std::string_view value, const OnParam& param) {
  size_t i = LeadEnd(value);
  while (i < value.size()) {
    const size_t attrStart = ++i;  // behind the ";"
    while (i < value.size() && value[i] != '=' && value[i] != ';') ++i;
    const std::string_view attr = TrimmedView(value.substr(attrStart, i - attrStart));
    if (i == value.size() || value[i] == ';') continue;
    ++i;  // the "="
    while (i < value.size() && IsSpace(value[i])) ++i;
    const size_t valueStart = i;
    size_t valueEnd;
    if (i < value.size() && value[i] == '"') {
      valueEnd = i = PastQuoted(value, i);
      while (i < value.size() && value[i] != ';') ++i;
    } else {
      while (i < value.size() && value[i] != ';') ++i;
      valueEnd = i;
    }
    if (!attr.empty()) param(attr, TrimmedView(value.substr(valueStart, valueEnd - valueStart)));
  }
}

// A parameter's value as a reader sees it: without its quotes and escapes, its folds joined.
std::string Unquoted(std::string_view value) {
  std::string out;
  const bool quoted = !value.empty() && value.front() == '"';
  for (size_t i = quoted ? 1 : 0; i < value.size(); ++i) {
    char c = value[i];
    if (quoted && c == '\\' && i + 1 < value.size()) c = value[++i];
    else if (quoted && c == '"') break;
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

// The forms a parameter is written in within a field value: its plain form (the first), and its
// RFC 2231 pieces ("name*", or "name*0", "name*1*" ...) in the order of their numbers; each
// value as written.
struct ParamForms {
  using Piece = std::pair<std::string_view, std::string_view>;  // attribute and value
  std::optional<std::string_view> plain;
  std::vector<Piece> pieces;
};

ParamForms FormsOf(std::string_view value, std::string_view name) {
  ParamForms forms;
  std::vector<std::pair<size_t, ParamForms::Piece>> numbered;
  ForEachParam(value, [&](std::string_view attr, std::string_view v) {
    if (attr.size() < name.size() || !text::Equal(attr.substr(0, name.size()), name)) return;
    std::string_view rest = attr.substr(name.size());
    if (rest.empty()) {
      if (!forms.plain) forms.plain = v;
      return;
    }
    if (rest.front() != '*') return;
    rest.remove_prefix(1);
    if (!rest.empty() && rest.back() == '*') rest.remove_suffix(1);
    if (rest.size() > 9 || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return;
    numbered.push_back({rest.empty() ? 0 : std::stoul(std::string(rest)), {attr, v}});
  });
  std::stable_sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [number, piece] : numbered) forms.pieces.push_back(piece);
  return forms;
}

// The bytes an RFC 2231 value stands for, whatever its charset: the pieces joined, each one
// marked as encoded ("name*", "name*1*") with its "%XX" codes made bytes, the charset and
// language before the first one's second quote left out.
std::string Rfc2231Bytes(const std::vector<ParamForms::Piece>& pieces) {
  std::string out;
  for (size_t p = 0; p < pieces.size(); ++p) {
    const auto& [attr, v] = pieces[p];
    std::string value = Unquoted(v);
    if (attr.back() != '*') {
      out += value;
      continue;
    }
    std::string_view encoded = value;
    if (p == 0) {
      const size_t first = encoded.find('\'');
      const size_t second = first == npos ? npos : encoded.find('\'', first + 1);
      if (second != npos) encoded.remove_prefix(second + 1);
    }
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
  return out;
}

// A multipart's boundary as the standards read it (RFC 2046, RFC 2231): its RFC 2231 form
// where it has one, else its plain form; none when the field names neither.
std::optional<std::string> Boundary(std::string_view contentType) {
  const ParamForms forms = FormsOf(contentType, "boundary");
  if (!forms.pieces.empty()) return Rfc2231Bytes(forms.pieces);
  if (forms.plain) return Unquoted(*forms.plain);
  return std::nullopt;
}

// A name that is blank is no name.
bool Blank(std::string_view s) { return std::all_of(s.begin(), s.end(), IsSpace); }
// ---------------------------------------------------------------------------------------
// Charsets of encoded names

// A charset as the C library looks it up: letters in upper case, without the characters it
// passes over, up to the "//" that begins options or the "*" that begins an RFC 2231 language.
std::string CharsetKey(std::string_view charset) {
  std::string key;
  for (size_t i = 0; i < charset.size(); ++i) {
    const char c = charset[i];
    if (c == '*' || (c == '/' && i + 1 < charset.size() && charset[i + 1] == '/')) break;
    if (IsAsciiAlnum(c) || c == '_' || c == '-' || c == '.' || c == ',' || c == ':' || c == '/')
      key.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
  }
  return key;
}

// The charsets names are decoded with, for the process. GMime opens and closes a converter for
// every word it decodes, and the C library unloads a converter's module once a few others
// have been closed after it: words whose charsets took turns loaded a module for each word. A
// converter held open keeps its module loaded, so a charset costs its loading once. One is
// held for each key (CharsetKey) that the C library knows, a bounded set (some 1,200 names
// for a few hundred modules), so no sequence of messages fills the table, whatever names they
// write. GMime keeps every charset name it is asked about for the process: it is only ever
// given these keys, at most MailMessage::kMaxUnknownCharsets keys the C library does not know
// (GMime has names of its own for a few), and for the rest one name of no charset.
class Charsets {
 public:
  static constexpr const char* kUnknown = "X-UNKNOWN";

  // The name a value in this charset (a CharsetKey) is decoded with.
  static std::string Resolve(const std::string& key) {
    if (key.empty() || key.size() > kLongestKey) return kUnknown;
    std::lock_guard lock(Mutex());
    auto& known = Known();
    if (known.contains(key)) return key;
    const bool library = LibraryKnows(key);
    if (!library && Unknown() >= MailMessage::kMaxUnknownCharsets) return kUnknown;
    // GMime's own open, so that its names for charsets apply; the converter stays open.
    known.emplace(key, g_mime_iconv_open("UTF-8", key.c_str()));
    if (!library) ++Unknown();
    return key;
  }

  static size_t UnknownHeld() {
    std::lock_guard lock(Mutex());
    return Unknown();
  }

 private:
  static constexpr size_t kLongestKey = 64;  // the C library's longest has 22 characters

  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  // Never destroyed, as the converters are never closed.
  static std::unordered_map<std::string, iconv_t>& Known() {
    static auto& known = *new std::unordered_map<std::string, iconv_t>;
    return known;
  }
  static size_t& Unknown() {
    static size_t unknown = 0;
    return unknown;
  }

  static bool LibraryKnows(const std::string& key) {
    const iconv_t cd = iconv_open("UTF-8", key.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
    return true;
  }
};

// ---------------------------------------------------------------------------------------
// Attachment names

// Reads the names of one message's attachments from their fields as written, decoding RFC 2047
// words and RFC 2231 values with GMime's decoders, up to MailMessage::kMaxEncodedWords of them
// in MailMessage::kMaxCharsets charsets; past those a value is read as it is written.
class NameDecoder {
 public:
  // True when a value was left as written.
  bool Spent() const { return m_spent; }

  // The Content-Disposition's filename, else the Content-Type's name; the values of the fields
  // as written. A name that is blank, in any of its forms, gives way to the next.
  std::string FileName(std::string_view disposition, std::string_view contentType) {
    if (std::optional<std::string> name = Param(disposition, "filename")) return *std::move(name);
    return Param(contentType, "name").value_or("");
  }

 private:
  using Piece = ParamForms::Piece;

  // A parameter's value: its RFC 2231 form where it has one (mail programs show that one),
  // else its plain form; none when neither holds more than blanks.
  std::optional<std::string> Param(std::string_view value, std::string_view name) {
    const ParamForms forms = FormsOf(value, name);
    // Blank bytes are a blank name in any charset: no decoding is spent on them.
    if (!forms.pieces.empty() && !Blank(Rfc2231Bytes(forms.pieces))) {
      std::string decoded = Rfc2231(forms.pieces, name);
      if (!Blank(decoded)) return decoded;
    }
    if (forms.plain) {
      std::string decoded = Words(Unquoted(*forms.plain));
      if (!Blank(decoded)) return decoded;
    }
    return std::nullopt;
  }

  // An RFC 2231 value and its pieces, decoded by GMime with the charset named as it is decoded
  // (Charset). As written, the pieces' values joined, when it is longer than any real one
  // (MailMessage::kMaxStructuralField) or past the allowance of such values in a message.
  std::string Rfc2231(const std::vector<Piece>& pieces, std::string_view name) {
    std::string written;
    size_t length = 0;
    for (const auto& [attr, v] : pieces) {
      written += Unquoted(v);
      length += attr.size() + v.size() + 3;
    }
    if (length > MailMessage::kMaxStructuralField || length > m_bytes) {
      m_spent = true;
      return written;
    }
    m_bytes -= length;
    // The charset stands in the first encoded piece, before its first quote.
    bool charsetNamed = false;
    std::string text;
    for (const auto& [attr, v] : pieces) {
      if (!text.empty()) text += "; ";
      text.append(attr);
      text += '=';
      const size_t quote = attr.back() == '*' && !charsetNamed ? v.find('\'') : npos;
      if (quote == npos) {
        text.append(v);
        continue;
      }
      charsetNamed = true;
      const std::string encoded = Unquoted(v);
      const size_t at = encoded.find('\'');
      const std::optional<std::string> charset = Charset(std::string_view(encoded).substr(0, at));
      if (!charset) return written;
      text += *charset;
      text.append(encoded, at);
    }
    std::string out;
    if (GMimeParamList* list = g_mime_param_list_parse(nullptr, text.c_str())) {
      for (int i = 0; i < g_mime_param_list_length(list) && out.empty(); ++i) {
        GMimeParam* param = g_mime_param_list_get_parameter_at(list, i);
        const char* value = g_mime_param_get_value(param);
        if (value != nullptr && text::Equal(g_mime_param_get_name(param), name)) out = value;
      }
      g_object_unref(list);
    }
    return out.empty() ? written : out;
  }

  // A plain value with each RFC 2047 word ("=?charset?B?...?=", "=?charset?Q?...?=") decoded
  // on its own and the blanks between two decoded words left out, as mail programs join them.
  // (GMime decodes a run of words of one charset together, so a Base64 word padded with "="
  // before the last ended the name there.)
  std::string Words(std::string text) {
    if (text.find("=?") == npos) return text;
    std::string out;
    size_t from = 0;       // what is not copied yet
    bool joined = false;   // what was copied last ends with a decoded word
    size_t close = 0;      // the next "?=" at or behind a word's text
    for (size_t at = text.find("=?"); at != npos; at = text.find("=?", at + 2)) {
      const size_t mark = text.find('?', at + 2);
      if (mark == npos || mark == at + 2 || mark + 2 >= text.size() || text[mark + 2] != '?' ||
          std::string_view("BbQq").find(text[mark + 1]) == npos)
        continue;
      if (close != npos && close < mark + 3) close = text.find("?=", mark + 3);
      if (close == npos) break;
      const std::string_view between = std::string_view(text).substr(from, at - from);
      const std::optional<std::string> charset = Charset(std::string_view(text).substr(at + 2, mark - at - 2));
      if (!(joined && std::all_of(between.begin(), between.end(), IsSpace))) out.append(between);
      if (charset) {
        const std::string word = "=?" + *charset + text.substr(mark, close + 2 - mark);
        char* decoded = g_mime_utils_header_decode_text(nullptr, word.c_str());
        if (decoded != nullptr) out += decoded;
        g_free(decoded);
      } else {
        out.append(text, at, close + 2 - at);
      }
      joined = charset.has_value();
      from = close + 2;
      at = close;
    }
    out.append(text, from);
    return out;
  }

  // The name a value in `written` is decoded with; none past the allowance, whose charsets are
  // counted as the C library reads them (CharsetKey).
  std::optional<std::string> Charset(std::string_view written) {
    if (m_values == 0) return Spend();
    const std::string key = CharsetKey(written);
    auto known = std::find(m_keys.begin(), m_keys.end(), key);
    if (known == m_keys.end()) {
      if (m_keys.size() >= MailMessage::kMaxCharsets) return Spend();
      m_keys.push_back(key);
      m_names.push_back(Charsets::Resolve(key));
      known = m_keys.end() - 1;
    }
    --m_values;
    return m_names[static_cast<size_t>(known - m_keys.begin())];
  }

  std::optional<std::string> Spend() {
    m_spent = true;
    return std::nullopt;
  }

  size_t m_values = MailMessage::kMaxEncodedWords;
  size_t m_bytes = MailMessage::kMaxStructuralBytes;  // of RFC 2231 values
  std::vector<std::string> m_keys;   // the charsets named, by CharsetKey
  std::vector<std::string> m_names;  // the names they are decoded with
  bool m_spent = false;
};

// ---------------------------------------------------------------------------------------
// One reading of a header block, for the parts GMime builds and for the plain walk alike

// The fields of a header block that tell its part's structure, as a reader sees them (the last
// Content-Type and the last Content-Disposition, folds joined as the message's own fields are).
struct Block {
  std::optional<std::string> contentType, contentDisposition;
};

// What a header block says of its part.
struct PartReading {
  enum class Kind { kLeaf, kMultipart, kMessage };
  std::string type;  // type/subtype in lower case
  Kind kind = Kind::kLeaf;
  bool digest = false;      // multipart/digest: a part without a type is a message
  bool attachment = false;  // its disposition says so
  std::optional<std::string> boundary;  // a multipart's
};

std::string TypeText(GMimeContentType* type) {
  if (type == nullptr) return "text/plain";
  const char* t = g_mime_content_type_get_media_type(type);
  const char* s = g_mime_content_type_get_media_subtype(type);
  return text::Lower(std::string(t ? t : "") + "/" + (s ? s : ""));
}

// A character of a token (RFC 2045), as GMime takes one: no control character, blank or special
// character (bytes above ASCII are taken).
bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > ' ' && u != 127 && std::string_view("()<>@,;:\\\"/[]?=").find(c) == npos;
}

// Behind the blanks and comments that begin at `i`.
size_t PastBlanksAndComments(std::string_view s, size_t i) {
  while (i < s.size()) {
    if (IsSpace(s[i])) ++i;
    else if (s[i] == '(') i = PastComment(s, i);
    else break;
  }
  return i;
}

// The type/subtype a Content-Type value names, in lower case, read as GMime reads it: blanks
// and comments around the type, the "/" and the subtype passed over, each token ending at the
// first character that is none of a token's; application/octet-stream when the type or the
// subtype is missing.
std::string TypeOf(std::string_view contentType) {
  size_t i = PastBlanksAndComments(contentType, 0);
  const size_t typeStart = i;
  while (i < contentType.size() && IsTokenChar(contentType[i])) ++i;
  const std::string_view type = contentType.substr(typeStart, i - typeStart);
  i = PastBlanksAndComments(contentType, i);
  if (type.empty() || i >= contentType.size() || contentType[i] != '/') return "application/octet-stream";
  i = PastBlanksAndComments(contentType, i + 1);
  const size_t subtypeStart = i;
  while (i < contentType.size() && IsTokenChar(contentType[i])) ++i;
  const std::string_view subtype = contentType.substr(subtypeStart, i - subtypeStart);
  if (subtype.empty()) return "application/octet-stream";
  std::string out;
  out.reserve(type.size() + 1 + subtype.size());
  out.append(type) += '/';
  out.append(subtype);
  return text::Lower(out);
}

// Reads header blocks.
class BlockReader {
 public:
  // `inDigest`: a part of a multipart/digest, where a part without a type is a message.
  PartReading Read(const Block& block, bool inDigest) {
    PartReading r;
    r.type = Type(block.contentType, inDigest);
    if (r.type.starts_with("multipart/")) {
      r.kind = PartReading::Kind::kMultipart;
      r.digest = r.type == "multipart/digest";
      r.boundary = Boundary(*block.contentType);
    } else if (r.type == "message/rfc822" || r.type == "message/news" || r.type == "message/global") {
      // The types whose content is a message of its own, as GMime builds them; the other
      // message types (delivery reports, partial and external bodies) are parts like any other.
      r.kind = PartReading::Kind::kMessage;
    }
    r.attachment = block.contentDisposition && Attachment(*block.contentDisposition);
    return r;
  }

 private:
  static std::string Type(const std::optional<std::string>& contentType, bool inDigest) {
    if (!contentType) return inDigest ? "message/rfc822" : "text/plain";
    return TypeOf(*contentType);
  }

  // Whether a Content-Disposition value says "attachment", as GMime reads it: the text before
  // its parameters is that word, blanks around it.
  static bool Attachment(std::string_view disposition) {
    return text::Equal(TrimmedView(disposition.substr(0, LeadEnd(disposition))), "attachment");
  }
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

  std::optional<std::string> ValueAt(Span span) const {
    if (span == kNoSpan) return std::nullopt;
    return FieldValue(m_body.substr(span.first, span.second - span.first), '\n');
  }

  // The block ends at `end`, by an empty line (`emptyLine`, m_pos behind it) or else by a
  // delimiter line or the body's end (its part has no content). Returns where GMime's text
  // ends when the block cannot be given to GMime, else npos.
  size_t EndBlock(size_t end, bool emptyLine) {
    m_inBlock = false;
    Block fields{ValueAt(m_type), ValueAt(m_disposition)};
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

// Where the parts read go, from GMime's walk and from the plain walk alike: a part of a text
// type that is not disposed as an attachment is that type's body (the last part of a type
// wins), any other part an attachment with its name.
class PartSink {
 public:
  PartSink(std::string_view body, bool crOnly, MailMessage::Reading reading, std::string& plain, std::string& html,
           std::string& enriched, std::vector<MailAttachment>& attachments, std::vector<MailPart>& parts,
           NameDecoder& names)
      : m_body(body), m_crOnly(crOnly), m_list(reading.listParts), m_plain(plain), m_html(html), m_enriched(enriched),
        m_attachments(attachments), m_parts(parts), m_names(names) {}

  void Part(const PartRead& part) {
    ++m_count;
    const PartReading& r = *part.reading;
    const size_t length = part.contentEnd - part.contentStart;
    std::string* body = r.attachment ? nullptr : BodyFor(r.type);
    if (m_list) m_parts.push_back({r.type, body == nullptr, part.contentStart, length});
    if (body == nullptr) {
      m_attachments.push_back({m_names.FileName(part.fields->contentDisposition.value_or(""),
                                                part.fields->contentType.value_or("")),
                               r.type});
      return;
    }
    body->assign(m_body.substr(part.contentStart, length));
    if (m_crOnly) std::replace(body->begin(), body->end(), '\n', '\r');
  }
  size_t Parts() const { return m_count; }

  // A part GMime built from no block the walk gave it: GMime took a line for a delimiter that
  // the walk did not. Only listed, for the tests that compare the two readings.
  void Unread(GMimeObject* object) {
    if (m_list) m_parts.push_back({TypeText(g_mime_object_get_content_type(object)) + " (GMime alone)", true, 0, 0});
  }

 private:
  std::string* BodyFor(const std::string& type) const {
    if (type == "text/plain") return &m_plain;
    if (type == "text/html") return &m_html;
    if (type == "text/enriched") return &m_enriched;
    return nullptr;
  }

  std::string_view m_body;
  bool m_crOnly;
  bool m_list;
  std::string& m_plain;
  std::string& m_html;
  std::string& m_enriched;
  std::vector<MailAttachment>& m_attachments;
  std::vector<MailPart>& m_parts;
  NameDecoder& m_names;
  size_t m_count = 0;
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
    sink.Part({&b.reading, &b.fields, b.contentStart, b.contentEnd});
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


size_t MailMessage::UnknownCharsetsHeld() { return Charsets::UnknownHeld(); }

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
  size_t bodyStart = ParseHeaders(text);
  ParseStructure(text, bodyStart, reading);
}

size_t MailMessage::ParseHeaders(std::string_view raw) {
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

void MailMessage::ParseStructure(std::string_view raw, size_t bodyStart, Reading reading) {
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

  NameDecoder names;
  PartSink sink(bodyBytes, crOnly, reading, m_bodyPlain, m_bodyHTML, m_bodyEnriched, m_attachments, m_parts, names);
  BlockReader reader;
  // The message's own fields, read as any header block's.
  Block fields;
  for (const MailHeader& h : m_headers) {
    if (text::Equal(FieldName(h.name), "Content-Type")) fields.contentType = h.value;
    if (text::Equal(FieldName(h.name), "Content-Disposition")) fields.contentDisposition = h.value;
  }
  const PartReading top = reader.Read(fields, false);
  const std::function<void(const PartRead&)> part = [&](const PartRead& p) { sink.Part(p); };
  auto finish = [&](const StructureWalk& walk) {
    // A multipart whose boundary never shows: its text stays readable as plain text.
    if (!walk.Delimited()) m_bodyPlain = std::string(wholeBody);
    if (walk.Bounded() || names.Spent()) m_bounded = true;
  };

  if (top.kind != PartReading::Kind::kMultipart) {
    // One part: the whole body as it stands in the message (an attached message included,
    // whatever it holds).
    sink.Part({&top, &fields, 0, bodyBytes.size()});
    if (names.Spent()) m_bounded = true;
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

}  // namespace platform
