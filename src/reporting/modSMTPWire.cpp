/*
 * Speaks the client side of SMTP over a socket and prepares the text, addresses and header values
 * sent with it. A Dialogue goes in order: Open connects and says HELO, Send carries one message,
 * Reset drops a half-made transaction, Quit ends the session. Commands pass through Step, which
 * writes the line and leaves the reply to Expect; the reply stays in m_reply and a failure in
 * m_failure. A lost, timed-out or stopped wait closes the connection, while a wrong reply code
 * leaves it open for Reset.
 */
#include "reporting/modSMTPWire.h"

#include <cctype>
#include <chrono>
#include <ctime>

#include "platform/Idna.h"
#include "platform/Net.h"
#include "platform/Ticks.h"

namespace modSMTPWire {

namespace {

using platform::smtp::kMaxReply;
using platform::smtp::ReplyWait;

using Clock = std::chrono::steady_clock;

constexpr size_t kBlockSize = 64 * 1024;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

bool Connect(platform::TcpSocket& socket, int limitMs, const StopSignal* stop) {
  return socket.ConnectAndWait(limitMs, stop ? &stop->Waker() : nullptr);
}

// The pieces are views, so the strings behind them must live until this returns. False can mean
// that part of the text has already gone.
bool WriteBlocks(platform::TcpSocket& socket, const std::vector<std::string_view>& pieces, int blockMs,
                 StopSignal* stop) {
  if (stop) socket.WakeWith(&stop->Waker());
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      if (stop && stop->Requested()) return false;
      // A stop is looked for before each block, and blockMs limits one block, not the whole text.
      // A piece of 150 KB goes as 64, 64 and 22 KB.
      const std::string_view block = piece.substr(0, kBlockSize);
      if (!socket.Write(block, blockMs)) return false;
      piece.remove_prefix(block.size());
    }
  }
  return true;
}

Dialogue::Dialogue() = default;

Dialogue::~Dialogue() { Close(); }

// Returns false, so that a caller can record the failure and return in one statement.
bool Dialogue::Fail(Stage stage, Failure::Kind kind, int errorCode, long long seconds) {
  m_failure = {kind, stage, errorCode, seconds};
  return false;
}

bool Dialogue::IsOpen() const { return m_socket && m_socket->IsConnected(); }

bool Dialogue::StillOpen() {
  if (!m_socket) return false;
  // Takes in what waits without reading it, so that a close by the server shows.
  if (m_socket->IsConnected() && m_socket->BytesAvailable() < kMaxReply) m_socket->Poll(kMaxReply);
  return m_socket->IsConnected();
}

// Pending bytes of the old connection are dropped, or they could be taken for a reply on the next
// one. m_reply and m_failure stay readable after the close.
void Dialogue::Close() {
  m_inTransaction = false;
  m_pending.clear();
  if (m_socket) m_socket->Close();
  m_socket.reset();
}

bool Dialogue::Open(const std::string& address, int port, bool secure, std::string_view heloName) {
  Close();
  m_reply.clear();
  m_socket = std::make_unique<platform::TcpSocket>();
  m_socket->Address = address;
  m_socket->Port = port;
  m_socket->Secure = secure;
  const auto start = Clock::now();
  // Bounded, so that a server that never completes the handshake cannot hold us.
  if (!Connect(*m_socket, m_connectMs, &m_stop)) {
    // Read before Close drops the socket. When the socket names no error, the time-out code stands
    // in for it.
    const int code = m_socket->LastErrorCode() != 0 ? m_socket->LastErrorCode() : platform::kConnectTimeout;
    Close();
    return Fail(Stage::kConnect, m_stop.Requested() ? Failure::kStopped : Failure::kConnect, code,
                MsSince(start) / 1000);
  }
  if (!Expect(Stage::kGreeting, "220", m_timeouts.greetingMs)) return false;
  return Step(Stage::kHelo, "HELO " + std::string(heloName), "250", m_timeouts.commandMs);
}

bool Dialogue::Expect(Stage stage, std::string_view code, int limitMs, bool messageEnd) {
  m_reply.clear();
  if (!m_socket) return Fail(stage, Failure::kSocketError, platform::kLostConnection);
  ReplyWait wait = platform::smtp::ReadReply(*m_socket, m_pending, limitMs, &m_stop, messageEnd);
  if (wait.result != ReplyWait::kReply) {
    Close();
    const Failure::Kind kind = wait.result == ReplyWait::kTimeout   ? Failure::kTimeout
                               : wait.result == ReplyWait::kStopped ? Failure::kStopped
                                                                    : Failure::kSocketError;
    return Fail(stage, kind, wait.errorCode, wait.seconds);
  }
  m_reply = std::move(wait.reply);
  // The connection stays open here, and m_reply holds what the server said instead.
  if (platform::smtp::ReplyCode(m_reply) != code) return Fail(stage, Failure::kWrongReply);
  return true;
}

// A command that could not go shows in the wait for its reply.
bool Dialogue::Step(Stage stage, std::string_view line, std::string_view code, int limitMs) {
  // Without a socket nothing is written, and Expect records the lost connection.
  if (m_socket) {
    const std::string text = std::string(line) + "\r\n";
    WriteBlocks(*m_socket, {text}, m_timeouts.blockMs, &m_stop);
  }
  return Expect(stage, code, limitMs);
}

bool Dialogue::Command(std::string_view line, std::string_view code) {
  return Step(Stage::kCommand, line, code, m_timeouts.commandMs);
}

