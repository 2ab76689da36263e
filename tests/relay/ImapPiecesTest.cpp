// The partial fetches of rated sections on their own: what the server is asked for each piece,
// when a piece can be cut as its response comes, what the relay fetches itself, and that every
// piece the client gets is the matching piece of the section as the whole fetch gives it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "relay/ImapFetch.h"
#include "relay/ImapPieces.h"
#include "rating/modRatingLines.h"
#include "relay/ImapScanner.h"
#include "support/ImapPeers.h"

namespace {

using imaptest::Message;

constexpr int64_t kLimit = 1000;  // the size threshold of these tests

std::vector<ImapResponse> Responses(const std::string& text) {
  ImapResponseScanner scanner;
  scanner.SetLiteralLimit(static_cast<size_t>(ImapPieces::ReadBytes(kLimit)));
  scanner.Feed(text);
  std::vector<ImapResponse> out;
  while (auto r = scanner.Next()) out.push_back(std::move(*r));
  return out;
}

// A session whose server holds `messages`, which rates a section with 120 bytes that tell a
// checksum of the bytes rated, so that two ratings agree only when they rated the same bytes.
class FakeSession : public ImapPieces::Session {
 public:
  explicit FakeSession(std::map<int, std::string> messages) : m_messages(std::move(messages)) {}

  static std::string Rating(std::string_view rated) {
    uint32_t sum = 0;
    for (unsigned char c : rated) sum = sum * 31 + c;
    std::string lines = "X-BRISKO-RATING: HAM " + std::to_string(sum);
    lines.resize(58, ' ');
    lines += "\r\nX-BRISKO-REASON: " + std::to_string(rated.size());
    lines.resize(118, ' ');
    return lines + "\r\n";
  }

  void PiecesTrace(const std::string& text) override { trace.push_back(text); }
  int64_t HoldLimit(bool) override { return limit; }
  RatedLayout RateSection(std::string_view section, const std::string& bodyStart) override {
    ++ratings;
    return RatedLayout::Of(section, Rating(std::string(section) + bodyStart));
  }
  // Answered as the server answers the same request.
  void FetchSections(std::vector<imaprelay::OwnFetch>& requests, int64_t sectionBytes, int64_t textBytes,
                     const std::function<void(size_t)>& answered) override {
    batches.push_back(requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      imaprelay::OwnFetch& request = requests[i];
      own.push_back(std::to_string(request.uid) + " " + request.items);
      const std::string line = "BRBODY UID FETCH " + std::to_string(request.uid) + " " + request.items;
      for (const auto& r : Responses(imaptest::MailboxAnswer(m_messages, line)[0])) {
        const auto items = ParseFetchItems(r);
        if (!items) continue;
        request.answered = true;
        for (const auto& item : *items) {
          if (item.name == "RFC822.SIZE") request.size = imaprelay::Number(imaprelay::ValueOf(r, item));
          if (!item.name.starts_with("BODY[")) continue;
          request.data[item.name] = imaprelay::DataOf(r, item);
          EXPECT_LE(static_cast<int64_t>(request.data[item.name].size()),
                    item.name == "BODY[TEXT]<0>" ? textBytes : sectionBytes);
        }
        answered(i);
      }
    }
  }

  std::vector<std::string> trace;
  std::vector<std::string> own;  // the relay's own requests: "<uid> <items>"
  std::vector<size_t> batches;   // how many went out together, each time
  int ratings = 0;
  int64_t limit = kLimit;

 private:
  std::map<int, std::string> m_messages;
};

// What one UID FETCH of pieces came to.
struct Outcome {
  std::string sent;      // the request as it went to the server
  bool asItCame = true;  // every piece could be cut as its response came
  bool needsOwn = false;
  std::map<int64_t, std::string> pieces;  // by UID: the piece the client got, "<origin>" and its bytes
};

class Pieces : public ::testing::Test {
 protected:
  Pieces()
      : m_messages{{5, Message(5, std::string(400, 'b') + "\r\n")},
                  {6, Message(6)},
                  {7, Message(7, std::string(3000, 'c') + "\r\n")},
                  {8, "X-Long: " + std::string(1500, 'h') + "\r\n" + Message(8)}},
        m_session(std::make_unique<FakeSession>(m_messages)),
        m_pieces(std::make_unique<ImapPieces>(*m_session)) {}

  // A session of its own, as a new connection has.
  void Fresh() {
    m_pieces.reset();
    m_session = std::make_unique<FakeSession>(m_messages);
    m_pieces = std::make_unique<ImapPieces>(*m_session);
  }

