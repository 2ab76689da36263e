#pragma once
// The POP3 relay of one mail-client connection: passes the dialogue through, announces
// every listed message under the size threshold 120 bytes larger, and on RETR (or a TOP whose
// line count reaches past the message's last line: a whole message too) reads the whole
// message, rates it, keeps the copies the settings ask for and delivers it with the two rating
// header lines before its Subject line (RatingPlace). While it holds a message, and while it
// rates it, the client hears the status line drawn out, then the bytes that stand before the
// rating lines; the line ends with the count of the bytes that follow it where it can. Its only
// time rules are the relays' timers (HoldTimers): no clock of its own ends a session.
#include <chrono>
#include <cstdint>
#include <climits>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "rating/modRatingLines.h"
#include "relay/Pop3Reader.h"
#include "relay/clsMessageMover.h"

class clsMessageMoverPOP : public clsMessageMover {
 public:
  // Bytes of the two rating header lines.
  static constexpr int64_t kRatingBytes = modRatingLines::kRatingBytes;
  // GetMessageFromServer: the message grew past the limit before its end, or it is held no
  // longer (the server fell behind the floor of progress, or the client was due a byte and
  // nothing was left that may go ahead); the text holds what came so far.
  static constexpr int32_t kTooLarge = 1;
  static constexpr int32_t kTooSlow = 2;
  // Where the rating lines go in a message: before its Subject line, as modRatingLines places
  // them, unless nothing stands before that (the Subject line first, or none): then after its
  // header fields, so that a client kept waiting can be sent the header ahead, whatever it holds.
  static size_t RatingPlace(std::string_view message);

  void Event_Run(std::stop_token stop) override;

  // Takes one whole request line (with its CR LF) from the client: 0, or -1 when none is
  // complete yet.
  int32_t GetEmailClientRequest(std::string& line);

  // The log form of a client line: no password, no authentication exchange.
  std::string MaskedRequest(const std::string& line) const;

  // Whole answer to LIST: 0 with the answer through its terminating line, else -1 with the
  // text for the client (the server's "-ERR" line or the relay's own).
  int32_t GetListFromServer(std::string& list);
  int32_t GetListFromServerSingle(std::string& line);
  // Rewrite a listing for the client, raising sizes under the threshold by 120, and
  // remember the announced sizes (only those of this answer).
  std::string AdjustList(const std::string& list);
  std::string AdjustListSingle(const std::string& line);

  // Status line of the answer to RETR: 0 for a positive one (size = the announced size of
  // CurrentMessage), else -1 with the text for the client in `status` (or unchanged). It is
  // waited for as long as the server keeps the connection and the client stays.
  int32_t GetOkAndSize(std::string& status, int64_t& size);
  // The message after a positive status line, without its terminating line (which EndMark()
  // then holds as the server sent it): 0, or -1 with the relay's "-ERR" line in `message` (or
  // unchanged; nothing when the client went), or kTooLarge when more than `holdLimit` bytes
  // came before its end; then `message` holds what came, and no more than the limit and the
  // end mark was read from the server, however fast it sent. kTooSlow when the relay's timers
  // gave it up (the server fell behind the floor of progress, or was silent, before its end),
  // or nothing more of it could go ahead when the client was due a byte: `message` holds what
  // came. Meanwhile the client hears from the relay (PaceClient).
  int32_t GetMessageFromServer(std::string& message, int64_t size, int64_t holdLimit = INT64_MAX);

  const std::string& EndMark() const { return m_strEndMark; }

  void CurrentMessage(int32_t value) { m_nCurrentMessage = value; }
  int32_t CurrentMessage() const { return m_nCurrentMessage; }

  // Size announced for a message by the last listing, 0 when none.
  int64_t GetSize(int32_t number) const;
  // The server's own size of a message in the last listing, 0 when none.
  int64_t ServerSize(int32_t number) const;

 protected:
  void RelayLog(const std::string& line) override;

 private:
  enum class State { Retrieve = 1, ListAll = 2, ListOne = 3, Idle = 4, Capabilities = 5 };

