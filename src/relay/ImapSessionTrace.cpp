#include "relay/ImapSessionTrace.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "core/modLog.h"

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
class ImapSessionTrace::Writer {
 public:
  explicit Writer(std::shared_ptr<modHelpers::SessionLog> log)
      : m_log(std::move(log)), m_thread([this] { Run(); }) {}
  ~Writer() {
    {
      std::lock_guard lock(m_mutex);
      m_bDone = true;
    }
    m_wake.notify_one();
    m_thread.join();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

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

ImapSessionTrace::~ImapSessionTrace() {
  Flush();
  m_writer.reset();
}

void ImapSessionTrace::Buffered(bool buffered) {
  if (!buffered) {
    Flush();
    m_writer.reset();
  }
  m_bBuffered = buffered;
}

// While the session relays, trace lines are gathered and written together whenever the relay
// would wait: the same lines, one append per pause instead of one per line.
void ImapSessionTrace::Line(const std::string& text) {
  if (Bytes() > 0) m_strText += '\n';
  m_strText += text;
  if (!m_bBuffered) Flush();
}

void ImapSessionTrace::Data(std::string_view prefix, std::string&& data) {
  if (Bytes() > 0) m_strText += '\n';
  m_strText += prefix;
  if (data.size() < kTracePieceBytes) {
    m_strText += data;
  } else {
    m_nPieceBytes += m_strText.size() + data.size();
    m_pieces.push_back(std::move(m_strText));
    m_strText.clear();
    m_pieces.push_back(std::move(data));
  }
  if (!m_bBuffered) Flush();
}

// A pause writes a short trace at once: handing it to another thread would cost more than
// the write. A long trace is handed over, and so is every flush while the writer still has
// some, so that the lines stay in order.
void ImapSessionTrace::Flush(bool inBackground) {
  const size_t bytes = Bytes();
  if (bytes == 0) return;
  if (bytes > kWriteInBackgroundBytes) inBackground = true;
  if (!m_log) m_log = std::make_shared<modHelpers::SessionLog>(m_nSession);
  std::vector<std::string> pieces;
  pieces.swap(m_pieces);
  pieces.push_back(std::move(m_strText));
  m_strText.clear();
  m_nPieceBytes = 0;
  if (m_bBuffered && (inBackground || (m_writer && !m_writer->Idle()))) {
    if (!m_writer) m_writer = std::make_shared<Writer>(m_log);
    m_writer->Add(std::move(pieces), bytes);
    if (m_bOwed) m_nMark = m_writer->Added();  // the client's request is in it
    m_writer->WaitUnwrittenAtMost(kMostUnwrittenBytes);
  } else {
    m_log->Append(std::vector<std::string_view>(pieces.begin(), pieces.end()));
  }
  m_bOwed = false;
}

void ImapSessionTrace::Mark() {
  m_nMark = m_writer ? m_writer->Added() : 0;
  m_bOwed = true;
}

void ImapSessionTrace::Settle() {
  if (m_bOwed) Flush();
  if (m_writer) m_writer->WaitWritten(m_nMark, kSettleBytes);
}
