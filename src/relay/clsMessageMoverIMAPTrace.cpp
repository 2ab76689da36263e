// The IMAP relay's session trace: lines gathered while the session relays and written when it
// would wait, long answers on a writer thread of their own; passwords and AUTHENTICATE
// exchanges masked.
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "core/modLog.h"
#include "relay/ImapRelayShared.h"
#include "relay/clsMessageMoverIMAP.h"

using namespace imaprelay;

namespace {
constexpr size_t kTracePieceBytes = 16384;  // data kept apart in the trace from here
// A flush this large is written by the writer thread, so that the session goes on at once.
constexpr size_t kWriteInBackgroundBytes = 65536;
// While the writer has more than this still to write, the session waits for it: a disk
// slower than the connections never has the trace pile up in memory.
constexpr size_t kMostUnwrittenBytes = 8 << 20;
// Before the client gets more, the trace before its request is written, unless this much is
// still to be written: the client does not wait for a long answer's trace.
constexpr size_t kSettleBytes = 65536;
}  // namespace

// Appends the trace handed over to it on a thread of its own, in the order handed over, so
// that a session relaying a long answer need not stop to write it. Its end writes whatever
// is left.
class clsMessageMoverIMAP::TraceWriter {
 public:
  explicit TraceWriter(std::shared_ptr<modHelpers::SessionLog> log)
      : m_log(std::move(log)), m_thread([this] { Run(); }) {}
  ~TraceWriter() {
    {
      std::lock_guard lock(m_mutex);
      m_bDone = true;
    }
    m_wake.notify_one();
    m_thread.join();
  }
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  // One flush: pieces that together make the text of one append, `bytes` in all.
  void Add(std::vector<std::string>&& pieces, size_t bytes) {
    {
      std::lock_guard lock(m_mutex);
      m_queue.push_back(std::move(pieces));
      ++m_nAdded;
      m_nQueuedBytes += bytes;
      m_nPendingBytes += bytes;
    }
    m_wake.notify_one();
  }
  // How many flushes were handed over so far.
  uint64_t Added() {
    std::lock_guard lock(m_mutex);
    return m_nAdded;
  }
  // Every flush handed over is written.
  bool Idle() {
    std::lock_guard lock(m_mutex);
    return m_nWritten == m_nAdded;
  }
  // Until no more than `atMost` bytes are still to be written.
  void WaitUnwrittenAtMost(size_t atMost) {
    std::unique_lock lock(m_mutex);
    m_written.wait(lock, [&] { return m_nPendingBytes <= atMost; });
  }
  // Until the first `count` flushes are written, if no more than `atMost` bytes are still to
  // be written.
  void WaitWritten(uint64_t count, size_t atMost) {
    std::unique_lock lock(m_mutex);
    if (m_nPendingBytes > atMost) return;
    m_written.wait(lock, [&] { return m_nWritten >= count; });
  }

 private:
  void Run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [&] { return m_bDone || !m_queue.empty(); });
      if (m_queue.empty()) return;
      std::vector<std::vector<std::string>> batch;
      batch.swap(m_queue);
      const size_t bytes = m_nQueuedBytes;
      m_nQueuedBytes = 0;
      lock.unlock();
      Write(batch);
      lock.lock();
      m_nWritten += batch.size();
      m_nPendingBytes -= bytes;
      m_written.notify_all();
    }
  }
  // Flushes waiting together go out in one append: each one's text and its line end.
  void Write(const std::vector<std::vector<std::string>>& batch) const {
    try {
      std::vector<std::string_view> pieces;
      for (size_t i = 0; i < batch.size(); ++i) {
        if (i > 0) pieces.emplace_back("\n", 1);
        pieces.insert(pieces.end(), batch[i].begin(), batch[i].end());
      }
      m_log->Append(pieces);
    } catch (const std::exception&) {
      modLog::Log("exception, FlushTrace()");
    }
  }

  const std::shared_ptr<modHelpers::SessionLog> m_log;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_written;
  std::vector<std::vector<std::string>> m_queue;
  uint64_t m_nAdded = 0;
  uint64_t m_nWritten = 0;
  size_t m_nQueuedBytes = 0;   // in m_queue
  size_t m_nPendingBytes = 0;  // handed over, not yet written
  bool m_bDone = false;
  std::thread m_thread;
};

