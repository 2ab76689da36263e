/*
 * Serves DNS questions from a thread of its own. The constructor binds one port number for UDP and
 * TCP and then starts the thread, where Serve polls the sockets, counts each question and has
 * Reply build the answer for the mode. The sockets and the client list are used without a lock, so
 * the destructor joins the thread before it closes them. The count of questions is atomic, so it
 * can be read while the server runs.
 */
#pragma once
// A DNS server on loopback for benchmarks: either it answers every question at once with
// "no such name" (over UDP and TCP), or at once with a name for every address (PTR,
// "mail.example.net") and an address for every name (A, 198.51.100.7), or it stays silent (it
// takes the datagrams and the connections and never answers), so that each lookup waits
// until its time-outs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/DnsServers.h"

namespace benchdata {

class LoopbackResolver {
 public:
  enum class Mode { kInstant, kNames, kSilent };

  explicit LoopbackResolver(Mode mode) : m_mode(mode) {
    // Another process can take the free port before it is bound here, so a failed try starts over
    // with new sockets and a new number.
    for (int attempt = 0; attempt < 50 && m_port == 0; ++attempt) {
      m_udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      m_tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(m_tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      const int port = testnet::FreePort();
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Both protocols need the same number, since a client that turns from UDP to TCP keeps the
      // port. One bind alone counts as a failed try.
      if (::bind(m_tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::bind(m_udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        m_port = port;
        break;
      }
      ::close(m_udp);
      ::close(m_tcp);
    }
    ::listen(m_tcp, 64);
    // Started last, because Serve reads the sockets at once.
    m_thread = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~LoopbackResolver() {
    // An idle Serve sees the request when its poll times out, after 50 ms at most.
    m_thread.request_stop();
    m_thread.join();
    for (int fd : m_clients) ::close(fd);
    ::close(m_udp);
    ::close(m_tcp);
  }
  LoopbackResolver(const LoopbackResolver&) = delete;
  LoopbackResolver& operator=(const LoopbackResolver&) = delete;

  int Port() const { return m_port; }
  long Questions() const { return m_questions; }

 private:
  // Changes two header bytes of the query and sends the rest back, so the identifier and the
  // question match what was asked. Less than a 12-byte header gives an empty string.
  static std::string Answer(std::string query) {
    if (query.size() < 12) return {};
    // The mask also clears the AA and TC bits: 0x01 becomes 0x81.
    query[2] = static_cast<char>(0x80 | (query[2] & 0x79));  // a reply, same opcode and RD
    query[3] = static_cast<char>(0x80 | 3);                   // RA, "no such name"
    return query;
  }

  // The answer of kNames: the question alone with one answer record for PTR and A.
  static std::string Named(const std::string& query) {
    // The name follows the 12-byte header as labels, each behind its length byte, and ends with a
    // zero byte: for "a.bc" pos goes 12, 14, 17.
    size_t pos = 12;
    while (pos < query.size() && query[pos] != 0) pos += 1 + static_cast<uint8_t>(query[pos]);
    // The 5 bytes are the closing zero, the type and the class. A question cut short gets "no such
    // name".
    if (query.size() < 12 || pos + 5 > query.size()) return Answer(query);
    // Type 1 is A and 12 is PTR. Others, AAAA among them, get "no such name".
    const int type = static_cast<uint8_t>(query[pos + 1]) * 256 + static_cast<uint8_t>(query[pos + 2]);
    std::string data;
    if (type == 1) {
      data = std::string("\xC6\x33\x64\x07", 4);
    } else if (type == 12) {
      for (const char* label : {"mail", "example", "net"}) data += static_cast<char>(std::strlen(label)) + std::string(label);
      data += '\0';
    } else {
      return Answer(query);
    }
    // Drops what follows the question, such as an EDNS record, so that the counts set below are
    // true.
    std::string reply = query.substr(0, pos + 5);
    reply[2] = static_cast<char>(0x80 | (reply[2] & 0x79));
    reply[3] = static_cast<char>(0x80);  // RA, no error
    // One question, one answer and no further records, each count with its high byte first.
    const char counts[8] = {0, 1, 0, 1, 0, 0, 0, 0};
    reply.replace(4, 8, counts, 8);
    // The name is a pointer back to offset 12, where the question's name stands. Type, class and a
    // lifetime of 3,600 seconds follow. The lengths are given because a zero byte would otherwise
    // end the string.
    reply += std::string("\xC0\x0C", 2) + query.substr(pos + 1, 2) + std::string("\x00\x01\x00\x00\x0E\x10", 6);
    // The data's length, high byte first: 4 for the address, 18 for the name.
    reply += static_cast<char>(data.size() >> 8);
    reply += static_cast<char>(data.size() & 0xFF);
    return reply + data;
  }
  std::string Reply(const std::string& query) const { return m_mode == Mode::kNames ? Named(query) : Answer(query); }

  void Serve(std::stop_token stop) {
    // TCP may split or join questions, so each client's bytes wait here until a question is whole.
    std::map<int, std::string> pending;
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds = {{m_udp, POLLIN, 0}, {m_tcp, POLLIN, 0}};
      for (int fd : m_clients) fds.push_back({fd, POLLIN, 0});
      // The time-out brings the loop back to the stop test when nothing arrives.
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        char buf[4096];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(m_udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          ++m_questions;
          if (m_mode != Mode::kSilent) {
            const std::string a = Reply(std::string(buf, static_cast<size_t>(n)));
            ::sendto(m_udp, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
          }
        }
      }
      if (fds[1].revents & POLLIN) {
        const int fd = ::accept4(m_tcp, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) m_clients.push_back(fd);
      }
      // Walks the list that was polled, so erasing from m_clients inside the loop is harmless, and
      // a client accepted just now waits for the next round.
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        const int fd = fds[i].fd;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fd);
          // The system may give the same number to a later connection, which must not inherit
          // these bytes.
          pending.erase(fd);
          std::erase(m_clients, fd);
          continue;
        }
        std::string& data = pending[fd];
        data.append(buf, static_cast<size_t>(n));
        // One read can bring several questions. Each stands behind a two-byte length: 0 and 29
        // mean that 31 bytes must be there.
        while (data.size() >= 2) {
          const size_t length = static_cast<uint8_t>(data[0]) * 256u + static_cast<uint8_t>(data[1]);
          if (data.size() < 2 + length) break;
          ++m_questions;
          const std::string a = Reply(data.substr(2, length));
          // Removed before the silent test, as `continue` would otherwise meet the same question
          // again.
          data.erase(0, 2 + length);
          if (m_mode == Mode::kSilent || a.empty()) continue;
          // Over TCP the answer needs its length in front. MSG_NOSIGNAL makes a send to a client
          // that has gone fail, where SIGPIPE could end the process.
          const std::string framed = std::string{static_cast<char>(a.size() >> 8), static_cast<char>(a.size() & 0xFF)} + a;
          ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
        }
      }
    }
  }

  Mode m_mode;
  int m_udp = -1;
  int m_tcp = -1;
  int m_port = 0;
  std::vector<int> m_clients;
  std::atomic<long> m_questions{0};
  std::jthread m_thread;
};

}  // namespace benchdata
