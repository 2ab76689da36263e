#pragma once
// The item list of an untagged FETCH response, with the byte positions of every item so
// that numbers and literals can be edited where they stand.
#include <cstddef>
#include <optional>
#include <string>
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
