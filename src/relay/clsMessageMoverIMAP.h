#pragma once
// The IMAP relay of one mail-client connection: passes the dialogue through both ways and
// rates every message of the answers to the client's UID FETCH of whole messages or of
// headers, inserting the two rating lines and keeping every size, literal and partial-fetch
// origin the client sees in step with them. Pieces of a message or of its header (partial
// fetches) are ImapPieces' task.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/modHelpers.h"
#include "platform/Net.h"
#include "relay/ImapFetch.h"
#include "relay/ImapHeldAnswer.h"
#include "relay/ImapOwnRequests.h"
#include "relay/ImapOrder.h"
#include "relay/ImapPieces.h"
#include "relay/RatedLayout.h"
#include "relay/clsMessageMover.h"
#include "relay/ImapScanner.h"
#include "relay/ImapSessionTrace.h"

// One message of a fetch answer.
struct clsMessageQueue {
  int64_t m_nUID = 0;
  std::string m_strBodyAsNeeded;
  std::string_view m_strContentFromServer;  // the message's literal, in the held answer
  // Where it stands in the held answer, and where its response's RFC822.SIZE value stands
  // (npos when the response has none).
  size_t m_nResponse = 0;
  int m_nLiteral = -1;
  size_t m_nSizeStart = std::string::npos;
  size_t m_nSizeEnd = 0;
  int64_t m_nSize = -1;    // that value
  bool m_bHeader = false;  // the header alone (BODY[HEADER], RFC822.HEADER)
  bool m_bBodyCame = false;  // m_strBodyAsNeeded came in the response, asked with the header
};

class clsMessageMoverIMAP : public clsMessageMover, private ImapPieces::Session {
 public:
  void Session(int32_t value) {
    m_nSession = value;
    m_trace.Session(value);
  }
  int32_t Session() const { return m_nSession; }

  // The thread body: connects to the server and relays until either side ends.
  void Event_Run(std::stop_token stop) override;

  // Client requests.
  bool IsFetchRequest(const std::string& request) const;
  bool IsHeaderRequest(const std::string& request) const;
  // Notes the request's partial fetches of the sections the relay rates (the message, and its
  // header asked with PEEK), of any UIDs, and gives back the request as it goes to the server:
  // each asks the server for the bytes its piece of the rated section is made of.
  std::string AdjustPartialRequest(const std::string& request) { return m_pieces.AdjustRequest(request); }
  // A request for headers as it goes to the server: the start of each message's body asked
  // along (BODY.PEEK[TEXT]<0.8196>), so that each message is rated as its answer comes; a piece
  // of the text from its start that the client asks itself is widened to that and cut back in
  // the answer; nullopt where that cannot be asked (no whole header asked, nor pieces of
  // headers of several messages; the text asked otherwise; or a piece of the text awaited,
  // whose answers would not be told apart).
  // `forPieces`: pieces of headers of several messages want it, whole headers asked or not.
  std::optional<std::string> WithBodyStart(const std::string& request, bool forPieces = false);
  // How the relay rated the message with this UID, or its header alone (`header`): pieces of
  // it are cut from the rated message this makes.
  void RememberLayout(int64_t uid, bool header, RatedLayout layout) {
    m_pieces.Remember(uid, header, std::move(layout));
  }

  // The message with the rating lines before its header's first "Subject:" line (at its
  // start when the header has none); rating lines the message already carried are renamed
  // where they stand.
  static std::string AppendHeader(const std::string& message, const std::string& rating);

  // Server data outside rated messages: the body's start asked along with headers is taken
  // out; an RFC822.SIZE followed by a literal in the same response is raised by 120 (the size
  // of the message fetched rated), unless the message is over the size threshold or the
  // response brings it, or a piece of it, unrated; literal lengths stay.
  bool IsIMAPList(const ImapResponse& response) const;
  std::string AdjustIMAP_RFC822Size(const ImapResponse& response);
  void SizeEdits(const ImapResponse& response, const std::vector<ImapFetchItem>& items, std::vector<TextEdit>& edits);
  // The data of the body piece in an answer to the relay's own body request, "" when none.
  static std::string GetBodyFromResponse(const ImapResponse& response);

  // A CAPABILITY response or a response with a [CAPABILITY ...] code without the
  // capabilities that would hide the stream from the relay (STARTTLS, COMPRESS=...).
  static std::string WithoutHiddenCapabilities(const std::string& line);

  // What the trace file shows of a client piece: passwords and AUTHENTICATE exchanges masked.
  std::string TraceText(const ImapClientPiece& piece) const;

  // What a client that waits on the relay gets between responses, at least every
  // kClientQuietMost (an untagged status response, which a client may get at any time).
  static constexpr std::string_view kStillReceiving = "* OK Brisko is still receiving from the server\r\n";

 protected:
  void RelayLog(const std::string& line) override { Trace(line); }
  std::string RunningText() const override { return "session running..."; }

