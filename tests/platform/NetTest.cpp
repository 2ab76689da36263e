#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Net.h"
#include "support/Patience.h"

using platform::TcpListener;
using platform::TcpSocket;
using testsupport::kPatienceMs;

namespace {

std::string ReadUntil(TcpSocket& s, size_t count, int timeoutMs = kPatienceMs) {
  std::string got;
  while (got.size() < count && s.WaitForData(timeoutMs)) got += s.ReadAll();
  return got;
}

// A non-loopback IPv4 address of this machine, if it has one.
std::string OtherLocalAddress() {
  ifaddrs* list = nullptr;
  std::string found;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    found = buf;
    break;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

TEST(Net, EchoOverLoopbackAndPeerClose) {
  TcpListener listener;
  ASSERT_TRUE(listener.Listen(0));
  std::thread server([&] {
    auto c = listener.Accept(kPatienceMs);
    ASSERT_NE(c, nullptr);
    std::string got = ReadUntil(*c, 5);
    c->Write(got + " back");
    c->Close();
  });
  TcpSocket s;
  s.Address = "127.0.0.1";
  s.Port = listener.Port();
  ASSERT_TRUE(s.ConnectAndWait(kPatienceMs));
  ASSERT_TRUE(s.Write("hello"));
  EXPECT_EQ(ReadUntil(s, 10), "hello back");
  server.join();
  // After the peer closed, the error code says so; nothing is left to read.
  EXPECT_FALSE(s.WaitForData(kPatienceMs));  // ends as soon as the close is seen
  EXPECT_EQ(s.LastErrorCode(), platform::kLostConnection);
  EXPECT_FALSE(s.Write("more"));
}

// A peer on loopback that sends about 600 KB of numbers and hangs up, and a socket connected
// to it.
struct SendingPeer {
  SendingPeer() {
    EXPECT_TRUE(listener.Listen(0));
    for (int i = 0; sent.size() < 600000; ++i) sent += std::to_string(i) + ",";
    server = std::thread([this] {
      auto c = listener.Accept(kPatienceMs);
      ASSERT_NE(c, nullptr);
      c->Write(sent);
      c->Close();
    });
    s.Address = "127.0.0.1";
    s.Port = listener.Port();
  }
  ~SendingPeer() {
    if (server.joinable()) server.join();
  }
  TcpListener listener;
  std::string sent;
  std::thread server;
  TcpSocket s;
};

TEST(Net, PollWithALimitLeavesTheRestForLaterCalls) {
  SendingPeer peer;
  TcpSocket& s = peer.s;
  const std::string& sent = peer.sent;
  std::thread& server = peer.server;
  ASSERT_TRUE(s.ConnectAndWait(kPatienceMs));
  std::string got;
  for (int calls = 0; s.LastErrorCode() == 0 && calls < 1000; ++calls) {
    pollfd p{s.Handle(), POLLIN, 0};
    ::poll(&p, 1, kPatienceMs);
    s.Poll(100000);
    EXPECT_LT(s.BytesAvailable(), 100000u + 65536u);
    got += s.ReadAll();
  }
  server.join();
  EXPECT_EQ(got, sent);
  EXPECT_EQ(s.LastErrorCode(), platform::kLostConnection);
}

TEST(Net, PiecesGoOutInOrderAsOneTextAndReadIntoAppends) {
  TcpListener listener;
  ASSERT_TRUE(listener.Listen(0));
  // More pieces than one send takes, empty ones, and a large one that fills the peer's
  // buffers while the peer reads slowly, so that sends stop part-way through pieces.
  std::vector<std::string> texts;
  for (int i = 0; i < 150; ++i) texts.push_back(i % 7 == 0 ? "" : "piece" + std::to_string(i) + ";");
  texts.insert(texts.begin() + 40, std::string(3 << 20, 'x'));
  std::string whole;
  for (const auto& t : texts) whole += t;
  std::vector<std::string_view> pieces(texts.begin(), texts.end());

  std::string got = "kept:";
  std::thread server([&] {
    auto c = listener.Accept(kPatienceMs);
    ASSERT_NE(c, nullptr);
    while (got.size() < whole.size() + 5 && c->LastErrorCode() == 0) {
      pollfd p{c->Handle(), POLLIN, 0};
      ::poll(&p, 1, kPatienceMs);
      c->ReadInto(got);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  TcpSocket s;
  s.Address = "127.0.0.1";
  s.Port = listener.Port();
  ASSERT_TRUE(s.ConnectAndWait(kPatienceMs));
  EXPECT_TRUE(s.Write(pieces));
  EXPECT_TRUE(s.Write({"", "tail"}));
  server.join();
  EXPECT_EQ(got.size(), whole.size() + 9);
  EXPECT_TRUE(got == "kept:" + whole + "tail");
}

TEST(Net, ReadIntoWithALimitLeavesTheRestWithThePeer) {
  SendingPeer peer;
  TcpSocket& s = peer.s;
  const std::string& sent = peer.sent;
  std::thread& server = peer.server;
  ASSERT_TRUE(s.ConnectAndWait(kPatienceMs));
  server.join();  // everything sent lies in the socket's buffers
  std::string got = "kept:";
  const size_t limit = 1000;
  pollfd p{s.Handle(), POLLIN, 0};  // not WaitForData: that would take the bytes into the socket's own buffer
  ASSERT_EQ(::poll(&p, 1, kPatienceMs), 1);
  s.ReadInto(got, limit);
  EXPECT_GT(got.size(), 5u);
  EXPECT_LT(got.size(), limit + 65536);  // at most one read past the limit
  // Nothing more is read while `out` holds the limit.
  const size_t held = got.size();
  EXPECT_EQ(s.ReadInto(got, 5), 0u);
  EXPECT_EQ(got.size(), held);
  while (got.size() < sent.size() + 5 && s.WaitForData(kPatienceMs)) s.ReadInto(got);
  EXPECT_TRUE(got == "kept:" + sent);
}

// Woken from another thread, a connection being made or a send stuck on a peer that reads
// nothing ends at once, long before its own deadline.
TEST(Net, AWakeEndsAWaitAtOnce) {
  using Clock = std::chrono::steady_clock;
  constexpr int kDeadlineMs = kPatienceMs;
  TcpListener silent;  // takes connections but never accepts them nor answers a handshake
  ASSERT_TRUE(silent.Listen(0));

  platform::Waker waker;
  TcpSocket tls;
  tls.Address = "127.0.0.1";
  tls.Port = silent.Port();
  tls.Secure = true;
  std::thread wake([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    waker.Wake();
  });
  auto start = Clock::now();
  EXPECT_FALSE(tls.ConnectAndWait(kDeadlineMs, &waker));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kDeadlineMs / 2));
  EXPECT_NE(tls.LastErrorCode(), platform::kConnectTimeout);
  wake.join();

  TcpListener listener;
  ASSERT_TRUE(listener.Listen(0));
  const std::string large(64 << 20, 'x');  // far more than the buffers hold

  // A socket told to wake with a waker: a wake ends its write's wait for room, as stopped.
  std::unique_ptr<TcpSocket> other;
  std::thread acceptOther([&] { other = listener.Accept(kPatienceMs); });
  TcpSocket woken;
  woken.Address = "127.0.0.1";
  woken.Port = listener.Port();
  ASSERT_TRUE(woken.ConnectAndWait(kPatienceMs));
  acceptOther.join();
  ASSERT_NE(other, nullptr);
  platform::Waker stop;
  woken.WakeWith(&stop);
  std::thread wakeWrite([&] {
    pollfd arrived{other->Handle(), POLLIN, 0};
    EXPECT_EQ(::poll(&arrived, 1, kPatienceMs), 1) << "the send never began";
    stop.Wake();
  });
  start = Clock::now();
  EXPECT_FALSE(woken.Write(large, kDeadlineMs));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kDeadlineMs / 2));
  EXPECT_EQ(woken.LastErrorCode(), platform::kStopped);
  wakeWrite.join();
}

// A wait sleeps: it never looks again and again without sleeping, which a peer that sends in
// small pieces would turn into a core's worth of work. Its processor time is of the order of one
// look that sleeps in the kernel until the socket is readable or 1 ms has passed, measured beside
// it in turns (the least of each, so that another build's work on the machine does not count):
// looking again for 200 microseconds before each wait adds 60 ms to the 300 waits, several times
// what they take. Only processor time is weighed: how long the sleeps last decides nothing.
TEST(Net, AWaitSleepsRatherThanLookingAgain) {
  TcpListener listener;
  ASSERT_TRUE(listener.Listen(0));
  TcpSocket quiet;
  quiet.Address = "127.0.0.1";
  quiet.Port = listener.Port();
  ASSERT_TRUE(quiet.ConnectAndWait(kPatienceMs));
  const auto cpu = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  constexpr int kWaits = 300;
  constexpr int kTurns = 4;
  std::vector<platform::WaitItem> items = {{&quiet, true}};
  double looks = 1e9;
  double waits = 1e9;
  for (int turn = 0; turn < kTurns; ++turn) {
    double start = cpu();
    for (int i = 0; i < kWaits; ++i) {
      pollfd look{quiet.Handle(), POLLIN, 0};
      ::poll(&look, 1, 1);
    }
    looks = std::min(looks, cpu() - start);
    start = cpu();
    for (int i = 0; i < kWaits; ++i) platform::WaitReadable(items, 1);
    waits = std::min(waits, cpu() - start);
  }
  EXPECT_LT(waits, 3 * looks) << "one look that sleeps: " << looks << " s";
}

TEST(Net, ListenerIsLoopbackOnlyAndPortsAreExclusive) {
  TcpListener a;
  ASSERT_TRUE(a.Listen(0));
  TcpListener b;
  EXPECT_FALSE(b.Listen(a.Port()));
  EXPECT_EQ(b.LastErrorCode(), platform::kAddressInUse);

  TcpSocket v6;
  v6.Address = "::1";
  v6.Port = a.Port();
  bool v6ok = v6.ConnectAndWait(2000);
  if (!v6ok) GTEST_LOG_(INFO) << "no IPv6 loopback here";

  std::string other = OtherLocalAddress();
  if (other.empty()) GTEST_SKIP() << "no other address on this machine";
  TcpSocket s;
  s.Address = other;
  s.Port = a.Port();
  EXPECT_FALSE(s.ConnectAndWait(2000));
  EXPECT_NE(s.LastErrorCode(), 0);
}

TEST(Net, RefusedAndUnresolvableConnections) {
  TcpListener l;
  ASSERT_TRUE(l.Listen(0));
  int port = l.Port();
  l.StopListening();
  TcpSocket s;
  s.Address = "127.0.0.1";
  s.Port = port;
  EXPECT_FALSE(s.ConnectAndWait(2000));
  EXPECT_NE(s.LastErrorCode(), 0);
  TcpSocket bad;
  bad.Address = "no-such-host.invalid";
  bad.Port = 110;
  EXPECT_FALSE(bad.ConnectAndWait(2000));
  EXPECT_EQ(bad.LastErrorCode(), platform::kNameResolutionError);
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    m_dir = std::filesystem::temp_directory_path() / ("brisko-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(m_dir);
    const std::string d = m_dir.string();
    const std::string cmd =
        "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TestCA -keyout ca.key -out ca.pem"
        " 2>/dev/null && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout srv.key -out srv.csr 2>/dev/null"
        " && printf 'subjectAltName=DNS:localhost\\n' > ext && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key"
        " -CAcreateserial -days 2 -extfile ext -out srv.pem 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(m_dir); }

  // Serves one TLS connection that echoes what it reads (once `hold` is down), or fails the
  // handshake.
  static void ServeOnce(TcpListener& l, const std::atomic<bool>* hold = nullptr) {
    auto c = l.Accept(kPatienceMs);
    if (!c) return;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx, (m_dir / "srv.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, (m_dir / "srv.key").c_str(), SSL_FILETYPE_PEM);
    int fd = dup(c->Handle());
    c->Close();
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      while (hold != nullptr && hold->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Echoes once the first line has come.
      std::string got;
      char buf[16384];
      int n;
      while (got.find('\n') == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0) got.append(buf, n);
      if (!got.empty()) SSL_write(ssl, got.data(), static_cast<int>(got.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(ctx);
  }

  static inline std::filesystem::path m_dir;
};

TEST_F(TlsTest, VerifiesChainAndHostName) {
  struct Case {
    const char* host;
    bool trustCA;
    bool ok;
  };
  for (Case c : {Case{"localhost", true, true}, Case{"127.0.0.1", true, false}, Case{"localhost", false, false}}) {
    SCOPED_TRACE(std::string(c.host) + (c.trustCA ? " trusted" : " untrusted"));
    platform::SetExtraCAFile(c.trustCA ? (m_dir / "ca.pem").string() : "");
    TcpListener l;
    ASSERT_TRUE(l.Listen(0));
    std::thread server([&] { ServeOnce(l); });
    TcpSocket s;
    s.Address = c.host;
    s.Port = l.Port();
    s.Secure = true;
    bool connected = s.ConnectAndWait(kPatienceMs);
    EXPECT_EQ(connected, c.ok);
    if (connected) {
      ASSERT_TRUE(s.Write("ping\n"));
      EXPECT_EQ(ReadUntil(s, 5), "ping\n");
    } else {
      EXPECT_EQ(s.LastErrorCode(), platform::kTlsError);
    }
    s.Close();
    server.join();
  }
  platform::SetExtraCAFile("");
}

TEST_F(TlsTest, PiecesGoOutAsOneText) {
  platform::SetExtraCAFile((m_dir / "ca.pem").string());
  // Small pieces are joined into one record; large ones go out one after the other.
  const std::string large(100000, 'y');
  const std::vector<std::vector<std::string_view>> cases = {{"pi", "", "ng", "\n"}, {"a", large, "b", large, "\n"}};
  for (const auto& pieces : cases) {
    std::string whole;
    for (auto p : pieces) whole += p;
    TcpListener l;
    ASSERT_TRUE(l.Listen(0));
    std::thread server([&] { ServeOnce(l); });
    TcpSocket s;
    s.Address = "localhost";
    s.Port = l.Port();
    s.Secure = true;
    ASSERT_TRUE(s.ConnectAndWait(kPatienceMs));
    EXPECT_TRUE(s.Write(pieces));
    EXPECT_TRUE(ReadUntil(s, whole.size()) == whole) << whole.size();
    s.Close();
    server.join();
  }
  platform::SetExtraCAFile("");
}

// Sends without waiting take what the connection takes; what one did not take is offered again
// by the next, with more behind it, or by a write that waits: the peer gets the text whole and
// in order.
TEST_F(TlsTest, SendsWithoutWaitingGoOnWhereTheyStopped) {
  platform::SetExtraCAFile((m_dir / "ca.pem").string());
  // More than both ends' buffers can grow to, so that a send comes short.
  size_t buffers = 0;
  for (const char* limits : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"}) {
    std::ifstream in(limits);
    size_t low = 0, usual = 0, most = 0;
    buffers += in >> low >> usual >> most ? most : (16 << 20);
  }
  std::string whole;
  for (int n = 0; whole.size() < buffers + (4 << 20); ++n) whole += "piece " + std::to_string(n) + " of the text; ";
  whole += "\n";
  TcpListener l;
  ASSERT_TRUE(l.Listen(0));
  std::atomic<bool> hold{true};  // the peer reads nothing until a send came short
  std::thread server([&] { ServeOnce(l, &hold); });
  TcpSocket s;
  s.Address = "localhost";
  s.Port = l.Port();
  s.Secure = true;
  ASSERT_TRUE(s.ConnectAndWait(kPatienceMs));
  std::string pending;
  size_t offered = 0;
  bool shortSend = false;
  while (offered < whole.size() / 2 || !shortSend) {
    if (offered < whole.size()) {
      const size_t more = std::min<size_t>(1 << 20, whole.size() - offered);
      pending.append(whole, offered, more);
      offered += more;
    }
    const size_t sent = s.WriteSome(pending);
    ASSERT_EQ(s.LastErrorCode(), 0);
    shortSend = shortSend || sent < pending.size();
    if (shortSend) hold = false;
    pending.erase(0, sent);
    if (pending.empty() && offered == whole.size()) break;
  }
  hold = false;  // whatever came, the peer reads on
  EXPECT_TRUE(shortSend) << "the connection took everything at once";
  pending.append(whole, offered, std::string::npos);
  EXPECT_TRUE(s.Write(pending));
  EXPECT_TRUE(ReadUntil(s, whole.size()) == whole);
  s.Close();
  server.join();
  platform::SetExtraCAFile("");
}