  static std::string HeaderOf(const std::string& message) { return message.substr(0, message.find("\r\n\r\n") + 4); }
  // The section as the whole fetch gives it: rated before its Subject line, unless over the
  // threshold.
  std::string Whole(int uid, bool header) const {
    const std::string& message = m_messages.at(uid);
    if (static_cast<int64_t>(message.size()) > kLimit) return header ? HeaderOf(message) : message;
    std::string section = header ? HeaderOf(message) : message;
    const std::string rated =
        header ? section + message.substr(section.size(), std::min<size_t>(8196, kLimit)) : section;
    section.insert(section.find("Subject: "), FakeSession::Rating(rated));
    return section;
  }

  // The client asks "A1 UID FETCH <items>"; the server answers the request that went out. With
  // `along`, the session can ask the body's start along (as " BODY.PEEK[TEXT]<0.1000>", a list
  // of the items asked made), and gives the header's pieces what came of it.
  Outcome Fetch(const std::string& items, bool along = false) {
    Outcome o;
    const size_t from = m_pieces->Noted();
    o.sent = m_pieces->AdjustRequest("A1 UID FETCH " + items + "\r\n", along);
    o.sent.resize(o.sent.size() - 2);
    if (along && m_pieces->WantsBodyStart(from)) {
      const size_t at = o.sent.find(' ', o.sent.find("FETCH ") + 6) + 1;
      const std::string list = o.sent.substr(at);
      o.sent = o.sent.substr(0, at) + "(" + (list[0] == '(' ? list.substr(1, list.size() - 2) : list) +
               " BODY.PEEK[TEXT]<0.1000>)";
    }
    o.needsOwn = m_pieces->NeedsOwnRequests(from);
    const auto held = Responses(imaptest::MailboxAnswer(m_messages, o.sent)[0]);
    std::vector<ImapPieces::Piece> all;
    for (size_t i = 0; i < held.size(); ++i) {
      auto found = m_pieces->PiecesOf(held[i], i);
      const auto list = ParseFetchItems(held[i]);
      const ImapFetchItem* start = list ? FindFetchItem(*list, "BODY[TEXT]<0>") : nullptr;
      for (auto& p : found) {
        if (!p.fetch.withBody || start == nullptr) continue;
        p.bodyStart = imaprelay::DataOf(held[i], *start);
        p.bodyCame = true;
      }
      if (!m_pieces->Ready(found)) o.asItCame = false;
      for (auto& p : found) all.push_back(std::move(p));
    }
    ImapPieces::Cuts cuts;
    m_pieces->MakeLayouts(all, cuts);
    for (size_t i = 0; i < held.size(); ++i) {
      std::vector<TextEdit> edits;
      for (const auto& p : all)
        if (p.response == i) m_pieces->Edits(p, cuts, edits);
      const std::string text = ApplyEdits(held[i].text, std::move(edits));
      for (const auto& r : Responses(text)) {
        const auto list = ParseFetchItems(r);
        if (!list) continue;
        const int64_t uid = imaprelay::UIDOf(r, *list);
        for (const auto& item : *list)
          if (item.name.starts_with("BODY[]<") || item.name.starts_with("BODY[HEADER]<"))
            o.pieces[uid] = item.name.substr(item.name.find('<')) + imaprelay::DataOf(r, item);
      }
    }
    m_pieces->Completed("A1");
    return o;
  }

  std::map<int, std::string> m_messages;
  std::unique_ptr<FakeSession> m_session;
  std::unique_ptr<ImapPieces> m_pieces;
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : " | ") + l;
  return out;
}

