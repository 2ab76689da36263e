#pragma once
// The rating pipeline: one raw message in, a verdict out.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/modMailText.h"

namespace platform {
class MailMessage;
}

namespace modRatingHelper {

// Rates a raw message (CRLF line ends). Short form (verbose false): the rating line and the
// reason line, 58 bytes plus CRLF each (120 bytes together). Verbose form: one sentence,
// "Brisko rates this message as ham, <reason>". The empty text when the rating failed.
std::string RateEmail(std::string_view raw, bool verbose);

// What every rating reads, loaded at the start so that the first message costs what any other
// does. First the reference files, each checked once and loaded (the dictionary, the
// look-alike words, the countries and the GeoIP ranges), and the MIME parser made ready: none
// of the user's data files is opened, so this may run before they are checked. Then, once
// they are checked and brought up to date and before the relays listen, the word tables and
// the accounts (and the reference files, where that first step did not run), while a worker
// compiles the lists.
void LoadReferenceFiles();
void LoadReferenceData();

// The time one rating may take as a whole (5 seconds unless set): a check that is still
// searching when it is spent (or a reading of the message) is not decided, with a log line,
// and so is the rating, unless a check before it decided (a friend, the whitelist): no check
// after it decides in its place, so that the time never chooses the verdict.
void SetRatingBudget(std::chrono::milliseconds budget);
std::chrono::milliseconds RatingBudget();

// One header line padded with blanks or cut to 58 bytes, followed by CRLF. Control bytes become
// blanks and bytes of 0x80 and above become "?", so the line is always 60 bytes on the wire.
std::string FormatHeaderFixedLength(const std::string& line);

// Whether the text carries "X-BRISKO-RATING: SPAM" / "X-BRISKO-RATING: HAM" anywhere, letter
// case ignored.
bool MarkedAsSpam(std::string_view text);
bool MarkedAsHam(std::string_view text);
using modMailText::MarkedAsCountryFault;
using modMailText::ValidateMessage;

// Whether something other than white space follows the first empty line.
bool HasBody(std::string_view raw);

// The character sets of a message's Subject (an encoded word at its very start) or of its
// top-level Content-Type header.
bool IsChinese(const platform::MailMessage& message);
bool IsCyrillic(const platform::MailMessage& message);
bool IsJapanese(const platform::MailMessage& message);
bool IsKorean(const platform::MailMessage& message);

// The value of a named subfield (name=value or name="value") of a header value; "" when none.
std::string HeaderSubfield(const std::string& headerValue, const std::string& name);

}  // namespace modRatingHelper
