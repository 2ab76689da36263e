// Parses arbitrary bytes as a raw message, then takes every Received header apart with
// both line parses and builds the chain; the date and body helpers run on what it found.
// Lookups go to a closed loopback port, so a public address costs a refused connection.
// The message's structure is read both ways, by GMime up to its limits and by the plain walk
// alone: a message that reaches no limit must give both the same parts. The same bytes also
// steer two generators of messages in the standard's grammar: random structures, read both
// ways, and fields in every form where the rating's reading and GMime's own meet (comments,
// folds, a parameter given twice or in RFC 2231 pieces, RFC 2047 words in each form and in the
// boundary, in charsets of several bytes cut anywhere, behind fields that would use a reading's
// allowance up), which must give GMime's parts; charset names in every spelling GMime knows; and
// fields in Base64 words that GMime and the rating read otherwise, where the rating must show all
// that GMime shows.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "parsing/clsMessageParser.h"
#include "parsing/clsReceivedLine.h"
#include "parsing/modHTMLHelpers.h"
#include "parsing/modUTCDate.h"
#include "platform/MailMessage.h"
#include "../platform/ReadingsCompared.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string home = (std::filesystem::temp_directory_path() / "brisko-fuzz-mail").string();
  std::filesystem::create_directories(home);
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "BRISKO_APP_DIR"})
    setenv(name, home.c_str(), 1);
  setenv("BRISKO_DNS_SERVERS", "127.0.0.1,127.0.0.1,127.0.0.1", 1);
  setenv("BRISKO_DNS_PORT", "9", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);

  platform::MailMessage message(raw);
  size_t bodies = message.BodyPlainText().size() + message.BodyHTML().size() + message.BodyEnriched().size();
  if (bodies > size) std::abort();  // bodies are pieces of the message, never more
  for (const auto& attachment : message.Attachments())
    if (attachment.name.size() > size) std::abort();

  // The same bytes read plainly: as the parts behind the ones GMime is given, and alone, where
  // the two readings meet.
  static const std::string behind = [] {
    std::string head = "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";
    for (size_t i = 0; i < platform::MailMessage::kMaxParts; ++i) head += "--B\r\n\r\n";
    return head;
  }();
  platform::MailMessage plain(behind + raw);
  if (plain.BodyPlainText().size() + plain.BodyHTML().size() + plain.BodyEnriched().size() > plain.Source().size())
    std::abort();
  if (const std::optional<std::string> differences = readings::Differences(raw); differences && !differences->empty()) {
    std::fprintf(stderr, "the two readings differ: %s\n", differences->c_str());
    std::abort();
  }

  const std::string fields = readings::FieldMaker(readings::Choices(data, size)).Make();
  if (const std::string difference = readings::FieldDifferences(fields); !difference.empty()) {
    std::fprintf(stderr, "the rating reads fields as GMime does not: %s\n%s\n", difference.c_str(), fields.c_str());
    std::abort();
  }
  // Charset names in every spelling GMime knows, read as GMime reads them; and fields written in
  // Base64 words that the two readings of words take apart, where the rating hides nothing GMime
  // shows.
  readings::Choices spelledChoices(data, size);
  const std::string spelled = readings::SpelledMessage(spelledChoices);
  if (const std::string difference = readings::FieldDifferences(spelled); !difference.empty()) {
    std::fprintf(stderr, "the rating reads charsets as GMime does not: %s\n%s\n", difference.c_str(), spelled.c_str());
    std::abort();
  }
  const std::string padded = readings::PaddedMaker(readings::Choices(data, size)).Make();
  if (const std::string hidden = readings::Hidden(padded, readings::PaddedMaker::kText); !hidden.empty()) {
    std::fprintf(stderr, "the rating hides %s that GMime shows:\n%s\n", hidden.c_str(), padded.c_str());
    std::abort();
  }
  const std::string structure = readings::StructureMaker(readings::Choices(data, size)).Make();
  if (const std::optional<std::string> differences = readings::Differences(structure);
      differences && !differences->empty()) {
    std::fprintf(stderr, "the two readings differ: %s\n%s\n", differences->c_str(), structure.c_str());
    std::abort();
  }

  clsMessageParser parser;
  parser.RawMessageSource(raw);
  if (parser.HeaderCount() != message.HeaderCount()) std::abort();
  parser.ParseReceivedLines();
  for (int32_t i = 0; i < parser.ReceivedLineCount(); ++i) {
    if (!parser.ReceivedLineValid(i) || parser.ReceivedLineFromIP(i).empty()) std::abort();
  }
  parser.ParseEnvelope();
  parser.ParseEmailAddresses();

  for (size_t i = 0; i < message.HeaderCount(); ++i) {
    for (bool fallback : {false, true}) {
      clsReceivedLine line;
      line.RawReceivedLine(message.HeaderValue(i));
      if (fallback) line.ParseReceivedLineNoProtocol();
      else line.ParseReceivedLine();
      if (line.Valid() && line.ReceivedFromIP().empty()) std::abort();
    }
  }

  modUTCDate::Date date = modUTCDate::Translate(parser.Date());
  if (date.Year() < 1 || date.Year() > 9999 || date.Month() < 1 || date.Month() > 12 || date.Day() < 1 ||
      date.Day() > 31)
    std::abort();
  modUTCDate::IsInFuture(parser.Date(), raw.substr(0, 64));
  modHTMLHelpers::RemoveHTMLFormatting(message.BodyHTML());
  return 0;
}
