/*
 * Carries the process's network traffic: outgoing TCP connections, plain or over TLS with OpenSSL,
 * a listener on the loopback addresses, connected UDP and the waits that go with them. TCP sockets
 * do not block; a connection moves through connect, optional handshake and connected state one
 * step at a time, driven by repeated calls of Poll or by a loop that polls against a deadline.
 * Received bytes gather in a buffer until the caller takes them, and the first error stays until
 * the next Connect. A Waker's descriptor is polled beside the sockets, so that another thread can
 * end a wait. TLS clients share one context, made anew when the extra CA path changes.
 */
#include "platform/Net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/Diagnostics.h"
#include "platform/Environment.h"
#include "platform/SharedValue.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// The signal's disposition belongs to the whole process, so the static initializer sets it once,
// whichever thread makes the first socket or listener. A write to a closed connection then fails
// with an error instead of ending the process.
void IgnoreSigpipe() {
  // TLS writes go through write(2), which cannot take MSG_NOSIGNAL.
  static const bool done = [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
    return true;
  }();
  (void)done;
}

// Guards g_ctx and g_ctxCA, which change together: the context and the CA path it was made with.
std::mutex g_caMutex;
SharedValue<const std::string> g_extraCA;
SSL_CTX* g_ctx = nullptr;
std::string g_ctxCA;

// A path set by SetExtraCAFile wins over the environment's; an empty one counts as not set.
std::string ExtraCA() {
  if (const auto ca = g_extraCA.load(); ca && !ca->empty()) return *ca;
  return env::CAFile().value_or("");
}

// One client context per extra CA file; contexts are reference counted by OpenSSL.
SSL_CTX* ClientContext() {
  std::string ca = ExtraCA();
  std::lock_guard<std::mutex> lock(g_caMutex);
  if (g_ctx != nullptr && g_ctxCA == ca) {
    // The caller gets a reference of its own and must free it; g_ctx keeps another, so a context
    // replaced here lives on until its last connection ends.
    SSL_CTX_up_ref(g_ctx);
    return g_ctx;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Verification is on for the chain; that the certificate is for the right host is checked only
  // because StartTls names the host.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_default_verify_paths(ctx);
  // The extra file adds to the system's authorities. When it cannot be loaded, connections go on
  // with the system's alone.
  if (!ca.empty() && SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1)
    Log("TLS: cannot load CA file " + ca);
  // Partial writes let SSL_write return after a record instead of the whole block. The moving
  // buffer lets a send that could not finish be offered again from another address, as a caller of
  // WriteSome may do.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (g_ctx != nullptr) SSL_CTX_free(g_ctx);
  g_ctx = ctx;
  g_ctxCA = ca;
  SSL_CTX_up_ref(ctx);
  return ctx;
}

// Never negative, since poll would take that as a wait without end. Part milliseconds are dropped:
// 1.5 ms left gives 1, and 0.9 ms gives 0, which the callers take as expired.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

}  // namespace

// Takes effect with the next TLS handshake begun; connections already under way keep their
// context.
void SetExtraCAFile(const std::string& path) { g_extraCA.store(std::make_shared<const std::string>(path)); }

struct TcpSocket::Impl {
  enum class State { Idle, Connecting, Handshaking, Connected, Closed };
  // Goes from Idle to Connecting, then through Handshaking when secure, to Connected. A connection
  // lost later stays Connected with `error` set, so both must be looked at, as IsConnected does.
  State state = State::Idle;
  int fd = -1;
  SSL* ssl = nullptr;
  std::string buffer;
  int error = kNoError;
  // The addresses the name resolved to, with their lengths at the same index; nextAddr is the
  // first one not tried yet.
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> addrLens;
  size_t nextAddr = 0;
  bool wantWrite = false;  // the TLS handshake waits for room to write
  // Borrowed from the Waker and not closed here, so the Waker must outlive the waits. Close and
  // Connect leave it set.
  int wakeFd = -1;         // a wake of it ends every wait (WakeWith)
  static constexpr size_t kJoinLimit = 16384;  // TLS pieces up to one record are joined
  static constexpr size_t kMaxPieces = 64;      // iovecs per send

