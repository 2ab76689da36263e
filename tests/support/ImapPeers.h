#pragma once
// Loopback peers for IMAP relay tests: a scripted server whose answers are made by a
// function of each command line (written in pieces when asked), and a relay thread with a
// plain client connected to it.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/App.h"
#include "platform/Folders.h"
#include "platform/Net.h"
#include "rating/modRatingHelper.h"
#include "rating/modRatingLines.h"
#include "relay/clsMessageMover.h"
#include "support/Patience.h"
#include "relay/clsMessageMoverIMAP.h"
#include "relay/ImapScanner.h"
#include "support/Pop3Peers.h"

namespace imaptest {

// Reads until `mark` has arrived, the connection ends or the time is up.
using pop3test::ReadUntil;

inline std::string Message(int uid, const std::string& body = "") {
  return "Return-Path: <a@example.org>\r\nFrom: a@example.org\r\nTo: b@example.org\r\nSubject: test " +
         std::to_string(uid) + "\r\nMessage-ID: <" + std::to_string(uid) + "@example.org>\r\n\r\n" +
         (body.empty() ? "Hello there, message " + std::to_string(uid) + "\r\n" : body);
}

inline std::string Literal(const std::string& data) { return "{" + std::to_string(data.size()) + "}\r\n" + data; }

// "" when `got` is `wanted`, else where it differs, for a drawn test's report.
inline std::string Expect(const std::string& what, const std::string& got, const std::string& wanted) {
  if (got == wanted) return "";
  size_t at = 0;
  while (at < got.size() && at < wanted.size() && got[at] == wanted[at]) ++at;
  return what + ": differs at byte " + std::to_string(at) + " of " + std::to_string(wanted.size()) + " (got " +
         std::to_string(got.size()) + "): \"" + got.substr(at > 40 ? at - 40 : 0, 160) + "\"; ";
}

// `bytes` as a scripted server sends them at about `rate` bytes a second: pieces a tenth of a
// second apart (and the server's own short pause between pieces).
inline std::vector<std::string> Paced(const std::string& bytes, size_t rate) {
  std::vector<std::string> pieces;
  const size_t step = std::max<size_t>(1, rate / 10);
  for (size_t at = 0; at < bytes.size(); at += step) {
    if (at > 0) pieces.push_back("<pause 100>");
    pieces.push_back(bytes.substr(at, step));
  }
  return pieces;
}

// While it lives, every rating tells in its reason how many bytes it rated and a checksum of
// them, so that two ratings agree only when they rated the same bytes.
class RatedBytes {
 public:
  RatedBytes() {
    modRatingLines::ReplaceRating([](std::string_view raw) { return Lines(raw); });
  }
  ~RatedBytes() { modRatingLines::ReplaceRating({}); }
  // The rating lines of the message as the relays rate it: forged rating lines dropped.
  std::string For(const std::string& message) const { return Lines(modRatingLines::RemoveRatingLines(message)); }

