#pragma once
// Pieces of the SMTP dialogue shared by the submission client and the forwarder: framing
// of replies, the text of DATA and the tests on addresses and header values.
#include <cstddef>
#include <string>
#include <string_view>

namespace modSMTPWire {

// Length of the first complete reply at the start of `buffered` (through the line feed of
// its last line, the first line that is not "ddd-..."), or 0 while it is incomplete.
size_t CompleteReplyLength(std::string_view buffered);

// The message text as DATA carries it: every line end (CR LF, bare CR, bare LF) becomes
// CR LF, a line that starts with "." gets another ".", and the text ends with CR LF.
// The end marker "." CR LF is not included.
std::string DataText(std::string_view message);

// True for a bare address local@domain without blanks, control characters, "<" or ">".
bool IsPlainAddress(std::string_view address);

// A header value with CR and LF taken out.
std::string HeaderValue(std::string_view value);

// Current local date and time as mail dates write it ("Mon, 14 Dec 2026 15:04:05 +0100").
std::string DateHeaderValue();

}  // namespace modSMTPWire
