#include "relay/RatedLayout.h"

#include <algorithm>
#include <limits>

#include "rating/modRatingLines.h"

namespace {
int64_t SaturatedEnd(int64_t origin, int64_t count) {
  return count > std::numeric_limits<int64_t>::max() - origin ? std::numeric_limits<int64_t>::max() : origin + count;
}
}  // namespace

RatedLayout RatedLayout::Of(std::string_view message, std::string rating) {
  RatedLayout layout;
  layout.at = modRatingLines::RatingLinesAt(message);
  layout.rating = std::move(rating);
  for (const auto& field : modRatingLines::RatingFields(message)) layout.forged.push_back(field.first);
  return layout;
}

// Rated positions: [0, at) are the server's [0, at); then the rating lines; then the
// server's bytes from `at` on, moved by the rating's length.
RatedLayout::Source RatedLayout::SourceOf(int64_t origin, int64_t count) const {
  const int64_t a = static_cast<int64_t>(at), k = static_cast<int64_t>(rating.size());
  const int64_t end = SaturatedEnd(origin, count);
  const int64_t from = origin < a ? origin : (origin < a + k ? a : origin - k);
  const int64_t to = end <= a ? end : (end <= a + k ? a : end - k);
  return {from, std::max<int64_t>(to - from, 1)};
}

RatedLayout::Source RatedLayout::Widened(int64_t origin, int64_t count, int64_t holdLimit, int64_t firstRead) {
  constexpr int64_t kMost = 4294967295;  // the largest IMAP number
  const int64_t from = std::max<int64_t>(origin - modRatingLines::kRatingBytes, 0);
  int64_t wide = std::min(SaturatedEnd(count, origin - from), kMost);
  if (from == 0) wide = std::max(wide, std::min(firstRead, holdLimit));
  if (wide > holdLimit) return {origin, count};
  return {from, wide};
}

void RatedLayout::RenameForged(std::string& out, size_t outStart, int64_t dataOrigin, size_t size) const {
  const std::string_view name = modRatingLines::kForgedName;
  for (size_t field : forged) {
    const int64_t f = static_cast<int64_t>(field), n = static_cast<int64_t>(name.size());
    const int64_t from = std::max(f, dataOrigin), to = std::min(f + n, dataOrigin + static_cast<int64_t>(size));
    for (int64_t p = from; p < to; ++p) out[outStart + static_cast<size_t>(p - dataOrigin)] = name[p - f];
  }
}

std::string RatedLayout::Piece(std::string_view data, int64_t dataOrigin, int64_t origin, int64_t count) const {
  const int64_t a = static_cast<int64_t>(at), k = static_cast<int64_t>(rating.size());
  const int64_t end = SaturatedEnd(origin, count);
  const int64_t dataEnd = dataOrigin + static_cast<int64_t>(data.size());
  std::string out;
  // The server's bytes [from, to), as far as `data` holds them.
  const auto appendServer = [&](int64_t from, int64_t to) {
    from = std::max(from, dataOrigin);
    to = std::min(to, dataEnd);
    if (from >= to) return;
    const size_t start = out.size();
    out.append(data.substr(static_cast<size_t>(from - dataOrigin), static_cast<size_t>(to - from)));
    RenameForged(out, start, from, static_cast<size_t>(to - from));
  };
  if (origin < a) appendServer(origin, std::min(end, a));
  // The rating lines stand in the message only where the server's bytes reach them.
  if (end > a && origin < a + k && dataEnd >= a) {
    const int64_t from = std::max(origin, a), to = std::min(end, a + k);
    out.append(rating, static_cast<size_t>(from - a), static_cast<size_t>(to - from));
  }
  if (end > a + k) appendServer(std::max(origin, a + k) - k, end - k);
  return out;
}