 private:
  // What an answer holds to rate or cut: messages and pieces, in answer order.
  struct FetchRecords {
    std::vector<clsMessageQueue> messages;
    std::vector<ImapPieces::Piece> pieces;
    bool empty() const { return messages.empty() && pieces.empty(); }
  };
  // The messages and pieces of the held responses from `first` on; fetches the start of the
  // body of each message that came without one.
  FetchRecords RecordsOf(size_t first, bool fetchBodies);
  // Sends the relay's own requests and waits for their answers; `answered` is told the index of
  // each request as its answer comes.
  void FetchOwn(std::vector<imaprelay::OwnFetch>& requests, const std::function<void(size_t)>& answered = {});
  // What the pieces need of the session.
  void PiecesTrace(const std::string& text) override { Trace(text); }
  int64_t HoldLimit(bool fresh) override;
  RatedLayout RateSection(std::string_view section, const std::string& bodyStart) override {
    return RateContent(section, bodyStart);
  }
  void FetchSections(std::vector<imaprelay::OwnFetch>& requests, int64_t sectionBytes, int64_t textBytes,
                     const std::function<void(size_t)>& answered) override;
  // How the body's start comes with the answers to header requests: the item it comes as, the
  // most the server may send of it (-1: the client's own count stands), and what the client
  // gets of each copy (-1 all of it; 0 none, the relay asked it along; n its first n bytes).
  struct AlongText {
    std::string item = "BODY[TEXT]<0>";
    int64_t asked = -1;
    int64_t kept = -1;
  };
  // How the body's start can be asked along with `request`; nullopt when it cannot.
  std::optional<AlongText> BodyStartAlong(const std::string& request) const;
  // The edits that give the client what it gets of the body's start in a response.
  void AlongEdits(const ImapResponse& response, const std::vector<ImapFetchItem>& items, std::vector<TextEdit>& edits);
  // The server sent more for an item the relay asked for than it asked, or stalled in an answer
  // that cannot go on unrated: the session ends with a BYE that says why (`note`, also traced).
  void ServerFault(const std::string& note);
  // The most bytes the relay asked for of an item of the message `uid` (of an answer to its own
  // request, `own`), -1 for an item it did not ask for.
  int64_t AskedBytes(const ImapFetchItem& item, int64_t uid, bool own) const;
  // The least of those over everything asked and awaited; -1 for none.
  int64_t LeastAsked() const;
  // Whether a whole response's literals are no longer than asked; a fault when one is.
  bool WithinAsked(const ImapResponse& response);
  // Whether the literals of the relay's items in a response (or in its start) are no longer
  // than asked; a fault when one is.
  bool WithinAsked(std::string_view text, const std::vector<ImapLiteral>& literals,
                   const std::vector<ImapFetchItem>& items, bool own);
  // The same for the start of a response that has not ended (its last literal may be coming).
  bool StartWithinAsked(std::string_view text, const std::vector<ImapLiteral>& literals);
  // The same for the response the scanner reads now: no more is read than asked.
  void CheckOpenLiteral();
  // The item that brought the body's start asked along with a header, or null.
  const ImapFetchItem* BodyStartItem(const ImapResponse& response, const std::vector<ImapFetchItem>& items);
  // What of that item a header is rated with.
  std::string BodyStartOf(const ImapResponse& response, const ImapFetchItem& item) const;
  // Whether the records can be rated and cut from what came, without requests of the relay's
  // own.
  bool Ready(const FetchRecords& records) const;
  // The layout of a section rated as the whole fetch of it is: the section as the server
  // holds it, and for a header the start of the body besides.
  RatedLayout RateContent(std::string_view literal, const std::string& bodyAsNeeded);
  // The largest literal the relay holds (the size threshold): larger ones pass unrated.
  int64_t HoldLimit() const { return SettingsAsRead().threshold; }