  ~Impl() { Close(); }

  // May be called again at any time. The buffer and the error are left alone, so bytes already
  // received can still be read after it.
  void Close() {
    if (ssl != nullptr) {
      // Tells the peer that the stream ends here, without waiting for its answer. OpenSSL forbids
      // this call after a fatal error and it has no meaning before the handshake is done.
      if (state == State::Connected && error == kNoError) SSL_shutdown(ssl);
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    state = State::Closed;
  }

  // Before the connection stands, the socket is let go at once. Once connected, only the error is
  // noted and the descriptor stays until Close.
  void Fail(int code) {
    if (error == kNoError) error = code;
    if (fd >= 0 && state != State::Connected) {
      if (ssl != nullptr) {
        SSL_free(ssl);
        ssl = nullptr;
      }
      ::close(fd);
      fd = -1;
      state = State::Closed;
    }
  }

  // Starts a non-blocking connect to the next address; false when none is left.
  bool TryNextAddress() {
    while (nextAddr < addrs.size()) {
      const auto& a = addrs[nextAddr];
      socklen_t len = addrLens[nextAddr];
      ++nextAddr;
      // The socket of the attempt before. A failed connect below leaves its socket open too, for
      // the next turn or for Fail to close.
      if (fd >= 0) ::close(fd);
      fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      // The machine may lack this address family; the next address may be of another.
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // EINPROGRESS is the usual answer of a non-blocking connect; Step learns the outcome later.
      // A refusal known at once moves on to the next address.
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), len) == 0 || errno == EINPROGRESS) {
        state = State::Connecting;
        return true;
      }
    }
    return false;
  }

  void StartTls(const std::string& host) {
    SSL_CTX* ctx = ClientContext();
    ssl = ctx ? SSL_new(ctx) : nullptr;
    // SSL_new took its own reference, so the one from ClientContext is given back.
    if (ctx) SSL_CTX_free(ctx);
    if (ssl == nullptr) return Fail(kTlsError);
    SSL_set_fd(ssl, fd);
    in6_addr a6;
    in_addr a4;
    // An address literal is checked against the addresses in the certificate, and no server name
    // is sent, since that extension carries host names only. A name is both sent, so that the
    // server can pick its certificate, and checked.
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      SSL_set1_host(ssl, host.c_str());
    }
    state = State::Handshaking;
  }

  void Handshake() {
    // SSL_get_error also looks at this thread's error queue: an entry left by an earlier call
    // would turn a plain "try again" into a failure. The same holds before each SSL_read and
    // SSL_write.
    ERR_clear_error();
    int rc = SSL_connect(ssl);
    if (rc == 1) {
      state = State::Connected;
      return;
    }
    int e = SSL_get_error(ssl, rc);
    // Not finished: Events then asks poll for the direction noted here, and the next Step calls
    // SSL_connect again.
    if (e == SSL_ERROR_WANT_READ) {
      wantWrite = false;
      return;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
      wantWrite = true;
      return;
    }
    long verify = SSL_get_verify_result(ssl);
    Log(std::string("TLS handshake failed: ") +
        (verify != X509_V_OK ? X509_verify_cert_error_string(verify) : ERR_reason_error_string(ERR_peek_error()) ?: "closed"));
    // Ends the whole attempt: further addresses are tried only when the TCP connect fails, not
    // after a failed handshake.
    Fail(kTlsError);
  }

  // Appends what the peer sent to `dst` until it holds `limit` bytes or nothing is left.
  void ReadWaiting(std::string& dst, size_t limit) {
    char chunk[65536];
    // The limit is looked at before each read, not within it, so `dst` can end up past it: with a
    // limit of 100000 on a plain socket, two full chunks leave 131072 bytes.
    while (dst.size() < limit) {
      ssize_t n;
      if (ssl != nullptr) {
        ERR_clear_error();
        int rc = SSL_read(ssl, chunk, sizeof chunk);
        if (rc > 0) {
          dst.append(chunk, static_cast<size_t>(rc));
          continue;
        }
        int e = SSL_get_error(ssl, rc);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
        error = error ? error : kLostConnection;  // closed, or a TLS failure mid-stream
        return;
      }
      n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        dst.append(chunk, static_cast<size_t>(n));
        // A short read emptied the socket: asking again would only say so.
        if (static_cast<size_t>(n) < sizeof chunk) return;
        continue;
      }
      // The peer closed its side. What was appended before stays in `dst`; only the error tells of
      // the end.
      if (n == 0) {
        error = error ? error : kLostConnection;
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      error = error ? error : kLostConnection;
      return;
    }
  }

  // Moves a connect or handshake on; with `read`, also takes in what the peer sent.
  void Step(const std::string& host, bool secure, bool read = true, size_t limit = SIZE_MAX) {
    if (state == State::Connecting) {
      pollfd p{fd, POLLOUT, 0};
      // Looks without waiting: the callers do the waiting, and a connect still under way just
      // returns.
      if (::poll(&p, 1, 0) <= 0) return;
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      // A writable socket only means that the connect ended; SO_ERROR says how. On a failure the
      // next address gets its turn, and the error is reported only when none is left.
      if (soerr != 0) {
        if (!TryNextAddress()) Fail(soerr == ECONNREFUSED ? kConnectionRefused : kLostConnection);
        return;
      }
      // Falls through on purpose: one call may finish the connect, begin the handshake and read
      // what is there.
      if (secure) StartTls(host);
      else state = State::Connected;
    }
    if (state == State::Handshaking) Handshake();
    if (read && state == State::Connected && error == kNoError) ReadWaiting(buffer, limit);
  }

  // Sends the pieces in order: plain sockets in one gathered send per turn, TLS piece by
  // piece (small pieces joined, so that they do not each make a record).
  bool WritePieces(const std::string_view* pieces, size_t count, int timeoutMs) {
    if (state != State::Connected || error != kNoError) {
      if (error == kNoError) error = kInvalidState;
      return false;
    }
    // One deadline for all the pieces together, not one for each.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string joined;
    if (ssl != nullptr && count > 1) {
      size_t total = 0;
      for (size_t i = 0; i < count; ++i) total += pieces[i].size();
      if (total <= kJoinLimit) {
        joined.reserve(total);
        for (size_t i = 0; i < count; ++i) joined += pieces[i];
        // Null marks that `joined` stands for the pieces. A 200-byte head and a 1000-byte body
        // make 1200 bytes, within kJoinLimit, and go out in one write; with a 20000-byte body they
        // are sent one by one. An empty list may come with a null pointer as well, and then sends
        // nothing and succeeds.
        pieces = nullptr;
      }
    }
    if (pieces == nullptr) {
      const std::string_view one(joined);
      return SendPieces(&one, 1, deadline);
    }
    return SendPieces(pieces, count, deadline);
  }

  bool SendPieces(const std::string_view* pieces, size_t count, Clock::time_point deadline) {
    size_t piece = 0, sent = 0;  // the piece under way and how much of it went out
    while (piece < count) {
      // Skips empty pieces as well as finished ones, so the piece offered below has at least one
      // byte left.
      if (sent == pieces[piece].size()) {
        ++piece;
        sent = 0;
        continue;
      }
      // TLS may have to read before it can write, so the direction to wait for is chosen anew each
      // turn.
      short wait = POLLOUT;
      if (ssl != nullptr) {
        const std::string_view data = pieces[piece];
        ERR_clear_error();
        // The cap keeps the length within an int. After a wait, the same piece and offset give the
        // same length again, as OpenSSL requires of a repeated write.
        int rc = SSL_write(ssl, data.data() + sent, static_cast<int>(std::min<size_t>(data.size() - sent, 1 << 20)));
        if (rc > 0) {
          sent += static_cast<size_t>(rc);
          continue;
        }
        int e = SSL_get_error(ssl, rc);
        if (e == SSL_ERROR_WANT_READ) wait = POLLIN;
        else if (e != SSL_ERROR_WANT_WRITE) {
          error = kLostConnection;
          return false;
        }
      } else {
        iovec iov[kMaxPieces];
        size_t n = 0;
        for (size_t i = piece; i < count && n < kMaxPieces; ++i) {
          // Only the piece under way has a part that went out already; the later ones go whole.
          const size_t skip = i == piece ? sent : 0;
          if (pieces[i].size() == skip) continue;
          iov[n].iov_base = const_cast<char*>(pieces[i].data() + skip);
          iov[n].iov_len = pieces[i].size() - skip;
          ++n;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = n;
        ssize_t done = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (done > 0) {
          auto left = static_cast<size_t>(done);
          // The kernel may stop anywhere in the pieces. With pieces of 100, 0 and 50 bytes and 120
          // sent, the first uses up 100, the empty one nothing, and the third is left with `sent`
          // at 20.
          while (left > 0) {  // move on over what went out
            const size_t rest = pieces[piece].size() - sent;
            if (left < rest) {
              sent += left;
              left = 0;
            } else {
              left -= rest;
              ++piece;
              sent = 0;
            }
          }
          continue;
        }
        if (done < 0 && errno == EINTR) continue;
        if (done < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          error = kLostConnection;
          return false;
        }
      }
      int left = RemainingMs(deadline);
      // Reported as a lost connection, since part of the data may have gone out. With a timeout of
      // 0 the socket is still offered the data once before this.
      if (left == 0) {
        error = kLostConnection;
        return false;
      }
      pollfd p[2] = {{fd, wait, 0}, {wakeFd, POLLIN, 0}};
      ::poll(p, wakeFd >= 0 ? 2 : 1, left);
      // The wake is not taken off here: other waits on the same Waker end too, until its Clear.
      // With no waker the entry is not polled and its revents stay 0.
      if (p[1].revents & POLLIN) {
        error = kStopped;
        return false;
      }
    }
    return true;
  }

  // Sends what the socket takes now (TLS up to the same piece size as SendPieces, so that a
  // send offered again after either is no shorter).
  size_t SendSome(std::string_view data) {
    // A result of 0 may also mean that the socket is full; LastErrorCode tells the two apart.
    if (state != State::Connected || error != kNoError) {
      if (error == kNoError) error = kInvalidState;
      return 0;
    }
    size_t sent = 0;
    while (sent < data.size()) {
      if (ssl != nullptr) {
        ERR_clear_error();
        int rc = SSL_write(ssl, data.data() + sent, static_cast<int>(std::min<size_t>(data.size() - sent, 1 << 20)));
        if (rc > 0) {
          sent += static_cast<size_t>(rc);
          continue;
        }
        int e = SSL_get_error(ssl, rc);
        // Wanting to read or write is no failure: the caller gets the count so far and offers the
        // rest later.
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) error = kLostConnection;
        break;
      }
      ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      error = kLostConnection;
      break;
    }
    return sent;
  }

  // What to poll for so that the next Step can get further.
  short Events() const {
    if (state == State::Connecting) return POLLOUT;
    if (state == State::Handshaking) return wantWrite ? POLLOUT : POLLIN;
    return POLLIN;
  }
};

