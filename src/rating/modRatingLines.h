#pragma once
// The two rating header lines in a relayed message: where they go, dropping lines a sender
// forged, and the one step both relays take for every message they rate (training copy,
// rating, reporting and forwarding copies, message-store hand-over).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace modGeneralSettings {
class Values;
}

namespace modRatingLines {

// Bytes of the two rating header lines: the amount by which the relays raise the sizes,
// literal lengths and origins the client sees.
inline constexpr int64_t kRatingBytes = 120;

// The pair that stands in when no rating came back, so that the client's counts still fit.
std::string ErrorRating();

// Where the rating lines go: before the header's first line that starts with "Subject:"
// (letter case ignored; lines ended by CR LF, a bare CR or a bare LF; the header ends at the
// first empty line); at the start of the message when the header has none, so that every
// rated message grows by the same bytes as its announced size.
size_t RatingLinesAt(std::string_view message);
// The message with the rating lines inserted there.
std::string AppendHeader(std::string_view message, std::string_view rating);

// The header fields named "X-BRISKO-RATING" or "X-BRISKO-REASON" as a mail reader finds
// them: letter case ignored, blanks or tabs before the colon, lines ended by CR LF, a bare CR
// or a bare LF, continuation lines included. Each as [start, end) in the message.
std::vector<std::pair<size_t, size_t>> RatingFields(std::string_view message);
bool HasRatingLines(std::string_view message);
// The message without those fields; everything else stays byte for byte (but where a line
// ended by a bare CR would join with a bare LF after a field, which ends that line in CR LF).
// This is what is rated and kept.
std::string RemoveRatingLines(std::string_view message);
// What the client receives in their place: the same bytes with each field's name replaced by
// a name of the same length, so that no filter takes them for ours and every size the relay
// announced still holds.
inline constexpr std::string_view kForgedName = "X-BRISKO-FORGED";
void RenameRatingFields(std::string& message);

// The hand-over of a ham to the message store (KeepCopies makes it). One registry for the whole
// program: its owner installs the real one; until then none, and a ham is saved to no store.
using MessageStoreHandOver = std::function<bool(std::string_view raw)>;
void InstallMessageStoreHandOver(MessageStoreHandOver handOver);

// The copies a rated message leaves, as the general settings switch them.
struct CollectSwitches {
  bool training = false;
  bool reporting = false;
  bool forwarding = false;

  // The three switches of one save.
  static CollectSwitches Of(const modGeneralSettings::Values& stored);
};

// The copies a rated message leaves, by one rule however it was rated (a relay, the rating
// command, the settings window's test): each holds the message without any rating field, and
// they are made in order: a training copy, a reporting copy of a spam, a forwarding copy of a
// ham (each when its switch is on; the forwarding copy only for a forward address) and the
// message-store hand-over of a ham. `rating` is the two rating lines.
void KeepCopies(std::string_view message, std::string_view rating, const CollectSwitches& switches);

// Rates one message as the server sent it (forged rating lines already dropped) and keeps its
// copies (KeepCopies). Returns the 120 bytes of rating lines; the error pair when the rating
// failed or came back in another length. Both relays rate through this step alone.
std::string RateAndCollect(std::string_view message, const CollectSwitches& switches);

// The rating that step takes (modRatingHelper::RateEmail, short form) replaced, for tests and
// benchmarks that measure the relays alone; an empty function puts it back.
using Rating = std::function<std::string(std::string_view raw)>;
void ReplaceRating(Rating rating);

}  // namespace modRatingLines
