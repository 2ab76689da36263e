#pragma once
// The IMAP relay of one mail-client connection: passes the dialogue through both ways and
// rates every message of the answers to the client's UID FETCH of whole messages or of
// headers, inserting the two rating lines and keeping every size, literal and partial-fetch
// origin the client sees in step with them.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/modHelpers.h"
#include "platform/Net.h"
#include "relay/ImapFetch.h"
#include "relay/RatedLayout.h"
#include "relay/clsMessageMover.h"
#include "relay/ImapScanner.h"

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
  bool m_bFirstPiece = false;  // a partial fetch from the start (BODY[]<0>)
};

class clsMessageMoverIMAP : public clsMessageMover {
 public:
  void Session(int32_t value) { m_nSession = value; }
  int32_t Session() const { return m_nSession; }

  // The thread body: connects to the server and relays until either side ends.
  void Event_Run(std::stop_token stop) override;

  // Fetch answers still awaited: true adds one, false takes one away (never below 0).
  bool ExpectingFetch() const { return m_nExpectingFetch > 0; }
  void ExpectingFetch(bool value);

  // Client requests.
  bool IsFetchRequest(const std::string& request) const;
  bool IsHeaderRequest(const std::string& request) const;
  std::string AdjustRequestedByteCount(const std::string& request);
  bool IsFragmentRequest(const std::string& request) const;
  std::string AdjustFragmentRequest(const std::string& request);
  // How the relay rated the first piece of the message with this UID: later pieces are cut
  // from the rated message it makes.
  void RememberLayout(int64_t uid, RatedLayout layout);
  // A SELECT or EXAMINE of another mailbox: UIDs name other messages there, so the layouts
  // kept by UID are forgotten (a mailbox given as a literal is taken as another).
  void NoteSelectedMailbox(const std::string& request);

  // The message with the rating lines before its first "Subject:" line that follows a line
  // end (at its start when there is none); rating lines the message already carried are
  // renamed where they stand.
  static std::string AppendHeader(const std::string& message, const std::string& rating);

  // Server data outside rated messages: an RFC822.SIZE followed by a literal in the same
  // response is raised by 120; literal lengths stay.
  bool IsIMAPList(const ImapResponse& response) const;
  std::string AdjustIMAP_RFC822Size(const ImapResponse& response);
  // The answer to a later piece of a rated message is that piece of the rated message, with
  // the origin the client asked for.
  bool IsFragmentResponse(const ImapResponse& response) const;
  std::string AdjustFragmentResponse(const ImapResponse& response);

  // The rated messages of a held answer, in order; fetches the start of the body of each
  // message that came without one.
  std::vector<clsMessageQueue> ParseMessages(const std::vector<ImapResponse>& answer);
  // The data of the body piece in an answer to the relay's own body request, "" when none.
  static std::string GetBodyFromResponse(const ImapResponse& response);

  // A CAPABILITY response or a response with a [CAPABILITY ...] code without the
  // capabilities that would hide the stream from the relay (STARTTLS, COMPRESS=...).
  static std::string WithoutHiddenCapabilities(const std::string& line);

  // What the trace file shows of a client piece: passwords and AUTHENTICATE exchanges masked.
  std::string TraceText(const ImapClientPiece& piece) const;

  // Seconds of silence after which the relay gives up waiting (tests shorten them).
  static void SetWaitLimitSeconds(int seconds);

 protected:
  void RelayLog(const std::string& line) override { Trace(line); }
  std::string RunningText() const override { return "session running..."; }

 private:
  // A partial fetch of a whole message under way: what the client asked for and what went
  // to the server. `uid` is -1 for a request of several messages.
  struct PartialFetch {
    std::string tag;
    int64_t uid = -1;
    int64_t asked = 0;
    int64_t count = 0;
    int64_t sent = 0;
  };
  // The request's partial fetch of a first piece, if it has one.
  void NotePartialStart(const std::string& tag, const std::string& request);
  const PartialFetch* FirstPieceFetch(int64_t uid) const;
  // The partial fetch a later piece in a response answers, and that piece's item.
  const PartialFetch* LaterPieceFetch(const ImapResponse& response, const std::vector<ImapFetchItem>& items,
                                      const ImapFetchItem*& piece) const;