// Gives the socket code the waker's descriptor, or -1 without a waker, which the waits take as
// nothing to watch.
struct WaitAccess {
  static int Handle(const Waker* waker) { return waker != nullptr ? waker->m_fd : -1; }
};

TcpSocket::TcpSocket() : m_impl(std::make_unique<Impl>()) { IgnoreSigpipe(); }
TcpSocket::~TcpSocket() = default;

// Takes over the descriptor, which the socket closes from now on. The connection is plain and
// counts as connected at once, with no connect or handshake to go through.
std::unique_ptr<TcpSocket> TcpSocket::FromAccepted(int fd) {
  auto s = std::make_unique<TcpSocket>();
  SetNonBlocking(fd);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  s->m_impl->fd = fd;
  s->m_impl->state = Impl::State::Connected;
  return s;
}

// Starts over from whatever state the socket is in. The name lookup blocks; the connect itself is
// only begun here and is moved on by Poll or ConnectAndWait.
void TcpSocket::Connect() {
  m_impl->Close();
  m_impl->state = Impl::State::Idle;
  m_impl->error = kNoError;
  m_impl->buffer.clear();
  m_impl->addrs.clear();
  m_impl->addrLens.clear();
  m_impl->nextAddr = 0;
  if (Port <= 0 || Port > 65535) return m_impl->Fail(kInvalidPort);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (Address.empty() || ::getaddrinfo(Address.c_str(), std::to_string(Port).c_str(), &hints, &res) != 0) {
    return m_impl->Fail(kNameResolutionError);
  }
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    m_impl->addrs.push_back(ss);
    m_impl->addrLens.push_back(ai->ai_addrlen);
  }
  ::freeaddrinfo(res);
  if (!m_impl->TryNextAddress()) m_impl->Fail(kConnectionRefused);
}