 private:
  static std::string Lines(std::string_view raw) {
    uint32_t sum = 0;
    for (unsigned char c : raw) sum = sum * 31 + c;
    return modRatingHelper::FormatHeaderFixedLength("X-BRISKO-RATING: HAM") +
           modRatingHelper::FormatHeaderFixedLength("X-BRISKO-REASON: " + std::to_string(raw.size()) + " bytes, " +
                                                    std::to_string(sum));
  }
};

// Answers "<tag> UID FETCH <set> <items>" from `messages` (by UID, numbered in UID order) as a
// server does: one FETCH response for each message of the set, with its UID and each item
// asked among RFC822.SIZE, RFC822.HEADER and BODY[<section>] with or without .PEEK and a partial
// range (sections "", HEADER and TEXT). Any other line is answered OK.
inline std::vector<std::string> MailboxAnswer(const std::map<int, std::string>& messages, const std::string& line) {
  static const std::regex fetch(R"(^(\S+) UID FETCH ([0-9:*,]+) \(?(.*?)\)?$)", std::regex::icase);
  static const std::regex item(R"(RFC822\.SIZE|RFC822\.HEADER|BODY(?:\.PEEK)?\[(HEADER|TEXT|)\](?:<(\d+)\.(\d+)>)?)",
                               std::regex::icase);
  std::smatch m;
  if (!std::regex_match(line, m, fetch)) return {line.substr(0, line.find(' ')) + " OK done\r\n"};
  const std::string tag = m[1], set = m[2], items = m[3];
  const int largest = messages.empty() ? 0 : messages.rbegin()->first;
  const auto number = [&](const std::string& n) { return n == "*" ? largest : std::stoi(n); };
  std::vector<std::pair<int, int>> ranges;
  for (size_t from = 0; from <= set.size();) {
    const size_t comma = std::min(set.find(',', from), set.size());
    const std::string range = set.substr(from, comma - from);
    const size_t colon = range.find(':');
    const int a = number(range.substr(0, colon)), b = colon == std::string::npos ? a : number(range.substr(colon + 1));
    ranges.emplace_back(std::min(a, b), std::max(a, b));
    from = comma + 1;
  }
  std::string out;
  int sequence = 0;
  for (const auto& [uid, message] : messages) {
    ++sequence;
    if (std::none_of(ranges.begin(), ranges.end(), [&](auto r) { return uid >= r.first && uid <= r.second; })) continue;
    out += "* " + std::to_string(sequence) + " FETCH (UID " + std::to_string(uid);
    const size_t bodyAt = message.find("\r\n\r\n");
    const size_t headerEnd = bodyAt == std::string::npos ? message.size() : bodyAt + 4;
    for (auto it = std::sregex_iterator(items.begin(), items.end(), item); it != std::sregex_iterator(); ++it) {
      const std::smatch& i = *it;
      if (std::toupper(static_cast<unsigned char>(i.str(0)[0])) == 'R') {
        out += i.str(0).size() == 11 ? " RFC822.SIZE " + std::to_string(message.size())
                                     : " RFC822.HEADER " + Literal(message.substr(0, headerEnd));
        continue;
      }
      std::string section = i.str(1);
      for (char& c : section) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      std::string data = section == "HEADER" ? message.substr(0, headerEnd)
                         : section == "TEXT" ? message.substr(headerEnd)
                                             : message;
      std::string name = "BODY[" + section + "]";
      if (i[2].matched) {
        const size_t origin = std::stoul(i.str(2)), count = std::stoul(i.str(3));
        data = origin < data.size() ? data.substr(origin, count) : "";
        name += "<" + std::to_string(origin) + ">";
      }
      out += " " + name + " " + Literal(data);
    }
    out += ")\r\n";
  }
  return {out + tag + " OK Fetch completed.\r\n"};
}

// Each command line (without its CR LF) is answered by the pieces the handler gives back,
// each written on its own after a short pause; no pieces, no answer. A piece "<hold>" waits for
// a Release() (one each); "<fill N>" writes N bytes of 'x' as fast as they are taken, until the connection
// ends; "<pause N>" waits N ms (a server that trickles); "<close>" closes it.
class ScriptedImapServer {
 public:
  using Handler = std::function<std::vector<std::string>(const std::string& line)>;

  explicit ScriptedImapServer(Handler handler) : m_handler(std::move(handler)) {
    m_listener.Listen(0);
    m_thread = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~ScriptedImapServer() {
    m_thread.request_stop();
    m_thread.join();
  }
  int Port() const { return m_listener.Port(); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }
  // Written to the connection at the next chance, unasked.
  void Push(const std::string& bytes) {
    std::lock_guard lock(m_mutex);
    m_pushed += bytes;
  }
  void Release() { m_released = true; }
  // Bytes of "<fill N>" pieces written.
  size_t Filled() const { return m_filled.load(); }
  int pauseMs = 3;

 private:
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::unique_ptr<platform::TcpSocket> s = m_listener.Accept(50);
      if (!s) continue;
      s->Write("* OK IMAP4rev1 ready\r\n");
      std::string pending;
      while (!stop.stop_requested() && s->LastErrorCode() == 0 && s->Handle() >= 0) {
        if (s->WaitForData(10)) pending += s->ReadAll();
        std::string push;
        {
          std::lock_guard lock(m_mutex);
          push.swap(m_pushed);
        }
        if (!push.empty()) s->Write(push);
        size_t end;
        while ((end = pending.find("\r\n")) != std::string::npos) {
          const std::string line = pending.substr(0, end);
          pending.erase(0, end + 2);
          {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(line);
          }
          const std::vector<std::string> pieces = m_handler(line);
          for (size_t i = 0; i < pieces.size(); ++i) {
            if (pieces[i] == "<close>") {
              s->Close();
              break;
            }
            if (pieces[i] == "<hold>") {
              while (!m_released.exchange(false) && !stop.stop_requested())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
              continue;
            }
            if (pieces[i].starts_with("<pause ")) {
              const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(pieces[i].substr(7)));
              while (std::chrono::steady_clock::now() < until && !stop.stop_requested())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
              continue;
            }
            if (pieces[i].starts_with("<fill ")) {
              const std::string chunk(64 << 10, 'x');
              for (size_t left = std::stoul(pieces[i].substr(6)); left > 0 && !stop.stop_requested();) {
                const size_t n = std::min(left, chunk.size());
                if (!s->Write(chunk.substr(0, n))) break;
                m_filled += n;
                left -= n;
              }
              continue;
            }
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            s->Write(pieces[i]);
          }
        }
      }
    }
  }

  Handler m_handler;
  platform::TcpListener m_listener;
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
  std::string m_pushed;
  std::atomic<bool> m_released{false};
  std::atomic<size_t> m_filled{0};
  std::jthread m_thread;
};

