#pragma once
// The e-mail message parser: splits a raw message into its top-level headers (in message
// order, one entry per occurrence, continuation lines joined, not decoded), its plain-text,
// HTML and enriched bodies exactly as they stand in the message (no transfer decoding) and
// its attachments with their names. GMime finds the MIME structure; header values, names and
// body bytes are taken from the raw text so that nothing is normalised on the way.
#include <cstddef>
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
  std::string contentType;  // type/subtype in lower case, as GMime read it
};

class MailMessage {
 public:
  // What GMime is given of the MIME structure: real mail has tens of parts and a few levels,
  // and GMime's cost grows faster than its input past these. A part that would take GMime past
  // one of them, and everything behind it, is read by a plain reading of our own instead: the
  // same types, names and text bodies, found in the fields and delimiters as they stand, with
  // no more than a few steps per byte.
  static constexpr size_t kMaxParts = 300;
  // Levels of multiparts and attached messages; a part that would open one more is read as if
  // empty, and the parts around it as always.
  static constexpr size_t kMaxDepth = 24;
  // Fields of one part's header block (a forwarded message's included).
  static constexpr size_t kMaxPartFields = 1000;
  // Header fields listed (real mail has tens, a field takes several times its text when
  // listed). Past them only the fields the rating reads by name are listed (the envelope's,
  // Received and those of the structure): of each name the first kKeptFirst and the last
  // kKeptLast, so that a sender, recipient, subject, trace or structure written behind any
  // number of other fields is still found.
  static constexpr size_t kMaxHeaders = 10000;
  static constexpr size_t kKeptFirst = 40;
  static constexpr size_t kKeptLast = 10;
  // The longest field that GMime is given (name, value and folds), and the most of such fields
  // together in a message (real ones are a few hundred bytes, broken ones up to 15 KB).
  static constexpr size_t kMaxStructuralField = 16 * 1024;
  static constexpr size_t kMaxStructuralBytes = 64 * 1024;
  // Encoded names decoded in a message (RFC 2047 words, RFC 2231 values, such as
  // name*=utf-8''photo.jpg) and the charsets they name: past them a name is read as it is
  // written. Real mail has a few per attachment, in one or two charsets.
  static constexpr size_t kMaxEncodedWords = 2000;
  static constexpr size_t kMaxCharsets = 8;
  // Lines that begin with "--" that GMime is given, whatever boundary they name: a bound that
  // holds even where GMime would take a line for a delimiter that the limits above do not
  // (ordinary text has far fewer such lines).
  static constexpr size_t kMaxDelimiterLines = 10000;

  MailMessage() = default;
  explicit MailMessage(std::string_view raw) { Source(raw); }
  virtual ~MailMessage() = default;

  // Parses `raw` at once, replacing what an earlier source gave; without `keep` the text is
  // read but not kept (Source() is then empty).
  void Source(std::string_view raw, bool keep = true);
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
  // True when a limit above was reached: header fields not listed, a part read without GMime
  // or as if empty, a name left as written.
  bool Bounded() const { return m_bounded; }

 private:
  void Clear();
  // Returns the offset where the body starts (behind the empty line), or the text size.
  size_t ParseHeaders(std::string_view raw);
  void ParseStructure(std::string_view raw, size_t bodyStart);

  std::string m_source;
  std::vector<MailHeader> m_headers;
  std::string m_bodyPlain;
  std::string m_bodyHTML;
  std::string m_bodyEnriched;
  std::vector<MailAttachment> m_attachments;
  bool m_bounded = false;
};

}  // namespace platform
