#pragma once
// The SMTP dialogue that the submission client and the forwarder both hold with a server:
// connecting, commands and their replies, a message's transaction and QUIT, with the
// standard's waits; and the pieces it is made of: the text of DATA and the tests on addresses
// and header values. Replies are read and judged by platform/SmtpReply.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Net.h"
#include "platform/SmtpReply.h"

namespace modSMTPWire {

using platform::smtp::StopSignal;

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

// How long Quit lets the wait for the reply to a message's end go on: once the end went, the
// server may be taking the message, and a reply within this time is still recorded. What has
// no reply by then is recorded as unknown, never as sent or as not sent.
inline constexpr std::chrono::milliseconds kQuitGraceForEnd{3000};

// Connects `socket` within `limitMs` (a time-out leaves the error code kConnectTimeout); a
// stop request ends the wait at once (false, with the socket closed).
bool Connect(platform::TcpSocket& socket, int limitMs, const StopSignal* stop);

// Sends the pieces as one text in blocks, each given `blockMs`; false when a block could
// not go or a stop request came before it or while it waited for room (`socket` wakes with
// the stop's waker from then on). True once every block went, whatever came after.
bool WriteBlocks(platform::TcpSocket& socket, const std::vector<std::string_view>& pieces, int blockMs,
                 StopSignal* stop);

// The step of a dialogue that failed.
enum class Stage { kNone, kConnect, kGreeting, kHelo, kCommand, kMail, kRcpt, kData, kText, kEnd, kQuit };

// How it failed.
struct Failure {
  enum Kind {
    kNone,
    kConnect,      // no connection (errorCode; a time-out is kConnectTimeout, with `seconds`)
    kTimeout,      // no reply within the step's wait (`seconds`)
    kSocketError,  // the connection failed or a reply passed kMaxReply (errorCode)
    kStopped,      // a stop request ended it
    kWrongReply,   // a whole reply, not the one the step needs (Dialogue::Reply)
    kWrite,        // the message text could not go (errorCode)
  } kind = kNone;
  Stage stage = Stage::kNone;
  int errorCode = 0;      // the socket's error code
  long long seconds = 0;  // whole seconds waited
};

// One SMTP dialogue with one server at a time. Every wait is bounded (Timeouts, and the
// connect wait) and a stop request from another thread ends it at once, for good. A wait
// that ends without a reply, or a message text that could not go, gives the connection up: a
// late reply would be taken for the answer to the next command. A wrong reply leaves it open.
class Dialogue {
 public:
  Dialogue();
  ~Dialogue();  // closes without QUIT
  Dialogue(const Dialogue&) = delete;
  Dialogue& operator=(const Dialogue&) = delete;

  // The wait for the connection (TLS handshake included) and the waits for the replies.
  void SetConnectWait(int ms) { m_connectMs = ms; }
  void SetWaits(const Timeouts& timeouts) { m_timeouts = timeouts; }
  const Timeouts& Waits() const { return m_timeouts; }

  // Connects to `address` (TLS from the first byte when `secure`), takes the 220 greeting and
  // says HELO `heloName`. A connection still open is closed first, without QUIT.
  bool Open(const std::string& address, int port, bool secure, std::string_view heloName);
  // One command and its reply within the command wait (the login's lines, say).
  bool Command(std::string_view line, std::string_view code);
  // One message: MAIL FROM, RCPT TO for each recipient, DATA, then `head` as it is (header
  // lines the caller made, none starting with "."), `message` as DATA carries it (DataText)
  // and the end marker. True at the 250 to the end; the server holds the message from then on.
  bool Send(std::string_view from, const std::vector<std::string>& recipients, std::string_view head,
            std::string_view message);
  // After a refusal within a message's transaction (RCPT, DATA): RSET, so that the connection
  // can carry the next message. Failed() and Reply() still tell the refusal.
  void Reset();
  // QUIT and its 221 (nothing depends on it); the connection is closed either way.
  bool Quit();
  void Close();

  // Whether the connection stands, as last seen; StillOpen looks at the socket without
  // waiting, so that a close by the server shows.
  bool IsOpen() const;
  bool StillOpen();
  // The last whole reply read ("" when the last wait ended without one) and its code.
  const std::string& Reply() const { return m_reply; }
  std::string Code() const { return platform::smtp::ReplyCode(m_reply); }
  // How the last failed step failed; a refusal for good is a wrong reply with a 5xx code.
  const Failure& Failed() const { return m_failure; }
  bool RefusedForGood() const { return m_failure.kind == Failure::kWrongReply && Code().starts_with('5'); }

  // From any thread: ends the wait or write under way at once and every later one. A wait for
  // the reply to a message's end goes on for `endGrace` (Failed(): kStopped at kEnd, when
  // nothing came by then: the server may hold the message).
  void RequestStop(std::chrono::milliseconds endGrace = {}) { m_stop.Request(endGrace); }
  bool StopRequested() const { return m_stop.Requested(); }
  // The message's end went and no reply came before a stop ended the wait (or the connection,
  // after the request): whether the server took the message is not known.
  bool EndUnanswered() const {
    return m_failure.stage == Stage::kEnd && m_failure.kind != Failure::kWrongReply && m_stop.Requested();
  }

 private:
  bool Fail(Stage stage, Failure::Kind kind, int errorCode = 0, long long seconds = 0);
  bool Step(Stage stage, std::string_view line, std::string_view code, int limitMs);
  bool Expect(Stage stage, std::string_view code, int limitMs, bool messageEnd = false);

  std::unique_ptr<platform::TcpSocket> m_socket;
  std::string m_pending;  // bytes read but not yet part of a reply
  std::string m_reply;
  Failure m_failure;
  bool m_inTransaction = false;  // MAIL was accepted and DATA not yet
  int m_connectMs = 60 * 1000;
  Timeouts m_timeouts;
  StopSignal m_stop;
};

// The message text as DATA carries it: every line end (CR LF, bare CR, bare LF) becomes
// CR LF, a line that starts with "." gets another ".", and the text ends with CR LF.
// The end marker "." CR LF is not included.
std::string DataText(std::string_view message);

// True for a bare address local@domain without blanks, control characters, "<" or ">".
bool IsPlainAddress(std::string_view address);

// The address as an exchanger takes it: its domain in ASCII form (platform::DomainToAscii, so
// "me@bücher.example" is "me@xn--bcher-kva.example"), or "" when it cannot be sent to (not a
// plain address, a local part that is not ASCII, a domain without an ASCII form).
std::string SendableAddress(std::string_view address);

// A header value with CR and LF taken out.
std::string HeaderValue(std::string_view value);

// Current local date and time as mail dates write it ("Mon, 14 Dec 2026 15:04:05 +0100").
std::string DateHeaderValue();

}  // namespace modSMTPWire
