#pragma once
// The IMAP relay's session trace ("log" + session number + ".txt"): lines gathered while the
// session relays and written when it would wait, long answers on a writer thread of their own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/modHelpers.h"

class ImapSessionTrace {
 public:
  ImapSessionTrace() = default;
  // Writes what is left; its writer thread ends with it.
  ~ImapSessionTrace();
  ImapSessionTrace(const ImapSessionTrace&) = delete;
  ImapSessionTrace& operator=(const ImapSessionTrace&) = delete;

  void Session(int32_t session) { m_nSession = session; }
  // While buffered (the session relays), lines wait for a Flush; else each is written at once.
  void Buffered(bool buffered);
  void Line(const std::string& text);
  // "server in - " or "client in - " and the data; large data is kept as a piece of its own
  // and written from there, not copied.
  void Data(std::string_view prefix, std::string&& data);
  // Writes the gathered trace; `inBackground` hands it to the writer thread.
  void Flush(bool inBackground = false);
  // A request came from the client: what was traced before it is to be in the file before the
  // client receives more.
  void Mark();
  // Before the client receives more: writes what is owed and waits until the trace handed over
  // before the client's last request is in the file, unless a long trace is still being written.
  void Settle();
  size_t Bytes() const { return m_nPieceBytes + m_strText.size(); }

 private:
  class Writer;
  int32_t m_nSession = 0;
  std::string m_strText;              // lines of the current turn, after m_pieces
  std::vector<std::string> m_pieces;  // earlier text and large server data, in order
  size_t m_nPieceBytes = 0;
  std::shared_ptr<modHelpers::SessionLog> m_log;  // the trace file, kept open
  std::shared_ptr<Writer> m_writer;               // writes long answers' trace meanwhile
  uint64_t m_nMark = 0;     // flushes handed over when the client's last request came
  bool m_bOwed = false;     // the trace before the client's last request is unwritten
  bool m_bBuffered = false;
};
