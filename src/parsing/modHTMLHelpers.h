#pragma once
// A message body (HTML or plain) as plain words for the word-statistics filter.
#include <string>
#include <string_view>

namespace modHTMLHelpers {

// Quoted-printable remnants, line ends, style sheets, link markup, tags and "&nbsp;"
// become blanks ("=2E" becomes "."); the words stay in their order.
std::string RemoveHTMLFormatting(std::string_view body);
std::string RemoveStyleSheet(std::string_view body);
// Each link becomes its href attribute text, a blank and its link text.
std::string ConvertHTMLAnchors(std::string_view body);

}  // namespace modHTMLHelpers
