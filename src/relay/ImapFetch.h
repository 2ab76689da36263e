#pragma once
// The item list of an untagged FETCH response, with the byte positions of every item so
// that numbers and literals can be edited where they stand.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
// The items of such a response of which only the start has come: those read before `text`
// ends (the value of the last may be a literal whose data runs on past it). nullopt when the
// text is no such start.
std::optional<std::vector<ImapFetchItem>> ParseFetchHead(std::string_view text, const std::vector<ImapLiteral>& literals);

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
  size_t items = 0;  // where the items (a list or one item) begin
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

// The edits that take every item named `name` (upper case) out of its response, each with a
// blank beside it, so that the list stays a list.
std::vector<TextEdit> RemovalsOf(const std::string& text, const std::vector<ImapFetchItem>& items,
                                 const std::string& name);
// The edit that takes one item out of its response, with the blank before it (after it, when
// the item comes first).
TextEdit RemovalOf(const std::string& text, const ImapFetchItem& item);

// Takes every copy of one item out of an untagged FETCH response that is handed on in pieces as
// it comes (one too large to hold), as RemovalsOf would, or cuts each copy's literal to its first
// bytes: every other byte goes on in order. Fed the response's bytes in any pieces; a response
// that does not read as a FETCH response, or reads otherwise further on, passes on from there as
// it is.
class ImapItemCut {
 public:
  // `keep`: -1 takes the item out; else each copy stays with its literal cut to `keep` bytes.
  // `most`: a copy whose literal is longer stops the cut there (Over).
  explicit ImapItemCut(std::string name, int64_t keep = -1, int64_t most = -1)
      : m_name(std::move(name)), m_keep(keep), m_most(most) {}  // upper case
  // Appends what goes on of `bytes` to `out`.
  void Feed(std::string_view bytes, std::string& out);
  // The length of the longest literal a copy of the item came with; -1 while none has come.
  int64_t ItemLiteral() const { return m_itemLiteral; }
  // A copy's literal was longer than `most`: nothing of it, nor of what follows, went on.
  bool Over() const { return m_state == State::Over; }
  // After Over: ends the response where it stopped, as a whole response.
  void Close(std::string& out) const;
  // Inside the data of a copy of the item, past what goes on of it: the response can end here.
  bool InDroppedData() const {
    return m_state == State::Data && m_matched && !m_inList && (m_dropping || m_dataKept == 0);
  }
  // Ends the response there, as a whole response: nothing more of it goes on.
  void Stop(std::string& out) {
    out += ")\r\n";
    m_state = State::Stopped;
  }
  // The response has not passed whole yet.
  bool Pending() const { return m_state != State::Rest && m_state != State::Over && m_state != State::Stopped; }

 private:
  enum class State { Head, Between, Name, Value, Atom, Quoted, List, Announce, Data, Rest, Over, Stopped };
  void Step(char c, std::string& out);
  void Emit(char c, std::string& out) {
    if (!m_dropping) out += c;
  }
  void EndValue();
  void GiveUp(std::string& out);

  std::string m_name;
  int64_t m_keep = -1;
  int64_t m_most = -1;
  State m_state = State::Head;
  std::string m_token;           // the head, an item's name or a literal's announcement so far
  bool m_inList = false;         // the value being read is (inside) a list
  int m_depth = 0;               // of the list value
  bool m_escaped = false;
  bool m_blank = false;          // a blank kept back before the next item
  bool m_dropBlank = false;      // an item taken out came first: the blank after it goes with it
  bool m_matched = false;        // the value being read is the item's
  bool m_dropping = false;       // the item's own bytes
  char m_close = 0;              // the end of a "[...]" or "<...>" being read
  uint64_t m_dataLeft = 0;
  uint64_t m_dataKept = 0;       // of the literal data left, the bytes that go on
  int64_t m_itemLiteral = -1;
};