bool TcpSocket::ConnectAndWait(int timeoutMs, const Waker* waker) {
  Connect();
  // Counted from after Connect, so the time of the name lookup comes on top of the timeout.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // A waker passed in replaces the one set by WakeWith for this call only.
  const int wakeFd = waker != nullptr ? WaitAccess::Handle(waker) : m_impl->wakeFd;
  while (m_impl->error == kNoError && m_impl->state != Impl::State::Connected) {
    int left = RemainingMs(deadline);
    if (left == 0) {
      m_impl->Fail(kConnectTimeout);
      break;
    }
    pollfd p[2] = {{m_impl->fd, m_impl->Events(), 0}, {wakeFd, POLLIN, 0}};
    ::poll(p, wakeFd >= 0 ? 2 : 1, left);
    // A wake closes the socket without noting an error: the result is false while LastErrorCode
    // stays kNoError.
    if (p[1].revents & POLLIN) {
      m_impl->Close();
      break;
    }
    // Only the connection itself here: a peer that answers and hangs up at once was still
    // connected, and its bytes and close are seen by the next Poll.
    if (m_impl->fd >= 0) m_impl->Step(Address, Secure, false);
  }
  return IsConnected();
}

bool TcpSocket::IsConnected() const { return m_impl->state == Impl::State::Connected && m_impl->error == kNoError; }

