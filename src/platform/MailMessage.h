#pragma once
// The e-mail message parser: splits a raw message into its top-level headers (in message
// order, one entry per occurrence, continuation lines joined, not decoded), its plain-text,
// HTML and enriched bodies exactly as they stand in the message (no transfer decoding) and
// its attachments with their names. Each header block is read once, by our own reading of its
// fields (type, disposition, boundary, name), which reads them as GMime does (comments, folds,
// a parameter given twice or in RFC 2231 form, RFC 2047 words decoded before the field is taken
// apart); GMime builds the MIME structure from header blocks written from that reading, and body
// bytes are taken from the raw text so that nothing is normalised on the way. A run of Base64 words
// of which one before the last ends with "=" is read two ways, each word to its end (as mail
// programs write a long name) and as GMime's decoder reads it (to the first "="): where that makes
// a part's type, disposition or boundary another, the structure is read both ways and the bodies,
// parts and names are those of both.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct MailHeader {
  std::string name;   // text before the first colon, as written
  std::string value;  // text after the colon, leading blanks removed, folds joined by one blank
};

struct MailAttachment {
  std::string name;         // the file name, decoded (Content-Disposition filename, else Content-Type name)
  std::string contentType;  // type/subtype in lower case
};

// A part read, when the parts are listed (MailMessage::Reading).
struct MailPart {
  std::string contentType;  // as MailAttachment has it
  bool attachment = false;  // read as an attachment, not as a text body
  size_t offset = 0, length = 0;  // its content in the message's body
  bool byGMime = false;  // built by GMime, not read by the plain walk behind its limits
};

class MailMessage {
 public:
  // What GMime is given of the MIME structure: real mail has tens of parts and a few levels,
  // and GMime's cost grows faster than its input past these. Where a limit is reached, the part
  // being read and everything behind it are read by a plain walk of our own instead: the same
  // reading of each header block, the same delimiters, with no more than a few steps per byte.
  static constexpr size_t kMaxParts = 300;
  // Levels of multiparts and attached messages; a part that would open one more is read as if
  // empty, and the parts around it as always.
  static constexpr size_t kMaxDepth = 24;
  // Header fields listed (real mail has tens, a field takes several times its text when
  // listed). Past them only the fields the rating reads by name are listed (the envelope's,
  // Received and those of the structure): of each name the first kKeptFirst and the last
  // kKeptLast, so that a sender, recipient, subject, trace or structure written behind any
  // number of other fields is still found.
  static constexpr size_t kMaxHeaders = 10000;
  static constexpr size_t kKeptFirst = 40;
  static constexpr size_t kKeptLast = 10;
  // The longest structural field read as the rating's Content-Type (StructuralHeader); real
  // fields are a few hundred bytes, broken ones up to 15 KB.
  static constexpr size_t kMaxStructuralField = 16 * 1024;
  // The charset names GMime is given for the process, each holding a converter open: one for
  // each converter of the C library that mail has named, however it wrote the name (GMime keeps
  // every name it is given, so it is given none as written).
  static size_t CharsetNamesHeld();
  // Lines that begin with "--" that GMime is given, whatever boundary they name: a bound that
  // holds even where GMime would take a line for a delimiter that the limits above do not
  // (ordinary text has far fewer such lines).
  static constexpr size_t kMaxDelimiterLines = 10000;

  MailMessage() = default;
  explicit MailMessage(std::string_view raw) { Source(raw); }
  virtual ~MailMessage() = default;

  // How Source reads the structure: as a rating does (GMime up to its limits, the plain walk
  // behind them), or by the plain walk alone; with `listParts`, every part read is listed in
  // Parts(). The tests that compare the two readings ask for both.
  struct Reading {
    bool plainOnly = false;
    bool listParts = false;
  };

  // Parses `raw` at once, replacing what an earlier source gave; without `keep` the text is
  // read but not kept (Source() is then empty).
  void Source(std::string_view raw, bool keep = true) { Source(raw, keep, Reading{}); }
  void Source(std::string_view raw, bool keep, Reading reading);
  const std::string& Source() const { return m_source; }

  size_t HeaderCount() const { return m_headers.size(); }
  // Index from 0; the empty text outside the list.
  const std::string& HeaderName(size_t i) const;
  const std::string& HeaderValue(size_t i) const;
  const std::vector<MailHeader>& Headers() const { return m_headers; }
  // Value of the first top-level header of that name (letter case ignored); "" when none.
  const std::string& Header(std::string_view name) const;

  // The value of the first top-level header of that name that is no longer than the fields the
  // structure is read from (kMaxStructuralField); "" when none.
  std::string_view StructuralHeader(std::string_view name) const;

  // The sender's address: the value of the first From header.
  const std::string& FromAddress() const { return Header("From"); }
  virtual std::string Subject() const { return Header("Subject"); }

  const std::string& BodyPlainText() const { return m_bodyPlain; }
  const std::string& BodyHTML() const { return m_bodyHTML; }
  const std::string& BodyEnriched() const { return m_bodyEnriched; }
  const std::vector<MailAttachment>& Attachments() const { return m_attachments; }
  // Every part read, in message order (then those that only the other reading of words finds),
  // when the reading asked for them.
  const std::vector<MailPart>& Parts() const { return m_parts; }
  // True when a limit above was reached: header fields not listed, a part read without GMime
  // or as if empty.
  bool Bounded() const { return m_bounded; }

 private:
  // The last Content-Type and Content-Disposition fields of the header, as written.
  struct Fields {
    std::optional<std::string_view> contentType, contentDisposition;
  };
  void Clear();
  // Returns the offset where the body starts (behind the empty line), or the text size.
  size_t ParseHeaders(std::string_view raw, Fields& structural);
  void ParseStructure(std::string_view raw, size_t bodyStart, Reading reading, const Fields& structural);

  std::string m_source;
  std::vector<MailHeader> m_headers;
  std::string m_bodyPlain;
  std::string m_bodyHTML;
  std::string m_bodyEnriched;
  std::vector<MailAttachment> m_attachments;
  std::vector<MailPart> m_parts;
  bool m_bounded = false;
};

}  // namespace platform