// Each case on a fresh session: the request as the server gets it, whether its pieces are cut
// as they come, what the relay asks the server itself, and whether the pieces are rated.
// Messages 5 and 6 are under the threshold (1,000 bytes), 7 is over it.
TEST_F(Pieces, SectionsOriginsAndCountsOfOneFetch) {
  struct Case {
    const char* items;
    const char* sent;
    bool asItCame;
    const char* own;  // the relay's own requests, "" for none
    bool rated;
    bool along = false;  // the session asks the body's start along
  } cases[] = {
      // A first piece holds the message up to the threshold; so does one within the rating's
      // reach of the start.
      {"5 BODY.PEEK[]<0.100>", "5 BODY.PEEK[]<0.1001>", true, "", true},
      {"5 (RFC822.SIZE BODY[]<50.100>)", "5 (RFC822.SIZE BODY[]<0.1001>)", true, "", true},
      // One that may come longer than the threshold is asked as it is: these come whole.
      {"5:6 BODY.PEEK[]<0.2000>", "5:6 BODY.PEEK[]<0.2000>", true, "", true},
      {"7 BODY.PEEK[]<0.100>", "7 BODY.PEEK[]<0.1001>", true, "", false},
      // Later pieces: asked 120 bytes earlier, the message fetched by the relay to rate it.
      {"5 BODY.PEEK[]<300.100>", "5 BODY.PEEK[]<180.220>", false, "5 (RFC822.SIZE BODY.PEEK[]<0.1001>)", true},
      {"7 BODY.PEEK[]<300.100>", "7 BODY.PEEK[]<180.220>", false, "7 (RFC822.SIZE BODY.PEEK[]<0.1001>)", false},
      // Of several messages none rated yet, from the start up to the threshold: each is rated
      // as it comes.
      {"5:6 BODY.PEEK[]<300.100>", "5:6 BODY.PEEK[]<0.1001>", true, "", true},
      {"6:7 BODY.PEEK[]<300.100>", "6:7 BODY.PEEK[]<0.1001>", true, "", false},
      // Past where rating lines can reach: the server's bytes, rated or not.
      {"5:6 BODY.PEEK[]<1120.100>", "5:6 BODY.PEEK[]<1120.100>", true, "", true},
      {"7 BODY.PEEK[]<1500.100>", "7 BODY.PEEK[]<1500.100>", true, "", false},
      // Over the threshold by the size its answer tells: nothing to fetch.
      {"7 (RFC822.SIZE BODY.PEEK[]<300.100>)", "7 (RFC822.SIZE BODY.PEEK[]<180.220>)", false, "", false},
      // An answer that may be longer than the threshold is asked as it is.
      {"5 BODY.PEEK[]<300.900>", "5 BODY.PEEK[]<300.900>", false, "5 (RFC822.SIZE BODY.PEEK[]<0.1001>)", true},
      // Pieces of the header asked with PEEK: rated with the body's start, fetched by the relay.
      {"5 BODY.PEEK[HEADER]<0.40>", "5 BODY.PEEK[HEADER]<0.40>", false,
       "5 (BODY.PEEK[HEADER]<0.1001> BODY.PEEK[TEXT]<0.1000>)", true},
      {"6 BODY.PEEK[HEADER]<30.200>", "6 BODY.PEEK[HEADER]<0.230>", false,
       "6 (BODY.PEEK[HEADER]<0.1001> BODY.PEEK[TEXT]<0.1000>)", true},
      // A header that fills the threshold may go on past it: its pieces pass unrated.
      {"8 BODY.PEEK[HEADER]<0.40>", "8 BODY.PEEK[HEADER]<0.40>", false,
       "8 (BODY.PEEK[HEADER]<0.1001> BODY.PEEK[TEXT]<0.1000>)", false},
      // Of several messages with the body's start asked along: each header whole from its start.
      {"5:6 BODY.PEEK[HEADER]<30.200>", "5:6 (BODY.PEEK[HEADER]<0.1001> BODY.PEEK[TEXT]<0.1000>)", true, "", true, true},
      {"8:8,6 BODY.PEEK[HEADER]<0.40>", "8:8,6 (BODY.PEEK[HEADER]<0.1001> BODY.PEEK[TEXT]<0.1000>)", true, "", false,
       true},
      {"5:6 BODY.PEEK[HEADER]<30.200>", "5:6 BODY.PEEK[HEADER]<0.230>", false,
       "5 (BODY.PEEK[HEADER]<0.1001> BODY.PEEK[TEXT]<0.1000>) | 6 (BODY.PEEK[HEADER]<0.1001> BODY.PEEK[TEXT]<0.1000>)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items);
    Fresh();
    const Outcome o = Fetch(c.items, c.along);
    EXPECT_EQ(o.sent, "A1 UID FETCH " + std::string(c.sent));
    EXPECT_EQ(o.asItCame, c.asItCame);
    EXPECT_EQ(o.needsOwn, !c.asItCame);
    EXPECT_EQ(Joined(m_session->own), c.own);
    const auto request = ParseUidFetch(std::string("A1 UID FETCH ") + c.items);
    ASSERT_TRUE(request && request->partials.size() == 1);
    const ImapPartialItem& asked = request->partials[0];
    size_t uids = 0;
    for (const auto& [low, high] : request->uids) uids += high - low + 1;
    for (const auto& [uid, got] : o.pieces) {
      const std::string whole = Whole(static_cast<int>(uid), asked.section == "HEADER");
      const std::string origin = "<" + std::to_string(asked.origin) + ">";
      EXPECT_EQ(got, origin + whole.substr(std::min<size_t>(asked.origin, whole.size()), asked.count)) << uid;
    }
    // Whether the message with the highest UID is rated.
    ASSERT_FALSE(o.pieces.empty());
    const int last = static_cast<int>(o.pieces.rbegin()->first);
    const std::string server = asked.section == "HEADER" ? HeaderOf(m_messages.at(last)) : m_messages.at(last);
    EXPECT_EQ(Whole(last, asked.section == "HEADER") != server, c.rated);
    EXPECT_EQ(o.pieces.size(), uids);
  }
}


// One session's fetches in turn: a section rated once is cut from its layout, asked of the
// server by it; the section the relay fetched for a piece it could not ask otherwise is kept
// for the next; another mailbox forgets both.
TEST_F(Pieces, LaterFetchesUseWhatTheSessionRatedAndKept) {
  struct Step {
    const char* command;  // "SELECT <mailbox>" or the items of a UID FETCH
    const char* sent;
    bool asItCame;
    const char* own;
    int ratings;  // sections rated so far
  } steps[] = {
      {"SELECT INBOX", "", true, "", 0},
      // The first piece's message is kept: the next pieces are asked as the client asks them.
      {"5 BODY.PEEK[]<0.100>", "5 BODY.PEEK[]<0.1001>", true, "", 1},
      {"5 BODY.PEEK[]<300.100>", "5 BODY.PEEK[]<300.100>", true, "", 1},
      // A fetch whose command completed answers no later piece.
      {"5 BODY.PEEK[]<0.50>", "5 BODY.PEEK[]<0.50>", true, "", 1},
      // Of several UIDs, some rated, the server is asked by no one layout but from where rating
      // lines can move the piece: the one not rated is fetched, and kept instead; once all are
      // rated, each piece is cut as it comes.
      {"5:6 BODY.PEEK[]<300.100>", "5:6 BODY.PEEK[]<180.220>", false, "6 (RFC822.SIZE BODY.PEEK[]<0.1001>)", 2},
      {"5:6 BODY.PEEK[]<300.100>", "5:6 BODY.PEEK[]<180.220>", true, "", 2},
      // Past where rating lines can reach, the server's bytes: nothing to fetch of the messages.
      {"5:6 BODY.PEEK[]<1500.100>", "5:6 BODY.PEEK[]<1500.100>", true, "", 2},
      // A layout without its section: the server is asked the bytes the piece is made of.
      {"5 BODY.PEEK[]<300.100>", "5 BODY.PEEK[]<180.100>", true, "", 2},
      {"5 BODY.PEEK[]<20.100>", "5 BODY.PEEK[]<20.50>", true, "", 2},
      {"SELECT INBOX", "", true, "", 2},
      {"5 BODY.PEEK[]<200.50>", "5 BODY.PEEK[]<80.50>", true, "", 2},
      {"SELECT Other", "", true, "", 2},
      {"5 BODY.PEEK[]<300.100>", "5 BODY.PEEK[]<180.220>", false, "5 (RFC822.SIZE BODY.PEEK[]<0.1001>)", 3},
      // Asked as it is, cut from the section fetched whole and kept for the next pieces.
      {"6 BODY.PEEK[HEADER]<10.995>", "6 BODY.PEEK[HEADER]<10.995>", false,
       "6 (BODY.PEEK[HEADER]<0.1001> BODY.PEEK[TEXT]<0.1000>)", 4},
      {"6 BODY.PEEK[HEADER]<0.20>", "6 BODY.PEEK[HEADER]<0.20>", true, "", 4},
      {"6 BODY.PEEK[HEADER]<150.90>", "6 BODY.PEEK[HEADER]<150.90>", true, "", 4},
      // A mailbox named by a literal is taken as another, even after one named alike.
      {"SELECT {5}", "", true, "", 4},
      {"6 BODY.PEEK[HEADER]<150.90>", "6 BODY.PEEK[HEADER]<30.210>", false,
       "6 (BODY.PEEK[HEADER]<0.1001> BODY.PEEK[TEXT]<0.1000>)", 5},
      {"6 BODY.PEEK[HEADER]<150.90>", "6 BODY.PEEK[HEADER]<150.90>", true, "", 5},
      {"SELECT {5}", "", true, "", 5},
      {"6 BODY.PEEK[HEADER]<150.90>", "6 BODY.PEEK[HEADER]<30.210>", false,
       "6 (BODY.PEEK[HEADER]<0.1001> BODY.PEEK[TEXT]<0.1000>)", 6},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    m_session->own.clear();
    const std::string command = step.command;
    if (command.starts_with("SELECT ")) {
      m_pieces->NoteSelectedMailbox("A2 " + command + "\r\n");
      continue;
    }
    const Outcome o = Fetch(command);
    EXPECT_EQ(o.sent, "A1 UID FETCH " + std::string(step.sent));
    EXPECT_EQ(o.asItCame, step.asItCame);
    EXPECT_EQ(Joined(m_session->own), step.own);
    EXPECT_EQ(m_session->ratings, step.ratings);
    const auto request = ParseUidFetch("A1 UID FETCH " + command);
    const ImapPartialItem& asked = request->partials[0];
    for (const auto& [uid, got] : o.pieces) {
      const std::string whole = Whole(static_cast<int>(uid), asked.section == "HEADER");
      EXPECT_EQ(got, "<" + std::to_string(asked.origin) + ">" +
                         whole.substr(std::min<size_t>(asked.origin, whole.size()), asked.count))
          << uid;
    }
    EXPECT_FALSE(o.pieces.empty());
  }
}

// A session that reads many messages keeps the layouts of only so many, the latest, within a
// bound of memory: one rated long before is rated again, its section fetched once more, when a
// piece of it is asked again, while the latest are still cut from what the session kept. Pieces
// of several messages that reach one whose layout went have the relay fetch that one alone: the
// others are cut from their layouts as they come.
TEST_F(Pieces, LayoutsKeptAreTheLatest) {
  m_messages[20000] = Message(20000, std::string(300, 'n') + "\r\n");
  Fresh();
  Fetch("5 BODY.PEEK[]<0.100>");
  EXPECT_EQ(Fetch("5 BODY.PEEK[]<300.100>").sent, "A1 UID FETCH 5 BODY.PEEK[]<300.100>");
  Fetch("6 BODY.PEEK[]<0.100>");  // the section kept is 6's
  const RatedLayout other = RatedLayout::Of(m_messages.at(6), FakeSession::Rating("other"));
  // A bound here of 4,096 layouts (and the three rating texts they have among them).
  m_pieces->KeepLayoutsWithin(4096 * RatedLayouts::RecordBytes() + 3 * RatedLayouts::TextBytes(other.rating));
  for (int64_t uid = 1000; uid < 11000; ++uid) m_pieces->Remember(uid, false, other);
  const std::string& newest = m_messages.at(20000);
  m_pieces->Remember(20000, false, RatedLayout::Of(newest, FakeSession::Rating(newest)));
  EXPECT_FALSE(m_pieces->Remembers(5, false));
  m_session->own.clear();
  const Outcome o = Fetch("5,20000 BODY.PEEK[]<150.100>");
  EXPECT_EQ(o.sent, "A1 UID FETCH 5,20000 BODY.PEEK[]<30.220>");
  EXPECT_EQ(Joined(m_session->own), "5 (RFC822.SIZE BODY.PEEK[]<0.1001>)");
  EXPECT_EQ(o.pieces.at(5), "<150>" + Whole(5, false).substr(150, 100));
  EXPECT_EQ(o.pieces.at(20000), "<150>" + Whole(20000, false).substr(150, 100));
  m_session->own.clear();
  EXPECT_EQ(Fetch("5 BODY.PEEK[]<300.100>").sent, "A1 UID FETCH 5 BODY.PEEK[]<300.100>");  // its section kept
  EXPECT_EQ(Fetch("20000 BODY.PEEK[]<300.100>").sent, "A1 UID FETCH 20000 BODY.PEEK[]<180.100>");
  EXPECT_EQ(Joined(m_session->own), "");
  EXPECT_EQ(Fetch("10998:10999 BODY.PEEK[]<300.100>").sent, "A1 UID FETCH 10998:10999 BODY.PEEK[]<180.220>");
  EXPECT_FALSE(m_pieces->Remembers(1000, false));
  EXPECT_TRUE(m_pieces->Remembers(10999, false));
  // The bound as it stands keeps the layouts of a mailbox of 500,000 messages whose rating lines
  // repeat: a later pass over it is asked as the layouts need, none learned again.
  Fresh();
  for (int64_t uid = 1; uid <= 500000; ++uid) m_pieces->Remember(uid, false, other);
  EXPECT_TRUE(m_pieces->Remembers(1, false) && m_pieces->Remembers(500000, false));
  EXPECT_EQ(Fetch("1:500000 BODY.PEEK[]<300.100>").sent, "A1 UID FETCH 1:500000 BODY.PEEK[]<180.220>");
}

// The bound counts what the session keeps now, each layout once, per mailbox selected: the
// oldest goes first, one remembered again is the newest (and counted once), a SELECT of another
// mailbox forgets the layouts and the memory they took; while a fetch is under way the layouts
// of its messages stay, and one that would need their room is not kept; nor is one learned
// again after its layout went.
TEST_F(Pieces, TheBoundCountsEachLayoutKeptOnce) {
  const RatedLayout other = RatedLayout::Of(m_messages.at(6), FakeSession::Rating("other"));
  m_pieces->KeepLayoutsWithin(RatedLayouts::KeptBytes(other) + 2 * RatedLayouts::RecordBytes());  // three alike
  struct Step {
    const char* what;  // UIDs remembered in turn; "SELECT <mailbox>"; "fetch <set>" under way; "done"
    std::set<int> kept;
  } steps[] = {
      {"1 2 3", {1, 2, 3}},
      {"4", {2, 3, 4}},
      {"2 2 2", {2, 3, 4}},
      {"5", {2, 4, 5}},
      {"SELECT INBOX", {2, 4, 5}},
      {"SELECT Other", {}},
      {"6 7 8", {6, 7, 8}},
      {"fetch 6:7", {6, 7, 8}},
      {"9", {6, 7, 8}},
      {"done", {6, 7, 8}},
      {"9", {7, 8, 9}},
      {"fetch 7,9", {7, 8, 9}},
      {"1", {7, 8, 9}},
      {"done", {7, 8, 9}},
      {"1", {8, 9, 1}},
      {"6", {8, 9, 1}},
      {"10", {9, 1, 10}},
  };
  m_pieces->NoteSelectedMailbox("S SELECT INBOX\r\n");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const std::string what = step.what;
    if (what.starts_with("SELECT ")) {
      m_pieces->NoteSelectedMailbox("S " + what + "\r\n");
    } else if (what.starts_with("fetch ")) {
      m_pieces->AdjustRequest("F UID FETCH " + what.substr(6) + " BODY.PEEK[]<300.100>\r\n");
    } else if (what == "done") {
      m_pieces->Completed("F");
    } else {
      std::istringstream uids(what);
      for (int uid = 0; uids >> uid;) m_pieces->Remember(uid, false, other);
    }
    std::set<int> kept;
    for (int uid = 1; uid <= 10; ++uid)
      if (m_pieces->Remembers(uid, false)) kept.insert(uid);
    EXPECT_EQ(kept, step.kept);
  }
}

