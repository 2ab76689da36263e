// Rates arbitrary bytes as a message and reads the rated message in arbitrary pieces, as the
// relays make it: the rating lines inserted (in the header, before its Subject line or at its
// start), the sender's rating fields renamed, and each piece asked of the server by the known
// layout or, while it is not known, widened (or unmoved over the hold limit, when the relay
// cuts the piece from the message it fetched itself). The whole rated message is the same
// made either way, the pieces joined are exactly it, and no piece is longer than asked.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "rating/modRatingLines.h"
#include "relay/ImapFetch.h"
#include "relay/RatedLayout.h"

namespace {

// A failed check names itself before the fuzzer keeps the input.
#define CHECK(condition)                                                 \
  do {                                                                   \
    if (!(condition)) {                                                  \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #condition); \
      std::abort();                                                      \
    }                                                                    \
  } while (false)

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// Where the header ends, written apart from the code under test: the first empty line (line
// ends CR LF, a bare CR or a bare LF), or the end.
size_t HeaderEnd(std::string_view m) {
  size_t pos = 0;
  while (pos < m.size()) {
    size_t end = pos;
    while (end < m.size() && !IsLineEnd(m[end])) ++end;
    if (end == pos) return pos;
    if (end == m.size()) return end;
    pos = end + ((m[end] == '\r' && end + 1 < m.size() && m[end + 1] == '\n') ? 2 : 1);
  }
  return pos;
}

bool StartsWithSubject(std::string_view s) {
  static constexpr std::string_view kName = "subject:";
  if (s.size() < kName.size()) return false;
  for (size_t i = 0; i < kName.size(); ++i) {
    const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (c != kName[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const int64_t count = 1 + data[0] * 8 + (data[1] & 7);
  const int mode = data[1] >> 3;  // how pieces are asked: known, widened, or each in turn
  const bool byCount = data[2] & 1;
  const bool unrated = (data[2] & 6) == 6;
  const int64_t holdLimit = 64 + data[3] * 16;
  const int64_t firstRead = data[4] * 32;
  const std::string_view message(reinterpret_cast<const char*>(data + 5), size - 5);
  const std::string rating = unrated ? std::string() : std::string(58, 'R') + "\r\n" + std::string(58, 'r') + "\r\n";

  // The insertion point stands in the header: at a Subject line, or at the start when the
  // header has none before its end.
  const size_t at = modRatingLines::RatingLinesAt(message);
  const size_t headerEnd = HeaderEnd(message);
  CHECK(at <= headerEnd);
  if (at > 0) CHECK(StartsWithSubject(message.substr(at)) && IsLineEnd(message[at - 1]));
  for (size_t line = 0; line < at; ++line)
    CHECK(!(line == 0 || IsLineEnd(message[line - 1])) || !StartsWithSubject(message.substr(line)));

  // Forged fields: what is rated has none, what the client gets has none under our names,
  // and renaming keeps every size.
  const std::string cleaned = modRatingLines::RemoveRatingLines(message);
  CHECK(!modRatingLines::HasRatingLines(cleaned));
  CHECK(cleaned.size() <= message.size());
  std::string renamed(message);
  modRatingLines::RenameRatingFields(renamed);
  CHECK(renamed.size() == message.size() && !modRatingLines::HasRatingLines(renamed));
  CHECK(modRatingLines::RatingLinesAt(renamed) == at);

  // The whole rated message as the POP3 relay sends it, as the IMAP relay edits it in an
  // answer, and as the layout makes it.
  std::string whole = renamed;
  whole.insert(at, rating);
  const RatedLayout layout = unrated ? RatedLayout() : RatedLayout::Of(message, rating);
  if (unrated) {
    CHECK(layout.Piece(message, 0, 0, INT64_MAX) == message);
    whole = std::string(message);
  } else {
    CHECK(layout.at == at);
    std::vector<TextEdit> edits = {{layout.at, 0, layout.rating}};
    for (size_t field : layout.forged)
      edits.push_back({field, modRatingLines::kForgedName.size(), std::string(modRatingLines::kForgedName)});
    CHECK(ApplyEdits(std::string(message), edits) == whole);
    CHECK(layout.Piece(message, 0, 0, INT64_MAX) == whole);
  }

  // The pieces.
  std::string joined;
  int n = 0;
  for (int64_t origin = 0; origin < static_cast<int64_t>(whole.size()) + count; ++n) {
    const bool known = mode == 0 || (mode >= 2 && ((mode >> (n % 4)) & 1));
    const RatedLayout::Source sent =
        known ? layout.SourceOf(origin, count) : RatedLayout::Widened(origin, count, holdLimit, firstRead);
    CHECK(sent.origin >= 0 && sent.count >= 1 && sent.origin <= origin);
    const std::string_view served =
        message.substr(std::min<size_t>(static_cast<size_t>(sent.origin), message.size()), static_cast<size_t>(sent.count));
    // The server's bytes reach the piece when asked by the layout or widened, whatever the
    // layout; a piece asked unmoved may need bytes before it, and the relay then cuts it from
    // the message it fetched itself.
    const RatedLayout::Source needed = layout.SourceOf(origin, count);
    const int64_t got = static_cast<int64_t>(served.size());
    const bool covers = sent.origin <= needed.origin &&
                        (sent.origin + got >= needed.origin + needed.count || got < sent.count);
    const bool unmoved = !known && sent.origin == origin && sent.count == count;
    if (!unmoved) CHECK(covers);
    const std::string piece = covers ? layout.Piece(served, sent.origin, origin, count) : layout.Piece(message, 0, origin, count);
    CHECK(static_cast<int64_t>(piece.size()) <= count);
    joined += piece;
    if (static_cast<int64_t>(piece.size()) < count) break;
    origin += byCount ? count : static_cast<int64_t>(piece.size());
  }
  CHECK(joined == whole);
  return 0;
}