  struct CollectingSwitches {
    bool training = false;
    bool reporting = false;
    bool forwarding = false;
  };

  void Trace(const std::string& text) const;
  void TraceServerData(std::string&& data) const;  // "server in - " and the data
  // Writes the gathered trace; `inBackground` hands it to the trace writer.
  void FlushTrace(bool inBackground = false) const;
  // A request came from the client: what was traced before it is to be in the file before
  // the client receives more.
  void MarkTrace();
  // Before the client receives more: writes what is owed and waits until the trace handed
  // over before the client's last request is in the file, unless a long trace is still being
  // written.
  void SettleTrace();
  CollectingSwitches Switches();
  void RelayLoop(std::stop_token stop);
  // Sleeps until there is work. `lookAgain`: data moved lately, an answer may follow at
  // once. `writeTrace`: a request was just passed on, the server works on it meanwhile.
  void WaitForWork(bool lookAgain, bool writeTrace);
  std::string HandleServerResponses();
  // Appends what the client receives of a response that holds no message to rate.
  void PassThrough(const ImapResponse& response, std::string& out);
  // Rates the held answer (its messages already taken out when `parsed` is given) and gives
  // back what the client receives.
  void ProcessFetchAnswer(std::string& out, std::vector<clsMessageQueue>* parsed = nullptr);
  void OnTaggedResponse(const ImapResponse& response);
  void HandleClientPiece(ImapClientPiece& piece);
  bool IsOwnBodyAnswer(const ImapResponse& response);
  std::optional<ImapResponse> NextResponse();
  // The message a response carries, if it is one to rate.
  static std::optional<clsMessageQueue> MessageOf(const ImapResponse& response);
  void FetchBodies(std::vector<clsMessageQueue>& items);
  // A rated message: where its rating lines go and which forged names change, and for a
  // first piece the bytes the client asked for.
  struct RatedMessage {
    RatedLayout layout;
    std::optional<std::string> piece;
  };
  void RateMessage(clsMessageQueue& item, RatedMessage& rated);
  // The edits that make the rated message of `item` in its response.
  void RatedEdits(const ImapResponse& response, const clsMessageQueue& item, RatedMessage& rated,
                  std::vector<TextEdit>& edits);
  size_t TraceBytes() const { return m_nTracePieceBytes + m_strTrace.size(); }

  int32_t m_nSession = 0;
  int32_t m_nExpectingFetch = 0;

  ImapResponseScanner m_scanner;
  ImapClientReader m_clientReader;
  std::deque<ImapResponse> m_inbox;        // read from the server, not handled yet
  std::vector<ImapResponse> m_held;        // the fetch answer being gathered
  std::vector<std::string> m_fetchTags;    // rated requests whose completion is awaited
  std::vector<PartialFetch> m_partials;
  // How the first pieces of messages were rated in this session (by UID).
  std::unordered_map<int64_t, RatedLayout> m_layouts;
  std::string m_strSelectedMailbox;        // as the client named it, for the layouts above
  std::string m_strAuthTag;                // an AUTHENTICATE exchange is under way
  bool m_bMaskCommand = false;             // the rest of the current command is a secret
  int m_nOwnBodyAnswers = 0;               // answers to our own body requests still to swallow
  std::set<int64_t> m_ownBodyUIDs;
  int64_t m_nLastServerData = 0;
  mutable std::string m_strTrace;  // trace lines of the current turn, after m_tracePieces
  mutable std::vector<std::string> m_tracePieces;  // earlier text and large server data, in order
  mutable size_t m_nTracePieceBytes = 0;
  class TraceWriter;
  mutable std::shared_ptr<modHelpers::SessionLog> m_sessionLog;  // the trace file, kept open
  mutable std::shared_ptr<TraceWriter> m_traceWriter;  // writes long answers' trace meanwhile
  mutable uint64_t m_nTraceMark = 0;  // flushes handed over when the client's last request came
  mutable bool m_bTraceOwed = false;  // the trace before the client's last request is unwritten
  bool m_bTraceBuffered = false;
  bool m_bMoreResponses = false;  // responses left for the next turn
  bool m_bServerQuiet = false;    // the last wait saw nothing from the server
  CollectingSwitches m_switches;
  bool m_bSwitchesFresh = false;  // read for the request whose answer comes next
};
