#pragma once
// Where a relay changed a rated message: the rating lines inserted at one place and the
// names of forged rating fields replaced in place. The client sees the rated message; a
// piece of it (a partial fetch) is made from the matching piece of the server's message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A layout without rating lines (a message that passes unrated) leaves every byte as it is.
struct RatedLayout {
  size_t at = 0;              // where the rating lines stand in the server's message
  std::string rating;         // the rating lines
  std::vector<size_t> forged;  // starts of forged rating fields' names

  // The layout of `message` rated with `rating`.
  static RatedLayout Of(std::string_view message, std::string rating);

  // The bytes of the server's message that the rated bytes [origin, origin + count) are made
  // from: a start and a count of at least 1 (an IMAP partial count is never 0).
  struct Source {
    int64_t origin = 0;
    int64_t count = 1;
  };
  Source SourceOf(int64_t origin, int64_t count) const;
  // The server's bytes to ask for the rated bytes [origin, origin + count) of a message whose
  // layout is not known yet: from as far before the origin as rating lines can move it, so
  // that whatever the layout turns out to be they hold the piece; from the start, at least
  // the first `firstRead` bytes, which hold most messages whole. Unmoved when the answer
  // could be longer than `holdLimit`: such an answer passes as it comes, and only a message
  // over that limit, which passes unrated, can give one.
  static Source Widened(int64_t origin, int64_t count, int64_t holdLimit, int64_t firstRead);

  // The rated bytes [origin, origin + count) (fewer where the message ends), made from `data`,
  // the server's bytes from `dataOrigin` on.
  std::string Piece(std::string_view data, int64_t dataOrigin, int64_t origin, int64_t count) const;

  // The server's bytes [dataOrigin, dataOrigin + size) with the forged names replaced.
  void RenameForged(std::string& out, size_t outStart, int64_t dataOrigin, size_t size) const;
};
