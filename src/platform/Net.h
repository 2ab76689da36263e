#pragma once
// TCP connections and the listening socket.
//
// TcpSocket models a buffered, polled socket: Connect() starts connecting, Poll() moves the
// connection on and takes whatever the peer sent into the socket's buffer without blocking,
// WaitForData() sleeps until the socket is readable (or a deadline), and the buffered bytes
// are looked at, taken in part or taken whole. LastErrorCode() is 0 while all is well and
// not 0 after a failure or after the peer closed the connection (kLostConnection).
// TLS, when asked for, starts with the first byte and verifies the peer's chain and host
// name against the system store plus the optional extra CA file (BRISKO_CA_FILE or
// SetExtraCAFile). Sends never raise SIGPIPE. Listeners bind 127.0.0.1 and ::1 only.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum NetError : int {
  kNoError = 0,
  kOpenDriverError = 100,
  kLostConnection = 102,
  kNameResolutionError = 103,
  kAddressInUse = 105,
  kInvalidState = 106,
  kInvalidPort = 107,
  kOutOfMemory = 108,
  kConnectionRefused = 110,
  kConnectTimeout = 111,
  kTlsError = 120,
  kStopped = 121,  // a wake ended a write's wait for room: the peer got part of it
};

// Extra CA file (PEM) trusted besides the system store, for self-signed servers.
void SetExtraCAFile(const std::string& path);

class Waker;

class TcpSocket {
 public:
  TcpSocket();
  ~TcpSocket();
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Wraps an accepted connection.
  static std::unique_ptr<TcpSocket> FromAccepted(int fd);

  std::string Address;  // host name or address to connect to
  int Port = 0;
  bool Secure = false;  // TLS from the first byte

  // Starts connecting (name resolution happens here and may take a moment).
  void Connect();
  // Connects and waits up to `timeoutMs`; true when connected. A wake of `waker` ends the
  // wait at once (false, the socket closed, its error code left as it was).
  bool ConnectAndWait(int timeoutMs, const Waker* waker = nullptr);
  bool IsConnected() const;
  int LastErrorCode() const;

  // Moves a pending connect or TLS handshake on and reads all the peer has sent so far.
  void Poll();
  // The same, but stops reading once `limit` bytes are buffered; the rest waits for the next
  // call (see HasUnreadTls for data the socket no longer shows as readable).
  void Poll(size_t limit);
  // TLS data already taken from the socket but not yet read: waiting on the socket would
  // not see it.
  bool HasUnreadTls() const;
  // Waits until data arrives (already buffered counts), the connection fails or closes,
  // or `timeoutMs` passes; polls before returning. True when bytes are buffered.
  bool WaitForData(int timeoutMs);

  size_t BytesAvailable() const;
  // The buffered bytes, not taken; valid until the socket is polled or read.
  std::string_view Lookahead() const;
  std::string Read(size_t count);  // takes up to count buffered bytes
  std::string ReadAll();           // takes every buffered byte
  // Takes every buffered byte and whatever the peer has sent meanwhile, appended to `out`
  // without a buffer in between: a caller that keeps `out` keeps its memory too. The bytes
  // appended.
  size_t ReadInto(std::string& out);
  // The same, but reads from the peer only while `out` holds fewer than `limit` bytes: a
  // caller that hands the bytes on holds no more than it can pass.
  size_t ReadInto(std::string& out, size_t limit);

  // Sends all of `data`; a failure sets the error code. Waits at most `timeoutMs` for room.
  bool Write(std::string_view data, int timeoutMs = 60000);
  // Sends what the connection takes of `data` now, without waiting; the bytes sent. A failure
  // sets the error code. Over TLS, bytes not taken must be offered again first, as they
  // stand (more may follow them), before anything else is written.
  size_t WriteSome(std::string_view data);
  // Sends the pieces in order as if they were one text, without joining them first.
  bool Write(std::initializer_list<std::string_view> pieces, int timeoutMs = 60000);
  bool Write(const std::vector<std::string_view>& pieces, int timeoutMs = 60000);
  void Close();
  // Every later wait of this socket (a write's wait for room, WaitForData, ConnectAndWait)
  // also ends at once when `waker` is woken; a write ended so fails with kStopped. The waker
  // outlives the socket's waits.
  void WakeWith(const Waker* waker);

  std::string PeerAddress() const;
  int Handle() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// Wakes a thread that sleeps in WaitReadable, from any thread (a stop request, say).
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void Wake();
  // Takes back a wake that came, so that the next wait sleeps again.
  void Clear();

 private:
  friend struct WaitAccess;
  int m_fd = -1;
};

// One socket a wait looks at: with `data` false only its hang-up or failure wakes the wait
// (data it sends meanwhile waits for later); with `room`, also room to send more. `ready`
// tells what woke.
struct WaitItem {
  const TcpSocket* socket = nullptr;
  bool data = true;
  bool ready = false;
  bool room = false;
};
// Sleeps until a socket has something to read (bytes buffered or TLS data already taken in
// count at once), hangs up or fails, the waker is woken, or `timeoutMs` passes (-1: no limit).
// It never looks without sleeping: a peer that sends in small pieces would cost a core. The
// number of ready sockets; -1 when one has no connection to wait on.
int WaitReadable(std::vector<WaitItem>& items, int timeoutMs, const Waker* waker = nullptr);
// Sleeps until a pending connect may move on: the TCP connection completes (or fails) or,
// once it stands, the peer answers the TLS handshake; at most `timeoutMs`. Whether the TCP
// connection stands.
bool WaitConnectStep(const TcpSocket& socket, bool tcpConnected, int timeoutMs, const Waker* waker = nullptr);

// A UDP socket connected to one numeric address: the kernel takes datagrams from that peer
// only. Sends never raise SIGPIPE.
class UdpPeer {
 public:
  enum class Result {
    kOk,
    kNotNumeric,  // the host is a name, not an address
    kFailed,
    kNothingYet,  // no datagram came in the time given (or the wait was interrupted)
    kRefused,     // nothing takes datagrams at the peer
  };
  UdpPeer() = default;
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  Result Open(const std::string& host, int port);
  // Sends one datagram whole.
  Result Send(std::string_view datagram);
  // Waits up to `timeoutMs` for one datagram and puts it in `out`.
  Result Receive(std::string& out, int timeoutMs);

 private:
  int m_fd = -1;
};

// The text of an IPv6 address given as its 16 bytes ("2001:db8::1"); "" for another length.
std::string IPv6Text(std::string_view bytes);

// Whether the text is a loopback address (127.0.0.0/8, ::1) or "localhost".
bool IsLoopbackHost(const std::string& host);
// Whether an interface other than loopback is up and running with an address.
bool HasNetworkInterfaceUp();

// Listens on 127.0.0.1 and ::1 (whichever exist) on one port.
class TcpListener {
 public:
  TcpListener();
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  // The listening socket moves with its backlog: clients that connected and were not accepted
  // yet wait on. The one moved from no longer listens.
  TcpListener(TcpListener&& other);
  TcpListener& operator=(TcpListener&& other);

  // Port 0 picks a free port (see Port()). False with LastErrorCode() set on failure.
  bool Listen(int port);
  bool IsListening() const;
  int Port() const;
  int LastErrorCode() const;
  // Waits up to `timeoutMs` for a connection (or until the waker is woken); null when none came.
  std::unique_ptr<TcpSocket> Accept(int timeoutMs, const Waker* waker = nullptr);
  void StopListening();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace platform