  void RunSession();
  // The text for the client after a RETR: the rated message, the pass-through status line
  // or an error line.
  std::string RetrieveMessage();
  // The rest of a message passes as the server sends it; `sent` went out already.
  void PassRestOfMessage(std::string_view sent = {});
  // Passes the client's command on (or answers it) and tells what reads its answer.
  State HandleClientRequest(const std::string& line);
  // The answer to the command just passed on is to pass whole before the next is read.
  void AwaitAnswer(bool multiLine);
  // Passes on what the server sent, no further than the end of the awaited answer.
  void PassServerData(std::string& out);
  // A CAPA answer without the capabilities the relay cannot pass (STLS).
  static std::string WithoutHiddenCapabilities(const std::string& list);
  void StoreSize(int32_t number, int64_t size, int64_t serverSize);

  // Moves what the server sent into the pending text, no further than `limit` bytes
  // pending; the bytes that came.
  size_t TakeServerData(size_t limit);
  // Feeds the pending bytes not yet read to the reader; true when the answer has ended.
  bool ReadPending(size_t& fed);
  // How a wait for more of an answer went.
  enum class Wait { More, Failed, TooLong, Stopped, ClientGone };
  // One wait for more of the server's answer: ends at once when the server failed, the client
  // hung up, more than `maxHeld` bytes are pending, or a stop was asked; else waits for the
  // server (at most `sliceMs`) and takes what came (More), reading no further than one byte past
  // `maxHeld`. `paced`: an answer that trickles in is read at the pace of m_timers.
  Wait WaitForAnswer(size_t maxHeld, int sliceMs, bool paced = false);
  // A whole answer to LIST (`multiLine`) or LIST n: 0, else -1 with the client's text in
  // `answer` (the server's "-ERR" line or the relay's own).
  int32_t ReadListing(std::string& answer, bool multiLine, const char* errorLog);
  // Moves the first `count` pending bytes into `out`.
  void TakePending(std::string& out, size_t count);
  // Waits until the server sends or the client hangs up (at most `ms`, at the read pace where
  // `paced`); the data stays in the connection.
  void WaitForServer(int ms, bool paced);
  // Writes the pieces to the client as one text.
  void SendToClient(std::initializer_list<std::string_view> pieces);
  // While a message is held, the client gets a byte at least every kClientQuietMost: "+OK ", then
  // a blank of the status line (the count that ends it depends on whether the message is rated),
  // and once a client would give up on the line, its end without a count and then the next of the
  // bytes that stand before the rating lines whatever comes of the rating. False when the client
  // is due a byte and none is left to send.
  bool PaceClient(std::string_view sofar);
  // Milliseconds until the next of the timers falls due, within a wait slice.
  int UntilRuleDue() const;
  // Whether a TOP answer just read is the whole message: fewer body lines came than were asked,
  // or as many bytes as the listing gave the message.
  bool WholeTop(std::string_view message) const;
  // The end of the status line for a message that `count` bytes follow (-1: the line tells no
  // count): all of it when nothing of it went yet (`serverLine` then stands for a line that tells
  // none), what is left after the blanks, or nothing once it ended.
  std::string StatusLineEnd(int64_t count, const std::string& serverLine) const;
  // Gives back the memory of a buffer that held a large message.
  static void Shrink(std::string& text);
  // Waits until a pass has something to do.
  void WaitForWork();

  struct ListedSize {
    int64_t listed = 0;  // as announced to the client
    int64_t server = 0;  // as the server gave it
  };
  std::unordered_map<int32_t, ListedSize> m_dictList;
  int32_t m_nCurrentMessage = 0;
  // The line count of the TOP under way, -1 for RETR.
  int64_t m_nTopLines = -1;
  // The end mark of the message last read, as the server sent it.
  std::string m_strEndMark;
  // Server bytes taken from the connection and not yet handled.
  std::string m_strServerPending;
  // The message being retrieved; its memory is kept for the next one.
  std::string m_strMessage;
  bool m_bServerQuiet = false;  // the last wait saw nothing from the server
  // Between the client's AUTH and the server's final answer.
  bool m_bAuthExchange = false;
  // Where the awaited answer ends; the next command waits until it has passed.
  Pop3Reader m_reader;
  bool m_bAwaiting = false;
  bool m_bAnswerBegun = false;  // of the answer awaited, bytes have come
  // Of the message held: what the client has had of its status line, whether the line ended
  // without a count, and the bytes of the message it has had already.
  std::string m_strStatusSent;
  bool m_bStatusEnded = false;
  size_t m_nSentAhead = 0;
  // The time rules of the message held, the client's quiet (from its last byte or request), the
  // status line and the read pace.
  HoldTimers m_timers;
  // An answer too long to hold, or the client gone: the client would be out of step, so the session ends.
  bool m_bEndSession = false;
};