int TcpSocket::LastErrorCode() const { return m_impl->error; }

void TcpSocket::Poll() { Poll(SIZE_MAX); }

void TcpSocket::Poll(size_t limit) {
  if (m_impl->fd < 0) return;
  m_impl->Step(Address, Secure, true, limit);
}

// Bytes that OpenSSL has decrypted but not handed out are no longer in the kernel's socket, so
// poll would not report them.
bool TcpSocket::HasUnreadTls() const { return m_impl->ssl != nullptr && SSL_pending(m_impl->ssl) > 0; }

bool TcpSocket::WaitForData(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    Poll();
    // Looked at before the error, so that bytes which came just before the peer hung up still
    // count.
    if (!m_impl->buffer.empty()) return true;
    if (m_impl->error != kNoError || m_impl->fd < 0) return false;
    if (m_impl->ssl != nullptr && SSL_pending(m_impl->ssl) > 0) continue;
    int left = RemainingMs(deadline);
    if (left == 0) return false;
    pollfd p[2] = {{m_impl->fd, m_impl->Events(), 0}, {m_impl->wakeFd, POLLIN, 0}};
    ::poll(p, m_impl->wakeFd >= 0 ? 2 : 1, left);
    // Woken: one last look takes in what arrived meanwhile, and the wait ends either way.
    if (p[1].revents & POLLIN) {
      Poll();
      return !m_impl->buffer.empty();
    }
  }
}

size_t TcpSocket::BytesAvailable() const { return m_impl->buffer.size(); }

// The view points into the buffer: a Poll or a read may move or remove the bytes under it.
std::string_view TcpSocket::Lookahead() const { return m_impl->buffer; }

