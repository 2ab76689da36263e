#include "relay/Pop3Reader.h"

#include <cstring>

namespace {
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

void Pop3Reader::Expect(bool multiLine) {
  state_ = State::Status;
  multiLine_ = multiLine;
  positive_ = true;
  statusRead_ = 0;
  read_ = 0;
}

void Pop3Reader::ExpectLines() {
  state_ = State::LineStart;
  read_ = 0;
}

size_t Pop3Reader::Feed(std::string_view data) {
  size_t i = 0;
  const size_t n = data.size();
  while (i < n && state_ != State::Done) {
    const char c = data[i];
    switch (state_) {
      case State::Status:
        if (statusRead_ < 3) {
          // Lines follow only "+OK".
          if (Upper(c) != "+OK"[statusRead_]) positive_ = false;
          ++statusRead_;
        }
        if (c == '\n') state_ = (multiLine_ && positive_ && statusRead_ == 3) ? State::LineStart : State::Done;
        ++i;
        break;
      case State::LineStart:
        state_ = c == '.' ? State::Dot : (c == '\n' ? State::LineStart : State::InLine);
        ++i;
        break;
      case State::InLine: {
        // Straight to the line's end.
        const void* lf = std::memchr(data.data() + i, '\n', n - i);
        if (lf == nullptr) {
          i = n;
        } else {
          i = static_cast<size_t>(static_cast<const char*>(lf) - data.data()) + 1;
          state_ = State::LineStart;
        }
        break;
      }
      case State::Dot:
        state_ = c == '\r' ? State::DotCR : (c == '\n' ? State::Done : State::InLine);
        ++i;
        break;
      case State::DotCR:
        state_ = c == '\n' ? State::Done : State::InLine;
        ++i;
        break;
      case State::Done:
        break;
    }
  }
  read_ += i;
  return i;
}