// Later passes over more messages than the session keeps (40 here, the bound 30), in one command
// or in several, cost only the messages not kept: each of those alone is fetched and rated again
// (but the one whose section the relay still holds), the others are cut from their layouts, and
// the next pass finds the same 30 kept.
TEST_F(Pieces, APassPastTheBoundFetchesOnlyTheMessagesNotKept) {
  m_messages.clear();
  for (int uid = 1; uid <= 40; ++uid) m_messages[uid] = Message(uid, std::string(300 + uid * 10, 'a') + "\r\n");
  const RatedLayout one = RatedLayout::Of(m_messages.at(1), FakeSession::Rating(m_messages.at(1)));
  // Of several commands, the first finds none of its messages kept: they are asked from their
  // start and rated as they come.
  struct Case {
    std::vector<std::pair<const char*, const char*>> commands;  // a pass: each set, and the piece asked
    int notKeptFrom, notKeptTo;
  } cases[] = {{{{"1:40", "<180.220>"}}, 31, 40},
               {{{"1:10", "<0.1001>"}, {"11:20", "<180.220>"}, {"21:30", "<180.220>"}, {"31:40", "<180.220>"}}, 1, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commands.size());
    Fresh();
    m_pieces->KeepLayoutsWithin(30 * RatedLayouts::KeptBytes(one));
    for (const auto& [set, sent] : c.commands)
      EXPECT_EQ(Fetch(std::string(set) + " BODY.PEEK[]<0.100>").sent,
                "A1 UID FETCH " + std::string(set) + " BODY.PEEK[]<0.1001>");
    EXPECT_EQ(m_session->ratings, 40);
    for (int pass = 2; pass <= 3; ++pass) {
      SCOPED_TRACE(pass);
      m_session->own.clear();
      const int ratings = m_session->ratings;
      std::map<int64_t, std::string> pieces;
      for (const auto& [set, sent] : c.commands) {
        const Outcome later = Fetch(std::string(set) + " BODY.PEEK[]<300.100>");
        EXPECT_EQ(later.sent, "A1 UID FETCH " + std::string(set) + " BODY.PEEK[]" + sent);
        pieces.insert(later.pieces.begin(), later.pieces.end());
      }
      for (const std::string& own : m_session->own)
        EXPECT_TRUE(std::stoi(own) >= c.notKeptFrom && std::stoi(own) <= c.notKeptTo) << own;
      EXPECT_GE(m_session->ratings - ratings, 9);
      EXPECT_LE(m_session->ratings - ratings, 10);
      for (int uid = 1; uid <= 40; ++uid)
        EXPECT_EQ(m_pieces->Remembers(uid, false), uid < c.notKeptFrom || uid > c.notKeptTo) << uid;
      ASSERT_EQ(pieces.size(), 40u);
      for (const auto& [uid, got] : pieces)
        EXPECT_EQ(got, "<300>" + Whole(static_cast<int>(uid), false).substr(300, 100)) << uid;
    }
  }
}