std::string TcpSocket::Read(size_t count) {
  count = std::min(count, m_impl->buffer.size());
  std::string out = m_impl->buffer.substr(0, count);
  m_impl->buffer.erase(0, count);
  return out;
}

std::string TcpSocket::ReadAll() {
  std::string out;
  out.swap(m_impl->buffer);
  return out;
}

size_t TcpSocket::ReadInto(std::string& out) { return ReadInto(out, SIZE_MAX); }

// Bytes from earlier polls come first, then what waits in the socket, so the order of the stream
// is kept. `limit` counts what `out` held before the call too, while the result counts only the
// bytes added.
size_t TcpSocket::ReadInto(std::string& out, size_t limit) {
  const size_t before = out.size();
  std::string& buffer = m_impl->buffer;
  if (!buffer.empty()) {
    // Hands over the whole buffer instead of copying it, unless `out` already has the room: its
    // allocation is then kept for use again.
    if (out.empty() && out.capacity() < buffer.size()) out.swap(buffer);
    else out += buffer;
    buffer.clear();
  }
  if (m_impl->fd >= 0) {
    if (m_impl->state == Impl::State::Connected) {
      if (m_impl->error == kNoError) m_impl->ReadWaiting(out, limit);
    } else {
      m_impl->Step(Address, Secure);
      out += buffer;
      buffer.clear();
    }
  }
  return out.size() - before;
}

bool TcpSocket::Write(std::string_view data, int timeoutMs) { return Write({data}, timeoutMs); }

bool TcpSocket::Write(std::initializer_list<std::string_view> pieces, int timeoutMs) {
  return m_impl->WritePieces(pieces.begin(), pieces.size(), timeoutMs);
}

bool TcpSocket::Write(const std::vector<std::string_view>& pieces, int timeoutMs) {
  return m_impl->WritePieces(pieces.data(), pieces.size(), timeoutMs);
}

size_t TcpSocket::WriteSome(std::string_view data) { return m_impl->SendSome(data); }

void TcpSocket::Close() { m_impl->Close(); }

// Takes the 16 bytes of an address in network order; another length gives an empty string.
std::string IPv6Text(std::string_view bytes) {
  in6_addr address{};
  if (bytes.size() != sizeof address) return {};
  std::memcpy(&address, bytes.data(), sizeof address);
  char buf[INET6_ADDRSTRLEN] = {0};
  return inet_ntop(AF_INET6, &address, buf, sizeof buf) != nullptr ? buf : std::string();
}

std::string TcpSocket::PeerAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (m_impl->fd < 0 || ::getpeername(m_impl->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  else inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  return buf;
}

int TcpSocket::Handle() const { return m_impl->fd; }

void TcpSocket::WakeWith(const Waker* waker) { m_impl->wakeFd = WaitAccess::Handle(waker); }

Waker::Waker() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
Waker::~Waker() {
  if (m_fd >= 0) ::close(m_fd);
}
// Wakes add up in the counter, which stays readable until Clear: a wake that comes before a wait
// is not lost, and several are cleared by one read.
void Waker::Wake() {
  const uint64_t one = 1;
  if (m_fd >= 0) [[maybe_unused]] auto ignored = ::write(m_fd, &one, sizeof one);
}
void Waker::Clear() {
  uint64_t count = 0;
  if (m_fd >= 0) [[maybe_unused]] auto ignored = ::read(m_fd, &count, sizeof count);
}

// Returns how many items are ready, 0 on a timeout, a wake or an interruption, and -1 when a
// socket is closed.
int WaitReadable(std::vector<WaitItem>& items, int timeoutMs, const Waker* waker) {
  int ready = 0;
  for (WaitItem& item : items) {
    // Bytes already taken from the kernel would not end a poll, so they are looked for first, and
    // only for items that want data.
    item.ready = item.data && (item.socket->BytesAvailable() > 0 || item.socket->HasUnreadTls());
    ready += item.ready ? 1 : 0;
    if (item.socket->Handle() < 0) return -1;
  }
  if (ready > 0) return ready;
  std::vector<pollfd> fds;
  for (const WaitItem& item : items)
    fds.push_back({item.socket->Handle(), static_cast<short>((item.data ? POLLIN : POLLRDHUP) | (item.room ? POLLOUT : 0)), 0});
  const int wakeFd = WaitAccess::Handle(waker);
  // Goes last, so that the entries before it keep the index of their items.
  if (wakeFd >= 0) fds.push_back({wakeFd, POLLIN, 0});
  const int n = ::poll(fds.data(), fds.size(), timeoutMs);
  if (n < 0) return 0;  // interrupted: the caller looks again
  ready = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    // Errors and hang-ups count as ready too, so that the caller goes to the socket and finds
    // them.
    items[i].ready = fds[i].revents != 0;
    ready += items[i].ready ? 1 : 0;
  }
  return ready;
}

