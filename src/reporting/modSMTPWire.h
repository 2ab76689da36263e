#pragma once
// Pieces of the SMTP dialogue shared by the submission client and the forwarder: framing
// of replies, the text of DATA and the tests on addresses and header values.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {
class TcpSocket;
}

namespace modSMTPWire {

// How the wait for one reply ended.
struct ReplyWait {
  enum Result { kReply, kSocketError, kTimeout } result = kReply;
  std::string reply;       // the whole reply (kReply)
  int errorCode = 0;       // the socket's error code (kSocketError)
  long long seconds = 0;   // whole seconds waited (kTimeout)
};

// Waits for one whole reply, however it is split, reading into `pending` (bytes that came
// after the reply stay there for the next one). Gives up after more than `limitSeconds`
// whole seconds, on a socket error, or when the reply grows past any sensible length.
ReplyWait ReadReply(platform::TcpSocket& socket, std::string& pending, int limitSeconds);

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