// Takes what one client uploads, as an IMAP server reads it, no faster than `piece` bytes per
// millisecond (0: not at all until Resume): a synchronising literal gets its continuation, a
// command tagged "Z" gets "Z OK done" once it has ended; nothing else is answered. Counts the
// bytes it took and keeps a checksum of them.
class UploadServer {
 public:
  explicit UploadServer(size_t piece) : m_piece(piece) {
    m_listener.Listen(0);
    m_thread = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~UploadServer() {
    m_thread.request_stop();
    m_thread.join();
  }
  int Port() const { return m_listener.Port(); }
  size_t Taken() const { return m_taken.load(); }
  uint64_t Sum() const { return m_sum.load(); }
  void Resume(size_t piece) { m_piece = piece; }

  // The checksum of `bytes` as Sum() makes it.
  static uint64_t SumOf(std::string_view bytes, uint64_t sum = 14695981039346656037ull) {
    for (unsigned char c : bytes) sum = (sum ^ c) * 1099511628211ull;
    return sum;
  }

 private:
  void Serve(std::stop_token stop) {
    std::unique_ptr<platform::TcpSocket> s;
    while (!stop.stop_requested() && !s) s = m_listener.Accept(50);
    if (!s) return;
    s->Write("* OK IMAP4rev1 ready\r\n");
    ImapClientReader reader;
    std::string tag;  // of the command going on
    while (!stop.stop_requested() && s->LastErrorCode() == 0) {
      const size_t piece = m_piece.load();
      if (piece == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      // Nothing is read beyond the piece: what the server has not taken stays in the kernel.
      std::vector<platform::WaitItem> items{{s.get(), true}};
      platform::WaitReadable(items, 20);
      s->Poll(piece);
      const std::string got = s->Read(piece);
      if (got.empty()) continue;
      m_sum = SumOf(got, m_sum.load());
      m_taken += got.size();
      reader.Feed(got);
      while (auto p = reader.Next()) {
        if (p->literalData) continue;
        if (p->startsCommand) tag = p->text.substr(0, p->text.find(' '));
        if (p->announcesLiteral) {
          if (p->text.find("+}") == std::string::npos) s->Write("+ Ready\r\n");
        } else if (tag == "Z") {
          s->Write("Z OK done\r\n");
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  platform::TcpListener m_listener;
  std::atomic<size_t> m_piece;
  std::atomic<size_t> m_taken{0};
  std::atomic<uint64_t> m_sum{14695981039346656037ull};
  std::jthread m_thread;
};

// Greets, then sends untagged news without end, as fast as the relay takes it, counting the
// bytes that got out.
class FloodServer {
 public:
  FloodServer() {
    m_listener.Listen(0);
    m_thread = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~FloodServer() {
    m_thread.request_stop();
    m_thread.join();
  }
  int Port() const { return m_listener.Port(); }
  const std::atomic<size_t>& Written() const { return m_written; }

 private:
  void Serve(std::stop_token stop) {
    std::unique_ptr<platform::TcpSocket> s;
    while (!stop.stop_requested() && !s) s = m_listener.Accept(50);
    if (!s) return;
    std::string news = "* OK IMAP4rev1 ready\r\n";
    while (news.size() < (64 << 10)) news += "* OK news " + std::to_string(news.size()) + "\r\n";
    // A long wait: the relay may hold the rest back for a while.
    while (!stop.stop_requested() && s->Write(news, 600000)) m_written += news.size();
  }

  platform::TcpListener m_listener;
  std::atomic<size_t> m_written{0};
  std::jthread m_thread;
};

// The IMAP relay whose thread's processor time can be read while it runs and after.
class MeteredImapRelay : public clsMessageMoverIMAP {
 public:
  void Event_Run(std::stop_token stop) override {
    clockid_t clock;
    if (::pthread_getcpuclockid(::pthread_self(), &clock) == 0) m_clock = clock;
    m_bClock = true;
    clsMessageMoverIMAP::Event_Run(stop);
    m_ended = CpuSeconds();
    m_bClock = false;
  }
  // The processor time the relay's thread took so far.
  double CpuSeconds() const {
    if (!m_bClock) return m_ended;
    timespec t{};
    if (::clock_gettime(m_clock.load(), &t) != 0) return m_ended;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  }

 private:
  std::atomic<clockid_t> m_clock{CLOCK_THREAD_CPUTIME_ID};
  std::atomic<bool> m_bClock{false};
  std::atomic<double> m_ended{0};
};

// An IMAP relay thread serving one client connection, and that client.
class RelaySession : public pop3test::MoverSession<MeteredImapRelay> {
 public:
  explicit RelaySession(int serverPort, bool secure = false, const std::string& host = "127.0.0.1")
      : MoverSession(serverPort, secure, host), session(App::GetNextIMAPSession()) {
    Relay().Session(session);
    Start();
  }
  // The processor time the relay's thread took so far.
  double CpuSeconds() { return Relay().CpuSeconds(); }

  std::string Greeting() { return ReadUntil(client, "\r\n"); }
  // The untagged OK that tells the client the relay still works for it is read and counted, as a
  // client reads it, and left out of the answers below.
  static bool StillReceiving(const ImapResponse& r) { return r.text == clsMessageMoverIMAP::kStillReceiving; }
  size_t stillReceiving = 0;
  // A client that gives up after this long without a byte (0: never), as real clients do: the
  // reads below end with "<silent>" then. The longest silence the reads met.
  int mostSilenceMs = 0;
  int64_t longestSilenceMs = 0;
  // Something that, once it holds, says that what is awaited will not come (a trace line): the
  // wait ends at once.
  using Hopeless = std::function<bool()>;
  // Reads whole responses (cut by their literal lengths) through the one tagged `tag`; past
  // `mostBytes` the answer is plainly not the one awaited.
  std::string ReadAnswer(const std::string& tag, int timeoutMs = testsupport::kPatienceMs, const Hopeless& hopeless = {},
                         size_t mostBytes = SIZE_MAX) {
    std::string got;
    size_t bytes = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    m_lastByte = std::chrono::steady_clock::now();
    for (;;) {
      while (auto r = m_scanner.Next()) {
        if (StillReceiving(*r)) {
          ++stillReceiving;
          continue;
        }
        got += r->text;
        if (r->Tag() == tag) return got;
      }
      if (std::chrono::steady_clock::now() >= deadline) return got + "<timeout>";
      if (bytes > mostBytes) return got.substr(0, 300) + "<too long>";
      if (client.WaitForData(20)) {
        std::string more = client.ReadAll();
        bytes += more.size();
        Heard();
        m_scanner.Feed(std::move(more));
      } else if (client.LastErrorCode() != 0) {
        return got + "<closed>";
      } else if (hopeless && hopeless()) {
        return got + "<hopeless>";
      } else if (Silent()) {
        return got + "<silent>";
      }
    }
  }
  // Reads the next whole response.
  std::string ReadResponse(int timeoutMs = testsupport::kPatienceMs, const Hopeless& hopeless = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    m_lastByte = std::chrono::steady_clock::now();
    for (;;) {
      if (auto r = m_scanner.Next()) {
        if (!StillReceiving(*r)) return r->text;
        ++stillReceiving;
        continue;
      }
      if (std::chrono::steady_clock::now() >= deadline) return "<timeout>";
      if (client.WaitForData(20)) {
        Heard();
        m_scanner.Feed(client.ReadAll());
      } else if (client.LastErrorCode() != 0) {
        return "<closed>";
      } else if (hopeless && hopeless()) {
        return "<hopeless>";
      } else if (Silent()) {
        return "<silent>";
      }
    }
  }
  // Reads bytes as they come, whole responses or not, until `mark` has come, or the completion
  // of the command tagged `tag` has come before it.
  std::string ReadBytesUntil(const std::string& mark, const std::string& tag, int timeoutMs) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.find(mark) == std::string::npos) {
      if (got.starts_with(tag + " ") || got.find("\n" + tag + " ") != std::string::npos) return got + "<completed>";
      if (std::chrono::steady_clock::now() >= deadline) return got + "<timeout>";
      if (client.WaitForData(20)) {
        const std::string bytes = client.ReadAll();
        got += bytes;
        m_scanner.Feed(bytes);
      } else if (client.LastErrorCode() != 0) {
        return got + "<closed>";
      }
    }
    return got;
  }
  // Sends a command and reads the answer through the line of its tag.
  std::string Ask(const std::string& tag, const std::string& command, int timeoutMs = testsupport::kPatienceMs) {
    client.Write(tag + " " + command + "\r\n");
    return ReadAnswer(tag, timeoutMs);
  }
  std::filesystem::path TraceFile() const {
    return platform::LogFolder() / ("log" + std::to_string(session) + ".txt");
  }

  const int32_t session;

 private:
  void Heard() {
    const auto now = std::chrono::steady_clock::now();
    longestSilenceMs = std::max<int64_t>(
        longestSilenceMs, std::chrono::duration_cast<std::chrono::milliseconds>(now - m_lastByte).count());
    m_lastByte = now;
  }
  bool Silent() const {
    return mostSilenceMs > 0 && std::chrono::steady_clock::now() - m_lastByte > std::chrono::milliseconds(mostSilenceMs);
  }

  ImapResponseScanner m_scanner;
  std::chrono::steady_clock::time_point m_lastByte;
};

}  // namespace imaptest
