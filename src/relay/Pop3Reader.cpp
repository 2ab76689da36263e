/*
 * Finds the end of one POP3 answer with a state machine that takes bytes in pieces cut at any
 * place. Expect or ExpectLines sets the starting state, and Feed then carries state and byte count
 * from one call to the next until Done.
 */
#include "relay/Pop3Reader.h"

#include <cstring>

namespace {
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

void Pop3Reader::Expect(bool multiLine) {
  m_state = State::Status;
  m_multiLine = multiLine;
  m_positive = true;
  m_statusRead = 0;
  m_read = 0;
}

void Pop3Reader::ExpectLines() {
  m_state = State::LineStart;
  m_read = 0;
}

size_t Pop3Reader::Feed(std::string_view data) {
  size_t i = 0;
  const size_t n = data.size();
  while (i < n && m_state != State::Done) {
    const char c = data[i];
    switch (m_state) {
      case State::Status:
        if (m_statusRead < 3) {
          // Lines follow only "+OK".
          if (Upper(c) != "+OK"[m_statusRead]) m_positive = false;
          ++m_statusRead;
        }
        if (c == '\n') m_state = (m_multiLine && m_positive && m_statusRead == 3) ? State::LineStart : State::Done;
        ++i;
        break;
      case State::LineStart:
        // A bare LF is an empty line, so the next byte starts a line again.
        m_state = c == '.' ? State::Dot : (c == '\n' ? State::LineStart : State::InLine);
        ++i;
        break;
      case State::InLine: {
        // Straight to the line's end.
        const void* lf = std::memchr(data.data() + i, '\n', n - i);
        if (lf == nullptr) {
          i = n;
        } else {
          i = static_cast<size_t>(static_cast<const char*>(lf) - data.data()) + 1;
          m_state = State::LineStart;
        }
        break;
      }
      case State::Dot:
        // A dot followed by other text is an ordinary line: "..a" goes on as InLine, while "."
        // with CR LF or LF alone ends the answer.
        m_state = c == '\r' ? State::DotCR : (c == '\n' ? State::Done : State::InLine);
        ++i;
        break;
      case State::DotCR:
        m_state = c == '\n' ? State::Done : State::InLine;
        ++i;
        break;
      case State::Done:
        break;
    }
  }
  // A return value below data.size() means that the rest follows this answer.
  m_read += i;
  return i;
}

