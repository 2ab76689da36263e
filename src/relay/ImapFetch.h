#pragma once
// The item list of an untagged FETCH response, with the byte positions of every item so
// that numbers and literals can be edited where they stand.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "relay/ImapScanner.h"

struct ImapFetchItem {
  std::string name;  // upper case, with section and origin: "UID", "BODY[]<0>", "BODY[HEADER]"
  size_t nameStart = 0;
  size_t valueStart = 0;
  size_t valueEnd = 0;  // just behind the value (behind the data of a literal)
  int literal = -1;     // index into the response's literals when the value is one
};

// The items of "* <n> FETCH (...)"; nullopt for any other response and for a list that
// cannot be read to its closing parenthesis.
std::optional<std::vector<ImapFetchItem>> ParseFetchItems(const ImapResponse& response);

// The item named `name` (upper case), or null.
const ImapFetchItem* FindFetchItem(const std::vector<ImapFetchItem>& items, const std::string& name);

// The largest number IMAP writes (a UID, a partial origin or count).
inline constexpr int64_t kImapNumberMost = 4294967295;

// A partial fetch in a client's request, "BODY[<section>]<origin.count>" or its .PEEK form,
// and where its two numbers stand in the line.
struct ImapPartialItem {
  std::string section;  // upper case: "" (the whole message), "HEADER", "TEXT", ...
  bool peek = false;
  int64_t origin = 0;
  int64_t count = 0;
  size_t originStart = 0, originLength = 0;
  size_t countStart = 0, countLength = 0;
};

// The UIDs of a request as ranges (low, high); a range with "*" (the largest UID in use, not
// known to the relay) holds every UID.
using ImapUidSet = std::vector<std::pair<int64_t, int64_t>>;
bool UidSetHolds(const ImapUidSet& set, int64_t uid);

// "<tag> UID FETCH <set> <items>": its UID set and its partial fetches (those whose numbers
// read as IMAP numbers, the count not 0). nullopt for any other line and for a set that does
// not read as one.
struct ImapUidFetch {
  ImapUidSet uids;
  std::vector<ImapPartialItem> partials;
};
std::optional<ImapUidFetch> ParseUidFetch(const std::string& line);

// One change of a text: `length` bytes at `offset` become `replacement`.
struct TextEdit {
  size_t offset = 0;
  size_t length = 0;
  std::string replacement;
};
// Applies edits that do not overlap, in any order given; an insertion (length 0) at the
// offset where a replacement starts goes before it.
std::string ApplyEdits(const std::string& text, std::vector<TextEdit> edits);
// The same, appending the edited text to `out`.
void ApplyEdits(std::string& out, const std::string& text, std::vector<TextEdit> edits);
