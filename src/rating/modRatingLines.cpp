#include "rating/modRatingLines.h"

#include "platform/Text.h"

namespace modRatingLines {

namespace {

// The end of the line that starts at `pos` and the length of its line end (CR LF, CR or LF).
size_t LineEnd(std::string_view s, size_t pos, size_t& endLength) {
  const size_t end = s.find_first_of("\r\n", pos);
  if (end == std::string_view::npos) {
    endLength = 0;
    return s.size();
  }
  endLength = (s[end] == '\r' && end + 1 < s.size() && s[end + 1] == '\n') ? 2 : 1;
  return end;
}

constexpr std::string_view kSubject = "Subject:";

bool IsRatingName(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  return text::Equal(name, "X-BRISKO-RATING") || text::Equal(name, "X-BRISKO-REASON");
}

}  // namespace

size_t RatingLinesAt(std::string_view message) {
  // Looked for in the header only: a "Subject:" line in the body (a bounce, a forwarded
  // message) is no field of this message, and the client would not see lines put there.
  size_t pos = 0;
  while (pos < message.size()) {
    size_t endLength = 0;
    const size_t end = LineEnd(message, pos, endLength);
    if (end == pos) break;  // the empty line: the header ends
    if (end - pos >= kSubject.size() && text::Equal(message.substr(pos, kSubject.size()), kSubject)) return pos;
    pos = end + endLength;
  }
  return 0;
}

std::string AppendHeader(std::string_view message, std::string_view rating) {
  const size_t at = RatingLinesAt(message);
  std::string out;
  out.reserve(message.size() + rating.size());
  out.append(message.substr(0, at));
  out.append(rating);
  out.append(message.substr(at));
  return out;
}

std::vector<std::pair<size_t, size_t>> RatingFields(std::string_view message) {
  std::vector<std::pair<size_t, size_t>> fields;
  bool dropping = false;
  size_t pos = 0;
  while (pos < message.size()) {
    size_t endLength = 0;
    const size_t end = LineEnd(message, pos, endLength);
    if (end == pos) break;  // the empty line: the header ends
    const std::string_view line = message.substr(pos, end - pos);
    const size_t next = end + endLength;
    if (line[0] == ' ' || line[0] == '\t') {
      if (dropping) fields.back().second = next;
    } else {
      dropping = IsRatingName(line);
      if (dropping) fields.emplace_back(pos, next);
    }
    pos = next;
  }
  return fields;
}

bool HasRatingLines(std::string_view message) { return !RatingFields(message).empty(); }

std::string RemoveRatingLines(std::string_view message) {
  const auto fields = RatingFields(message);
  if (fields.empty()) return std::string(message);
  std::string out;
  out.reserve(message.size());
  size_t at = 0;
  for (const auto& [start, end] : fields) {
    out.append(message.substr(at, start - at));
    at = end;
    // A line ended by a bare CR before the field and a bare LF after it would join into one
    // CR LF: the empty line that ends the header would go, and the body become header.
    if (!out.empty() && out.back() == '\r' && at < message.size() && message[at] == '\n') out += '\n';
  }
  out.append(message.substr(at));
  return out;
}

void RenameRatingFields(std::string& message) {
  for (const auto& field : RatingFields(message)) message.replace(field.first, kForgedName.size(), kForgedName);
}

}  // namespace modRatingLines