// Returns whether the TCP connect has completed, which the caller passes back as `tcpConnected`
// next time. The socket itself is not moved on here.
bool WaitConnectStep(const TcpSocket& socket, bool tcpConnected, int timeoutMs, const Waker* waker) {
  const int fd = socket.Handle();
  if (fd < 0) return tcpConnected;
  // Until the TCP connect completes the socket turns writable; after it (TLS) the server's
  // handshake answer makes it readable.
  pollfd fds[2] = {{fd, static_cast<short>(tcpConnected ? POLLIN : POLLOUT), 0}, {WaitAccess::Handle(waker), POLLIN, 0}};
  ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeoutMs);
  if (tcpConnected) return true;
  // Asked again because the wait may have ended by a wake or the timeout; only the socket's own
  // state decides.
  pollfd now{fd, POLLOUT, 0};
  return ::poll(&now, 1, 0) > 0 && (now.revents & POLLOUT);
}

UdpPeer::~UdpPeer() {
  if (m_fd >= 0) ::close(m_fd);
}

UdpPeer::Result UdpPeer::Open(const std::string& host, int port) {
  addrinfo hints{};
  // Only literal addresses are taken, so no name lookup can block here.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) return Result::kNotNumeric;
  if (m_fd >= 0) ::close(m_fd);
  m_fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Connecting a UDP socket sends nothing: it fixes the peer, so that datagrams from others are
  // dropped and a refusal by the peer's machine is reported to Receive.
  const bool connected = m_fd >= 0 && ::connect(m_fd, found->ai_addr, found->ai_addrlen) == 0;
  ::freeaddrinfo(found);
  return connected ? Result::kOk : Result::kFailed;
}

UdpPeer::Result UdpPeer::Send(std::string_view datagram) {
  if (m_fd < 0) return Result::kFailed;
  const ssize_t sent = ::send(m_fd, datagram.data(), datagram.size(), MSG_NOSIGNAL);
  return sent == static_cast<ssize_t>(datagram.size()) ? Result::kOk : Result::kFailed;
}

UdpPeer::Result UdpPeer::Receive(std::string& out, int timeoutMs) {
  if (m_fd < 0) return Result::kFailed;
  pollfd p{m_fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return Result::kNothingYet;
  // Room for the largest UDP datagram, since recv would cut off what does not fit. An empty
  // datagram is a valid result: kOk with `out` empty.
  out.resize(65535);
  const ssize_t n = ::recv(m_fd, out.data(), out.size(), 0);
  if (n < 0) {
    out.clear();
    if (errno == EINTR || errno == EAGAIN) return Result::kNothingYet;
    return errno == ECONNREFUSED ? Result::kRefused : Result::kFailed;
  }
  out.resize(static_cast<size_t>(n));
  return Result::kOk;
}

bool IsLoopbackHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
    std::string lower = host;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // No name is looked up: of the names, only "localhost" in any case counts.
    return lower == "localhost";
  }
  bool loopback = false;
  if (found->ai_family == AF_INET) {
    loopback = (ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr) >> 24) == 127;
  } else if (found->ai_family == AF_INET6) {
    loopback = IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr);
  }
  ::freeaddrinfo(found);
  return loopback;
}

