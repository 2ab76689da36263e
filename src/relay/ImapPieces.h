#pragma once
// The IMAP relay's partial fetches of the sections it rates (the message, and its header asked
// with PEEK), of any UIDs: what the server is asked for each piece, which piece of an answer
// answers which fetch, the layouts the pieces are cut from (made from the answer itself, or
// from the section the relay fetches on its own), and the one section kept whole for the
// pieces still to come. A piece is cut from the section as the client would get it whole.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay/ImapFetch.h"
#include "relay/ImapRelayShared.h"
#include "relay/ImapScanner.h"
#include "relay/RatedLayout.h"

class ImapPieces {
 public:
  // What the pieces need of the session they are cut in.
  class Session {
   public:
    virtual ~Session() = default;
    virtual void PiecesTrace(const std::string& text) = 0;
    // The size threshold, the largest section the relay holds: larger ones pass unrated.
    // `fresh`: as the settings give it now.
    virtual int64_t HoldLimit(bool fresh) = 0;
    // The layout of a section rated as the whole fetch of it is (a header with the start of
    // its body).
    virtual RatedLayout RateSection(std::string_view section, const std::string& bodyStart) = 0;
    // Sends the relay's own requests and waits for their answers: `sectionBytes` is the most
    // a section may bring, `textBytes` the most the body's start may. `answered` is called
    // with the index of each request as its answer comes, which it may take the data of.
    virtual void FetchSections(std::vector<imaprelay::OwnFetch>& requests, int64_t sectionBytes,
                               int64_t textBytes, const std::function<void(size_t)>& answered) = 0;
  };

  // A partial fetch of a rated section under way: what the client asked for and what went to
  // the server.
  struct Fetch {
    std::string tag;
    bool header = false;
    ImapUidSet uids;
    int64_t asked = 0;
    int64_t count = 0;
    int64_t sent = 0;
    int64_t sentCount = 0;
    bool withBody = false;      // a header's pieces, the body's start asked along
    bool beyondRating = false;  // past where rating lines can reach: the server's bytes as they are
    // The server is asked other bytes than the client asks.
    bool Changed() const { return sent != asked || sentCount != count; }
  };
  // A piece of a rated section in a response, and the partial fetch it answers.
  struct Piece {
    size_t response = 0;  // the response's place among those the caller holds
    int64_t uid = 0;
    Fetch fetch;
    size_t originStart = 0, originLength = 0;  // the origin in the item's name
    size_t valueStart = 0, valueEnd = 0;
    bool literal = false;
    std::string_view bytes;  // a literal's data, in the response
    std::string quoted;      // the bytes of a value that is no literal
    int64_t size = -1;       // the response's RFC822.SIZE, -1 when it has none
    size_t sizeStart = std::string::npos, sizeEnd = 0;
    // Of a header's piece: the body's start that came with it (the session finds it).
    bool bodyCame = false;
    std::string bodyStart;
    // The server's bytes.
    std::string_view Data() const { return literal ? bytes : std::string_view(quoted); }
  };
  // What the pieces of one answer are cut from: the layouts (by Key), those of the messages
  // the answer rated whole among them, and the sections the relay had whole for them.
  struct Cuts {
    std::unordered_map<int64_t, RatedLayout> layouts;
    std::unordered_map<int64_t, std::string> sections;
  };

  explicit ImapPieces(Session& session) : m_session(session) {}

  static int64_t Key(int64_t uid, bool header) { return uid * 2 + (header ? 1 : 0); }
  // What the relay reads of a section to rate it: a byte past the size threshold, which tells a
  // section of exactly the threshold from one that goes on past it.
  static int64_t ReadBytes(int64_t limit) { return limit + 1; }

  // Notes the request's partial fetches of the rated sections and gives back the request as it
  // goes to the server: each asks the server for the bytes its piece is made of. Of several
  // messages none of which has a layout yet (a first sync), the server is asked each section
  // from its start up to the size threshold, so that each message is rated as its response
  // comes; a header's so only when the session asks the body's start along (`bodyStartAlong`).
  std::string AdjustRequest(const std::string& request, bool bodyStartAlong = false);
  // The partial fetches noted so far and under way.
  size_t Noted() const { return m_partials.size(); }
  // Whether one of the fetches noted from `from` on is of a section whose layout its answer
  // cannot give: the relay will fetch the section itself.
  bool NeedsOwnRequests(size_t from) const;
  // Whether one of the fetches noted from `from` on wants the body's start asked along.
  bool WantsBodyStart(size_t from) const;
  // The most bytes the relay asked for of a piece named `name` ("BODY[]<0>") of this UID in a
  // request it changed; -1 where the client's own request stands.
  int64_t AskedBytes(const std::string& name, int64_t uid) const;
  // Whether an item named `name` ("BODY[]<0>") of this UID answers a partial fetch under way:
  // it is cut from the rated section, not passed as it comes.
  bool Answers(const std::string& name, int64_t uid) const;
  // The least count of the requests the relay changed that are under way; -1 for none.
  int64_t LeastAsked() const;
  // The tagged response of a command: its fetches are over.
  void Completed(const std::string& tag);

