#pragma once
// Pieces of the SMTP dialogue shared by the submission client and the forwarder: framing
// of replies, the text of DATA and the tests on addresses and header values.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Net.h"

namespace modSMTPWire {

// The longest reply taken: anything longer is not an SMTP reply.
constexpr size_t kMaxReply = 64 * 1024;

// The waits of one SMTP dialogue, in milliseconds, as RFC 5321 4.5.3.2 sets them: a server
// may take minutes to accept a message, and giving up earlier only makes it arrive twice.
struct Timeouts {
  int greetingMs = 5 * 60 * 1000;  // the 220 greeting
  int commandMs = 5 * 60 * 1000;   // HELO, AUTH, MAIL FROM, RCPT TO
  int dataMs = 2 * 60 * 1000;      // the 354 after DATA
  int blockMs = 3 * 60 * 1000;     // each block of the message text sent
  int endMs = 10 * 60 * 1000;      // the reply to the final "."
  int quitMs = 10 * 1000;          // the 221, on which nothing depends
  // Every wait set to `ms` (tests).
  static Timeouts All(int ms) { return {ms, ms, ms, ms, ms, ms}; }
};

// A stop request from another thread: it wakes a reply or connect wait at once and shuts
// the connection that a write is blocked on.
class StopSignal {
 public:
  void Request();
  bool Requested() const { return requested_.load(); }
  const platform::Waker& Waker() const { return waker_; }

  // While it lives, a stop request shuts `socket` down (the write under way fails at once).
  class Writing {
   public:
    Writing(StopSignal* stop, const platform::TcpSocket& socket);
    ~Writing();
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;

   private:
    StopSignal* stop_;
  };

 private:
  std::atomic<bool> requested_{false};
  platform::Waker waker_;
  std::mutex mutex_;
  const platform::TcpSocket* writing_ = nullptr;
};

// How the wait for one reply ended.
struct ReplyWait {
  enum Result { kReply, kSocketError, kTimeout, kStopped } result = kReply;
  std::string reply;       // the whole reply (kReply)
  int errorCode = 0;       // the socket's error code (kSocketError)
  long long seconds = 0;   // whole seconds waited (kTimeout)
};

// Waits for one whole reply, however it is split, reading into `pending` (bytes that came
// after the reply stay there for the next one). Gives up after `limitMs`, on a socket error,
// on a stop request, or once more than kMaxReply bytes came without a complete reply: no
// more than that is ever read for one reply.
ReplyWait ReadReply(platform::TcpSocket& socket, std::string& pending, int limitMs, const StopSignal* stop = nullptr);

// Connects `socket` within `limitMs` (a time-out leaves the error code kConnectTimeout); a
// stop request ends the wait at once (false, with the socket closed).
bool Connect(platform::TcpSocket& socket, int limitMs, const StopSignal* stop);

// Sends the pieces as one text in blocks, each given `blockMs`; false when a block could
// not go or a stop request came.
bool WriteBlocks(platform::TcpSocket& socket, const std::vector<std::string_view>& pieces, int blockMs,
                 StopSignal* stop);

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
