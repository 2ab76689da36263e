#pragma once
// The e-mail message parser: splits a raw message into its top-level headers (in message
// order, one entry per occurrence, continuation lines joined, not decoded), its plain-text,
// HTML and enriched bodies exactly as they stand in the message (no transfer decoding) and
// its attachments with their names. GMime finds the MIME structure; header values and body
// bytes are taken from the raw text so that nothing is normalised on the way.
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
  // What is read of the MIME structure: real mail has tens of parts and a few levels. Parts
  // behind these limits are not there for the bodies and attachments (the text itself is
  // kept whole), and no GMime object is built for them.
  static constexpr size_t kMaxParts = 300;
  static constexpr size_t kMaxDepth = 24;
  // Fields of one part's header block (a forwarded message's included).
  static constexpr size_t kMaxPartFields = 1000;
  // Header fields listed (real mail has tens, a field takes several times its text when
  // listed); the fields behind them are not there.
  static constexpr size_t kMaxHeaders = 10000;
  // The longest field that GMime reads for the structure (name, value and folds), and the most
  // of such fields together in a message: a longer one counts as not there, and so does one of
  // the message's own fields that would pass the total; a part whose fields would pass it is
  // not read, nor what follows it (real ones are a few hundred bytes, broken ones up to 15 KB).
  static constexpr size_t kMaxStructuralField = 16 * 1024;
  static constexpr size_t kMaxStructuralBytes = 64 * 1024;
  // Encoded values in those fields (RFC 2047 words, RFC 2231 values) and the charsets they
  // name, in a message: a field that would pass either counts as the fields above do. Real
  // mail has a few per attachment, in one or two charsets.
  static constexpr size_t kMaxEncodedWords = 2000;
  static constexpr size_t kMaxCharsets = 8;
  // Lines that begin with "--" read for the structure, whatever boundary they name: a bound
  // that holds even where GMime would take a line for a delimiter that the limits above do
  // not (ordinary text has far fewer such lines).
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
  // True when the header or the structure went past the limits above and its rest was not
  // read.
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
