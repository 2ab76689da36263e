#include "reporting/modSMTPWire.h"

#include <chrono>
#include <ctime>

#include "platform/Net.h"

namespace modSMTPWire {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBlockSize = 64 * 1024;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Takes what the socket holds, but never more than one byte past the longest reply.
void TakeBounded(platform::TcpSocket& socket, std::string& pending) {
  const size_t room = pending.size() > kMaxReply ? 0 : kMaxReply + 1 - pending.size();
  if (room == 0) return;
  if (socket.BytesAvailable() < room) socket.Poll(room);
  pending += socket.Read(room);
}

}  // namespace

void StopSignal::Request() {
  requested_ = true;
  waker_.Wake();
  std::lock_guard lock(mutex_);
  if (writing_) writing_->Interrupt();
}

StopSignal::Writing::Writing(StopSignal* stop, const platform::TcpSocket& socket) : stop_(stop) {
  if (!stop_) return;
  std::lock_guard lock(stop_->mutex_);
  stop_->writing_ = &socket;
  if (stop_->Requested()) socket.Interrupt();
}

StopSignal::Writing::~Writing() {
  if (!stop_) return;
  std::lock_guard lock(stop_->mutex_);
  stop_->writing_ = nullptr;
}

ReplyWait ReadReply(platform::TcpSocket& socket, std::string& pending, int limitMs, const StopSignal* stop) {
  const auto start = Clock::now();
  ReplyWait wait;
  size_t length = 0;
  while ((length = CompleteReplyLength(pending)) == 0) {
    if (stop && stop->Requested()) {
      wait.result = ReplyWait::kStopped;
      return wait;
    }
    TakeBounded(socket, pending);
    if ((length = CompleteReplyLength(pending)) != 0) break;
    const int code = socket.LastErrorCode();
    if (code != 0 || pending.size() > kMaxReply) {
      wait.result = ReplyWait::kSocketError;
      wait.errorCode = code != 0 ? code : platform::kInvalidState;
      return wait;
    }
    const long long waited = MsSince(start);
    if (waited >= limitMs) {
      wait.result = ReplyWait::kTimeout;
      wait.seconds = waited / 1000;
      return wait;
    }
    std::vector<platform::WaitItem> items{{&socket, true, false}};
    const long long left = limitMs - waited;
    if (platform::WaitReadable(items, static_cast<int>(left < 1000 ? left : 1000),
                               stop ? &stop->Waker() : nullptr) < 0) {
      wait.result = ReplyWait::kSocketError;
      wait.errorCode = platform::kLostConnection;
      return wait;
    }
  }
  wait.reply = pending.substr(0, length);
  pending.erase(0, length);
  return wait;
}

bool Connect(platform::TcpSocket& socket, int limitMs, const StopSignal* stop) {
  return socket.ConnectAndWait(limitMs, stop ? &stop->Waker() : nullptr);
}

bool WriteBlocks(platform::TcpSocket& socket, const std::vector<std::string_view>& pieces, int blockMs,
                 StopSignal* stop) {
  const StopSignal::Writing writing(stop, socket);
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      if (stop && stop->Requested()) return false;
      const std::string_view block = piece.substr(0, kBlockSize);
      if (!socket.Write(block, blockMs)) return false;
      piece.remove_prefix(block.size());
    }
  }
  return !(stop && stop->Requested());
}

size_t CompleteReplyLength(std::string_view buffered) {
  size_t start = 0;
  while (start < buffered.size()) {
    const size_t lf = buffered.find('\n', start);
    if (lf == std::string_view::npos) return 0;
    const std::string_view line = buffered.substr(start, lf - start);
    // Only "ddd-" continues a reply; anything else is its last line.
    const bool continued = line.size() >= 4 && line[3] == '-';
    start = lf + 1;
    if (!continued) return start;
  }
  return 0;
}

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

bool IsAtext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool IsDomain(std::string_view domain) {
  if (domain.empty() || domain.size() > 255) return false;
  size_t label = 0;
  for (const char c : domain) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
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
      if (local[i + 1] == '.') return false;
      continue;
    }
    if (!IsAtext(local[i])) return false;
  }
  return IsDomain(address.substr(at + 1));
}

std::string HeaderValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

std::string DateHeaderValue() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const long offset = local.tm_gmtoff / 60;
  const long absOffset = offset < 0 ? -offset : offset;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[local.tm_wday % 7],
                local.tm_mday, kMonths[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min,
                local.tm_sec, offset < 0 ? '-' : '+', absOffset / 60, absOffset % 60);
  return buffer;
}

}  // namespace modSMTPWire
