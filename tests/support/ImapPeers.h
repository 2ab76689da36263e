#pragma once
// Loopback peers for IMAP relay tests: a scripted server whose answers are made by a
// function of each command line (written in pieces when asked), and a relay thread with a
// plain client connected to it.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/App.h"
#include "platform/Folders.h"
#include "platform/Net.h"
#include "support/Pop3Peers.h"
#include "relay/clsMessageMoverIMAP.h"

namespace imaptest {

// Reads until `mark` has arrived, the connection ends or the time is up.
using pop3test::ReadUntil;

inline std::string Message(int uid, const std::string& body = "") {
  return "Return-Path: <a@example.org>\r\nFrom: a@example.org\r\nTo: b@example.org\r\nSubject: test " +
         std::to_string(uid) + "\r\nMessage-ID: <" + std::to_string(uid) + "@example.org>\r\n\r\n" +
         (body.empty() ? "Hello there, message " + std::to_string(uid) + "\r\n" : body);
}

inline std::string Literal(const std::string& data) { return "{" + std::to_string(data.size()) + "}\r\n" + data; }

// Each command line (without its CR LF) is answered by the pieces the handler gives back,
// each written on its own after a short pause; no pieces, no answer.
class ScriptedImapServer {
 public:
  using Handler = std::function<std::vector<std::string>(const std::string& line)>;

  explicit ScriptedImapServer(Handler handler) : handler_(std::move(handler)) {
    listener_.Listen(0);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~ScriptedImapServer() {
    thread_.request_stop();
    thread_.join();
  }
  int Port() const { return listener_.Port(); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Written to the connection at the next chance, unasked.
  void Push(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    pushed_ += bytes;
  }
  int pauseMs = 3;

 private:
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::unique_ptr<platform::TcpSocket> s = listener_.Accept(50);
      if (!s) continue;
      s->Write("* OK IMAP4rev1 ready\r\n");
      std::string pending;
      while (!stop.stop_requested() && s->LastErrorCode() == 0 && s->Handle() >= 0) {
        if (s->WaitForData(10)) pending += s->ReadAll();
        std::string push;
        {
          std::lock_guard lock(mutex_);
          push.swap(pushed_);
        }
        if (!push.empty()) s->Write(push);
        size_t end;
        while ((end = pending.find("\r\n")) != std::string::npos) {
          const std::string line = pending.substr(0, end);
          pending.erase(0, end + 2);
          {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
          }
          const std::vector<std::string> pieces = handler_(line);
          for (size_t i = 0; i < pieces.size(); ++i) {
            if (pieces[i] == "<close>") {
              s->Close();
              break;
            }
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            s->Write(pieces[i]);
          }
        }
      }
    }
  }

  Handler handler_;
  platform::TcpListener listener_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::string pushed_;
  std::jthread thread_;
};

// An IMAP relay thread serving one client connection, and that client.
class RelaySession : public pop3test::MoverSession<clsMessageMoverIMAP> {
 public:
  explicit RelaySession(int serverPort, bool secure = false, const std::string& host = "127.0.0.1")
      : MoverSession(serverPort, secure, host), session(App::GetNextIMAPSession()) {
    Relay().Session(session);
    Start();
  }

  std::string Greeting() { return ReadUntil(client, "\r\n"); }
  // Reads whole responses (cut by their literal lengths) through the one tagged `tag`.
  std::string ReadAnswer(const std::string& tag, int timeoutMs = 5000) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      while (auto r = scanner_.Next()) {
        got += r->text;
        if (r->Tag() == tag) return got;
      }
      if (std::chrono::steady_clock::now() >= deadline) return got + "<timeout>";
      if (client.WaitForData(20)) scanner_.Feed(client.ReadAll());
      else if (client.LastErrorCode() != 0) return got + "<closed>";
    }
  }
  // Sends a command and reads the answer through the line of its tag.
  std::string Ask(const std::string& tag, const std::string& command, int timeoutMs = 5000) {
    client.Write(tag + " " + command + "\r\n");
    return ReadAnswer(tag, timeoutMs);
  }
  std::filesystem::path TraceFile() const {
    return platform::LogFolder() / ("log" + std::to_string(session) + ".txt");
  }

  const int32_t session;

 private:
  ImapResponseScanner scanner_;
};

}  // namespace imaptest