  // The pieces in a response (the `index`th the caller holds), matched to the fetches under way.
  std::vector<Piece> PiecesOf(const ImapResponse& response, size_t index) const;
  // Whether every piece can be cut now, from layouts already made and the bytes it came with.
  bool Ready(const std::vector<Piece>& pieces) const;
  // The layouts (and, where the server's bytes do not reach, the sections) the pieces need,
  // fetched by the relay itself where the answer does not hold them.
  void MakeLayouts(const std::vector<Piece>& pieces, Cuts& cuts);
  // The edits that make the piece of the rated section in its response; whether the section
  // grows (it is rated).
  bool Edits(const Piece& piece, Cuts& cuts, std::vector<TextEdit>& edits);

  // How the relay rated the message with this UID, or its header alone (`header`): pieces of
  // it are cut from the rated section this makes. The layouts a session keeps take no more
  // memory than kKeptLayoutBytes, some 40 MB (the layouts of some 650,000 messages whose
  // rating lines repeat, fewer where each message's are its own), so that a later pass over a
  // large mailbox finds them all; past it, the one remembered longest ago goes, unless a fetch
  // under way still needs it or this one's layout went before: then this one is not kept. One
  // remembered again is the newest.
  void Remember(int64_t uid, bool header, const RatedLayout& layout);
  static constexpr size_t kKeptLayoutBytes = size_t{40} << 20;
  // Another bound than kKeptLayoutBytes (tests): for this session, or for sessions begun from now on.
  void KeepLayoutsWithin(size_t bytes) { m_layouts.Bound(bytes); }
  static void SetKeptLayoutBytes(size_t bytes);
  // Whether the session remembers how it rated the message with this UID (or its header).
  bool Remembers(int64_t uid, bool header) const { return m_layouts.Has(Key(uid, header)); }
  // A SELECT or EXAMINE of another mailbox: UIDs name other messages there, so the layouts
  // kept by UID are forgotten (a mailbox given as a literal is taken as another).
  void NoteSelectedMailbox(const std::string& request);

 private:
  // A layout the relay makes from the whole section: the bytes it got for it (a first piece
  // that holds the message, or its own fetch), and whether they are a source for pieces.
  struct LayoutJob {
    int64_t uid = 0;
    bool header = false;
    bool known = false;      // a layout is at hand; only the bytes are wanted
    bool unrated = false;    // over the hold limit, or the section could not be had
    bool haveContent = false;
    bool keepSource = false;
    std::string content;
    std::string body;        // the body's start that a header is rated with
    std::optional<RatedLayout> rated;  // made as the relay's own answer came
  };
  // Takes the relay's own answer for a job: the section if it is whole, rated at once.
  void TakeAnswer(LayoutJob& job, imaprelay::OwnFetch& answer, int64_t read, int64_t limit);

  static size_t KeptLayoutBytes();
  static bool Covers(const RatedLayout& layout, const Piece& piece);
  // Whether `got` bytes of a header asked from its start (`asked` of them) are the whole header:
  // fewer came than asked, and no more than the size threshold.
  static bool WholeHeader(int64_t got, int64_t asked, int64_t limit) { return got < asked && got <= limit; }
  // Whether a UID of the set has a layout.
  bool AnyKnown(const ImapUidSet& uids, bool header) const;
  // The layout by Key: remembered, or that of the section kept.
  std::optional<RatedLayout> Layout(int64_t key) const;
  // Whether a partial fetch under way is of the section with this Key.
  bool UnderWay(int64_t key) const;
  // A piece from the start of a message whose layout is unknown, asked up to the size
  // threshold: the message is in it whole, or it is over the threshold.
  bool HoldsMessage(const Piece& piece) const;
  // The section the relay last fetched whole for pieces (kept until another is), or null.
  const std::string* KeptSection(int64_t key) const;
  // Fetches the sections of the jobs that need them, a bounded amount at a time, and makes
  // their layouts.
  void FetchSections(std::vector<LayoutJob*>& order, bool keptNeeded, Cuts& cuts);
  void Trace(const std::string& text) { m_session.PiecesTrace(text); }

  Session& m_session;
  std::vector<Fetch> m_partials;
  // How messages and headers were rated in this session (by Key).
  RatedLayouts m_layouts{KeptLayoutBytes()};
  // The last section the relay had whole for pieces of it (by Key), and its layout, which a
  // message learned again may not have remembered: no larger than the size threshold, and only
  // one.
  struct KeptSectionOf {
    int64_t key = 0;
    std::string section;
    RatedLayout layout;
  };
  KeptSectionOf m_kept;
  std::string m_strSelectedMailbox;  // as the client named it, for the layouts above
};
