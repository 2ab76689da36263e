#include "platform/MailMessage.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <mutex>
#include <optional>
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

// Joins folded lines of a raw GMime header value and drops the blanks at its start.
std::string Unfold(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\r') continue;
    if (c == '\n') {
      if (i + 1 < raw.size() && IsBlank(raw[i + 1])) {
        out.push_back(' ');
        ++i;
      }
      continue;
    }
    out.push_back(c);
  }
  EraseLeadingBlanks(out);
  return out;
}

std::string HeaderBlock(GMimeObject* object) {
  std::string block;
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  if (list == nullptr) return block;
  int count = g_mime_header_list_get_count(list);
  for (int i = 0; i < count; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    const char* name = g_mime_header_get_name(h);
    const char* value = g_mime_header_get_raw_value(h);
    block += name ? name : "";
    block += ": ";
    block += Unfold(value ? value : "");
    block += "\n";
  }
  return block;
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
// boundaries are the ones GMime will look for. Every field given counts: whichever of them
// GMime takes, its boundary is known here.
struct Declared {
  bool multipart = false;
  bool message = false;
  std::vector<std::string> boundaries;

  void Add(const std::string& contentType) {
    // Most fields name neither, and need no parse.
    if (!text::Contains(contentType, "multipart") && !text::Contains(contentType, "message")) return;
    GMimeContentType* type = g_mime_content_type_parse(nullptr, contentType.c_str());
    if (type == nullptr) return;
    if (g_mime_content_type_is_type(type, "multipart", "*")) {
      multipart = true;
      if (const char* b = g_mime_content_type_get_parameter(type, "boundary")) boundaries.emplace_back(b);
    } else if (g_mime_content_type_is_type(type, "message", "*")) {
      message = true;
    }
    g_object_unref(type);
  }
  bool Nests() const { return multipart || message; }
};

// The top-level fields that give the MIME structure, as GMime gets them, in message order:
// of each name only the first and the last occurrence (so GMime's reading is the same
// whichever of them it takes), and besides the names read for the structure no more than
// kOtherNames names, so that repeated fields cost GMime nothing and other fields crowd out
// none of those read. What their Content-Type fields declare goes to `declared`.
std::string StructuralBlock(const std::vector<MailHeader>& headers, Declared& declared) {
  constexpr size_t kOtherNames = 16;
  auto structural = [](const std::string& name) {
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
  size_t others = 0;
  for (size_t i = 0; i < headers.size(); ++i) {
    if (!structural(headers[i].name)) continue;
    auto seen = std::find_if(names.begin(), names.end(), [&](const Seen& n) { return text::Equal(n.name, headers[i].name); });
    if (seen != names.end()) {
      seen->last = i;
    } else if (const bool byGMime = read(headers[i].name); byGMime || others < kOtherNames) {
      if (!byGMime) ++others;
      names.push_back({headers[i].name, i, i});
    }
  }
  std::string block;
  for (size_t i = 0; i < headers.size() && !names.empty(); ++i) {
    const bool kept = std::any_of(names.begin(), names.end(), [i](const Seen& n) { return n.first == i || n.last == i; });
    if (!kept) continue;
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

// Walks the MIME skeleton of a body (delimiter lines and the Content-Type fields of header
// blocks) as GMime will, and finds where the text handed to GMime must end so that it builds
// no part beyond MailMessage::kMaxParts and no level beyond MailMessage::kMaxDepth. Where the
// two readings could differ, this one sees more: it keeps every boundary any field declares,
// and any line that begins with "--" counts towards a further bound of its own.
class SkeletonScan {
 public:
  // npos when GMime may read the whole body.
  static size_t End(std::string_view body, const Declared& top) {
    SkeletonScan scan(body);
    if (!top.Nests()) return std::string_view::npos;
    if (!scan.Enter(top)) return 0;
    return scan.Run();
  }

 private:
  explicit SkeletonScan(std::string_view body) : body_(body) {}

  // Opens the level a header block declares; false when it would be one level too many.
  bool Enter(const Declared& declared) {
    if (frames_.size() >= MailMessage::kMaxDepth) return false;
    frames_.push_back(declared.boundaries);
    if (!declared.message) return true;
    // The body of a message part begins with the inner message's header block.
    if (++parts_ > MailMessage::kMaxParts) return false;
    StartBlock(pos_);
    return true;
  }

  // A header block begins; `cut` is where GMime's text ends when the block is too long.
  void StartBlock(size_t cut) {
    inBlock_ = true;
    inContentType_ = false;
    contentTypes_.clear();
    fields_ = 0;
    blockCut_ = cut;
  }

  // The level whose boundary the line is, and whether it closes that level.
  std::optional<std::pair<size_t, bool>> Delimiter(std::string_view line) const {
    for (size_t f = frames_.size(); f-- > 0;) {
      for (const std::string& b : frames_[f]) {
        if (line.size() < 2 + b.size() || line.compare(2, b.size(), b) != 0) continue;
        std::string_view rest = line.substr(2 + b.size());
        if (rest.substr(0, 2) == "--") return std::make_pair(f, true);
        if (rest.find_first_not_of(" \t") == std::string_view::npos) return std::make_pair(f, false);
      }
    }
    return std::nullopt;
  }

  // False when the block holds more fields than a part's header has.
  bool HeaderLine(std::string_view line) {
    if (IsBlank(line[0])) {
      if (inContentType_) contentTypes_.back().append(" ").append(line.substr(1));
      return true;
    }
    if (++fields_ > MailMessage::kMaxPartFields) return false;
    const size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon == std::string_view::npos ? 0 : colon);
    while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
    inContentType_ = text::Equal(name, "Content-Type");
    if (!inContentType_) return true;
    // The first and the last field of a block, as GMime takes one of them.
    if (contentTypes_.size() == 2) contentTypes_.pop_back();
    contentTypes_.emplace_back(line.substr(colon + 1));
    return true;
  }

  size_t Run() {
    while (pos_ < body_.size()) {
      // Outside a header block only the lines that begin with "--" matter.
      if (!inBlock_ && body_.compare(pos_, 2, "--") != 0) {
        const size_t dashes = body_.find("\n--", pos_);
        if (dashes == std::string_view::npos) break;
        pos_ = dashes + 1;
      }
      const size_t lineStart = pos_;
      const size_t eol = body_.find('\n', pos_);
      std::string_view line = body_.substr(pos_, (eol == std::string_view::npos ? body_.size() : eol) - pos_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos_ = eol == std::string_view::npos ? body_.size() : eol + 1;

      if (line.substr(0, 2) == "--") {
        if (++dashLines_ > MailMessage::kMaxDelimiterLines) return CutBefore(body_, lineStart);
        if (auto delimiter = Delimiter(line)) {
          auto [frame, closing] = *delimiter;
          frames_.resize(closing ? frame : frame + 1);
          inBlock_ = false;
          if (closing) continue;
          if (++parts_ > MailMessage::kMaxParts) return CutBefore(body_, lineStart);
          StartBlock(CutBefore(body_, lineStart));
          continue;
        }
      }
      if (!inBlock_) continue;
      if (!line.empty()) {
        if (!HeaderLine(line)) return blockCut_;
        continue;
      }
      // The header block ends: a part that nests opens its level, or GMime gets the text up
      // to here, where that part's content would begin.
      inBlock_ = false;
      Declared declared;
      for (const std::string& value : contentTypes_) declared.Add(value);
      if (declared.Nests() && !Enter(declared)) return pos_;
    }
    return std::string_view::npos;
  }

  std::string_view body_;
  size_t pos_ = 0;  // where the next line begins
  std::vector<std::vector<std::string>> frames_;  // the open levels' boundaries, outermost first
  size_t parts_ = 0;
  size_t dashLines_ = 0;
  bool inBlock_ = false;
  bool inContentType_ = false;
  std::vector<std::string> contentTypes_;
  size_t fields_ = 0;
  size_t blockCut_ = 0;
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

  void AddAttachment(const std::string& type, const std::string& headerBlock) const {
    attachments->push_back({MailMessage::AttachmentName(headerBlock), type});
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
      AddAttachment(type, HeaderBlock(object));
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

const std::string& MailMessage::HeaderName(size_t i) const { return i < headers_.size() ? headers_[i].name : kEmpty; }

const std::string& MailMessage::HeaderValue(size_t i) const { return i < headers_.size() ? headers_[i].value : kEmpty; }

std::string MailMessage::Header(std::string_view name) const {
  for (const auto& h : headers_)
    if (text::Equal(h.name, name)) return h.value;
  return {};
}

void MailMessage::Clear() {
  bounded_ = false;
  headers_.clear();
  bodyPlain_.clear();
  bodyHTML_.clear();
  bodyEnriched_.clear();
  attachments_.clear();
}

std::string MailMessage::AttachmentName(std::string_view headerBlock) {
  size_t type = text::Find(headerBlock, "Content-Type: ");
  if (type == std::string_view::npos) return {};
  size_t name = text::Find(headerBlock, "name=", type + 14);
  if (name == std::string_view::npos) return {};
  std::string_view rest = headerBlock.substr(name + 5);
  rest = rest.substr(0, rest.find(';'));
  rest = rest.substr(0, rest.find_first_of("\r\n"));
  std::string out;
  for (char c : rest)
    if (c != '"') out.push_back(c);
  return out;
}

void MailMessage::Source(std::string_view raw) {
  source_ = std::string(raw);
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
  bool open = false;  // the last header may take continuation lines
  auto finish = [&] {
    if (open) EraseLeadingBlanks(headers_.back().value);
    open = false;
  };
  size_t pos = 0;
  while (pos < raw.size()) {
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
        headers_.back().value += ' ';
        headers_.back().value.append(line.substr(1));
      }
      continue;
    }
    finish();
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // not a header line
    if (headers_.size() == kMaxHeaders) {  // not listed, though the body is still found
      bounded_ = true;
      continue;
    }
    headers_.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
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
  const std::string structural = StructuralBlock(headers_, declared);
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
  if (size_t end = SkeletonScan::End(bodyBytes, declared); end != std::string_view::npos) {
    bodyBytes = bodyBytes.substr(0, end);
    bounded_ = true;
  }
  GByteArray bodyArray{reinterpret_cast<guint8*>(const_cast<char*>(bodyBytes.data())), static_cast<guint>(bodyBytes.size())};
  GMimeStream* bodyStream = g_mime_stream_mem_new();
  g_mime_stream_mem_set_byte_array(GMIME_STREAM_MEM(bodyStream), &bodyArray);
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(bodyStream), FALSE);  // read only, never freed

  GMimeStream* stream = g_mime_stream_cat_new();
  g_mime_stream_cat_add_source(GMIME_STREAM_CAT(stream), headStream);
  g_mime_stream_cat_add_source(GMIME_STREAM_CAT(stream), bodyStream);
  g_object_unref(headStream);
  g_object_unref(bodyStream);
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);

  Walker walker{crOnly, &bodyPlain_, &bodyHTML_, &bodyEnriched_, &attachments_};
  GMimeObject* top = message ? g_mime_message_get_mime_part(message) : nullptr;
  if (top != nullptr && GMIME_IS_MULTIPART(top) && g_mime_multipart_get_count(GMIME_MULTIPART(top)) > 0) {
    walker.Walk(top, 0);
  } else if (top != nullptr && GMIME_IS_MULTIPART(top)) {
    // A multipart whose boundary never shows: keep its text readable as plain text.
    std::string body(raw.substr(std::min(bodyStart, raw.size())));
    bodyPlain_ = std::move(body);
  } else {
    // One part: the whole body as it stands in the message.
    std::string type = top ? TypeText(g_mime_object_get_content_type(top)) : "text/plain";
    std::string body(raw.substr(std::min(bodyStart, raw.size())));
    if (top == nullptr) {
      bodyPlain_ = std::move(body);
    } else if (std::string* target = walker.BodyOf(top, type)) {
      walker.SetBody(target, std::move(body));
    } else {
      std::string topBlock;
      for (const auto& h : headers_) topBlock += h.name + ": " + h.value + "\n";
      walker.AddAttachment(type, topBlock);
    }
  }

  if (message) g_object_unref(message);
  g_object_unref(parser);
  g_object_unref(stream);
}

}  // namespace platform
