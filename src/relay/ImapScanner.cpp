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
  size_t moved = Compact(buffer_, start_);
  start_ -= moved;
  scan_ -= moved;
  // Inside the literal of a passing response the line began before the bytes handed out.
  lineStart_ -= std::min(lineStart_, moved);
  buffer_.append(data);
}

void ImapResponseScanner::Feed(std::string&& data) {
  if (start_ != buffer_.size()) return Feed(std::string_view(data));
  buffer_ = std::move(data);
  start_ = scan_ = lineStart_ = 0;
}

ImapResponse ImapResponseScanner::Piece(size_t end) {
  ImapResponse piece;
  piece.text.assign(buffer_, start_, end - start_);
  piece.passing = true;
  piece.literals.swap(literals_);  // the first piece's; none are recorded after it
  start_ = end;
  return piece;
}

std::optional<ImapResponseScanner::PartialResponse> ImapResponseScanner::Partial() const {
  if (passing_ || literals_.empty()) return std::nullopt;
  return PartialResponse{std::string_view(buffer_).substr(start_), literals_};
}

std::optional<ImapResponse> ImapResponseScanner::Next() {
  for (;;) {
    if (literalLeft_ > 0) {
      size_t take = std::min(buffer_.size() - scan_, literalLeft_);
      scan_ += take;
      literalLeft_ -= take;
      if (literalLeft_ > 0) {
        if (passing_ && scan_ > start_) return Piece(scan_);
        return std::nullopt;
      }
      lineStart_ = scan_;
    }
    size_t lf = buffer_.find('\n', scan_);
    if (lf == std::string::npos) {
      scan_ = buffer_.size();
      // A passing response hands out what it has up to its open line.
      if (passing_ && lineStart_ > start_) return Piece(lineStart_);
      return std::nullopt;
    }
    if (auto a = FindLiteralAnnouncement(buffer_, lineStart_, lf)) {
      if (!passing_) {
        literals_.push_back(ImapLiteral{a->announce - start_, a->digits - start_, a->digitsLength, lf + 1 - start_,
                                        a->length});
        passing_ = a->length > literalLimit_;
      }
      scan_ = lineStart_ = lf + 1;
      literalLeft_ = a->length;
      continue;
    }
    const size_t end = lf + 1;
    if (passing_) {
      passing_ = false;
      ImapResponse last = Piece(end);
      scan_ = lineStart_ = end;
      return last;
    }
    ImapResponse response;
    if (start_ == 0 && buffer_.size() - end <= end / 8) {
      // The response fills (nearly) the whole buffer: it takes the buffer and only the
      // short rest is copied.
      std::string rest(buffer_, end);
      response.text = std::move(buffer_);
      response.text.resize(end);
      buffer_ = std::move(rest);
      start_ = scan_ = lineStart_ = 0;
    } else {
      response.text.assign(buffer_, start_, end - start_);
      start_ = scan_ = lineStart_ = end;
    }
    response.literals.swap(literals_);
    return response;
  }
}

void ImapClientReader::Feed(std::string_view data) {
  size_t moved = Compact(buffer_, start_);
  start_ -= moved;
  scan_ -= std::min(scan_, moved);
  buffer_.append(data);
}

std::optional<ImapClientPiece> ImapClientReader::Next() {
  ImapClientPiece piece;
  if (literalLeft_ > 0) {
    size_t take = std::min(buffer_.size() - start_, literalLeft_);
    if (take == 0) return std::nullopt;
    piece.text.assign(buffer_, start_, take);
    piece.literalData = true;
    start_ += take;
    literalLeft_ -= take;
    scan_ = start_;
    return piece;
  }
  size_t lf = buffer_.find('\n', std::max(scan_, start_));
  if (lf == std::string::npos) {
    scan_ = buffer_.size();
    return std::nullopt;
  }
  piece.text.assign(buffer_, start_, lf + 1 - start_);
  piece.startsCommand = !inCommand_;
  if (auto a = FindLiteralAnnouncement(buffer_, start_, lf)) {
    literalLeft_ = a->length;
    piece.announcesLiteral = true;
    inCommand_ = true;
  } else {
    inCommand_ = false;
  }
  start_ = scan_ = lf + 1;
  return piece;
}

std::string ImapResponseScanner::TakeRest() {
  std::string rest = buffer_.substr(start_);
  *this = ImapResponseScanner();
  return rest;
}

std::string ImapClientReader::TakeRest() {
  std::string rest = buffer_.substr(start_);
  *this = ImapClientReader();
  return rest;
}
