#include "relay/ImapScanner.h"

#include <algorithm>

#include "platform/Text.h"

namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Drops the consumed front of a buffer once it is worth the copy; returns how far the
// offsets into it moved.
size_t Compact(std::string& buffer, size_t start) {
  if (start == 0) return 0;
  if (start == buffer.size()) {
    buffer.clear();
    return start;
  }
  if (start < 65536 || start < buffer.size() / 2) return 0;
  buffer.erase(0, start);
  return start;
}
}  // namespace

std::string ImapResponse::Tag() const {
  if (text.empty() || text[0] == '*' || text[0] == '+') return "";
  size_t blank = text.find(' ');
  if (blank == std::string::npos) return "";
  return text.substr(0, blank);
}

std::string ImapResponse::Word() const {
  size_t blank = text.find(' ');
  if (blank == std::string::npos) return "";
  size_t end = text.find_first_of(" \r\n[", blank + 1);
  if (end == std::string::npos) end = text.size();
  return text::Upper(std::string_view(text).substr(blank + 1, end - blank - 1));
}

std::optional<LiteralAnnouncement> FindLiteralAnnouncement(std::string_view buffer, size_t lineStart,
                                                           size_t lineEnd) {
  size_t end = lineEnd;
  if (end > lineStart && buffer[end - 1] == '\r') --end;
  if (end == lineStart || buffer[end - 1] != '}') return std::nullopt;
  size_t p = end - 1;
  if (p > lineStart && buffer[p - 1] == '+') --p;  // a client's non-synchronising literal
  const size_t digitsEnd = p;
  while (p > lineStart && IsDigit(buffer[p - 1])) --p;
  const size_t count = digitsEnd - p;
  if (count == 0 || count > 15 || p == lineStart || buffer[p - 1] != '{') return std::nullopt;
  LiteralAnnouncement a;
  a.announce = p - 1;
  a.digits = p;
  a.digitsLength = count;
  for (size_t i = p; i < digitsEnd; ++i) a.length = a.length * 10 + static_cast<size_t>(buffer[i] - '0');
  return a;
}

void ImapResponseScanner::Feed(std::string_view data) {
  size_t moved = Compact(m_buffer, m_start);
  m_start -= moved;
  m_scan -= moved;
  // Inside the literal of a passing response the line began before the bytes handed out.
  m_lineStart -= std::min(m_lineStart, moved);
  m_buffer.append(data);
}

void ImapResponseScanner::Feed(std::string&& data) {
  if (m_start != m_buffer.size()) return Feed(std::string_view(data));
  m_buffer = std::move(data);
  m_start = m_scan = m_lineStart = 0;
}

ImapResponse ImapResponseScanner::Piece(size_t end) {
  ImapResponse piece;
  piece.text.assign(m_buffer, m_start, end - m_start);
  piece.passing = true;
  piece.opens = !m_pieceOut;
  m_pieceOut = true;
  piece.literals.swap(m_literals);  // the first piece's; none are recorded after it
  m_start = end;
  return piece;
}

std::optional<ImapResponse> ImapResponseScanner::Release() {
  if (m_passing || m_start == m_buffer.size()) return std::nullopt;
  m_passing = true;
  const size_t end = m_literalLeft > 0 ? m_scan : m_lineStart;
  if (end == m_start) return std::nullopt;
  return Piece(end);
}

std::optional<ImapResponseScanner::PartialResponse> ImapResponseScanner::Partial() const {
  if (m_passing || m_start == m_buffer.size()) return std::nullopt;
  return PartialResponse{std::string_view(m_buffer).substr(m_start), m_literals};
}

std::optional<ImapResponse> ImapResponseScanner::Next() {
  for (;;) {
    if (m_literalLeft > 0) {
      size_t take = std::min(m_buffer.size() - m_scan, m_literalLeft);
      m_scan += take;
      m_literalLeft -= take;
      if (m_literalLeft > 0) {
        if (m_passing && m_scan > m_start) return Piece(m_scan);
        return std::nullopt;
      }
      m_lineStart = m_scan;
    }
    size_t lf = m_buffer.find('\n', m_scan);
    if (lf == std::string::npos) {
      m_scan = m_buffer.size();
      // A passing response hands out what it has up to its open line.
      if (m_passing && m_lineStart > m_start) return Piece(m_lineStart);
      return std::nullopt;
    }
    if (auto a = FindLiteralAnnouncement(m_buffer, m_lineStart, lf)) {
      if (!m_passing) {
        m_literals.push_back(ImapLiteral{a->announce - m_start, a->digits - m_start, a->digitsLength, lf + 1 - m_start,
                                        a->length});
        m_passing = a->length > m_literalLimit;
      }
      m_scan = m_lineStart = lf + 1;
      m_literalLeft = a->length;
      continue;
    }
    const size_t end = lf + 1;
    ++m_ended;
    if (m_passing) {
      m_passing = false;
      ImapResponse last = Piece(end);
      last.closes = true;
      m_pieceOut = false;
      m_scan = m_lineStart = end;
      return last;
    }
    ImapResponse response;
    if (m_start == 0 && m_buffer.size() - end <= end / 8) {
      // The response fills (nearly) the whole buffer: it takes the buffer and only the
      // short rest is copied.
      std::string rest(m_buffer, end);
      response.text = std::move(m_buffer);
      response.text.resize(end);
      m_buffer = std::move(rest);
      m_start = m_scan = m_lineStart = 0;
    } else {
      response.text.assign(m_buffer, m_start, end - m_start);
      m_start = m_scan = m_lineStart = end;
    }
    response.literals.swap(m_literals);
    return response;
  }
}

void ImapClientReader::Feed(std::string_view data) {
  size_t moved = Compact(m_buffer, m_start);
  m_start -= moved;
  m_scan -= std::min(m_scan, moved);
  m_buffer.append(data);
}

std::optional<ImapClientPiece> ImapClientReader::Next() {
  ImapClientPiece piece;
  if (m_literalLeft > 0) {
    size_t take = std::min(m_buffer.size() - m_start, m_literalLeft);
    if (take == 0) return std::nullopt;
    piece.text.assign(m_buffer, m_start, take);
    piece.literalData = true;
    m_start += take;
    m_literalLeft -= take;
    m_scan = m_start;
    return piece;
  }
  size_t lf = m_buffer.find('\n', std::max(m_scan, m_start));
  if (lf == std::string::npos) {
    m_scan = m_buffer.size();
    return std::nullopt;
  }
  piece.text.assign(m_buffer, m_start, lf + 1 - m_start);
  piece.startsCommand = !m_inCommand;
  if (auto a = FindLiteralAnnouncement(m_buffer, m_start, lf)) {
    m_literalLeft = a->length;
    piece.announcesLiteral = true;
    m_inCommand = true;
  } else {
    m_inCommand = false;
  }
  m_start = m_scan = lf + 1;
  return piece;
}

std::string ImapResponseScanner::TakeRest() {
  std::string rest = m_buffer.substr(m_start);
  *this = ImapResponseScanner();
  return rest;
}

std::string ImapClientReader::TakeRest() {
  std::string rest = m_buffer.substr(m_start);
  *this = ImapClientReader();
  return rest;
}
