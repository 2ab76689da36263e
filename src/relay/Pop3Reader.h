#pragma once
// Where one POP3 answer ends in the server's byte stream: its status line and, for a command
// whose positive answer goes on in lines, everything through the terminating "." line. A
// pure, incremental reader: fed the bytes as they come, in pieces cut anywhere.
#include <cstddef>
#include <string_view>

class Pop3Reader {
 public:
  // The next answer: a status line alone, or (`multiLine`) a status line that, when it
  // begins with "+OK", is followed by lines through the terminating line.
  void Expect(bool multiLine);
  // The next answer is the lines of a message whose status line has already passed.
  void ExpectLines();

  // Reads the bytes that follow those read so far; returns how many of them belong to the
  // current answer (all of them while it has not ended).
  size_t Feed(std::string_view data);

  // The answer has ended (nothing is expected before the next Expect).
  bool Done() const { return m_state == State::Done; }
  // Bytes of the current answer read so far.
  size_t Read() const { return m_read; }

 private:
  enum class State { Status, LineStart, InLine, Dot, DotCR, Done };
  State m_state = State::Done;
  bool m_multiLine = false;
  bool m_positive = false;
  size_t m_statusRead = 0;  // bytes of the status line seen, up to the four that tell "+OK"
  size_t m_read = 0;
};