// Drawn mailboxes (messages under and over the threshold, with forged rating fields, without
// a Subject line), bounds and passes of pieces of any origin: per pass, every piece is the
// piece of the message as the whole fetch gives it; per message, one the session remembered as
// the pass began is neither fetched nor rated again, and is still remembered after it (the
// bound never drops a pass's own), and only the messages it did not remember are rated.
TEST_F(Pieces, EveryPassCostsOnlyTheMessagesNotRemembered) {
  std::mt19937 random(7);
  const auto draw = [&](int below) { return static_cast<int>(random() % static_cast<unsigned>(below)); };
  for (int mailbox = 0; mailbox < 40; ++mailbox) {
    SCOPED_TRACE("mailbox " + std::to_string(mailbox));
    m_messages.clear();
    const int count = 5 + draw(30);
    for (int uid = 1; uid <= count; ++uid) {
      std::string m = Message(uid, std::string(static_cast<size_t>(draw(1300)), 'b') + "\r\n");
      if (draw(5) == 0) m.insert(0, "X-Brisko-Rating: HAM forged\r\n");
      if (draw(6) == 0) m.replace(m.find("Subject:"), 8, "Subjekt:");
      m_messages[uid] = m;
    }
    Fresh();
    const RatedLayout one = RatedLayout::Of(m_messages.at(1), FakeSession::Rating("one"));
    m_pieces->KeepLayoutsWithin(static_cast<size_t>(1 + draw(count + 5)) * RatedLayouts::KeptBytes(one));
    for (int pass = 0; pass < 8; ++pass) {
      if (draw(8) == 0) {
        m_pieces->NoteSelectedMailbox(draw(2) == 0 ? "S SELECT INBOX\r\n" : "S SELECT Other\r\n");
        m_pieces->NoteSelectedMailbox("S SELECT INBOX\r\n");
      }
      const int low = 1 + draw(count), high = low + draw(count + 2 - low);
      const std::string set = draw(4) == 0   ? std::to_string(low) + ":*"
                              : draw(3) == 0 ? std::to_string(low) + "," + std::to_string(high)
                                             : std::to_string(low) + ":" + std::to_string(high);
      const int origins[] = {0, 40, 300, 700, 990, 1100, 1500};
      const int origin = origins[draw(7)], bytes = 1 + draw(800);
      const std::string items = set + " BODY.PEEK[]<" + std::to_string(origin) + "." + std::to_string(bytes) + ">";
      SCOPED_TRACE(items);
      std::set<int> asked, remembered;
      for (const auto& [uid, message] : m_messages) {
        const bool inSet = set.ends_with(":*") ? uid >= low : set.find(',') != std::string::npos
                                                                ? uid == low || uid == high
                                                                : uid >= low && uid <= high;
        if (!inSet) continue;
        asked.insert(uid);
        if (m_pieces->Remembers(uid, false)) remembered.insert(uid);
      }
      m_session->own.clear();
      const int ratings = m_session->ratings;
      const Outcome o = Fetch(items);
      EXPECT_EQ(o.pieces.size(), asked.size());
      for (const auto& [uid, got] : o.pieces) {
        const std::string& message = m_messages.at(static_cast<int>(uid));
        std::string whole = message;
        if (static_cast<int64_t>(message.size()) <= kLimit) {
          modRatingLines::RenameRatingFields(whole);
          whole = modRatingLines::AppendHeader(whole, FakeSession::Rating(message));
        }
        EXPECT_EQ(got, "<" + std::to_string(origin) + ">" +
                           whole.substr(std::min<size_t>(static_cast<size_t>(origin), whole.size()),
                                        static_cast<size_t>(bytes)))
            << uid;
      }
      for (const std::string& own : m_session->own) EXPECT_EQ(remembered.count(std::stoi(own)), 0u) << own;
      for (int uid : remembered) EXPECT_TRUE(m_pieces->Remembers(uid, false)) << uid;
      EXPECT_LE(m_session->ratings - ratings, static_cast<int>(asked.size() - remembered.size()));
    }
  }
}

