#pragma once
// Delivers the waiting rows of ForwardQueue to the user's forward-to address, straight to
// the mail exchangers of its domain, one connection per message. One object per turn of the
// forwarding timer (ForwardTimer). The SMTP dialogue is modSMTPWire's; this holds the
// queue, the order of the exchangers and the retries.
//
// A message of a copy of the same file (a restored backup) is sent by one process at a time and
// never again once a copy sent it: each send is claimed and recorded by the file's identity
// (modFileRecords), where every process that takes a copy of the file finds it.
//
// Nothing is sent whose sending cannot be recorded: the attempt (its count and the time of
// the next one) is written to the row before the first connection, and a row is marked
// forwarded, committed, the moment an exchanger accepts its data, before QUIT. That mark goes
// first to the kept-outcome file (modKeptOutcome), made before the send, so that a full disk,
// a quit or a kill cannot lose it. When a write fails, or the queue cannot be read (a file
// damaged while the program runs), forwarding stops until a write succeeds again, said once
// (log and error window, naming the file). A message whose end went and got no reply before
// Quit is marked unanswered: it may have arrived, so it is never sent again.
//
// An exchanger with no IPv4 address is reached at its IPv6 address. A domain whose MX is the
// null MX (RFC 7505) takes no mail: every waiting row is given up at once.
//
// One attempt tries the exchangers in their order of preference: a refused or silent
// connection, a greeting or an answer to HELO, MAIL or RCPT that is not a yes (4xx, or a
// refusal of the session), or a connection dropped before the message's text went, moves
// on to the next; one that did not greet, refused the session or dropped the connection is
// not asked again this turn, and one that took the connection and let a reply wait run out
// (it never greeted, say) is passed over at the later turns too, until a wait that grows as a
// message's does (RetryDelay) is over. A 5xx to the message itself (MAIL, RCPT, DATA, its
// end) refuses it for good: it is given up. A row whose attempt failed otherwise waits, the
// waits doubling from kRetryBase up to kLongestWait with each try, answered or not (column
// tries). An attempt counts only when an exchanger answered (a refusal is an answer) or the
// DNS said the domain or its exchangers do not exist: a DNS or network outage counts nothing. A row is given up when
// an attempt that counts fails kGiveUpAfter (5 days) or more after its first one. When no
// exchanger answers the turn ends, and the other due messages wait as long as the one tried.
//
// A forward-to address that cannot be sent to counts nothing and gives nothing up: it is the
// user's to change, said in a window once (CheckAddress at the start, or the first turn that
// meets it) and in the log at every turn.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/modDatabase.h"
#include "platform/Database.h"
#include "reporting/modSMTPWire.h"

class clsForward {
 public:
  // A message that an exchanger keeps turning away is given up at its first failed attempt
  // this long after its first attempt.
  static constexpr std::chrono::hours kGiveUpAfter{5 * 24};
  static constexpr std::chrono::seconds kRetryBase{60};
  static constexpr std::chrono::hours kLongestWait{1};

  clsForward();
  ~clsForward();
  clsForward(const clsForward&) = delete;
  clsForward& operator=(const clsForward&) = delete;

  bool Initialize();
  void ForwardEmail();
  std::string Status() const { return m_strStatus; }

  // From any thread: the turn ends at once. The connection under way is shut, no further
  // message is begun, and the row being sent stays waiting without an attempt counted; but a
  // message whose end went gets `endGrace` for its reply (then it is marked unanswered).
  void RequestStop(std::chrono::milliseconds endGrace = {}) { m_dialogue.RequestStop(endGrace); }
  // From any thread: RequestStop for every turn under way, with Quit's grace for a message's
  // end (the program quits).
  static void StopAll();

  // The connect wait per exchanger (5 s) and the reply waits (RFC 5321's).
  void SetTimeouts(int connectMs, const modSMTPWire::Timeouts& timeouts);
  // The connect wait and every reply wait, in seconds (tests).
  void SetTimeLimits(int connectSeconds, int replySeconds) {
    SetTimeouts(connectSeconds * 1000, modSMTPWire::Timeouts::All(replySeconds * 1000));
  }
  // The first wait before a failed row is tried again; it doubles with every try.
  void SetRetryBase(std::chrono::seconds base) { m_retryBase = base; }
  // The clock that attempts are timed by (tests move it); the system's by default.
  void SetClock(std::function<std::chrono::system_clock::time_point()> clock) { m_clock = std::move(clock); }
  // The exchangers found by Initialize, in the order they are tried.
  const std::vector<std::string>& Exchangers() const { return m_strMXs; }
  // Seconds to wait after the given number of failed tries.
  static std::chrono::seconds RetryDelay(int tries, std::chrono::seconds base = kRetryBase);
  // Once the program has started: when forwarding is on and the stored forward-to address
  // cannot be sent to, says so (see SayUnsendable).
  static void CheckAddress();

