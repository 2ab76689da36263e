#pragma once
// Tests and reductions of mail texts that the collections and the higher layers share.
#include <string>

#include "platform/MailMessage.h"

namespace modMailText {

// Whether the text is a message: an empty line after the headers and at least 3 header fields.
bool ValidateMessage(const std::string& raw);
// The same for a text its caller has parsed already (`message` is `raw` parsed).
bool ValidateMessage(const std::string& raw, const platform::MailMessage& message);

// Whether the text carries "X-BRISKO-REASON: Country fault" anywhere, letter case ignored.
bool MarkedAsCountryFault(const std::string& text);

// The address of a recipient text, in lower case without commas: what stands between the
// first "<" and the next ">" on its line, else the whole text when it is one bare address
// (name@domain.ending, the ending 2 to 63 letters); else "".
std::string OnlyEmailAddress(const std::string& address);

}  // namespace modMailText
