#pragma once
// Cutting an IMAP byte stream into whole responses (server side) and into line segments and
// literal data (client side). A line that ends in a literal announcement "{n}" CR LF is
// followed by exactly n bytes of data and then by the rest of the same response, so a
// response ends only at a line end that does not announce a literal.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ImapLiteral {
  size_t announce = 0;  // offset of "{"
  size_t digits = 0;    // offset of the first digit
  size_t digitsLength = 0;
  size_t data = 0;  // offset of the first data byte
  size_t length = 0;
};

// One complete server response: its bytes exactly as received and where its literals stand.
struct ImapResponse {
  std::string text;
  std::vector<ImapLiteral> literals;
  // A piece of a response with a literal too large to hold: passed on as it came. The first
  // piece records the literals up to that one, the last (its data may run on past the piece);
  // later pieces record none.
  bool passing = false;
  bool opens = false;   // the first piece of a passing response
  bool closes = false;  // its last piece

  bool IsUntagged() const { return text.size() >= 2 && text[0] == '*' && text[1] == ' '; }
  bool IsContinuation() const { return !text.empty() && text[0] == '+'; }
  // The tag of a tagged response, "" for untagged and continuation responses.
  std::string Tag() const;
  // The word after the tag (or after "*"): OK, NO, BAD, BYE, a number, ...; upper case.
  std::string Word() const;
};

// Where the "{n}" CR LF (or "{n+}", "~{n}") at the end of a line stands, if it does.
// `lineEnd` is the offset of the line's LF.
struct LiteralAnnouncement {
  size_t announce = 0;
  size_t digits = 0;
  size_t digitsLength = 0;
  size_t length = 0;
};
std::optional<LiteralAnnouncement> FindLiteralAnnouncement(std::string_view buffer, size_t lineStart,
                                                           size_t lineEnd);

class ImapResponseScanner {
 public:
  void Feed(std::string_view data);
  // The same, taking over the bytes when nothing is held.
  void Feed(std::string&& data);
  // The next complete response, if one has arrived.
  std::optional<ImapResponse> Next();
  // Bytes held of a response that has not ended yet (or not yet taken by Next).
  size_t Buffered() const { return m_buffer.size() - m_start; }
  // A response with a literal longer than this is handed out in passing pieces as its bytes
  // come, so that it is never held whole.
  void SetLiteralLimit(size_t limit) { m_literalLimit = limit; }
  // Bytes of a line whose end has not come yet (0 inside literal data).
  size_t OpenLineBytes() const { return m_literalLeft > 0 ? 0 : m_buffer.size() - m_lineStart; }
  // A response held whole that has not ended yet: its bytes so far and its literals (the last
  // one's data may run on past them).
  struct PartialResponse {
    std::string_view text;
    const std::vector<ImapLiteral>& literals;
  };
  std::optional<PartialResponse> Partial() const;
  // Whether a response too large to hold is passing in pieces.
  bool Passing() const { return m_passing; }
  // How many responses have ended so far (handed out whole, or their last passing piece): the
  // number of the response that comes next.
  uint64_t Ended() const { return m_ended; }
  // Hands out what is held of a response that has not ended as the first piece of a passing
  // response (in a line, up to the line's start: its end may announce a literal); the rest
  // passes as it comes. nullopt when nothing is held, or nothing of it can go yet.
  std::optional<ImapResponse> Release();
  // Takes every byte not yet handed out; the scanner starts afresh.
  std::string TakeRest();

 private:
  std::string m_buffer;
  size_t m_start = 0;        // first byte of the current response
  size_t m_scan = 0;         // how far the current response has been read
  size_t m_lineStart = 0;    // first byte of the current line segment
  size_t m_literalLeft = 0;  // data bytes still to come of the current literal
  std::vector<ImapLiteral> m_literals;
  size_t m_literalLimit = SIZE_MAX;
  bool m_passing = false;  // the current response goes out in pieces
  bool m_pieceOut = false;  // a piece of it went out
  uint64_t m_ended = 0;

  // Hands out [m_start, end) as a passing piece.
  ImapResponse Piece(size_t end);
};

// The client's side of the dialogue: each piece is either a line segment through its LF or
// (part of) the data of a literal that the previous segment announced. Literal data is
// handed on as it arrives, so an upload is never held whole.
struct ImapClientPiece {
  std::string text;
  bool literalData = false;
  bool startsCommand = false;  // the first segment of a command line
  bool announcesLiteral = false;
};

class ImapClientReader {
 public:
  void Feed(std::string_view data);
  std::optional<ImapClientPiece> Next();
  size_t Buffered() const { return m_buffer.size() - m_start; }
  // Bytes of a line whose end has not come yet (0 inside literal data).
  size_t OpenLineBytes() const { return m_literalLeft > 0 ? 0 : m_buffer.size() - m_start; }
  // Whether the pieces handed out end inside a command: a literal announced, its data or the
  // rest of the line still to come.
  bool InCommand() const { return m_inCommand; }
  // Takes every byte not yet handed out; the reader starts afresh.
  std::string TakeRest();

 private:
  std::string m_buffer;
  size_t m_start = 0;
  size_t m_scan = 0;  // searched for a line end up to here
  size_t m_literalLeft = 0;
  bool m_inCommand = false;  // a segment announced a literal: the command goes on after it
};