// The sections the relay fetches itself go out in batches of a bounded size: no more at once
// than 64 MB of sections at the size threshold.
TEST_F(Pieces, OwnRequestsGoInBatchesOfBoundedBytes) {
  std::map<int, std::string> more;
  for (int uid = 11; uid <= 20; ++uid) more[uid] = Message(uid);
  m_messages.insert(more.begin(), more.end());
  m_session = std::make_unique<FakeSession>(m_messages);
  m_session->limit = 20 << 20;
  m_pieces = std::make_unique<ImapPieces>(*m_session);
  Fetch("11 BODY.PEEK[]<0.100>");
  m_session->batches.clear();
  const Outcome o = Fetch("11:20 BODY.PEEK[]<130.20>");
  EXPECT_FALSE(o.asItCame);
  EXPECT_EQ(m_session->batches, (std::vector<size_t>{3, 3, 3}));
  EXPECT_EQ(o.pieces.size(), 10u);
}

// What the relay asked of the server for the pieces of requests it changed bounds what it reads
// of their answers: the most asked of a piece by name and UID, none where the client's own
// request for it stands (its answer is the server's to size), and the least asked over every
// changed fetch under way; nothing once their commands are completed.
TEST_F(Pieces, BytesAskedOfChangedRequestsBoundTheAnswers) {
  struct Check {
    const char* name;
    int64_t uid;
    int64_t asked;
  };
  struct Step {
    const char* request;  // "<tag> <set and items>", or "done <tag>"
    std::vector<Check> checks;
    int64_t least;
  } steps[] = {
      {"A1 5 BODY.PEEK[]<0.100>", {{"BODY[]<0>", 5, 1001}, {"BODY[]<0>", 6, -1}, {"BODY[HEADER]<0>", 5, -1}}, 1001},
      {"A2 6 BODY.PEEK[]<300.100>", {{"BODY[]<180>", 6, 220}, {"BODY[]<180>", 5, -1}}, 220},
      {"A3 6 BODY.PEEK[]<300.300>", {{"BODY[]<180>", 6, 420}}, 220},
      {"A4 7 BODY.PEEK[HEADER]<0.40>", {{"BODY[HEADER]<0>", 7, -1}}, 220},
      {"done A2", {{"BODY[]<180>", 6, 420}}, 420},
      {"A5 6 BODY.PEEK[]<180.2000>", {{"BODY[]<180>", 6, -1}, {"BODY[]<0>", 5, 1001}}, 420},
      {"done A3", {{"BODY[]<180>", 6, -1}}, 1001},
      {"done A1", {{"BODY[]<0>", 5, -1}}, -1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.request);
    const std::string request = step.request;
    if (request.starts_with("done ")) {
      m_pieces->Completed(request.substr(5));
    } else {
      const size_t blank = request.find(' ');
      m_pieces->AdjustRequest(request.substr(0, blank) + " UID FETCH " + request.substr(blank + 1) + "\r\n");
    }
    for (const Check& c : step.checks) EXPECT_EQ(m_pieces->AskedBytes(c.name, c.uid), c.asked) << c.name << " " << c.uid;
    EXPECT_EQ(m_pieces->LeastAsked(), step.least);
  }
}

// What the trace says of a piece: the request moved, and a piece cut from other bytes than
// it was asked.
TEST_F(Pieces, TraceTellsTheRequestsMovedAndThePiecesCut) {
  Fetch("5 BODY.PEEK[]<0.100>");
  EXPECT_EQ(Joined(m_session->trace),
            "Adjust Fragment Request <0.100> to <0.1001> | Piece <0.100> of UID 5 cut from <0.1001>: {520} to {100}");
  m_session->trace.clear();
  Fetch("7 BODY.PEEK[]<300.100>");
  EXPECT_EQ(Joined(m_session->trace),
            "Adjust Fragment Request <300.100> to <180.220> | Pieces of UID 7 pass unrated. | Piece <300.100> of UID 7 "
            "cut from <180.220>: {220} to {100}");
}

}  // namespace
