#include "platform/MailMessage.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/Text.h"

namespace platform {
namespace {

const std::string kEmpty;

void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// In place: a value may be megabytes long.
void EraseLeadingBlanks(std::string& s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  s.erase(0, i);
}

// The bytes of the lines from `from` on that begin with a blank (the folds of a header value).
size_t FoldedLines(std::string_view raw, size_t from, char eol) {
  size_t end = from;
  while (end < raw.size() && IsBlank(raw[end])) {
    const size_t lineEnd = raw.find(eol, end);
    end = lineEnd == std::string_view::npos ? raw.size() : lineEnd + 1;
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

// The file name as the mail standards give it: the Content-Disposition's filename, else the
// Content-Type's name, as GMime decoded them (RFC 2231 values and pieces, RFC 2047 words).
std::string FileName(GMimeObject* object) {
  const char* name = g_mime_object_get_content_disposition_parameter(object, "filename");
  if (name == nullptr || *name == 0) name = g_mime_object_get_content_type_parameter(object, "name");
  return name != nullptr ? name : "";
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

// Converters held for the process, one for each charset that encoded words have named. GMime
// opens and closes a converter for every word it decodes, and the C library unloads a
// converter's module once a few others have been closed after it: words whose charsets took
// turns loaded and unloaded a module for each word. A held converter keeps its module loaded,
// so a charset costs its loading once. The C library has a few hundred converters; the names
// held are bounded all the same.
class HeldConverters {
 public:
  static void Hold(const std::string& key, const std::string& charset) {
    static std::mutex mutex;
    // Never destroyed, as the converters are never closed.
    static auto& held = *new std::unordered_map<std::string, iconv_t>;
    constexpr size_t kMaxHeld = 1024;
    std::lock_guard lock(mutex);
    if (held.size() >= kMaxHeld || held.contains(key)) return;
    // GMime's own open, so that its names for charsets apply.
    const iconv_t cd = g_mime_iconv_open("UTF-8", charset.c_str());
    if (cd != reinterpret_cast<iconv_t>(-1)) held.emplace(key, cd);
  }
};

// A charset as the C library knows it: letters in upper case, without the characters it
// passes over, up to a "/" that begins options.
std::string CharsetKey(std::string_view charset) {
  std::string key;
  for (char c : charset) {
    if (c == '/') break;
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ',' || c == ':')
      key.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return key;
}

// Calls `charset` for each value of the field that GMime decodes from a charset: an RFC 2047
// word ("=?charset?B?...?=", a language after "*" left out) and an RFC 2231 value
// ("name*=charset'lang'..."); returns how many there are. A charset is read as GMime reads it,
// whatever characters it holds: the C library passes over those it does not know.
template <typename OnCharset>
size_t EncodedValues(std::string_view field, const OnCharset& charset) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t count = 0;
  for (size_t at = field.find('='); at != std::string_view::npos; at = field.find('=', at + 1)) {
    if (at + 1 < field.size() && field[at + 1] == '?') {
      const size_t start = at + 2;
      size_t end = start;
      while (end < field.size() && field[end] != '?' && !space(field[end])) ++end;
      if (end == start || end + 2 >= field.size() || field[end] != '?' || field[end + 2] != '?' ||
          std::string_view("BbQq").find(field[end + 1]) == std::string_view::npos)
        continue;
      ++count;
      charset(field.substr(start, std::min(end, field.find('*', start)) - start));
    } else if (at > 0 && field[at - 1] == '*') {
      size_t start = at + 1;
      while (start < field.size() && (IsBlank(field[start]) || field[start] == '"')) ++start;
      size_t end = start;
      while (end < field.size() && field[end] != '\'' && field[end] != ';' && field[end] != '\r' && field[end] != '\n')
        ++end;
      if (end == field.size() || field[end] != '\'') continue;
      ++count;
      if (end > start) charset(field.substr(start, end - start));
    }
  }
  return count;
}

// What the fields given to GMime may still take of the message's totals: bytes
// (MailMessage::kMaxStructuralBytes), encoded words (kMaxEncodedWords) and the charsets those
// name (kMaxCharsets), whose converters are held.
struct FieldBudget {
  size_t bytes = MailMessage::kMaxStructuralBytes;
  size_t words = MailMessage::kMaxEncodedWords;
  std::vector<std::string> charsets;  // by CharsetKey

  // Takes a field of `size` bytes when it fits in what is left; `field` is its text, or the
  // part of it that can hold encoded values.
  bool Take(size_t size, std::string_view field) {
    if (size > bytes) return false;
    std::vector<std::pair<std::string, std::string_view>> named;  // new keys and their names
    bool over = false;
    const size_t count = EncodedValues(field, [&](std::string_view charset) {
      std::string key = CharsetKey(charset);
      if (over || std::find(charsets.begin(), charsets.end(), key) != charsets.end() ||
          std::any_of(named.begin(), named.end(), [&](const auto& n) { return n.first == key; }))
        return;
      if (charsets.size() + named.size() >= MailMessage::kMaxCharsets) over = true;
      else named.emplace_back(std::move(key), charset);
    });
    if (over || count > words) return false;
    bytes -= size;
    words -= count;
    for (auto& [key, charset] : named) {
      HeldConverters::Hold(key, std::string(charset));
      charsets.push_back(std::move(key));
    }
    return true;
  }
};

// Which fields of a header block GMime is given, by their names in block order: of each
// name GMime reads for the structure the first and the last occurrence (so its reading is the
// same whichever of them it takes), and the same of no more than kOtherNames other Content-
// names (so that repeated fields cost GMime nothing and other fields crowd out none of those
// read). Of Content-Type only the last is given, the one GMime takes: the parts are then found
// by the one boundary that GMime reads, and no line that another field's boundary would start
// is taken for the start of a header block. Every other field costs GMime an object and tells
// rating nothing. A field longer than
// MailMessage::kMaxStructuralField counts as not there, and so does one that would take the
// fields given in the whole message beyond one of their totals (`left`, FieldBudget; `spent`
// tells that one did). `oversized` tells whether a field that would have been given was not.
template <typename NameAt, typename SizeAt, typename TextAt>
std::vector<bool> FieldsForGMime(size_t count, const NameAt& nameAt, const SizeAt& sizeAt, const TextAt& textAt,
                                 FieldBudget& left, bool& oversized, bool& spent) {
  constexpr size_t kOtherNames = 16;
  auto structural = [](std::string_view name) {
    return (text::StartsWith(name, "Content-") || text::Equal(name, "MIME-Version")) &&
           std::none_of(name.begin(), name.end(), [](char c) { return c <= ' ' || c >= 127; });
  };
  auto read = [](std::string_view name) {
    return text::Equal(name, "Content-Type") || text::Equal(name, "Content-Disposition") ||
           text::Equal(name, "Content-Transfer-Encoding") || text::Equal(name, "MIME-Version");
  };
  struct Seen {
    std::string_view name;
    size_t first, last;
  };
  std::vector<Seen> names;
  std::vector<bool> kept(count, false);
  size_t others = 0;
  for (size_t i = 0; i < count; ++i) {
    const std::string_view name = nameAt(i);
    if (!structural(name)) continue;
    if (sizeAt(i) > MailMessage::kMaxStructuralField) {
      oversized = true;
      continue;
    }
    auto seen = std::find_if(names.begin(), names.end(), [&](const Seen& n) { return text::Equal(n.name, name); });
    if (seen != names.end()) {
      seen->last = i;
    } else if (const bool byGMime = read(name); byGMime || others < kOtherNames) {
      if (!byGMime) ++others;
      names.push_back({name, i, i});
    }
  }
  for (const Seen& n : names) {
    kept[n.last] = true;
    if (!text::Equal(n.name, "Content-Type")) kept[n.first] = true;
  }
  for (size_t i = 0; i < count; ++i) {
    if (kept[i] && !left.Take(sizeAt(i), textAt(i))) {
      kept[i] = false;
      oversized = spent = true;
    }
  }
  return kept;
}

// The top-level fields that give the MIME structure, as GMime gets them, in message order
// (FieldsForGMime). What their Content-Type fields declare goes to `declared`.
std::string StructuralBlock(const std::vector<MailHeader>& headers, Declared& declared, FieldBudget& left,
                            bool& oversized) {
  bool spent = false;  // the message's own fields are read without the ones past the total
  const std::vector<bool> kept = FieldsForGMime(
      headers.size(), [&](size_t i) -> std::string_view { return headers[i].name; },
      [&](size_t i) { return headers[i].name.size() + 1 + headers[i].value.size(); },
      [&](size_t i) -> std::string_view { return headers[i].value; }, left, oversized, spent);
  std::string block;
  for (size_t i = 0; i < headers.size(); ++i) {
    if (!kept[i]) continue;
    const MailHeader& h = headers[i];
    block += h.name + ": " + h.value + "\n";
    if (text::Equal(h.name, "Content-Type")) declared.Add(h.value);
  }
  return block + "\n";
}

// Where a cut before the line at `lineStart` goes: before the line end that ends the previous
// line, which belongs to the delimiter, so the part before keeps its content exactly.
size_t CutBefore(std::string_view body, size_t lineStart) {
  if (lineStart == 0) return 0;
  size_t cut = lineStart - 1;
  if (cut > 0 && body[cut - 1] == '\r') --cut;
  return cut;
}

// A stretch of the body that GMime is not given: [first, second).
using Skip = std::pair<size_t, size_t>;

// Walks the MIME skeleton of a body (delimiter lines and the Content-Type fields of header
// blocks) as GMime will, and finds where the text handed to GMime must end so that it builds
// no part beyond MailMessage::kMaxParts and no level beyond MailMessage::kMaxDepth. It also
// finds the fields of the parts' header blocks that GMime need not read (FieldsForGMime), and
// reads the Content-Type fields GMime is given. Where the two readings could differ, this one
// sees more: it keeps every boundary those fields declare, and any line that begins with "--"
// counts towards a further bound of its own.
class SkeletonScan {
 public:
  // npos when GMime may read the whole body. `skips` gets the fields GMime is not given, in
  // order, before the end.
  static size_t End(std::string_view body, const Declared& top, FieldBudget& left, std::vector<Skip>& skips,
                    bool& oversized) {
    SkeletonScan scan(body);
    scan.m_left = &left;
    if (!top.Nests()) return std::string_view::npos;
    if (!scan.Enter(top)) return 0;
    const size_t end = scan.Run();
    oversized = oversized || scan.m_oversized;
    skips = std::move(scan.m_skips);
    while (!skips.empty() && skips.back().second > end) skips.pop_back();
    return end;
  }

 private:
  explicit SkeletonScan(std::string_view body) : m_body(body) {}

  // Opens the level a header block declares; false when it would be one level too many.
  bool Enter(const Declared& declared) {
    if (m_frames.size() >= MailMessage::kMaxDepth) return false;
    m_frames.push_back({declared.boundaries, declared.digest});
    if (!declared.message) return true;
    // The body of a message part begins with the inner message's header block.
    if (++m_parts > MailMessage::kMaxParts) return false;
    StartBlock(m_pos, false);
    return true;
  }

  // A header block begins, a part's or an inner message's; `cut` is where GMime's text ends
  // when the block is too long.
  void StartBlock(size_t cut, bool part) {
    m_inBlock = true;
    m_partBlock = part;
    m_fields = 0;
    m_blockCut = cut;
    m_gmimeFields.clear();
    m_lastIsField = false;
  }

  // A field as GMime takes it: a line with a colon, named by what stands before the colon
  // without the blanks at its end ("Content-Type :" is a Content-Type field).
  static std::optional<std::string_view> GMimeFieldName(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
    return name;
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

  // The header block ends: the fields GMime need not read become skips, and what the
  // Content-Type fields it is given declare is read from them as GMime will read them.
  // `spent` tells that the block's fields would pass the message's total.
  Declared EndGMimeHeader(bool& spent) {
    const std::vector<bool> kept = FieldsForGMime(
        m_gmimeFields.size(), [&](size_t i) { return m_gmimeFields[i].name; },
        [&](size_t i) { return m_gmimeFields[i].end - m_gmimeFields[i].start; },
        [&](size_t i) { return m_body.substr(m_gmimeFields[i].start, m_gmimeFields[i].end - m_gmimeFields[i].start); },
        *m_left, m_oversized, spent);
    Declared declared;
    for (size_t i = 0; i < m_gmimeFields.size(); ++i) {
      const GMimeFieldAt& f = m_gmimeFields[i];
      if (kept[i]) {
        if (text::Equal(f.name, "Content-Type")) declared.Add(Unfolded(m_body.substr(f.start, f.end - f.start)));
        continue;
      }
      if (!m_skips.empty() && m_skips.back().second == f.start) {
        m_skips.back().second = f.end;
      } else {
        m_skips.emplace_back(f.start, f.end);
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
        if (rest.find_first_not_of(" \t") == std::string_view::npos) return std::make_pair(f, false);
      }
    }
    return std::nullopt;
  }

  // False when the block holds more fields than a part's header has.
  bool HeaderLine(std::string_view line) { return IsBlank(line[0]) || ++m_fields <= MailMessage::kMaxPartFields; }

  size_t Run() {
    while (m_pos < m_body.size()) {
      // Outside a header block only the lines that begin with "--" matter.
      if (!m_inBlock && m_body.compare(m_pos, 2, "--") != 0) {
        const size_t dashes = m_body.find("\n--", m_pos);
        if (dashes == std::string_view::npos) break;
        m_pos = dashes + 1;
      }
      const size_t lineStart = m_pos;
      const size_t eol = m_body.find('\n', m_pos);
      std::string_view line = m_body.substr(m_pos, (eol == std::string_view::npos ? m_body.size() : eol) - m_pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      m_pos = eol == std::string_view::npos ? m_body.size() : eol + 1;

      if (line.substr(0, 2) == "--") {
        if (++m_dashLines > MailMessage::kMaxDelimiterLines) return CutBefore(m_body, lineStart);
        if (auto delimiter = Delimiter(line)) {
          auto [frame, closing] = *delimiter;
          m_frames.resize(closing ? frame : frame + 1);
          m_inBlock = false;
          if (closing) continue;
          if (++m_parts > MailMessage::kMaxParts) return CutBefore(m_body, lineStart);
          StartBlock(CutBefore(m_body, lineStart), true);
          continue;
        }
      }
      if (!m_inBlock) continue;
      if (!line.empty()) {
        if (!HeaderLine(line)) return m_blockCut;
        GMimeLine(line, lineStart, m_pos);
        continue;
      }
      // The header block ends: a part that nests opens its level, or GMime gets the text up
      // to here, where that part's content would begin.
      m_inBlock = false;
      bool spent = false;
      Declared declared = EndGMimeHeader(spent);
      // A part read without fields that tell what it is would be read as text: GMime's text
      // ends before it.
      if (spent) return m_blockCut;
      // A digest's part without a type is a message, whose header block GMime reads next.
      if (m_partBlock && !declared.typed && !m_frames.empty() && m_frames.back().digest) declared.message = true;
      if (declared.Nests() && !Enter(declared)) return m_pos;
    }
    return std::string_view::npos;
  }

  std::string_view m_body;
  size_t m_pos = 0;  // where the next line begins
  struct Frame {
    std::vector<std::string> boundaries;
    bool digest = false;
  };
  std::vector<Frame> m_frames;  // the open levels, outermost first
  size_t m_parts = 0;
  size_t m_dashLines = 0;
  bool m_inBlock = false;
  bool m_partBlock = false;
  size_t m_fields = 0;
  size_t m_blockCut = 0;
  // The block's fields as GMime reads them, while it still reads them.
  struct GMimeFieldAt {
    size_t start, end;  // the field's lines in the body
    std::string_view name;
  };
  std::vector<GMimeFieldAt> m_gmimeFields;
  bool m_lastIsField = false;
  std::vector<Skip> m_skips;
  FieldBudget* m_left = nullptr;
  bool m_oversized = false;  // a field that tells the structure was too long to be read
};

struct Walker {
  bool crOnly = false;
  std::string* plain;
  std::string* html;
  std::string* enriched;
  std::vector<MailAttachment>* attachments;

  std::string* BodyFor(const std::string& type) const {
    if (type == "text/plain") return plain;
    if (type == "text/html") return html;
    if (type == "text/enriched") return enriched;
    return nullptr;
  }

  // The body that a part of this type fills, or null when the part is an attachment.
  std::string* BodyOf(GMimeObject* object, const std::string& type) const {
    std::string* body = BodyFor(type);
    return body != nullptr && !IsAttachmentDisposition(object) ? body : nullptr;
  }

  void SetBody(std::string* body, std::string content) const {
    if (crOnly) std::replace(content.begin(), content.end(), '\n', '\r');
    *body = std::move(content);  // the last part of a type wins
  }

  void AddAttachment(GMimeObject* object, const std::string& type) const {
    attachments->push_back({FileName(object), type});
  }

  void Walk(GMimeObject* object, int depth) {
    if (object == nullptr || depth > 64) return;
    if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* mp = GMIME_MULTIPART(object);
      int count = g_mime_multipart_get_count(mp);
      for (int i = 0; i < count; ++i) Walk(g_mime_multipart_get_part(mp, i), depth + 1);
      return;
    }
    std::string type = TypeText(g_mime_object_get_content_type(object));
    std::string* body = BodyOf(object, type);
    if (body == nullptr) {
      AddAttachment(object, type);
      return;
    }
    std::string content;
    if (GMIME_IS_PART(object)) {
      GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(object));
      if (wrapper != nullptr) content = ReadStream(g_mime_data_wrapper_get_stream(wrapper));
    }
    SetBody(body, std::move(content));
  }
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
  const bool crOnly = raw.find('\n') == std::string_view::npos && raw.find('\r') != std::string_view::npos;
  const char eolChar = crOnly ? '\r' : '\n';
  bool open = false;    // the last header may take continuation lines
  bool folded = false;  // it took one already
  auto finish = [&] {
    if (open) EraseLeadingBlanks(m_headers.back().value);
    open = folded = false;
  };
  size_t pos = 0;
  while (pos < raw.size()) {
    const size_t lineStart = pos;
    size_t eol = raw.find(eolChar, pos);
    size_t next = eol == std::string_view::npos ? raw.size() : eol + 1;
    std::string_view line = raw.substr(pos, (eol == std::string_view::npos ? raw.size() : eol) - pos);
    if (!crOnly && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = next;
    if (line.empty()) {
      finish();
      return pos;
    }
    if (IsBlank(line[0])) {
      if (open) {
        std::string& value = m_headers.back().value;
        // A long folded value takes its memory once, not by doubling as it grows.
        if (!folded) value.reserve(value.size() + FoldedLines(raw, lineStart, eolChar));
        folded = true;
        value += ' ';
        value.append(line.substr(1));
      }
      continue;
    }
    finish();
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // not a header line
    if (m_headers.size() == kMaxHeaders) {  // not listed, though the body is still found
      m_bounded = true;
      continue;
    }
    // The value's leading blanks are not copied; only a fold can still bring some.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
    m_headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    open = true;
  }
  finish();
  return raw.size();
}

void MailMessage::ParseStructure(std::string_view raw, size_t bodyStart) {
  InitGMime();
  const bool crOnly = raw.find('\n') == std::string_view::npos && raw.find('\r') != std::string_view::npos;

  // GMime sees only the structural headers as this parser read them, so that both agree
  // on where the body starts, followed by the body bytes unchanged.
  Declared declared;
  bool oversized = false;
  FieldBudget left;
  const std::string structural = StructuralBlock(m_headers, declared, left, oversized);
  GByteArray* head = g_byte_array_sized_new(static_cast<guint>(structural.size()));
  g_byte_array_append(head, reinterpret_cast<const guint8*>(structural.data()), static_cast<guint>(structural.size()));
  GMimeStream* headStream = g_mime_stream_mem_new_with_byte_array(head);  // the stream owns the array

  // The body is read where it stands, not copied (but for the rare bare-CR message, whose
  // line ends GMime needs as LF).
  std::string_view bodyBytes = raw.substr(std::min(bodyStart, raw.size()));
  std::string lfBody;
  if (crOnly) {
    lfBody.assign(bodyBytes);
    std::replace(lfBody.begin(), lfBody.end(), '\r', '\n');
    bodyBytes = lfBody;
  }
  // GMime reads no part that rating would not: the text behind the limits is not there for it.
  std::vector<Skip> skips;
  if (size_t end = SkeletonScan::End(bodyBytes, declared, left, skips, oversized); end != std::string_view::npos) {
    bodyBytes = bodyBytes.substr(0, end);
    m_bounded = true;
  }
  if (oversized) m_bounded = true;
  GByteArray bodyArray{reinterpret_cast<guint8*>(const_cast<char*>(bodyBytes.data())), static_cast<guint>(bodyBytes.size())};
  GMimeStream* bodyStream = g_mime_stream_mem_new();
  g_mime_stream_mem_set_byte_array(GMIME_STREAM_MEM(bodyStream), &bodyArray);
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(bodyStream), FALSE);  // read only, never freed

  GMimeStream* stream = g_mime_stream_cat_new();
  g_mime_stream_cat_add_source(GMIME_STREAM_CAT(stream), headStream);
  // The parts' fields that GMime need not read are left out: the stretches between them are
  // read where they stand.
  size_t from = 0;
  for (const Skip& skip : skips) {
    if (skip.first > from) {
      GMimeStream* piece = g_mime_stream_substream(bodyStream, static_cast<gint64>(from), static_cast<gint64>(skip.first));
      g_mime_stream_cat_add_source(GMIME_STREAM_CAT(stream), piece);
      g_object_unref(piece);
    }
    from = skip.second;
  }
  if (from == 0) {
    g_mime_stream_cat_add_source(GMIME_STREAM_CAT(stream), bodyStream);
  } else if (from < bodyBytes.size()) {
    GMimeStream* piece = g_mime_stream_substream(bodyStream, static_cast<gint64>(from), static_cast<gint64>(bodyBytes.size()));
    g_mime_stream_cat_add_source(GMIME_STREAM_CAT(stream), piece);
    g_object_unref(piece);
  }
  g_object_unref(headStream);
  g_object_unref(bodyStream);
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);

  Walker walker{crOnly, &m_bodyPlain, &m_bodyHTML, &m_bodyEnriched, &m_attachments};
  GMimeObject* top = message ? g_mime_message_get_mime_part(message) : nullptr;
  if (top != nullptr && GMIME_IS_MULTIPART(top) && g_mime_multipart_get_count(GMIME_MULTIPART(top)) > 0) {
    walker.Walk(top, 0);
  } else if (top != nullptr && GMIME_IS_MULTIPART(top)) {
    // A multipart whose boundary never shows: keep its text readable as plain text.
    std::string body(raw.substr(std::min(bodyStart, raw.size())));
    m_bodyPlain = std::move(body);
  } else {
    // One part: the whole body as it stands in the message.
    std::string type = top ? TypeText(g_mime_object_get_content_type(top)) : "text/plain";
    std::string body(raw.substr(std::min(bodyStart, raw.size())));
    if (top == nullptr) {
      m_bodyPlain = std::move(body);
    } else if (std::string* target = walker.BodyOf(top, type)) {
      walker.SetBody(target, std::move(body));
    } else {
      walker.AddAttachment(top, type);
    }
  }

  if (message) g_object_unref(message);
  g_object_unref(parser);
  g_object_unref(stream);
}

}  // namespace platform
