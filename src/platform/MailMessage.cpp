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

std::string ReadStream(GMimeStream* stream) {
  std::string out;
  if (stream == nullptr) return out;
  gint64 length = g_mime_stream_length(stream);
  if (length > 0) out.reserve(static_cast<size_t>(length));
  g_mime_stream_reset(stream);
  char buf[65536];
  for (;;) {
    ssize_t n = g_mime_stream_read(stream, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string TypeText(GMimeContentType* type) {
  if (type == nullptr) return "text/plain";
  const char* t = g_mime_content_type_get_media_type(type);
  const char* s = g_mime_content_type_get_media_subtype(type);
  return text::Lower(std::string(t ? t : "") + "/" + (s ? s : ""));
}

bool IsAttachmentDisposition(GMimeObject* object) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(object);
  return d != nullptr && g_mime_content_disposition_is_attachment(d);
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

// The first parameter of that name, unquoted.
std::optional<std::string> ParamValue(std::string_view value, std::string_view name) {
  std::optional<std::string> found;
  ForEachParam(value, [&](std::string_view attr, std::string_view v) {
    if (!found && text::Equal(attr, name)) found = Unquoted(v);
  });
  return found;
}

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
// given these keys, at most kMaxUnknown keys the C library does not know (GMime has names
// of its own for a few), and for the rest one name of no charset.
class Charsets {
 public:
  static constexpr const char* kUnknown = "X-UNKNOWN";

  // The name a value in this charset (a CharsetKey) is decoded with.
  static std::string Resolve(const std::string& key) {
    static std::mutex mutex;
    // Never destroyed, as the converters are never closed.
    static auto& known = *new std::unordered_map<std::string, iconv_t>;
    static size_t unknown = 0;
    if (key.empty() || key.size() > kLongestKey) return kUnknown;
    std::lock_guard lock(mutex);
    if (known.contains(key)) return key;
    const bool library = LibraryKnows(key);
    if (!library && unknown >= kMaxUnknown) return kUnknown;
    // GMime's own open, so that its names for charsets apply; the converter stays open.
    known.emplace(key, g_mime_iconv_open("UTF-8", key.c_str()));
    if (!library) ++unknown;
    return key;
  }

 private:
  static constexpr size_t kLongestKey = 64;  // the C library's longest has 22 characters
  static constexpr size_t kMaxUnknown = 1024;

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

  // The Content-Disposition's filename, else the Content-Type's name (an empty filename
  // included); the values of the fields as written.
  std::string FileName(std::string_view disposition, std::string_view contentType) {
    std::string name = Param(disposition, "filename");
    return name.empty() ? Param(contentType, "name") : name;
  }

 private:
  using Piece = std::pair<std::string_view, std::string_view>;  // attribute and value

  // A parameter's value: its RFC 2231 form where it has one (mail programs show that one),
  // else its plain form.
  std::string Param(std::string_view value, std::string_view name) {
    std::optional<std::string_view> plain;
    std::vector<Piece> pieces;  // "name*", or "name*0", "name*1*" ...
    ForEachParam(value, [&](std::string_view attr, std::string_view v) {
      if (attr.size() < name.size() || !text::Equal(attr.substr(0, name.size()), name)) return;
      std::string_view rest = attr.substr(name.size());
      if (rest.empty()) {
        if (!plain) plain = v;
        return;
      }
      if (rest.front() != '*') return;
      rest.remove_prefix(1);
      if (!rest.empty() && rest.back() == '*') rest.remove_suffix(1);
      if (std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) pieces.emplace_back(attr, v);
    });
    if (!pieces.empty()) {
      std::string decoded = Rfc2231(pieces, name);
      if (!decoded.empty()) return decoded;
    }
    return plain ? Words(Unquoted(*plain)) : std::string();
  }

  // An RFC 2231 value and its pieces, decoded by GMime with the charset named as it is decoded
  // (Charset). As written, the pieces' values joined, when it is longer than any real one or
  // past the allowance, whose bytes are counted as the fields GMime is given.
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
// What GMime is given

// What a header block's Content-Type fields declare, read with GMime's own parser so that the
// boundaries are the ones GMime will look for. A block gives GMime one such field
// (FieldsForGMime), so its boundary is the one known here.
struct Declared {
  bool typed = false;  // a Content-Type field was given
  bool multipart = false;
  bool digest = false;  // multipart/digest: a part without a type is a message
  bool message = false;
  std::vector<std::string> boundaries;

  void Add(const std::string& contentType) {
    typed = true;
    // Most fields name neither, and need no parse.
    if (!text::Contains(contentType, "multipart") && !text::Contains(contentType, "message")) return;
    GMimeContentType* type = g_mime_content_type_parse(nullptr, contentType.c_str());
    if (type == nullptr) return;
    if (g_mime_content_type_is_type(type, "multipart", "*")) {
      multipart = true;
      digest = g_mime_content_type_is_type(type, "multipart", "digest");
      if (const char* b = g_mime_content_type_get_parameter(type, "boundary")) boundaries.emplace_back(b);
    } else if (g_mime_content_type_is_type(type, "message", "*")) {
      message = true;
    }
    g_object_unref(type);
  }
  bool Nests() const { return multipart || message; }
};

// Whether an "=?" at `at` begins what GMime could take for an RFC 2047 word: a charset, a "?",
// one character and a "?". Looking up to the next "?" keeps a scan of many such starts linear.
bool WordStart(std::string_view field, size_t at) {
  const size_t mark = field.find('?', at + 2);
  return mark != npos && mark > at + 2 && mark + 2 < field.size() && field[mark + 2] == '?';
}

// A field as GMime is given it, with its RFC 2047 words and RFC 2231 values made plain text:
// the "?" behind a word's "=" becomes "_" and the "*" before an "=" goes. GMime then decodes
// nothing (names are read by NameDecoder, within the allowance) and meets no charset name,
// which it would keep for the process. The boundary keeps its text: a boundary holds no "*"
// and no word. Empty when the field needs no change.
std::string ForGMime(std::string_view field) {
  std::string out;
  size_t copied = 0;
  bool changed = false;
  for (size_t i = 0; i + 1 < field.size(); ++i) {
    if (field[i] == '*' && field[i + 1] == '=') {
      out.append(field.substr(copied, i - copied));
      copied = i + 1;
      changed = true;
    } else if (field[i] == '=' && field[i + 1] == '?' && WordStart(field, i)) {
      out.append(field.substr(copied, i + 1 - copied));
      out += '_';
      copied = i + 2;
      changed = true;
    }
  }
  if (!changed) return {};
  out.append(field.substr(copied));
  return out;
}

// What the fields given to GMime may still take of the message's total
// (MailMessage::kMaxStructuralBytes); none longer than MailMessage::kMaxStructuralField.
struct FieldBudget {
  size_t bytes = MailMessage::kMaxStructuralBytes;

  bool Take(size_t size) {
    if (size > MailMessage::kMaxStructuralField || size > bytes) return false;
    bytes -= size;
    return true;
  }
};

// Which fields of a header block GMime is given, by their names in block order: of
// Content-Type the last, the one GMime reads (the parts are then found by the one boundary it
// reads, and no line that another field's boundary would start is taken for the start of a
// header block); of Content-Disposition, Content-Transfer-Encoding and MIME-Version the first
// and the last (so its reading is the same whichever of them it takes). Every other field
// costs GMime an object and tells rating nothing. The fields given in the whole message stay
// within their total (FieldBudget), the Content-Type and the last Content-Disposition taken
// first: `spent` tells that one of those two could not be given, so that GMime cannot read
// the part as it is written.
template <typename NameAt, typename SizeAt>
std::vector<bool> FieldsForGMime(size_t count, const NameAt& nameAt, const SizeAt& sizeAt, FieldBudget& left,
                                 bool& spent) {
  static constexpr std::string_view kRead[] = {"Content-Type", "Content-Disposition", "Content-Transfer-Encoding",
                                               "MIME-Version"};
  size_t first[4] = {npos, npos, npos, npos};
  size_t last[4] = {npos, npos, npos, npos};
  for (size_t i = 0; i < count; ++i) {
    const std::string_view name = nameAt(i);
    for (size_t k = 0; k < 4; ++k) {
      if (!text::Equal(name, kRead[k])) continue;
      if (first[k] == npos) first[k] = i;
      last[k] = i;
    }
  }
  std::vector<bool> kept(count, false);
  for (size_t k : {0, 1}) {
    if (last[k] == npos) continue;
    if (!left.Take(sizeAt(last[k]))) {
      spent = true;
      return kept;
    }
    kept[last[k]] = true;
  }
  for (size_t k : {1, 2, 2, 3, 3}) {
    for (size_t i : {first[k], last[k]}) {
      if (i != npos && !kept[i] && left.Take(sizeAt(i))) kept[i] = true;
    }
  }
  return kept;
}

// A part's Content-Type and Content-Disposition values as written (the last of each, the ones
// GMime reads), for its name.
struct Block {
  std::optional<std::string_view> contentType, contentDisposition;
};

// The field that tells the walk over GMime's parts which header block a part was read from:
// a part block GMime is given gets one, holding the block's index in the list of Blocks (no
// field of that name is ever given from the message).
constexpr const char* kBlockField = "X-Brisko-Block";

// The message's own fields as GMime gets them, in message order (FieldsForGMime).
struct Top {
  std::string head;       // what GMime is given of the header
  Declared declared;      // what its Content-Type declares
  bool readable = true;   // GMime can read its Content-Type and Content-Disposition as written
  Block fields;
};

Top TopFields(const std::vector<MailHeader>& headers, FieldBudget& left) {
  Top top;
  for (const MailHeader& h : headers) {
    if (text::Equal(FieldName(h.name), "Content-Type")) top.fields.contentType = h.value;
    if (text::Equal(FieldName(h.name), "Content-Disposition")) top.fields.contentDisposition = h.value;
  }
  bool spent = false;
  const std::vector<bool> kept = FieldsForGMime(
      headers.size(), [&](size_t i) { return FieldName(headers[i].name); },
      [&](size_t i) { return headers[i].name.size() + 1 + headers[i].value.size(); }, left, spent);
  if (spent) {
    top.readable = false;
    return top;
  }
  for (size_t i = 0; i < headers.size(); ++i) {
    if (!kept[i]) continue;
    const MailHeader& h = headers[i];
    const std::string changed = ForGMime(h.value);
    const std::string& value = changed.empty() ? h.value : changed;
    top.head += h.name + ": " + value + "\n";
    if (text::Equal(FieldName(h.name), "Content-Type")) top.declared.Add(value);
  }
  top.head += "\n";
  return top;
}

// Where a cut before the line at `lineStart` goes: before the line end that ends the previous
// line, which belongs to the delimiter, so the part before keeps its content exactly.
size_t CutBefore(std::string_view body, size_t lineStart) {
  if (lineStart == 0) return 0;
  size_t cut = lineStart - 1;
  if (cut > 0 && body[cut - 1] == '\r') --cut;
  return cut;
}

// A change to the text GMime is given: [start, end) of the body replaced by `text` (left out
// when it is empty, put in when start == end).
struct Edit {
  size_t start, end;
  std::string text;
};

// A part read without GMime, for ReadRest.
struct PlainPart {
  std::string type;  // as TypeText writes it
  bool attachment = false;  // its disposition says so
  Block fields;
  std::string_view content;
};

// Walks the MIME skeleton of a body (delimiter lines and the Content-Type fields of header
// blocks) as GMime will, and finds where the text handed to GMime must end so that it builds
// no part beyond MailMessage::kMaxParts, no level beyond MailMessage::kMaxDepth and reads no
// field beyond the totals. It also finds the fields of the parts' header blocks that GMime need
// not read (FieldsForGMime) and the changes of those it reads (ForGMime), and reads the
// Content-Type fields GMime is given. Where the two readings could differ, this one sees more:
// it keeps every boundary those fields declare, and any line that begins with "--" counts
// towards a further bound of its own.
//
// The text behind GMime's end is read here (ReadRest), in the same walk: each part's type,
// disposition and fields for its name from the last Content-Type and Content-Disposition of
// its header block, and its content up to the next delimiter. Only the levels stay bounded.
class SkeletonScan {
 public:
  SkeletonScan(std::string_view body, FieldBudget& left, std::vector<Block>& blocks)
      : m_body(body), m_left(&left), m_blocks(&blocks) {}

  // Where GMime's text ends (npos: the whole body) when the message's own fields declare `top`;
  // Edits() then holds what GMime is given in place of stretches of it.
  size_t GMimeEnd(const Declared& top) {
    if (!top.Nests()) return npos;
    if (!Enter(top)) return 0;
    return Run();
  }
  const std::vector<Edit>& Edits() const { return m_edits; }

  // Reads the parts behind GMime's end, each handed to `part`.
  void ReadRest(const std::function<void(const PlainPart&)>& part) {
    m_part = &part;
    m_plain = true;
    Run();
    EndPlainPart(m_body.size());
  }

  // Reads the whole body of a multipart whose own fields GMime cannot read.
  void ReadAll(const std::optional<std::string>& boundary, bool digest,
               const std::function<void(const PlainPart&)>& part) {
    m_frames.push_back({boundary ? std::vector<std::string>{*boundary} : std::vector<std::string>{}, digest, false});
    ReadRest(part);
  }

  // A part's type as TypeText writes it, from its Content-Type value as written (`digest`: in
  // a digest, where a part without one is a message).
  const std::string& PlainType(std::optional<std::string_view> contentType, bool digest) {
    static const std::string kMessage = "message/rfc822", kText = "text/plain";
    if (!contentType) return digest ? kMessage : kText;
    // GMime's parse of the type alone (the parameters can cost it more than linear time); the
    // same type comes back part after part.
    const std::string_view lead = contentType->substr(0, LeadEnd(*contentType));
    if (lead != m_lastLead || m_lastType.empty()) {
      m_lastLead = std::string(lead);
      GMimeContentType* type = g_mime_content_type_parse(nullptr, m_lastLead.c_str());
      m_lastType = TypeText(type);
      if (type != nullptr) g_object_unref(type);
    }
    return m_lastType;
  }

  // Whether a Content-Disposition value as written makes its part an attachment.
  static bool PlainAttachment(std::string_view disposition) {
    const std::string lead(TrimmedView(disposition.substr(0, LeadEnd(disposition))));
    GMimeContentDisposition* d = g_mime_content_disposition_parse(nullptr, lead.c_str());
    const bool attachment = d != nullptr && g_mime_content_disposition_is_attachment(d);
    if (d != nullptr) g_object_unref(d);
    return attachment;
  }

  bool Bounded() const { return m_bounded; }

 private:
  struct Frame {
    std::vector<std::string> boundaries;
    bool digest = false;
    bool inMessage = false;  // inside an attached message, whose parts are none of the message's
  };
  using Span = std::pair<size_t, size_t>;  // a field's lines in the body
  static constexpr Span kNoSpan{npos, npos};

  // Opens the level a header block declares; false when it would be one level or one part
  // too many (GMime then gets the block, not its content).
  bool Enter(const Declared& declared) {
    if (m_frames.size() >= MailMessage::kMaxDepth) return false;
    if (declared.message) {
      // The body of a message part begins with the inner message's header block.
      if (++m_parts > MailMessage::kMaxParts) return false;
      m_frames.push_back({declared.boundaries, declared.digest, true});
      StartBlock(m_pos, m_pos, false);
      return true;
    }
    m_frames.push_back({declared.boundaries, declared.digest, !m_frames.empty() && m_frames.back().inMessage});
    return true;
  }

  // A header block begins, a part's (at a delimiter line that starts at `line`) or an inner
  // message's; `cut` is where GMime's text ends when the block cannot be given.
  void StartBlock(size_t cut, size_t line, bool part) {
    m_inBlock = true;
    m_partBlock = part;
    m_fields = 0;
    m_blockCut = cut;
    m_blockLine = line;
    m_blockStart = m_pos;
    m_gmimeFields.clear();
    m_lastIsField = false;
    m_plainType = m_plainDisposition = kNoSpan;
    m_plainLast = nullptr;
  }

  // GMime's text ends at `end`; the rest is read here from `resume` on. A header block being
  // read is not given to GMime in part: the text ends before it and the rest begins with it.
  size_t Cut(size_t end, size_t resume) {
    if (m_inBlock) {
      end = m_blockCut;
      resume = m_blockLine;
    }
    m_bounded = true;
    m_inBlock = false;
    m_pos = resume;
    return end;
  }

  static std::optional<std::string_view> GMimeFieldName(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == npos) return std::nullopt;
    return FieldName(line.substr(0, colon));
  }

  // A field's value: behind its colon, folds and line end included.
  std::optional<std::string_view> ValueAt(Span span) const {
    if (span == kNoSpan) return std::nullopt;
    const std::string_view field = m_body.substr(span.first, span.second - span.first);
    return field.substr(field.find(':') + 1);
  }

  // Follows GMime's reading of the block's fields, with where each stands in the body. A line
  // without a colon GMime passes over (it stays, as does a folded line of it).
  void GMimeLine(std::string_view line, size_t start, size_t next) {
    if (IsBlank(line[0])) {
      if (m_lastIsField) m_gmimeFields.back().end = next;
      return;
    }
    const auto name = GMimeFieldName(line);
    m_lastIsField = name.has_value();
    if (m_lastIsField) m_gmimeFields.push_back({start, next, *name});
  }

  // The header block ends: the fields GMime need not read become edits that leave them out,
  // the ones it reads edits that change them where they need it, and what the Content-Type
  // field it is given declares is read as GMime will read it. A part's block gets its
  // kBlockField. `spent` tells that GMime cannot read the block as written (FieldsForGMime).
  Declared EndGMimeHeader(bool& spent) {
    const std::vector<bool> kept = FieldsForGMime(
        m_gmimeFields.size(), [&](size_t i) { return m_gmimeFields[i].name; },
        [&](size_t i) { return m_gmimeFields[i].end - m_gmimeFields[i].start; }, *m_left, spent);
    Declared declared;
    if (spent) return declared;
    if (m_partBlock) {
      Block block;
      for (const GMimeFieldAt& f : m_gmimeFields) {
        if (text::Equal(f.name, "Content-Type")) block.contentType = ValueAt({f.start, f.end});
        if (text::Equal(f.name, "Content-Disposition")) block.contentDisposition = ValueAt({f.start, f.end});
      }
      m_edits.push_back({m_blockStart, m_blockStart, std::string(kBlockField) + ": " + std::to_string(m_blocks->size()) + "\n"});
      m_blocks->push_back(block);
    }
    for (size_t i = 0; i < m_gmimeFields.size(); ++i) {
      const GMimeFieldAt& f = m_gmimeFields[i];
      if (kept[i]) {
        const std::string_view field = m_body.substr(f.start, f.end - f.start);
        std::string changed = ForGMime(field);
        if (text::Equal(f.name, "Content-Type")) declared.Add(Unfolded(changed.empty() ? field : changed));
        if (!changed.empty()) m_edits.push_back({f.start, f.end, std::move(changed)});
        continue;
      }
      Edit* last = m_edits.empty() ? nullptr : &m_edits.back();
      if (last != nullptr && last->text.empty() && last->start < last->end && last->end == f.start) {
        last->end = f.end;
      } else {
        m_edits.push_back({f.start, f.end, ""});
      }
    }
    return declared;
  }

  // A field's value as GMime joins its lines: behind the colon, without the line ends.
  static std::string Unfolded(std::string_view field) {
    std::string value;
    for (char c : field.substr(field.find(':') + 1))
      if (c != '\r' && c != '\n') value.push_back(c);
    return value;
  }

  // The level whose boundary the line is, and whether it closes that level.
  std::optional<std::pair<size_t, bool>> Delimiter(std::string_view line) const {
    for (size_t f = m_frames.size(); f-- > 0;) {
      for (const std::string& b : m_frames[f].boundaries) {
        if (line.size() < 2 + b.size() || line.compare(2, b.size(), b) != 0) continue;
        std::string_view rest = line.substr(2 + b.size());
        if (rest.substr(0, 2) == "--") return std::make_pair(f, true);
        if (rest.find_first_not_of(" \t") == npos) return std::make_pair(f, false);
      }
    }
    return std::nullopt;
  }

  // False when the block holds more fields than a part's header has.
  bool HeaderLine(std::string_view line) { return IsBlank(line[0]) || ++m_fields <= MailMessage::kMaxPartFields; }

  // The rest: a field line of a header block, of which the last Content-Type and
  // Content-Disposition are kept.
  void PlainLine(std::string_view line, size_t start, size_t next) {
    if (IsBlank(line[0])) {
      if (m_plainLast != nullptr) m_plainLast->second = next;
      return;
    }
    m_plainLast = nullptr;
    const auto name = GMimeFieldName(line);
    if (name && text::Equal(*name, "Content-Type")) m_plainLast = &m_plainType;
    if (name && text::Equal(*name, "Content-Disposition")) m_plainLast = &m_plainDisposition;
    if (m_plainLast != nullptr) *m_plainLast = {start, next};
  }

  // The rest: a header block ends. A multipart opens its level; any other part's content
  // begins.
  void EndPlainBlock() {
    m_inBlock = false;
    const Frame* parent = m_frames.empty() ? nullptr : &m_frames.back();
    const bool inMessage = parent != nullptr && parent->inMessage;
    const std::optional<std::string_view> contentType = ValueAt(m_plainType);
    const std::string& type = PlainType(contentType, parent != nullptr && parent->digest);
    if (type.starts_with("multipart/")) {
      if (m_frames.size() >= MailMessage::kMaxDepth) {
        m_bounded = true;  // read as if empty
        return;
      }
      m_frames.push_back({{}, type == "multipart/digest", inMessage});
      if (auto boundary = ParamValue(*contentType, "boundary")) m_frames.back().boundaries.push_back(std::move(*boundary));
      return;
    }
    const std::optional<std::string_view> disposition = ValueAt(m_plainDisposition);
    m_plainPart.type = type;  // in the string it had, as the same types come back
    m_plainPart.attachment = disposition && PlainAttachment(*disposition);
    m_plainPart.fields = {contentType, disposition};
    m_partOpen = !inMessage;
    m_partStart = m_pos;
  }

  // The rest: the part being read ends at `end`.
  void EndPlainPart(size_t end) {
    if (m_inBlock) {
      // A header block that no empty line ended: a part without content.
      EndPlainBlock();
      m_partStart = end;
    }
    if (!m_partOpen) return;
    m_partOpen = false;
    m_plainPart.content = m_body.substr(m_partStart, std::max(end, m_partStart) - m_partStart);
    (*m_part)(m_plainPart);
  }

  // Reads lines from m_pos on. GMime's part returns where GMime's text ends when a limit is
  // reached (and the rest is read from where m_pos then stands); npos at the body's end.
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
      m_pos = eol == npos ? m_body.size() : eol + 1;

      if (line.substr(0, 2) == "--") {
        const size_t cut = CutBefore(m_body, lineStart);
        if (!m_plain && ++m_dashLines > MailMessage::kMaxDelimiterLines) return Cut(cut, lineStart);
        if (auto delimiter = Delimiter(line)) {
          if (m_plain) {
            EndPlainPart(cut);
          } else if (m_inBlock) {
            // A header block that no empty line ended: GMime reads it as a part without content.
            m_inBlock = false;
            bool spent = false;
            EndGMimeHeader(spent);
            if (spent) return Cut(m_blockCut, m_blockLine);
          }
          auto [frame, closing] = *delimiter;
          m_frames.resize(closing ? frame : frame + 1);
          m_inBlock = false;
          if (closing) continue;
          if (!m_plain && ++m_parts > MailMessage::kMaxParts) return Cut(cut, lineStart);
          StartBlock(cut, lineStart, true);
          continue;
        }
      }
      if (!m_inBlock) continue;
      if (!line.empty()) {
        if (m_plain) {
          PlainLine(line, lineStart, m_pos);
          continue;
        }
        if (!HeaderLine(line)) return Cut(m_blockCut, m_blockLine);
        GMimeLine(line, lineStart, m_pos);
        continue;
      }
      // The header block ends: a part that nests opens its level, or the part's content begins.
      if (m_plain) {
        EndPlainBlock();
        continue;
      }
      m_inBlock = false;
      bool spent = false;
      Declared declared = EndGMimeHeader(spent);
      if (spent) return Cut(m_blockCut, m_blockLine);
      // A digest's part without a type is a message, whose header block GMime reads next.
      if (m_partBlock && !declared.typed && !m_frames.empty() && m_frames.back().digest) declared.message = true;
      // A part that would nest too deep is given to GMime as it is (an attachment or an empty
      // multipart); its content is passed over.
      if (declared.Nests() && !Enter(declared)) return Cut(m_pos, m_pos);
    }
    if (m_inBlock && !m_plain) {
      m_inBlock = false;
      bool spent = false;
      EndGMimeHeader(spent);
      if (spent) return Cut(m_blockCut, m_blockLine);
    }
    return npos;
  }

  std::string_view m_body;
  size_t m_pos = 0;  // where the next line begins
  std::vector<Frame> m_frames;  // the open levels, outermost first
  size_t m_parts = 0;
  size_t m_dashLines = 0;
  bool m_inBlock = false;
  bool m_partBlock = false;
  size_t m_fields = 0;
  size_t m_blockCut = 0;    // where GMime's text ends when the block cannot be given
  size_t m_blockLine = 0;   // where the rest begins then
  size_t m_blockStart = 0;  // the block's first line
  // The block's fields as GMime reads them, while it still reads them.
  struct GMimeFieldAt {
    size_t start, end;  // the field's lines in the body
    std::string_view name;
  };
  std::vector<GMimeFieldAt> m_gmimeFields;
  bool m_lastIsField = false;
  std::vector<Edit> m_edits;
  FieldBudget* m_left;
  std::vector<Block>* m_blocks;
  bool m_bounded = false;
  // The rest, read here.
  bool m_plain = false;
  const std::function<void(const PlainPart&)>* m_part = nullptr;
  Span m_plainType = kNoSpan, m_plainDisposition = kNoSpan;
  Span* m_plainLast = nullptr;  // the field whose folds follow
  PlainPart m_plainPart;
  bool m_partOpen = false;
  size_t m_partStart = 0;
  std::string m_lastLead, m_lastType;
};

// Where the parts read go, from GMime's walk and from SkeletonScan's reading alike: a part of
// a text type that is not disposed as an attachment is that type's body (the last part of a
// type wins), any other part an attachment with its name.
class PartSink {
 public:
  PartSink(bool crOnly, std::string& plain, std::string& html, std::string& enriched,
           std::vector<MailAttachment>& attachments, NameDecoder& names)
      : m_crOnly(crOnly), m_plain(plain), m_html(html), m_enriched(enriched), m_attachments(attachments),
        m_names(names) {}

  template <typename Content>
  void Part(const std::string& type, bool attachment, const Block& fields, const Content& content) {
    ++m_parts;
    std::string* body = attachment ? nullptr : BodyFor(type);
    if (body == nullptr) {
      m_attachments.push_back(
          {m_names.FileName(fields.contentDisposition.value_or(""), fields.contentType.value_or("")), type});
      return;
    }
    std::string text = content();
    if (m_crOnly) std::replace(text.begin(), text.end(), '\n', '\r');
    *body = std::move(text);
  }
  size_t Parts() const { return m_parts; }

 private:
  std::string* BodyFor(const std::string& type) const {
    if (type == "text/plain") return &m_plain;
    if (type == "text/html") return &m_html;
    if (type == "text/enriched") return &m_enriched;
    return nullptr;
  }

  bool m_crOnly;
  std::string& m_plain;
  std::string& m_html;
  std::string& m_enriched;
  std::vector<MailAttachment>& m_attachments;
  NameDecoder& m_names;
  size_t m_parts = 0;
};

// The walk over the parts GMime built, in message order.
struct Walker {
  PartSink& sink;
  const std::vector<Block>& blocks;

  void Walk(GMimeObject* object, int depth) {
    if (object == nullptr || depth > 64) return;
    if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* mp = GMIME_MULTIPART(object);
      int count = g_mime_multipart_get_count(mp);
      for (int i = 0; i < count; ++i) Walk(g_mime_multipart_get_part(mp, i), depth + 1);
      return;
    }
    sink.Part(TypeText(g_mime_object_get_content_type(object)), IsAttachmentDisposition(object), BlockOf(object), [&] {
      std::string content;
      if (GMIME_IS_PART(object)) {
        GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(object));
        if (wrapper != nullptr) content = ReadStream(g_mime_data_wrapper_get_stream(wrapper));
      }
      return content;
    });
  }

  Block BlockOf(GMimeObject* object) const {
    const char* index = g_mime_object_get_header(object, kBlockField);
    const size_t i = index != nullptr ? std::strtoul(index, nullptr, 10) : blocks.size();
    return i < blocks.size() ? blocks[i] : Block{};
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

void MailMessage::Clear() {
  m_bounded = false;
  m_headers.clear();
  m_bodyPlain.clear();
  m_bodyHTML.clear();
  m_bodyEnriched.clear();
  m_attachments.clear();
}

void MailMessage::Source(std::string_view raw, bool keep) {
  if (keep) {
    m_source = std::string(raw);
  } else {
    m_source = std::string();
  }
  Clear();
  std::string_view text = WithoutEndMark(raw);
  size_t bodyStart = ParseHeaders(text);
  ParseStructure(text, bodyStart);
}

size_t MailMessage::ParseHeaders(std::string_view raw) {
  // A message with no LF at all uses bare CR line ends; otherwise lines end at LF and a
  // CR before it belongs to the line end.
  const bool crOnly = raw.find('\n') == npos && raw.find('\r') != npos;
  const char eolChar = crOnly ? '\r' : '\n';
  FieldsPastTheLimit past;
  MailHeader* open = nullptr;  // the last field listed, which may take continuation lines
  bool folded = false;         // it took one already
  auto finish = [&] {
    if (open != nullptr) EraseLeadingBlanks(open->value);
    open = nullptr;
    folded = false;
  };
  size_t pos = 0;
  size_t end = raw.size();
  while (pos < raw.size()) {
    const size_t lineStart = pos;
    size_t eol = raw.find(eolChar, pos);
    size_t next = eol == npos ? raw.size() : eol + 1;
    std::string_view line = raw.substr(pos, (eol == npos ? raw.size() : eol) - pos);
    if (!crOnly && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = next;
    if (line.empty()) {
      end = pos;
      break;
    }
    if (IsBlank(line[0])) {
      if (open != nullptr) {
        // A long folded value takes its memory once, not by doubling as it grows.
        if (!folded) open->value.reserve(open->value.size() + FoldedLines(raw, lineStart, eolChar));
        folded = true;
        open->value += ' ';
        open->value.append(line.substr(1));
      }
      continue;
    }
    finish();
    size_t colon = line.find(':');
    if (colon == npos) continue;  // not a header line
    const std::string_view name = line.substr(0, colon);
    // The value's leading blanks are not copied; only a fold can still bring some.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
    if (m_headers.size() < kMaxHeaders) {
      open = &m_headers.emplace_back(MailHeader{std::string(name), {}});
    } else {
      m_bounded = true;
      if (!ReadByName(name)) continue;  // not listed, though the body is still found
      open = &past.Add(name);
    }
    open->value.assign(value);
  }
  finish();
  past.AppendTo(m_headers);
  return end;
}

void MailMessage::ParseStructure(std::string_view raw, size_t bodyStart) {
  InitGMime();
  const bool crOnly = raw.find('\n') == npos && raw.find('\r') != npos;

  // The body is read where it stands, not copied (but for the rare bare-CR message, whose
  // line ends GMime needs as LF).
  const std::string_view wholeBody = raw.substr(std::min(bodyStart, raw.size()));
  std::string_view bodyBytes = wholeBody;
  std::string lfBody;
  if (crOnly) {
    lfBody.assign(bodyBytes);
    std::replace(lfBody.begin(), lfBody.end(), '\r', '\n');
    bodyBytes = lfBody;
  }

  NameDecoder names;
  PartSink sink(crOnly, m_bodyPlain, m_bodyHTML, m_bodyEnriched, m_attachments, names);
  auto whole = [&] { return std::string(wholeBody); };
  FieldBudget left;
  Top top = TopFields(m_headers, left);
  std::vector<Block> blocks = {top.fields};  // the message's own fields, then those of the parts given to GMime
  SkeletonScan scan(bodyBytes, left, blocks);
  const std::function<void(const PlainPart&)> plainPart = [&](const PlainPart& part) {
    sink.Part(part.type, part.attachment, part.fields, [&] { return std::string(part.content); });
  };

  if (!top.readable) {
    // GMime cannot read the message's own fields as they are written: the body is read by the
    // skeleton's walk alone.
    const std::optional<std::string_view> contentType = top.fields.contentType;
    const std::string type = scan.PlainType(contentType, false);  // a copy: the scan reads on
    if (type.starts_with("multipart/")) {
      scan.ReadAll(ParamValue(top.fields.contentType.value_or(""), "boundary"), type == "multipart/digest", plainPart);
      if (sink.Parts() == 0) m_bodyPlain = whole();
    } else {
      sink.Part(type, SkeletonScan::PlainAttachment(top.fields.contentDisposition.value_or("")), top.fields, whole);
    }
    m_bounded = true;
    return;
  }

  // GMime sees only the structural headers as this parser read them, so that both agree on
  // where the body starts, followed by the body bytes with the changes the skeleton's walk
  // found. It reads no part that rating would not: the text behind the limits is read by the
  // walk itself.
  const size_t end = scan.GMimeEnd(top.declared);
  const std::string_view gmimeBody = bodyBytes.substr(0, std::min(end, bodyBytes.size()));
  GMimeStream* stream = g_mime_stream_cat_new();
  auto add = [&](GMimeStream* piece) {
    g_mime_stream_cat_add_source(GMIME_STREAM_CAT(stream), piece);
    g_object_unref(piece);
  };
  add(g_mime_stream_mem_new_with_buffer(top.head.data(), top.head.size()));
  GByteArray bodyArray{reinterpret_cast<guint8*>(const_cast<char*>(gmimeBody.data())), static_cast<guint>(gmimeBody.size())};
  GMimeStream* bodyStream = g_mime_stream_mem_new();
  g_mime_stream_mem_set_byte_array(GMIME_STREAM_MEM(bodyStream), &bodyArray);
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(bodyStream), FALSE);  // read only, never freed
  // The stretches between the edits are read where they stand.
  size_t from = 0;
  for (const Edit& edit : scan.Edits()) {
    if (edit.start > gmimeBody.size() || edit.end > gmimeBody.size()) break;
    if (edit.start > from)
      add(g_mime_stream_substream(bodyStream, static_cast<gint64>(from), static_cast<gint64>(edit.start)));
    if (!edit.text.empty()) add(g_mime_stream_mem_new_with_buffer(edit.text.data(), edit.text.size()));
    from = std::max(from, edit.end);
  }
  if (scan.Edits().empty()) {
    g_mime_stream_cat_add_source(GMIME_STREAM_CAT(stream), bodyStream);
  } else if (from < gmimeBody.size()) {
    add(g_mime_stream_substream(bodyStream, static_cast<gint64>(from), static_cast<gint64>(gmimeBody.size())));
  }
  g_object_unref(bodyStream);
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);

  Walker walker{sink, blocks};
  GMimeObject* gmimeTop = message ? g_mime_message_get_mime_part(message) : nullptr;
  const bool multipart = gmimeTop != nullptr && GMIME_IS_MULTIPART(gmimeTop);
  if (multipart) {
    walker.Walk(gmimeTop, 0);
  } else if (gmimeTop == nullptr) {
    m_bodyPlain = whole();
  } else {
    // One part: the whole body as it stands in the message.
    sink.Part(TypeText(g_mime_object_get_content_type(gmimeTop)), IsAttachmentDisposition(gmimeTop), top.fields, whole);
  }
  if (end != npos) scan.ReadRest(plainPart);
  // A multipart whose boundary never shows: its text stays readable as plain text.
  if (multipart && sink.Parts() == 0 && g_mime_multipart_get_count(GMIME_MULTIPART(gmimeTop)) == 0)
    m_bodyPlain = whole();

  if (message) g_object_unref(message);
  g_object_unref(parser);
  g_object_unref(stream);
  if (scan.Bounded() || names.Spent()) m_bounded = true;
}

}  // namespace platform
