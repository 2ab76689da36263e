#include "relay/clsMessageMoverPOP.h"

#include <poll.h>

#include <algorithm>
#include <climits>

#include "core/App.h"
#include "core/modBusy.h"
#include "core/modDatabase.h"
#include "core/modLog.h"
#include "platform/Text.h"
#include "platform/Ticks.h"
#include "rating/modRatingHelper.h"

namespace {

constexpr int64_t kStatusLimitSeconds = 60;
constexpr int64_t kListLimitSeconds = 60;
constexpr int64_t kMessageIdleSeconds = 10;
// Longest single wait, so that a stop request is seen soon.
constexpr int kWaitSliceMs = 250;
constexpr size_t kLoggedServerBytes = 1024;
constexpr size_t kKeptBufferBytes = 4 << 20;

const char kCRLF[] = "\r\n";
const char kEndMark[] = "\r\n.\r\n";
const char kTimeOutNote[] = "[Time Out Error - Possible invalid message format from sender!]";

// The number at the start of a request's last word (words between single blanks).
int32_t LastWordNumber(const std::string& line) {
  const std::vector<std::string> words = text::Split(line, " ");
  const int64_t n = words.empty() ? 0 : text::IntVal(words.back());
  return static_cast<int32_t>(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
}

std::string WithoutLineEnd(const std::string& line) {
  size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
  return line.substr(0, end);
}

}  // namespace

void clsMessageMoverPOP::RelayLog(const std::string& line) { modLog::Log(line); }

// Opening the settings file four times per message costs more than relaying it, so the
// values are kept until the file changes.
const clsMessageMoverPOP::RetrievalSettings& clsMessageMoverPOP::Settings() {
  if (SettingsChanged()) {
    m_settings.threshold = modDatabase::MessageSizeThreshold();
    m_settings.training = modDatabase::CollectingTrainingMessages();
    m_settings.reporting = modDatabase::CollectingReportingMessages();
    m_settings.forwarding = modDatabase::CollectingForwardingMessages();
  }
  return m_settings;
}

// --- Session ------------------------------------------------------------------------------

void clsMessageMoverPOP::Event_Run(std::stop_token stop) {
  m_stop = stop;
  m_dictList.clear();
  if (!m_tcpClient) {
    ConnectToServer();  // asserts
    return;
  }
  if (ConnectToServer()) RunSession();
  modLog::Log("POP message mover thread ends");
}

void clsMessageMoverPOP::RunSession() {
  modBusy::SetTimer(true);
  State state = State::Idle;
  std::string buffer;
  for (;;) {
    switch (state) {
      case State::ListAll:
        if (GetListFromServer(buffer) == 0) {
          buffer = AdjustList(buffer);
          modLog::Log("list adjusted");
        }
        break;
      case State::ListOne:
        if (GetListFromServerSingle(buffer) == 0) {
          buffer = AdjustListSingle(buffer);
          modLog::Log("list n adjusted");
        }
        break;
      case State::Retrieve:
        buffer = RetrieveMessage();
        break;
      case State::Idle:
        if (!m_bServerQuiet) TakeServerData();
        m_bServerQuiet = false;
        buffer.swap(m_strServerPending);  // the two keep their memory for the next messages
        m_strServerPending.clear();
        break;
    }
    state = State::Idle;

    if (!buffer.empty()) SendToClient({buffer});
    buffer.clear();

    std::string line;
    m_tcpClient->Poll();
    if (GetEmailClientRequest(line) == 0) {
      if (m_tcpServer->IsConnected()) m_tcpServer->Write(line);
      if (App::Debug()) modLog::Log("client in - " + MaskedRequest(line));
      if (text::StartsWith(line, "AUTH")) m_bAuthExchange = true;
      if (text::StartsWith(line, "RETR")) {
        const int32_t n = LastWordNumber(line);
        if (App::Debug())
          modLog::Log("expecting message #" + std::to_string(n) + ", size (actual) = " +
                      std::to_string(GetSize(n) - kRatingBytes));
        CurrentMessage(n);
        state = State::Retrieve;
      } else if (text::StartsWith(line, "LIST")) {
        state = LastWordNumber(line) > 0 ? State::ListOne : State::ListAll;
      }
    }

    const int clientError = m_tcpClient->LastErrorCode();
    const int serverError = m_tcpServer->LastErrorCode();
    if (clientError != 0) modLog::Log("client error " + std::to_string(clientError));
    if (serverError != 0) modLog::Log("server error " + std::to_string(serverError));
    if (clientError != 0 || serverError != 0 || StopRequested()) break;
    if (state == State::Idle) WaitForWork();
  }
  modBusy::SetTimer(false);
  m_tcpClient->Close();
  m_tcpServer->Close();
}

void clsMessageMoverPOP::SendToClient(std::initializer_list<std::string_view> pieces) {
  if (!m_tcpClient->IsConnected()) return;
  const std::string_view first = *pieces.begin();
  if (m_bAuthExchange && (text::StartsWith(first, "+OK") || text::StartsWith(first, "-ERR")))
    m_bAuthExchange = false;
  m_tcpClient->Write(pieces);
  NoteMoved();
  if (App::Debug()) {
    std::string logged;
    for (std::string_view piece : pieces) logged += piece.substr(0, kLoggedServerBytes - logged.size());
    modLog::Log("server in (first 1024) - " + logged);
  }
}

void clsMessageMoverPOP::WaitForWork() {
  if (!m_strServerPending.empty() || m_tcpServer->BytesAvailable() > 0) return;
  if (m_tcpClient->Lookahead().find(kCRLF) != std::string::npos) return;
  if (m_tcpServer->HasUnreadTls()) return;
  pollfd fds[2] = {{m_tcpClient->Handle(), POLLIN, 0}, {m_tcpServer->Handle(), POLLIN, 0}};
  const int ready =
      WaitReadable(fds, 2, kWaitSliceMs, MovedLately());
  // A server that the wait saw quiet has nothing to take in the next pass.
  m_bServerQuiet = ready >= 0 && fds[1].revents == 0;
}

int32_t clsMessageMoverPOP::GetEmailClientRequest(std::string& line) {
  const std::string_view waiting = m_tcpClient->Lookahead();
  if (waiting.empty()) return -1;
  if (App::Debug()) modLog::Log(std::to_string(waiting.size()) + " client bytes available");
  const size_t cr = waiting.find(kCRLF);
  if (cr == std::string::npos) return -1;
  if (App::Debug()) modLog::Log("cr/lf found at offset " + std::to_string(cr + 1));
  line = m_tcpClient->Read(cr + 2);
  return 0;
}

std::string clsMessageMoverPOP::MaskedRequest(const std::string& line) const {
  const std::string bare = WithoutLineEnd(line);
  if (text::StartsWith(bare, "PASS ")) return "PASS ****";
  if (text::StartsWith(bare, "AUTH")) {
    // The mechanism may stay; an initial response may not.
    const std::vector<std::string> words = text::Split(bare, " ");
    return words.size() > 2 ? words[0] + " " + words[1] + " ****" : bare;
  }
  if (m_bAuthExchange) return "****";
  return bare;
}

// --- Retrieval ----------------------------------------------------------------------------

std::string clsMessageMoverPOP::RetrieveMessage() {
  // Read while the server looks for the message.
  const RetrievalSettings settings = Settings();
  std::string status;
  int64_t size = 0;
  if (GetOkAndSize(status, size) != 0) return status;

  if (size > settings.threshold) {
    modLog::Log("message size pass through (" + std::to_string(size) + ")");
    return "+OK " + std::to_string(size) + " octets" + kCRLF;
  }
  std::string& message = m_strMessage;
  if (GetMessageFromServer(message, size) != 0) return std::move(message);

  message = RemoveRatingLines(std::move(message));
  if (settings.training) modDatabase::SaveTrainingMessage(message, 0);
  const std::string rating = RateMessage(message);
  if (modRatingHelper::MarkedAsSpam(rating) && settings.reporting) modDatabase::SaveReportingMessage(message, rating);
  if (modRatingHelper::MarkedAsHam(rating)) {
    modLog::Log(settings.forwarding ? "Collecting forwarding messages ON" : "Collecting forwarding messages OFF");
    if (settings.forwarding) modDatabase::SaveForwardingMessage(message);
  }
  if (modRatingHelper::MarkedAsHam(rating) && !ProcessAndSaveEmailMessage(message))
    modLog::Log("not saved to mosaive");

  // Sent in pieces, so that the message is not copied once more.
  status = "+OK " + std::to_string(size) + " octets" + kCRLF;
  const std::string_view text(message);
  size_t subject = SubjectLine(message);
  const bool rated = subject != std::string::npos;
  if (!rated) subject = text.size();
  // An empty message is the terminating line alone; anything else ends with its line end.
  const std::string_view end = message.empty() ? std::string_view(".\r\n") : std::string_view(kEndMark);
  SendToClient({status, text.substr(0, subject), rated ? std::string_view(rating) : std::string_view(),
                text.substr(subject), end});
  // Only the memory of ordinary messages is kept for the next ones.
  if (message.capacity() > kKeptBufferBytes) std::string().swap(message);
  else message.clear();
  return {};
}

std::string clsMessageMoverPOP::RateMessage(const std::string& message) {
  std::string rating;
  try {
    rating = RateEmail(message);
  } catch (...) {
    rating.clear();
  }
  // The listing counted 120 bytes: a failed rating still fills them.
  if (static_cast<int64_t>(rating.size()) != kRatingBytes) {
    rating = modRatingHelper::FormatHeaderFixedLength("X-Undefined: Brisko Error!") +
             modRatingHelper::FormatHeaderFixedLength("X-BRISKO-REASON: ");
  }
  return rating;
}

size_t clsMessageMoverPOP::SubjectLine(std::string_view message) {
  const size_t at = text::Find(message, "\r\nSubject:");
  return at == std::string::npos ? at : at + 2;
}

std::string clsMessageMoverPOP::AppendHeader(const std::string& message, const std::string& rating) {
  const size_t at = SubjectLine(message);
  if (at == std::string::npos) return message;
  std::string out;
  out.reserve(message.size() + rating.size());
  out.append(message, 0, at);
  out += rating;
  out.append(message, at, std::string::npos);
  return out;
}

namespace {
// Through the line end before the empty line (the whole text when there is none).
size_t HeaderEnd(std::string_view message) {
  const size_t end = message.find("\r\n\r\n");
  return end == std::string::npos ? message.size() : end + 2;
}
}  // namespace

bool clsMessageMoverPOP::HasRatingLines(std::string_view message) {
  const std::string_view header = message.substr(0, HeaderEnd(message));
  return text::Find(header, "X-BRISKO-RATING:") != std::string::npos ||
         text::Find(header, "X-BRISKO-REASON:") != std::string::npos;
}

std::string clsMessageMoverPOP::RemoveRatingLines(std::string message) {
  if (!HasRatingLines(message)) return message;
  const size_t headerEnd = HeaderEnd(message);

  std::string out;
  out.reserve(message.size());
  bool dropping = false;
  size_t pos = 0;
  while (pos < headerEnd) {
    size_t end = message.find(kCRLF, pos);
    end = (end == std::string::npos || end + 2 > headerEnd) ? headerEnd : end + 2;
    const std::string_view line(message.data() + pos, end - pos);
    const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (!continuation)
      dropping = text::StartsWith(line, "X-BRISKO-RATING:") || text::StartsWith(line, "X-BRISKO-REASON:");
    if (!dropping) out.append(line);
    pos = end;
  }
  out.append(message, headerEnd, std::string::npos);
  return out;
}

// --- Server reads -------------------------------------------------------------------------

bool clsMessageMoverPOP::TakeServerData() { return m_tcpServer->ReadInto(m_strServerPending) > 0; }

void clsMessageMoverPOP::WaitForServer(int ms) {
  if (m_tcpServer->LastErrorCode() != 0 || m_tcpServer->BytesAvailable() > 0 || m_tcpServer->HasUnreadTls()) return;
  pollfd p{m_tcpServer->Handle(), POLLIN, 0};
  WaitReadable(&p, 1, std::min(ms, kWaitSliceMs), true);
}

int32_t clsMessageMoverPOP::GetOkAndSize(std::string& status, int64_t& size) {
  TakeServerData();
  if (!m_tcpServer->IsConnected() && m_strServerPending.empty()) {
    modLog::Log("GetMessageSize() server not connected!");
    return -1;
  }
  const int64_t start = platform::Ticks();
  size_t cr;
  while ((cr = m_strServerPending.find(kCRLF)) == std::string::npos) {
    const int64_t seconds = SecondsSince(start);
    if (seconds > kStatusLimitSeconds) {
      modLog::Log("GetOkAndSize() session timeout " + std::to_string(seconds));
      status = std::string("-ERR server timeout") + kCRLF;
      return -1;
    }
    if (m_tcpServer->LastErrorCode() != 0) {
      modLog::Log("GetOkAndSize() server error " + std::to_string(m_tcpServer->LastErrorCode()));
      status = "-ERR " + std::to_string(m_tcpServer->LastErrorCode()) + kCRLF;
      return -1;
    }
    if (StopRequested()) return -1;
    WaitForServer(kWaitSliceMs);
    TakeServerData();
  }
  if (App::Debug()) modLog::Log(std::to_string(m_strServerPending.size()) + " server bytes available");
  if (App::Debug()) modLog::Log("cr/lf found at offset " + std::to_string(cr + 1));
  std::string line = m_strServerPending.substr(0, cr + 2);
  m_strServerPending.erase(0, cr + 2);
  if (App::Debug()) modLog::Log("GetOkAndSize() left buffer(32) = " + line.substr(0, 32));
  if (text::StartsWith(line, "-ERR")) {
    status = line;
    return -1;
  }
  size = GetSize(CurrentMessage());
  status = line;
  return 0;
}

int32_t clsMessageMoverPOP::GetMessageFromServer(std::string& message, int64_t size) {
  if (App::Debug()) modLog::Log("receiving message, size (suggested actual) = " + std::to_string(size - kRatingBytes));
  // What came with the status line is looked at before anything more is read.
  if (!m_tcpServer->IsConnected() && m_strServerPending.empty()) {
    modLog::Log("GetMessageFromServer() server not connected!");
    return -1;
  }
  int64_t lastArrival = platform::Ticks();
  size_t logged = 0;
  size_t searched = 0;
  for (;;) {
    std::string& text = m_strServerPending;
    if (text.size() > logged) {
      lastArrival = platform::Ticks();
      if (App::Debug()) modLog::Log("receiving content [" + text.substr(logged) + "]");
      logged = text.size();
    }
    // The end is looked for in all that came so far: the network splits it anywhere.
    if (text::StartsWith(text, ".\r\n")) {
      modLog::Log("found message terminator as .cr/lf");
      message.clear();
      text.erase(0, 3);
      return 0;
    }
    const size_t end = text.find(kEndMark, searched);
    if (end != std::string::npos) {
      if (App::Debug()) modLog::Log("found message terminator as cr/lf.cr/lf");
      if (end + 5 == text.size()) {  // the usual case: nothing follows the end mark
        message.swap(text);  // both keep their memory
        message.resize(end);
        text.clear();
      } else {
        message = text.substr(0, end);
        text.erase(0, end + 5);
      }
      return 0;
    }
    searched = text.size() >= 4 ? text.size() - 4 : 0;

    if (m_tcpServer->LastErrorCode() != 0) {
      modLog::Log("GetMessageFromServer() server error " + std::to_string(m_tcpServer->LastErrorCode()));
      message = "-ERR server error " + std::to_string(m_tcpServer->LastErrorCode()) + kCRLF;
      text.clear();
      return -1;
    }
    const int64_t idle = SecondsSince(lastArrival);
    if (idle > kMessageIdleSeconds) {
      modLog::Log("GetMessageFromServer() session timeout " + std::to_string(idle));
      message = std::move(text);
      text.clear();
      message += kCRLF;
      message += kTimeOutNote;
      message += kCRLF;
      return 0;
    }
    if (StopRequested()) return -1;
    WaitForServer(kWaitSliceMs);
    TakeServerData();
  }
}

// --- Listing ------------------------------------------------------------------------------

int32_t clsMessageMoverPOP::GetListFromServer(std::string& list) {
  int64_t lastArrival = platform::Ticks();
  size_t searched = 0;
  for (;;) {
    if (TakeServerData()) lastArrival = platform::Ticks();
    std::string& text = m_strServerPending;
    const size_t lineEnd = text.find(kCRLF);
    if (lineEnd != std::string::npos && text::StartsWith(text, "-ERR")) {
      modLog::Log(WithoutLineEnd(text));
      list = std::move(text);
      text.clear();
      return -1;
    }
    if (lineEnd != std::string::npos && text::StartsWith(text, "+OK")) {
      // The status line's own CR LF may open the end mark (an empty listing).
      const size_t end = text.find(kEndMark, std::max(lineEnd, searched));
      if (end != std::string::npos) {
        list = text.substr(0, end + 5);
        text.erase(0, end + 5);
        return 0;
      }
      searched = text.size() >= 4 ? text.size() - 4 : 0;
    }
    if (ListingWaitEnds(list, lastArrival, "GetListFromServer() session timeout ", "GetListFromServer() server error "))
      return -1;
  }
}

int32_t clsMessageMoverPOP::GetListFromServerSingle(std::string& line) {
  int64_t lastArrival = platform::Ticks();
  for (;;) {
    if (TakeServerData()) lastArrival = platform::Ticks();
    std::string& text = m_strServerPending;
    const size_t lineEnd = text.find(kCRLF);
    if (lineEnd != std::string::npos) {
      if (text::StartsWith(text, "-ERR")) {
        modLog::Log(WithoutLineEnd(text));
        line = std::move(text);
        text.clear();
        return -1;
      }
      if (text::StartsWith(text, "+OK")) {
        line = text.substr(0, lineEnd + 2);
        text.erase(0, lineEnd + 2);
        return 0;
      }
    }
    if (ListingWaitEnds(line, lastArrival, "session timeout ", "GetListFromServerSingle() server error ")) return -1;
  }
}

bool clsMessageMoverPOP::ListingWaitEnds(std::string& answer, int64_t lastArrival, const char* timeoutLog,
                                         const char* errorLog) {
  const int64_t idle = SecondsSince(lastArrival);
  if (idle > kListLimitSeconds) {
    modLog::Log(timeoutLog + std::to_string(idle));
    answer = std::string("-ERR server timeout") + kCRLF;
    m_strServerPending.clear();
    return true;
  }
  const int error = m_tcpServer->LastErrorCode();
  if (error != 0) {
    // Nothing more can come: no need to wait for the time-out.
    modLog::Log(errorLog + std::to_string(error));
    answer = "-ERR server error " + std::to_string(error) + kCRLF;
    m_strServerPending.clear();
    return true;
  }
  if (StopRequested()) return true;
  WaitForServer(kWaitSliceMs);
  return false;
}

std::string clsMessageMoverPOP::AdjustList(const std::string& list) {
  const int64_t threshold = modDatabase::MessageSizeThreshold();
  m_dictList.clear();
  if (!text::StartsWith(list, "+OK")) return list;
  const std::vector<std::string> pieces = text::Split(list, kCRLF);
  if (pieces.size() <= 2) return list;

  std::string out = std::string("+OK Mailbox scan listing follows") + kCRLF;
  for (size_t i = 1; i + 2 < pieces.size(); ++i) {
    const std::vector<std::string> fields = text::Split(pieces[i], " ");
    if (fields.size() < 2) {
      out += pieces[i] + kCRLF;  // not an entry: passed on as it came
      continue;
    }
    const auto number = static_cast<int32_t>(std::clamp<int64_t>(text::IntVal(fields[0]), INT32_MIN, INT32_MAX));
    const int64_t size = text::IntVal(fields[1]);
    const int64_t listed = size < threshold ? size + kRatingBytes : size;
    StoreSize(number, listed);
    out += std::to_string(number) + " " + std::to_string(listed) + kCRLF;
  }
  out += pieces[pieces.size() - 2] + kCRLF;
  return out;
}

std::string clsMessageMoverPOP::AdjustListSingle(const std::string& line) {
  const int64_t threshold = modDatabase::MessageSizeThreshold();
  m_dictList.clear();
  if (!text::StartsWith(line, "+OK")) return line;
  std::vector<std::string> fields = text::Split(line, " ");
  if (fields.size() < 3) return line;
  const int64_t size = text::IntVal(fields.back());
  const auto number =
      static_cast<int32_t>(std::clamp<int64_t>(text::IntVal(fields[fields.size() - 2]), INT32_MIN, INT32_MAX));
  int64_t listed = size;
  if (size < threshold) {
    listed = size + kRatingBytes;
    fields.back() = text::Replace(fields.back(), std::to_string(size), std::to_string(listed));
  }
  StoreSize(number, listed);
  if (listed == size) return line;
  std::string out = fields[0];
  for (size_t i = 1; i < fields.size(); ++i) out += " " + fields[i];
  return out;
}

void clsMessageMoverPOP::StoreSize(int32_t number, int64_t size) { m_dictList[number] = size; }

int64_t clsMessageMoverPOP::GetSize(int32_t number) const {
  const auto it = m_dictList.find(number);
  return it == m_dictList.end() ? 0 : it->second;
}