bool HasNetworkInterfaceUp() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool up = false;
  for (ifaddrs* i = list; i != nullptr && !up; i = i->ifa_next) {
    // An interface may be listed without an address.
    if (i->ifa_addr == nullptr) continue;
    const int family = i->ifa_addr->sa_family;
    const unsigned flags = i->ifa_flags;
    up = (family == AF_INET || family == AF_INET6) && (flags & IFF_UP) && (flags & IFF_RUNNING) &&
         !(flags & IFF_LOOPBACK);
  }
  ::freeifaddrs(list);
  return up;
}

struct TcpListener::Impl {
  std::vector<int> fds;
  int port = 0;
  int error = kNoError;

  void Close() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
  ~Impl() { Close(); }

  // Binds one loopback address; errno is kept for the caller.
  int Bind(int family, int p) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(p));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(p));
      a.sin6_addr = in6addr_loopback;
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || ::listen(fd, 16) != 0) {
      // close may change errno, from which Listen tells a port in use from other failures.
      int saved = errno;
      ::close(fd);
      errno = saved;
      return -1;
    }
    return fd;
  }
};

TcpListener::TcpListener() : m_impl(std::make_unique<Impl>()) { IgnoreSigpipe(); }
TcpListener::~TcpListener() = default;
// The moved-from listener gets a fresh Impl, so its methods can still be called without meeting a
// null pointer.
TcpListener::TcpListener(TcpListener&& other) : m_impl(std::exchange(other.m_impl, std::make_unique<Impl>())) {}
TcpListener& TcpListener::operator=(TcpListener&& other) {
  if (this != &other) m_impl = std::exchange(other.m_impl, std::make_unique<Impl>());
  return *this;
}

bool TcpListener::Listen(int port) {
  m_impl->Close();
  m_impl->error = kNoError;
  if (port < 0 || port > 65535) {
    m_impl->error = kInvalidPort;
    return false;
  }
  int fd4 = m_impl->Bind(AF_INET, port);
  if (fd4 < 0) {
    m_impl->error = errno == EADDRINUSE ? kAddressInUse : kOpenDriverError;
    return false;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd4, reinterpret_cast<sockaddr*>(&bound), &len);
  // With port 0 the system picked one; it is read back so that Port can tell it and ::1 is bound
  // to the same number.
  m_impl->port = ntohs(bound.sin_port);
  m_impl->fds.push_back(fd4);
  // ::1 as well where the machine has IPv6; its absence is no failure.
  int fd6 = m_impl->Bind(AF_INET6, m_impl->port);
  if (fd6 >= 0) m_impl->fds.push_back(fd6);
  return true;
}

bool TcpListener::IsListening() const { return !m_impl->fds.empty(); }
int TcpListener::Port() const { return m_impl->port; }
int TcpListener::LastErrorCode() const { return m_impl->error; }

std::unique_ptr<TcpSocket> TcpListener::Accept(int timeoutMs, const Waker* waker) {
  if (m_impl->fds.empty()) return nullptr;
  std::vector<pollfd> p;
  for (int fd : m_impl->fds) p.push_back({fd, POLLIN, 0});
  const int wakeFd = WaitAccess::Handle(waker);
  if (wakeFd >= 0) p.push_back({wakeFd, POLLIN, 0});
  if (::poll(p.data(), p.size(), timeoutMs) <= 0) return nullptr;
  // The waker's entry lies past these, so a wake alone gives nullptr. When both addresses have a
  // client waiting, one is accepted and the other stays queued for the next call.
  for (size_t i = 0; i < m_impl->fds.size(); ++i) {
    const pollfd& e = p[i];
    if ((e.revents & POLLIN) == 0) continue;
    // The listening sockets do not block, so a client that went away since the poll gives an error
    // here rather than a hang.
    int c = ::accept4(e.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) return TcpSocket::FromAccepted(c);
  }
  return nullptr;
}

void TcpListener::StopListening() { m_impl->Close(); }

}  // namespace platform