// While the session relays, trace lines are gathered and written together whenever the relay
// would wait: the same lines, one append per pause instead of one per line.
void clsMessageMoverIMAP::Trace(const std::string& text) const {
  if (TraceBytes() > 0) m_strTrace += '\n';
  m_strTrace += text;
  if (!m_bTraceBuffered) FlushTrace();
}

void clsMessageMoverIMAP::TraceServerData(std::string&& data) const { TraceData("server in - ", std::move(data)); }

void clsMessageMoverIMAP::TraceClientData(std::string&& data) const { TraceData("client in - ", std::move(data)); }

// Large data is kept as a piece of its own and written from there, not copied.
void clsMessageMoverIMAP::TraceData(std::string_view prefix, std::string&& data) const {
  if (TraceBytes() > 0) m_strTrace += '\n';
  m_strTrace += prefix;
  if (data.size() < kTracePieceBytes) {
    m_strTrace += data;
  } else {
    m_nTracePieceBytes += m_strTrace.size() + data.size();
    m_tracePieces.push_back(std::move(m_strTrace));
    m_strTrace.clear();
    m_tracePieces.push_back(std::move(data));
  }
  if (!m_bTraceBuffered) FlushTrace();
}

// A pause writes a short trace at once: handing it to another thread would cost more than
// the write. A long trace is handed over, and so is every flush while the writer still has
// some, so that the lines stay in order.
void clsMessageMoverIMAP::FlushTrace(bool inBackground) const {
  const size_t bytes = TraceBytes();
  if (bytes == 0) return;
  if (bytes > kWriteInBackgroundBytes) inBackground = true;
  if (!m_sessionLog) m_sessionLog = std::make_shared<modHelpers::SessionLog>(m_nSession);
  std::vector<std::string> pieces;
  pieces.swap(m_tracePieces);
  pieces.push_back(std::move(m_strTrace));
  m_strTrace.clear();
  m_nTracePieceBytes = 0;
  if (m_bTraceBuffered && (inBackground || (m_traceWriter && !m_traceWriter->Idle()))) {
    if (!m_traceWriter) m_traceWriter = std::make_shared<TraceWriter>(m_sessionLog);
    m_traceWriter->Add(std::move(pieces), bytes);
    if (m_bTraceOwed) m_nTraceMark = m_traceWriter->Added();  // the client's request is in it
    m_traceWriter->WaitUnwrittenAtMost(kMostUnwrittenBytes);
  } else {
    m_sessionLog->Append(std::vector<std::string_view>(pieces.begin(), pieces.end()));
  }
  m_bTraceOwed = false;
}

void clsMessageMoverIMAP::MarkTrace() {
  m_nTraceMark = m_traceWriter ? m_traceWriter->Added() : 0;
  m_bTraceOwed = true;
}

void clsMessageMoverIMAP::SettleTrace() {
  if (m_bTraceOwed) FlushTrace();
  if (m_traceWriter) m_traceWriter->WaitWritten(m_nTraceMark, kSettleBytes);
}


std::string clsMessageMoverIMAP::TraceText(const ImapClientPiece& piece) const {
  if (!m_strAuthTag.empty() && !piece.startsCommand) return "****";
  if (m_bMaskCommand && !piece.startsCommand) return "****";
  if (!piece.startsCommand) return piece.text;
  auto [tag, command] = TagAndCommand(piece.text);
  if (command == "LOGIN") return tag + " LOGIN ****";
  if (command == "AUTHENTICATE") {
    size_t next = 0;
    FirstToken(piece.text, next);
    std::string rest = piece.text.substr(next);
    size_t afterCommand = 0;
    FirstToken(rest, afterCommand);
    std::string afterMechanism = rest.substr(afterCommand);
    size_t afterMech = 0;
    std::string mechanism = FirstToken(afterMechanism, afterMech);
    std::string line = tag + " AUTHENTICATE " + mechanism;
    if (!text::Trim(afterMechanism.substr(afterMech)).empty()) line += " ****";
    return line;
  }
  return piece.text;
}