bool Dialogue::Send(std::string_view from, const std::vector<std::string>& recipients, std::string_view head,
                    std::string_view message) {
  const int command = m_timeouts.commandMs;
  // The transaction counts as open once MAIL is accepted. If a recipient or DATA is then refused,
  // the flag is still set, so a later Reset sends RSET and the connection can carry another
  // message. One refused recipient ends the whole send.
  if (!Step(Stage::kMail, "MAIL FROM: <" + std::string(from) + ">", "250", command)) return false;
  m_inTransaction = true;
  for (const std::string& address : recipients)
    if (!Step(Stage::kRcpt, "RCPT TO: <" + address + ">", "250", command)) return false;
  if (!Step(Stage::kData, "DATA", "354", m_timeouts.dataMs)) return false;
  m_inTransaction = false;  // the server ends the transaction either way
  // Dot-stuffed with CR LF line ends, so no line of the message can end DATA early.
  const std::string text = DataText(message);
  // The head goes out as given, so it must already have CR LF line ends. DataText ends its text
  // with CR LF, which puts the closing dot on a line of its own.
  if (!m_socket || !WriteBlocks(*m_socket, {head, text, ".\r\n"}, m_timeouts.blockMs, &m_stop)) {
    const int code = m_socket ? m_socket->LastErrorCode() : platform::kLostConnection;
    // After a partial write the server is still reading message text and would take a command for
    // more of it, so the connection cannot be used again.
    Close();
    return Fail(Stage::kText, m_stop.Requested() ? Failure::kStopped : Failure::kWrite, code);
  }
  // From here the server may hold the message: a stop leaves its reply the stop's grace.
  return Expect(Stage::kEnd, "250", m_timeouts.endMs, true);
}

void Dialogue::Reset() {
  if (!m_inTransaction || !IsOpen()) return;
  m_inTransaction = false;
  // The failure and reply of the send are put back after RSET, so that the caller still sees why
  // the send failed. If RSET itself gets no reply, Expect has closed the connection and IsOpen
  // shows it.
  const Failure failure = m_failure;
  std::string reply = std::move(m_reply);
  Step(Stage::kCommand, "RSET", "250", m_timeouts.commandMs);
  m_failure = failure;
  m_reply = std::move(reply);
}

bool Dialogue::Quit() {
  const bool ok = IsOpen() ? Step(Stage::kQuit, "QUIT", "221", m_timeouts.quitMs)
                           : Fail(Stage::kQuit, Failure::kSocketError, platform::kLostConnection);
  Close();
  return ok;
}

// A lone CR, a lone LF and a CR LF pair each become one CR LF. "a\n.b" becomes "a\r\n..b\r\n", and
// an empty message stays empty.
std::string DataText(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  bool lineStart = true;
  for (size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      out += "\r\n";
      lineStart = true;
      continue;
    }
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = false;
  }
  if (!lineStart) out += "\r\n";
  return out;
}

namespace {

// Spelled-out ranges do not depend on the locale, and they refuse bytes outside ASCII.
bool IsAtext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool IsDomain(std::string_view domain) {
  if (domain.empty() || domain.size() > 255) return false;
  // Counts the characters of the current label. Zero at a dot or at the end means an empty label,
  // so "a..b", ".a" and "a." are refused, while a single label such as "localhost" passes.
  size_t label = 0;
  for (size_t i = 0; i < domain.size(); ++i) {
    const char c = domain[i];
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
    // A label neither starts nor ends with a hyphen.
    if (c == '-' && (label == 1 || i + 1 == domain.size() || domain[i + 1] == '.')) return false;
  }
  return label != 0;
}

}  // namespace

bool IsPlainAddress(std::string_view address) {
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || address.size() > 320) return false;
  const std::string_view local = address.substr(0, at);
  if (local.front() == '.' || local.back() == '.') return false;
  for (size_t i = 0; i < local.size(); ++i) {
    if (local[i] == '.') {
      // The next character exists, because a local part ending in a dot was refused above.
      if (local[i + 1] == '.') return false;
      continue;
    }
    if (!IsAtext(local[i])) return false;
  }
  return IsDomain(address.substr(at + 1));
}

// Only the domain is converted to ASCII. A local part with other characters fails the final test
// and gives an empty string, as does an address without an @.
std::string SendableAddress(std::string_view address) {
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos) return {};
  const std::string domain = platform::DomainToAscii(std::string(address.substr(at + 1)));
  if (domain.empty()) return {};
  std::string ascii = std::string(address.substr(0, at + 1)) + domain;
  return IsPlainAddress(ascii) ? ascii : std::string();
}

// Without line breaks a value cannot begin a header line of its own: "a\r\nB: c" becomes "aB: c".
std::string HeaderValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

std::string DateHeaderValue() {
  // Fixed English names, since those from strftime would follow the locale.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm local = platform::LocalNow();
  const long offset = local.tm_gmtoff / 60;
  // The sign is written apart from the digits, because for -30 minutes the hours come to 0 and
  // would lose it. An offset of -12600 seconds is -210 minutes and gives "-0330".
  const long absOffset = offset < 0 ? -offset : offset;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[local.tm_wday % 7],
                local.tm_mday, kMonths[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min,
                local.tm_sec, offset < 0 ? '-' : '+', absOffset / 60, absOffset % 60);
  return buffer;
}

}  // namespace modSMTPWire
