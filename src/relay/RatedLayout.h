#pragma once
// Where a relay changed a rated message: the rating lines inserted at one place and the
// names of forged rating fields replaced in place. The client sees the rated message; a
// piece of it (a partial fetch) is made from the matching piece of the server's message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct RatedLayout {
  size_t at = 0;              // where the rating lines stand in the server's message
  std::string rating;         // the rating lines
  std::vector<size_t> forged;  // starts of forged rating fields' names

  // The layout of `message` (or of its first piece) rated with `rating`.
  static RatedLayout Of(std::string_view message, std::string rating);

  // The bytes of the server's message that the rated bytes [origin, origin + count) are made
  // from: a start and a count of at least 1 (an IMAP partial count is never 0).
  struct Source {
    int64_t origin = 0;
    int64_t count = 1;
  };
  Source SourceOf(int64_t origin, int64_t count) const;

  // The rated bytes [origin, origin + count) (fewer where the message ends), made from `data`,
  // the server's bytes from `dataOrigin` on.
  std::string Piece(std::string_view data, int64_t dataOrigin, int64_t origin, int64_t count) const;

  // The server's bytes [dataOrigin, dataOrigin + size) with the forged names replaced.
  void RenameForged(std::string& out, size_t outStart, int64_t dataOrigin, size_t size) const;
};