  void Trace(const std::string& text) const { m_trace.Line(text); }
  // Settings() for the relay: a new threshold is the scanner's literal limit too.
  const RelaySettings& Switches();
  void RelayLoop(std::stop_token stop);
  // Sleeps until there is work. `lately`: data moved lately, more
  // may follow at once. `writeTrace`: a request was just passed on, the server works on it
  // meanwhile. While an answer trickles in, the server is read at the pace of m_timers.
  void WaitForWork(bool lately, bool writeTrace);
  // The time rules' one decision, read for whatever the relay holds or awaits: a silence or the
  // floor give it up, as more held than kHeldMostBytes does (GiveUpHeld), or, where only bytes
  // the client never asked for are left, end the session (GiveUpUnasked).
  void ApplyTimeRules(std::string& out);
  // What the relay holds to rate, or the client's commands that wait, given up (`why`; none:
  // more held than the bound): the answer held goes on, the response still coming too, if it
  // is the one so late.
  void GiveUpHeld(std::string& out, std::optional<GiveUp> why);
  // Hands on to the server what it takes now of the client's bytes passed on.
  void PassToServer();
  // Whether the client is read: less than a turn's output of its bytes waits for the server.
  bool ReadingClient() const;
  // Appends to `out` what the client receives of the server's responses.
  void HandleServerResponses(std::string& out);
  // The server sent nothing for the wait limit in the middle of a response the relay holds
  // (`silent`), or fell behind the floor of progress in it: it goes on as received, unrated,
  // or, where it is a piece of a rated section, the session ends; the relay's own late answer
  // is dropped as it comes.
  void ReleaseStalled(std::string& out, GiveUp why);
  // The whole seconds the server has said nothing of what the relay holds or awaits.
  int64_t QuietSeconds() const;
  // Reads what the server sent into the scanner: the server spoke now. The bytes read.
  size_t FeedServer();
  // Whether the relay holds something of the server's to rate: an answer gathered or a response
  // still coming.
  bool HoldingToRate() const;
  // That, or bytes the client never asked for that its next answer waits behind: the rest of a
  // response given up whose body's start, asked along, is still to be taken out, or the relay's
  // own answers still owed (their rest dropped as it comes).
  bool Holding() const;
  // The progress rule follows what the relay holds: it begins with the first byte held, begins
  // afresh with each response held, and ends once nothing is.
  void NoteHolding();
  void HoldAfresh();
  // Those bytes the client never asked for fall behind the floor too, or the relay's own answers
  // still owed once it gave them up: the session ends (a response given up ends where its bytes
  // go nowhere), as the client's next answer would wait on them for as long as the server
  // trickles.
  void GiveUpUnasked(std::string& out, GiveUp why);
  // A client that waits on what the relay holds or does is never left in a silence it would not
  // wait through: once it has had no byte for kClientQuietMost, it gets what the turn gathered
  // for it and an untagged OK, between responses.
  // False where nothing can be said now (inside a response, an authentication exchange).
  bool KeepClientWaiting();
  // Writes to the client; the time the write waits for the client does not count against the
  // server.
  void WriteToClient(std::string& out);
  // Hands what the turn gathered for the client on now, whatever follows in the turn.
  void HandOn(std::string& out);
  // Whether `response` is a piece of the relay's own late answer, dropped as it comes.
  bool Dropped(const ImapResponse& response);
  // Appends what the client receives of a response that holds no message to rate.
  void PassThrough(const ImapResponse& response, std::string& out);
  // Rates the held answer (its messages already taken out when `parsed` is given) and gives
  // back what the client receives: each response held is let go once the client's copy of it
  // is made.
  void ProcessFetchAnswer(std::string& out, FetchRecords* parsed = nullptr);
  // Hands on a response that needs nothing of the relay's own requests: any while nothing is
  // held, an untagged FETCH response ahead of those held; false where it is to be held.
  bool HandedOn(ImapResponse& response, std::string& out);
  void OnTaggedResponse(const ImapResponse& response);
  // `mayWait`: a command that has to wait for earlier answers is kept back.
  void HandleClientPiece(ImapClientPiece& piece, bool mayWait = true);
  std::optional<ImapResponse> NextResponse();
  // The message a response carries, if it is one to rate.
  std::optional<clsMessageQueue> MessageOf(const ImapResponse& response);
  void FetchBodies(std::vector<clsMessageQueue>& items);
  // How a message was rated: where its rating lines go and which forged names change.
  void RateMessage(clsMessageQueue& item, RatedLayout& layout);
  // The edits that make the rated message of `item` in its response.
  void RatedEdits(const ImapResponse& response, const clsMessageQueue& item, const RatedLayout& layout,
                  std::vector<TextEdit>& edits);

  int32_t m_nSession = 0;

  ImapResponseScanner m_scanner;
  ImapClientReader m_clientReader;
  std::deque<ImapResponse> m_inbox;        // read from the server, not handled yet
  ImapHeldAnswer m_held;                   // the fetch answer being gathered
  ImapOrder m_order;  // which answers are awaited, and which commands wait for them
  AlongText m_along;  // of the answers to requests with the body's start asked along
  // A response too large to hold passes with the body's start taken out as it comes.
  std::optional<ImapItemCut> m_passingCut;
  std::string m_strServerFault;
  // Of the turn's output, the bytes that go whatever follows: pieces of a response that passes
  // as it comes, which the client may have begun to receive.
  size_t m_nOutFloor = 0;
  ImapPieces m_pieces{*this};  // the partial fetches of rated sections
  std::string m_strAuthTag;                // an AUTHENTICATE exchange is under way
  bool m_bMaskCommand = false;             // the rest of the current command is a secret
  ImapOwnRequests m_own;                   // the relay's own requests and their answers owed
  // The time rules of what the relay holds or awaits (the time the relay waited for the client
  // to take data does not count: a slow client is no slow server), the client's quiet and the
  // read pace.
  HoldTimers m_timers;
  uint64_t m_nHeldResponse = 0;  // the response it follows (the scanner's count of ended ones)
  // What the turn gathered for the client and has not written; whether what the client got ends
  // inside a response (a passing one goes on).
  std::string* m_pTurnOut = nullptr;
  bool m_bClientInResponse = false;
  bool m_bDropPassing = false;  // a late own answer released as passing: its pieces go nowhere
  mutable ImapSessionTrace m_trace;
  // The client's bytes passed on that the server has not taken yet.
  std::string m_strToServer;
  bool m_bMoreResponses = false;  // responses left for the next turn
  bool m_bServerQuiet = false;    // the last wait saw nothing from the server
  bool m_bSwitchesFresh = false;  // read for the request whose answer comes next
};
