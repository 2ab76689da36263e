#pragma once
// The POP3 relay of one mail-client connection: passes the dialogue through, announces
// every listed message under the size threshold 120 bytes larger, and on RETR reads the
// whole message, rates it, keeps the copies the settings ask for and delivers it with the
// two rating header lines before its Subject line.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "relay/clsMessageMover.h"

class clsMessageMoverPOP : public clsMessageMover {
 public:
  // Bytes of the two rating header lines.
  static constexpr int64_t kRatingBytes = 120;

  void Event_Run(std::stop_token stop) override;

  // Takes one whole request line (with its CR LF) from the client: 0, or -1 when none is
  // complete yet.
  int32_t GetEmailClientRequest(std::string& line);

  // Inserts the rating lines before the first "Subject:" that follows a line end; the
  // message is unchanged when there is none.
  static std::string AppendHeader(const std::string& message, const std::string& rating);
  // Drops "X-BRISKO-RATING:" and "X-BRISKO-REASON:" lines (with their continuations) from
  // the message's header, so that no sender can mark its own mail.
  static std::string RemoveRatingLines(std::string message);
  // Whether the message's header holds such lines.
  static bool HasRatingLines(std::string_view message);
  // Where the rating lines go: just after the first CR LF followed by "Subject:"; npos when
  // there is none.
  static size_t SubjectLine(std::string_view message);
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
  // CurrentMessage), else -1 with the text for the client in `status` (or unchanged).
  int32_t GetOkAndSize(std::string& status, int64_t& size);
  // The message after a positive status line, without its terminating line: 0, or -1 with
  // the relay's "-ERR" line in `message` (or unchanged).
  int32_t GetMessageFromServer(std::string& message, int64_t size);

  void CurrentMessage(int32_t value) { m_nCurrentMessage = value; }
  int32_t CurrentMessage() const { return m_nCurrentMessage; }

  // Size announced for a message by the last listing, 0 when none.
  int64_t GetSize(int32_t number) const;

 protected:
  void RelayLog(const std::string& line) override;

 private:
  enum class State { Retrieve = 1, ListAll = 2, ListOne = 3, Idle = 4 };
  // The settings a retrieval reads.
  struct RetrievalSettings {
    int64_t threshold = 0;
    bool training = false;
    bool reporting = false;
    bool forwarding = false;
  };
  const RetrievalSettings& Settings();

  void RunSession();
  // The text for the client after a RETR: the rated message, the pass-through status line
  // or an error line.
  std::string RetrieveMessage();
  std::string RateMessage(const std::string& message);
  void StoreSize(int32_t number, int64_t size);

  // Moves what the server sent into the pending text; true when something came.
  bool TakeServerData();
  // The end of a wait for a listing: more than the limit without a byte, a failed server or a
  // stop, with the client's "-ERR" text in `answer` for the first two. Otherwise waits for
  // the server and returns false.
  bool ListingWaitEnds(std::string& answer, int64_t lastArrival, const char* timeoutLog, const char* errorLog);
  // Waits until the server sends (at most `ms`); the data stays in the connection.
  void WaitForServer(int ms);
  // Writes the pieces to the client as one text.
  void SendToClient(std::initializer_list<std::string_view> pieces);
  // Waits until a pass has something to do.
  void WaitForWork();

  std::unordered_map<int32_t, int64_t> m_dictList;
  int32_t m_nCurrentMessage = 0;
  // Server bytes taken from the connection and not yet handled.
  std::string m_strServerPending;
  // The message being retrieved; its memory is kept for the next one.
  std::string m_strMessage;
  RetrievalSettings m_settings;
  bool m_bServerQuiet = false;  // the last wait saw nothing from the server
  // Between the client's AUTH and the server's final answer.
  bool m_bAuthExchange = false;
};