  // What a turn reads of the general settings, all of one save (a save landing meanwhile never
  // gives the switch of one and the address of another).
  struct Settings {
    bool found = false;  // GeneralPreferences has its row
    bool on = false;
    std::string address;
    int port = 25;
  };
  static Settings ReadSettings();

 private:
  enum class Outcome { Delivered, Refused, TryLater, Stopped, Unanswered };
  // How the session with one exchanger ended.
  enum class Session { Delivered, NextExchanger, Refused, TryLater, Stopped, Unanswered };
  // What a row held before its attempt was written, to put back when the attempt is stopped.
  struct Previous {
    platform::DbValue attempts;
    platform::DbValue nextAttempt;
    platform::DbValue firstAttempt;
    platform::DbValue tries;
  };
  static void SayUnsendable(const std::string& address);
  static void ForgetUnsendable();
  static Previous PreviousOf(const platform::RecordSet& row);
  // The count of tries once the one about to be made is made.
  static int Tries(const Previous& previous);
  int64_t Now() const;  // seconds since 1970

  bool ForwardRow(int64_t number);
  std::optional<bool> ClaimSend();
  void SayRecordLeftOut(const modDatabase::WriteFailure& odd);
  void ReleaseSend();
  Outcome ForwardMessage();
  Session TryExchanger(const std::string& host);
  Session SessionFailed(const std::string& host);
  // The exchangers passed over across turns (see above): seconds until this one is asked
  // again (0: now), and the record of one that let a reply wait run out or answered.
  std::string SilentKey(const std::string& host) const;
  int64_t SilentFor(const std::string& host) const;
  void RememberSilent(const std::string& host);
  void ForgetSilent(const std::string& host);
  void SayFailure();
  bool SettleFailure(Outcome outcome, int attempt, const Previous& previous);
  bool NoneAnswers() const;
  void CountFailedTurn();
  void GiveUpWaiting();
  std::string ExchangerAddress(const std::string& host);
  void CreateEmailMessage();
  void ClearMessage();
  bool FolderStillOurs();
  bool MarkMessage(modDatabase::ForwardStatus status);
  bool RecordOutcome(bool accepted);
  bool RecordAttempt(int attempt, const Previous& previous);
  void RestoreAttempt(const Previous& previous);
  void UncountAttempt(const Previous& previous);
  void WaitWithTheRest(const std::vector<int64_t>& numbers);
  bool RecordEarlierAcceptances();
  void FileFailed();
  void FileFailed(const modDatabase::WriteFailure& failure);
  void WriteSucceeded();
  std::optional<std::vector<int64_t>> DueMessages();
  bool FindExchangers(const std::string& domain);
  bool UseAddress(const std::string& address);
  Outcome Failed(const std::string& status);

  std::vector<std::string> m_strMXs;
  std::string m_strEmailAddress;
  std::string m_strStatus;
  std::string m_strMessage;
  int64_t m_nMessageNumber = 0;
  std::string m_strMessageKey;    // the row's messageguid: its kept outcome is tied to it
  std::string m_strFileIdentity;  // of "brisko.data" while ForwardEmail runs
  std::string m_strFrom;
  int m_nPort = 25;
  std::chrono::seconds m_retryBase = kRetryBase;
  std::function<std::chrono::system_clock::time_point()> m_clock;
  bool m_bAnswered = false;  // an exchanger or the DNS answered this attempt: it counts
  bool m_bExchangersDown = false;  // no exchanger took a connection or the session this turn
  bool m_bUnsendable = false;  // the forward-to address cannot be sent to
  bool m_bOutcomeKept = false;  // the message's outcome waits in the kept-outcome file
  bool m_bRecordLeftOut = false;  // the claim met a record left out (modFileRecords::Claim::kOdd)
  std::set<std::string> m_unanswering;  // exchangers that did not greet, refused or dropped this turn
  std::set<std::string> m_noAddress;    // exchangers that the DNS says have no address
  bool m_bForwardingOn = false;  // Initialize found forwarding switched on
  std::string m_strNoMail;  // why the forward-to domain takes no mail (a null MX); "" while it may
  platform::Database* m_db = nullptr;  // "brisko.data" while ForwardEmail runs
  modSMTPWire::Dialogue m_dialogue;  // with the exchanger being tried
};
