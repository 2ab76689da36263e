#include "reporting/clsForward.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "core/modAssert.h"
#include "core/modBusy.h"
#include "core/modDatabase.h"
#include "core/modFileRecords.h"
#include "core/modGeneralSettings.h"
#include "core/modHelpers.h"
#include "core/modLog.h"
#include "dns/clsDNS.h"
#include "dns/modDNSHelpers.h"
#include "platform/Database.h"
#include "platform/MailMessage.h"
#include "platform/NamedLock.h"
#include "platform/Net.h"
#include "platform/Text.h"
#include "reporting/modAbuseLookup.h"
#include "reporting/modKeptOutcome.h"
#include "reporting/modSMTPWire.h"

namespace {

using modDatabase::ForwardStatus;
using modDatabase::Stored;

std::mutex g_liveMutex;
std::set<clsForward*> g_live;  // the turns under way, for StopAll

// Forwarding stopped by a failed write.
std::mutex g_writeMutex;
bool g_stoppedByWrite = false;

// The forward-to address that cannot be sent to and was said in a window: each such address
// is said once, not at every turn.
std::mutex g_unsendableMutex;
std::optional<std::string> g_saidUnsendable;

constexpr auto kKept = modKeptOutcome::Sender::kForwarding;
constexpr auto kRecords = modFileRecords::Queue::kForwarding;

// Exchangers that took the connection and then let a reply wait run out (no greeting, a
// command left unanswered), by host and port: each such wait costs minutes, so the later turns
// pass them over, as a turn passes over an exchanger that is down, until their own wait is
// over. That wait grows with each time, as a message's does (RetryDelay).
struct Silent {
  int times = 0;
  int64_t notBefore = 0;  // seconds since 1970
};
std::mutex g_silentMutex;
std::map<std::string, Silent> g_silent;

// An IPv4 address in dots, or an IPv6 address (no host name holds a colon).
bool IsAddress(const std::string& host) {
  if (host.find(':') != std::string::npos) return true;
  int dots = 0;
  for (const char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

// Whether an exchanger whose opening failed replied at all (a refusal is a reply too).
bool Replied(const modSMTPWire::Failure& failure) {
  using modSMTPWire::Stage;
  return failure.stage != Stage::kConnect &&
         (failure.stage != Stage::kGreeting || failure.kind == modSMTPWire::Failure::kWrongReply);
}

}  // namespace

clsForward::clsForward() {
  m_dialogue.SetConnectWait(5000);
  std::lock_guard lock(g_liveMutex);
  g_live.insert(this);
}

clsForward::~clsForward() {
  std::lock_guard lock(g_liveMutex);
  g_live.erase(this);
}

void clsForward::StopAll() {
  std::lock_guard lock(g_liveMutex);
  for (clsForward* forward : g_live) forward->RequestStop(modSMTPWire::kQuitGraceForEnd);
}

void clsForward::SetTimeouts(int connectMs, const modSMTPWire::Timeouts& timeouts) {
  m_dialogue.SetConnectWait(connectMs);
  m_dialogue.SetWaits(timeouts);
}

std::chrono::seconds clsForward::RetryDelay(int tries, std::chrono::seconds base) {
  const int doublings = std::clamp(tries - 1, 0, 30);
  return std::min(base * (int64_t{1} << doublings), std::chrono::seconds(kLongestWait));
}

int64_t clsForward::Now() const {
  const auto now = m_clock ? m_clock() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

// One read of the settings: the switch, the address and the port are those of one save.
clsForward::Settings clsForward::ReadSettings() {
  namespace general = modGeneralSettings;
  const auto stored = general::Current();
  Settings settings;
  if (!stored->Has(general::kForwardEmail)) return settings;
  settings.found = true;
  settings.on = stored->On(general::kForwardEmail);
  settings.address = stored->Text(general::kForwardAddress).value_or("");
  settings.port = stored->Port(general::kForwardServerPort);
  return settings;
}

bool clsForward::Initialize() {
  modLog::Log("Initialize()");
  bool result = false;
  try {
    const Settings settings = ReadSettings();
    if (!settings.found) {
      m_strStatus = "Forward, no messages to forward";
      modLog::Log(m_strStatus);
    } else if (!settings.on) {
      m_strStatus = "Forward not requested for any account";
    } else {
      m_strEmailAddress = settings.address;
      m_nPort = settings.port;
      m_bForwardingOn = true;
      result = UseAddress(text::Trim(m_strEmailAddress));
      if (result) m_strStatus = "Initialized...";
    }
  } catch (...) {
    modLog::Log("Exception, clsForward.Initialize()");
    result = false;
  }
  // A domain that the DNS says does not exist counts a failed attempt, as an exchanger's no
  // would. A DNS that gives no answer counts nothing, nor does an address that cannot be sent
  // to: that is the user's to mend, and no message is to blame.
  if (result || !m_bForwardingOn) return result;
  if (!m_strNoMail.empty()) GiveUpWaiting();
  else if (m_bAnswered) CountFailedTurn();
  else if (m_bUnsendable) modLog::Log("Forward, no attempt is counted; the queue waits for a forward-to address.");
  else modLog::Log("Forward, no answer from the DNS; no attempt is counted, the queue waits for the next turn.");
  return result;
}

void clsForward::CheckAddress() {
  const Settings settings = ReadSettings();
  if (!settings.on) return;
  const std::string address = text::Trim(settings.address);
  if (modSMTPWire::SendableAddress(address).empty()) SayUnsendable(address);
  else ForgetUnsendable();
}

// Logged at every turn that meets it; said in a window once for each such address, whether
// the start or a turn meets it first.
void clsForward::SayUnsendable(const std::string& address) {
  const std::string shown = modSMTPWire::HeaderValue(address);
  const std::string what =
      shown.empty() ? std::string("no forward-to address is set")
                    : "the forward-to address \"" + shown + "\" is not an address mail can be sent to";
  modLog::Log("Forward, " + what + "; nothing is forwarded until it is changed in the General pane.");
  {
    std::lock_guard lock(g_unsendableMutex);
    if (g_saidUnsendable == address) return;
    g_saidUnsendable = address;
  }
  modHelpers::ShowErrorDialog("Error forwarding mail.",
                              static_cast<char>(std::toupper(static_cast<unsigned char>(what[0]))) + what.substr(1) +
                                  ". Nothing is forwarded until it is changed: type the address to forward to in the "
                                  "General pane of the Preferences window. The queued messages wait meanwhile, and "
                                  "none is given up for it.");
}

void clsForward::ForgetUnsendable() {
  std::lock_guard lock(g_unsendableMutex);
  g_saidUnsendable.reset();
}

// The address as its domain's exchangers take it, the domain in its ASCII form, and the
// domain's exchangers.
bool clsForward::UseAddress(const std::string& address) {
  const std::string ascii = modSMTPWire::SendableAddress(address);
  if (ascii.empty()) {
    m_strStatus = "Forward, the forward-to address is not a plain address";
    m_bUnsendable = true;
    SayUnsendable(address);
    return false;
  }
  ForgetUnsendable();
  m_strEmailAddress = ascii;
  // The exchanger of the recipient's own domain, not of its registered domain.
  const std::string lookedUp = text::Lower(ascii.substr(ascii.rfind('@') + 1));
  modLog::Log("Looking up MX for " + lookedUp);
  return FindExchangers(lookedUp);
}

// The domain's exchangers (the resolver gives them by preference); without MX records the
// domain's own address.
bool clsForward::FindExchangers(const std::string& domain) {
  clsDNS dns;
  const int32_t code = dns.Lookup(domain, DNSRecordType::MX);
  if (code == 0) {
    bool nullMX = false;
    for (int32_t i = 0; i < dns.AnswerCount(); ++i) {
      const std::string answer = dns.Answer(i);
      const size_t blank = answer.rfind(' ');
      if (blank == std::string::npos) continue;
      const std::string host = answer.substr(blank + 1);
      // The root as exchanger (RFC 7505): the domain takes no mail.
      if (host.empty() || host == ".") {
        nullMX = true;
        continue;
      }
      modLog::Log("Found MX " + host);
      m_strMXs.push_back(host);
    }
    if (!m_strMXs.empty()) return true;
    if (nullMX) {
      m_strNoMail = domain + " accepts no mail (its MX record is the null MX of RFC 7505)";
      m_strStatus = "Forward, " + m_strNoMail;
      modLog::Log(m_strStatus);
      return false;
    }
  }
  // No MX records (RFC 5321 5.1): the domain's own address. Not when the DNS gave no answer:
  // the exchangers may be there.
  if (code == 0 || dns.AnsweredNo()) {
    bool noAddress = false;
    const std::string address = modDNSHelpers::LookupHostAddress(domain, &noAddress);
    if (!address.empty()) {
      modLog::Log("No MX for " + domain + ", using its address " + address);
      m_strMXs.push_back(address);
      return true;
    }
    m_bAnswered = noAddress;  // the DNS says the domain has neither
  }
  m_strStatus = "Error MX lookup " + dns.RCodeAsString(code);
  return false;
}

// The waiting rows whose time has come, the longest due first (so that a row that keeps
// failing does not hold up the others). A next attempt further ahead than
// the longest wait comes from a clock that was set back: that row is due as well. Nothing
// (said once) when the queue cannot be read or what was accepted earlier cannot be marked.
std::optional<std::vector<int64_t>> clsForward::DueMessages() {
  if (!RecordEarlierAcceptances()) return std::nullopt;
  const int64_t now = Now();
  const int64_t latest = now + RetryDelay(std::numeric_limits<int>::max(), m_retryBase).count();
  std::vector<int64_t> numbers;
  if (!m_db->ForEach(
          "SELECT messagenumber FROM ForwardQueue WHERE messagestatus = ? AND "
          "(IFNULL(nextattempt, 0) <= ? OR nextattempt > ?) ORDER BY IFNULL(nextattempt, 0), messagenumber",
          {Stored(ForwardStatus::kWaiting), static_cast<long long>(now), static_cast<long long>(latest)},
          [&](const std::vector<platform::DbValue>& row) { numbers.push_back(row.at(0).IntegerValue()); })) {
    FileFailed();
    return std::nullopt;
  }
  return numbers;
}

void clsForward::ForwardEmail() {
  modLog::Log("ForwardEmail()");
  // A data folder put in place of the one locked is not this copy's to send from (said once).
  if (!modDatabase::DataFolderIsOurs()) {
    m_strStatus = "Forwarding stopped, the data folder was replaced";
    return;
  }
  modBusy::Busy busy;
  std::unique_ptr<platform::Database> db = modDatabase::OpenBriskoDatabase();
  modAssert::Assert(db != nullptr, "Error opening Brisko database.");
  m_db = db.get();
  // The file in place as its records say (a restore taken since the last turn): nothing goes
  // before that is done.
  if (modDatabase::WriteFailure failure; !modDatabase::SettleSends(failure)) {
    modLog::Log("Error settling what copies of " + m_db->DatabaseFile().string() + " sent, " + failure.Text());
    FileFailed(failure);
    m_db = nullptr;
    return;
  }
  m_strFileIdentity = modDatabase::DataFileIdentity(*m_db);
  // What was accepted before and could not be marked is marked first: nothing else goes
  // while that cannot be written.
  const std::optional<std::vector<int64_t>> due = DueMessages();
  const std::vector<int64_t> numbers = due.value_or(std::vector<int64_t>{});
  if (due && numbers.empty()) modLog::Log("Forward, no items to forward.");
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (m_dialogue.StopRequested()) {
      modLog::Log("Forwarding stopped; the queue waits for the next turn.");
      break;
    }
    if (!ForwardRow(numbers[i])) continue;
    if (m_bExchangersDown) WaitWithTheRest({numbers.begin() + static_cast<std::ptrdiff_t>(i) + 1, numbers.end()});
    break;
  }
  m_dialogue.Close();
  m_strMessage.clear();
  m_db = nullptr;
}

// One row's attempt, written before anything is sent; true when the turn ends here.
bool clsForward::ForwardRow(int64_t number) {
  // Read again: the row may have been sent or removed since the list was made.
  auto rs = m_db->Query(
      "SELECT messagecontent, messageguid, attempts, nextattempt, firstattempt, tries FROM ForwardQueue WHERE "
      "messagenumber = ? AND messagestatus = ?",
      {static_cast<long long>(number), Stored(ForwardStatus::kWaiting)});
  if (!modDatabase::IsValidRSwRecord(rs)) return false;
  m_nMessageNumber = number;
  m_strMessage = rs->Field("messagecontent").StringValue();
  m_strMessageKey = rs->Field("messageguid").StringValue();
  const Previous previous = PreviousOf(*rs);
  const int attempt = static_cast<int>(previous.attempts.IntegerValue()) + 1;
  rs.reset();
  if (!RecordAttempt(attempt, previous)) return true;
  if (const std::optional<bool> endsTurn = ClaimSend()) {
    // Not made: the row waits as it did, or is marked as a copy sent it; one whose record is
    // left out waits its turn's wait, so that it is not met at every turn.
    if (m_bRecordLeftOut) {
      UncountAttempt(previous);
    } else {
      RestoreAttempt(previous);
    }
    return *endsTurn;
  }
  Outcome outcome = Outcome::TryLater;
  m_bOutcomeKept = false;
  try {
    outcome = ForwardMessage();
  } catch (...) {
    m_strStatus = "error ForwardMessage()";
  }
  if (outcome != Outcome::Delivered && outcome != Outcome::Unanswered) ReleaseSend();
  if (outcome == Outcome::Unanswered) {
    modLog::Log("Message number " + std::to_string(number) +
                ": no answer to its end before the stop; it may have arrived, so it is kept as unanswered and "
                "never sent again.");
    RecordOutcome(false);
    return true;
  }
  if (outcome != Outcome::Delivered) return SettleFailure(outcome, attempt, previous);
  return m_bOutcomeKept;  // its mark failed: nothing more goes
}

// No other process sends the row's message of this file (a copy of the file that another copy of
// Brisko holds, or held until now), and none sent it: then it is this turn's to send (nullopt).
// Otherwise the row is marked as a copy of the file recorded it, or left to a later turn while
// another process sends it; the value says whether the turn ends here.
std::optional<bool> clsForward::ClaimSend() {
  modDatabase::WriteFailure failure;
  const std::string n = std::to_string(m_nMessageNumber);
  m_bRecordLeftOut = false;
  const std::string row = modFileRecords::RowKey(kRecords, m_nMessageNumber, m_strMessage);
  switch (modFileRecords::ClaimSend(m_strFileIdentity, kRecords, m_strMessageKey, row, failure)) {
    case modFileRecords::Claim::kYours: return std::nullopt;
    case modFileRecords::Claim::kSent:
      modLog::Log("Message number " + n + " was forwarded by a copy of this file; it is marked forwarded, not sent.");
      return !MarkMessage(ForwardStatus::kForwarded);
    case modFileRecords::Claim::kUnanswered:
      modLog::Log("Message number " + n +
                  " was sent by a copy of this file without an answer to its end; it may have arrived, so it is "
                  "marked unanswered, never sent again.");
      return !MarkMessage(ForwardStatus::kUnanswered);
    case modFileRecords::Claim::kOtherCopy:
      modLog::Log("Message number " + n + " is being sent by another copy of Brisko; it waits for a later turn.");
      return false;
    case modFileRecords::Claim::kOdd:
      m_bRecordLeftOut = true;
      SayRecordLeftOut(failure);
      return false;
    case modFileRecords::Claim::kFailed: break;
  }
  modLog::Log("Error claiming the send of message number " + n + ", " + failure.Text());
  FileFailed(failure);
  return true;
}

// A record of the message that the records hold but Brisko did not write so: whether it went
// cannot be told, so it is not sent; said in the log each time it is met and in a window once
// per message, and the rest of the queue goes on.
void clsForward::SayRecordLeftOut(const modDatabase::WriteFailure& odd) {
  const std::string text = "Message number " + std::to_string(m_nMessageNumber) + " (" + m_strMessageKey +
                           ") is not forwarded: the record of its send in " + odd.file.string() + " " + odd.message +
                           ", so Brisko cannot tell whether it went. It waits while that record stands; the other "
                           "messages go on.";
  modLog::Log("Forward, " + text);
  static std::mutex mutex;
  static std::set<std::string> said;
  {
    std::lock_guard lock(mutex);
    if (!said.insert(m_strFileIdentity + " " + m_strMessageKey).second) return;
  }
  modHelpers::ShowErrorDialog("Error forwarding mail.", text);
}

void clsForward::ReleaseSend() { modFileRecords::ReleaseSend(m_strFileIdentity, kRecords, m_strMessageKey); }

// Logs a failed message and records it: kept for a later attempt (its attempt is written
// already; when no exchanger answered it is not counted, but its wait stands) or given up.
// True when the turn ends here.
bool clsForward::SettleFailure(Outcome outcome, int attempt, const Previous& previous) {
  const std::string n = std::to_string(m_nMessageNumber);
  modLog::Log("\nError, ForwardMessage() " + m_strStatus);
  if (outcome == Outcome::Stopped) {
    RestoreAttempt(previous);
    modLog::Log("Forwarding stopped; message number " + n + " stays in queue.\n");
    return true;
  }
  const int64_t now = Now();
  const int64_t first = previous.firstAttempt.IsNull() ? now : previous.firstAttempt.IntegerValue();
  const std::string wait = std::to_string(RetryDelay(Tries(previous), m_retryBase).count());
  if (outcome == Outcome::TryLater && !m_bAnswered) {
    UncountAttempt(previous);
    modLog::Log("Keeping message number " + n +
                " in queue; no exchanger answered, so no attempt is counted; next try in " + wait + " seconds.\n");
  } else if (outcome == Outcome::TryLater && now - first < std::chrono::seconds(kGiveUpAfter).count()) {
    modLog::Log("Keeping message number " + n + " in queue after attempt " + std::to_string(attempt) +
                "; next attempt in " + wait + " seconds.\n");
  } else {
    modLog::Log("Giving up on message number " + n +
                (outcome == Outcome::Refused
                     ? ", refused by the exchanger"
                     : " after " + std::to_string(attempt) + " attempts over " +
                           std::to_string((now - first) / 86400) + " days") +
                "; it is kept as given up, never sent, until the removal of forwarded messages.\n");
    if (!MarkMessage(ForwardStatus::kGivenUp)) return true;
  }
  // Every exchanger would cost every other message the same wait.
  if (outcome == Outcome::TryLater && NoneAnswers()) {
    modLog::Log("Forward, no exchanger can be reached; the queue waits.");
    m_bExchangersDown = true;
    return true;
  }
  return false;
}

// No exchanger took a connection or the session this turn: the due messages not tried wait
// as if they had been, so that an exchanger that is down is not dialled at every turn. No
// attempt is counted for them.
void clsForward::WaitWithTheRest(const std::vector<int64_t>& numbers) {
  if (numbers.empty() || !FolderStillOurs()) return;
  const int64_t now = Now();
  platform::NamedLockGuard lock("protectbrisko");
  bool ok = m_db->Begin();
  for (const int64_t number : numbers) {
    auto rs = m_db->Query("SELECT tries FROM ForwardQueue WHERE messagenumber = ? AND messagestatus = ?",
                          {static_cast<long long>(number), Stored(ForwardStatus::kWaiting)});
    if (!modDatabase::IsValidRSwRecord(rs)) continue;
    const int tries = static_cast<int>(rs->Field("tries").IntegerValue()) + 1;
    rs.reset();
    ok = ok && m_db->Execute("UPDATE ForwardQueue SET tries = ?, nextattempt = ? WHERE messagenumber = ?",
                             {tries, static_cast<long long>(now + RetryDelay(tries, m_retryBase).count()),
                              static_cast<long long>(number)});
  }
  if (ok && m_db->Commit()) {
    modLog::Log("Forward, " + std::to_string(numbers.size()) + " more messages wait with it.");
    return;
  }
  // They stay due: the next turn tries them.
  modLog::Log("Error deferring the waiting messages, " + m_db->ErrorMessage());
  m_db->Rollback();
}

// Whether every exchanger failed to answer in this turn.
bool clsForward::NoneAnswers() const {
  return !m_strMXs.empty() && std::all_of(m_strMXs.begin(), m_strMXs.end(), [this](const std::string& host) {
    return m_unanswering.count(host) != 0;
  });
}

// Forwarding is on but there is no exchanger to try (an address that cannot be used, a
// domain that cannot be found): the longest due row counts a failed attempt.
void clsForward::CountFailedTurn() {
  std::unique_ptr<platform::Database> db = modDatabase::OpenBriskoDatabase();
  m_db = db.get();
  const std::string status = m_strStatus;
  const std::vector<int64_t> numbers = DueMessages().value_or(std::vector<int64_t>{});
  if (!numbers.empty()) {
    auto rs = m_db->Query(
        "SELECT attempts, nextattempt, firstattempt, tries FROM ForwardQueue WHERE messagenumber = ? AND "
        "messagestatus = ?",
        {static_cast<long long>(numbers.front()), Stored(ForwardStatus::kWaiting)});
    if (modDatabase::IsValidRSwRecord(rs)) {
      m_nMessageNumber = numbers.front();
      const Previous previous = PreviousOf(*rs);
      const int attempt = static_cast<int>(previous.attempts.IntegerValue()) + 1;
      rs.reset();
      if (RecordAttempt(attempt, previous)) SettleFailure(Outcome::TryLater, attempt, previous);
    }
  }
  m_strStatus = status;
  m_db = nullptr;
}

// The forward-to domain takes no mail: no waiting row can ever go.
void clsForward::GiveUpWaiting() {
  std::unique_ptr<platform::Database> db = modDatabase::OpenBriskoDatabase();
  m_db = db.get();
  std::vector<int64_t> numbers;
  if (!m_db->ForEach("SELECT messagenumber FROM ForwardQueue WHERE messagestatus = ? ORDER BY messagenumber",
                     {Stored(ForwardStatus::kWaiting)},
                     [&](const std::vector<platform::DbValue>& row) { numbers.push_back(row.at(0).IntegerValue()); }))
    FileFailed();
  const std::string status = m_strStatus;
  for (const int64_t number : numbers) {
    m_nMessageNumber = number;
    modLog::Log("Giving up on message number " + std::to_string(number) + ": " + m_strNoMail +
                "; it is kept as given up, never sent, until the removal of forwarded messages.");
    if (!MarkMessage(ForwardStatus::kGivenUp)) break;
  }
  m_strStatus = status;
  m_db = nullptr;
}

// Only a refusal of the message itself gives it up (SessionFailed); anything else waits for
// a later attempt.
clsForward::Outcome clsForward::Failed(const std::string& status) {
  m_strStatus = status;
  return m_dialogue.StopRequested() ? Outcome::Stopped : Outcome::TryLater;
}

// The exchangers in their order, until one takes the message or refuses it for good.
clsForward::Outcome clsForward::ForwardMessage() {
  modLog::Log("ForwardMessage()");
  ClearMessage();
  CreateEmailMessage();
  m_bAnswered = false;
  m_strStatus = "error CreateConnectSocket()";
  for (const std::string& host : m_strMXs) {
    switch (TryExchanger(host)) {
      case Session::Delivered: return Outcome::Delivered;
      case Session::Refused: return Outcome::Refused;
      case Session::Stopped: return Outcome::Stopped;
      case Session::Unanswered: return Outcome::Unanswered;
      case Session::TryLater: return Failed(m_strStatus);
      case Session::NextExchanger: break;
    }
    m_dialogue.Close();
    if (m_dialogue.StopRequested()) return Outcome::Stopped;
    modLog::Log("Forward, " + host + " cannot take the message now (" + m_strStatus + "); trying the next exchanger.");
  }
  // The DNS saying that no exchanger has an address is an answer too.
  if (!m_bAnswered && !m_strMXs.empty())
    m_bAnswered = std::all_of(m_strMXs.begin(), m_strMXs.end(),
                              [this](const std::string& host) { return m_noAddress.count(host) != 0; });
  return Failed(m_strStatus);
}

clsForward::Session clsForward::TryExchanger(const std::string& host) {
  m_dialogue.Close();
  m_strStatus = "error CreateConnectSocket()";
  if (m_dialogue.StopRequested()) return Session::Stopped;
  if (m_unanswering.count(host) != 0) {
    modLog::Log("Forward, " + host + " did not answer earlier in this turn; trying the next exchanger.");
    return Session::NextExchanger;
  }
  if (const int64_t wait = SilentFor(host); wait > 0) {
    modLog::Log("Forward, " + host + " left a reply unanswered at an earlier turn and is asked again in " +
                std::to_string(wait) + " seconds; trying the next exchanger.");
    m_unanswering.insert(host);
    return Session::NextExchanger;
  }
  const std::string address = ExchangerAddress(host);
  if (address.empty()) {
    m_unanswering.insert(host);
    return Session::NextExchanger;
  }
  const bool open = m_dialogue.Open(address, m_nPort, false, "brisko_forward");
  if (open || Replied(m_dialogue.Failed())) m_bAnswered = true;
  if (open) ForgetSilent(host);
  if (!open) return SessionFailed(host);
  if (!modDatabase::DataFolderIsOurs()) {
    m_dialogue.Close();
    return Session::Stopped;
  }
  if (!m_dialogue.Send(m_strFrom, {m_strEmailAddress}, "", m_strMessage)) return SessionFailed(host);
  // Recorded the moment it is accepted: whatever happens from here on, it is not sent again.
  RecordOutcome(true);
  modLog::Log("\nMessage number " + std::to_string(m_nMessageNumber) + " forwarded to " + m_strEmailAddress + "\n");
  if (!m_dialogue.Quit()) SayFailure();
  return Session::Delivered;
}

// A failed step with this exchanger, judged: before the message's text went the next
// exchanger may take it, unless the reply refused the message itself (MAIL, RCPT, DATA) for
// good; from the text on the exchanger may hold it, so no other one is asked. An exchanger that
// did not greet, refused the session or dropped the connection is not asked again this turn.
clsForward::Session clsForward::SessionFailed(const std::string& host) {
  using modSMTPWire::Stage;
  SayFailure();
  const Stage stage = m_dialogue.Failed().stage;
  switch (stage) {
    case Stage::kConnect: m_strStatus = "error CreateConnectSocket()"; break;
    case Stage::kGreeting: m_strStatus = "error GetResponse(), Connect"; break;
    case Stage::kHelo: m_strStatus = "error GetResponse(), HELO"; break;
    case Stage::kMail: m_strStatus = "error GetResponse(), MAIL FROM:"; break;
    case Stage::kRcpt: m_strStatus = "error GetResponse(), RCPT TO:"; break;
    case Stage::kData: m_strStatus = "error GetResponse(), DATA"; break;
    case Stage::kText: m_strStatus = "error Transmit(), TX CR/LF ."; break;
    default: m_strStatus = "error GetResponse(), TX CR/LF ."; break;
  }
  if (m_dialogue.EndUnanswered()) return Session::Unanswered;
  if (m_dialogue.StopRequested()) return Session::Stopped;
  const modSMTPWire::Failure& failure = m_dialogue.Failed();
  if (stage == Stage::kConnect || stage == Stage::kGreeting || stage == Stage::kHelo ||
      failure.kind != modSMTPWire::Failure::kWrongReply || m_dialogue.Code() == "421")
    m_unanswering.insert(host);
  if (failure.kind == modSMTPWire::Failure::kTimeout && stage != Stage::kText && stage != Stage::kEnd)
    RememberSilent(host);
  const bool refused = m_dialogue.RefusedForGood();
  switch (stage) {
    case Stage::kMail:
    case Stage::kRcpt:
    case Stage::kData: return refused ? Session::Refused : Session::NextExchanger;
    case Stage::kText: return Session::TryLater;
    case Stage::kEnd: return refused ? Session::Refused : Session::TryLater;
    default: return Session::NextExchanger;
  }
}

std::string clsForward::SilentKey(const std::string& host) const { return host + ":" + std::to_string(m_nPort); }

int64_t clsForward::SilentFor(const std::string& host) const {
  std::lock_guard lock(g_silentMutex);
  const auto it = g_silent.find(SilentKey(host));
  return it == g_silent.end() ? 0 : std::max<int64_t>(it->second.notBefore - Now(), 0);
}

void clsForward::RememberSilent(const std::string& host) {
  std::lock_guard lock(g_silentMutex);
  Silent& silent = g_silent[SilentKey(host)];
  ++silent.times;
  silent.notBefore = Now() + RetryDelay(silent.times, m_retryBase).count();
  modLog::Log("Forward, " + host + " is passed over for " + std::to_string(silent.notBefore - Now()) +
              " seconds: it took the connection and let the reply wait run out.");
}

void clsForward::ForgetSilent(const std::string& host) {
  std::lock_guard lock(g_silentMutex);
  g_silent.erase(SilentKey(host));
}

// Logs how the dialogue's last step failed; the status says so until the step is named.
void clsForward::SayFailure() {
  using modSMTPWire::Failure;
  const Failure& failure = m_dialogue.Failed();
  switch (failure.kind) {
    case Failure::kConnect:
      if (failure.errorCode == platform::kConnectTimeout)
        modLog::Log("ForwardEmail() server timeout " + std::to_string(failure.seconds));
      else
        modLog::Log("CreateConnectSocket(), error " + std::to_string(failure.errorCode));
      return;
    case Failure::kWrite: m_strStatus = "Transmit() " + std::to_string(failure.errorCode); break;
    case Failure::kTimeout: m_strStatus = "GetResponse() times out at " + std::to_string(failure.seconds); break;
    case Failure::kStopped:
      m_strStatus = failure.stage == modSMTPWire::Stage::kText ? "Transmit() " + std::to_string(failure.errorCode)
                                                               : std::string("GetResponse() stopped");
      break;
    case Failure::kWrongReply: m_strStatus = "GetResponse(), error " + m_dialogue.Reply().substr(0, 3); break;
    case Failure::kSocketError:
    case Failure::kNone: m_strStatus = "GetResponse() " + std::to_string(failure.errorCode); break;
  }
  modLog::Log(m_strStatus);
}

// The exchanger's address, found by the program's own resolver; "" when it has none.
std::string clsForward::ExchangerAddress(const std::string& host) {
  modLog::Log("CreateConnectSocket()");
  modLog::Log("Forward connecting to " + host);
  if (IsAddress(host)) return host;
  bool answeredNo = false;
  const std::string address = modDNSHelpers::LookupHostAddress(host, &answeredNo);
  if (address.empty()) modLog::Log("CreateConnectSocket(), no address for " + host);
  if (answeredNo) m_noAddress.insert(host);
  return address;
}

void clsForward::CreateEmailMessage() {
  modLog::Log("CreateEmailMessage()");
  const platform::MailMessage em(m_strMessage);
  m_strFrom = modDNSHelpers::OnlyEmailAddress(em.FromAddress());
  if (!modSMTPWire::IsPlainAddress(m_strFrom)) m_strFrom = modAbuseLookup::SupportAddress();
}

void clsForward::ClearMessage() {
  modLog::Log("ClearMessage()");
  m_strFrom.clear();
}

// Sets the status of the row being sent, while it still waits; a busy file is tried again.
// A write that fails stops forwarding.
bool clsForward::MarkMessage(ForwardStatus status) {
  modLog::Log(status == ForwardStatus::kForwarded ? "DeleteMessage()" : "MarkMessage()");
  if (!m_db || !FolderStillOurs()) return false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    platform::NamedLockGuard lock("protectbrisko");
    if (m_db->Execute("UPDATE ForwardQueue SET messagestatus = ? WHERE messagenumber = ? AND messagestatus = ?",
                      {Stored(status), static_cast<long long>(m_nMessageNumber), Stored(ForwardStatus::kWaiting)}) &&
        m_db->Commit()) {
      WriteSucceeded();
      return true;
    }
    modLog::Log("Error marking message number " + std::to_string(m_nMessageNumber) + ", " + m_db->ErrorMessage());
    m_db->Rollback();
    if (m_db->ErrorKind() != platform::DbErrorKind::Busy) break;
  }
  FileFailed();
  return false;
}

// What the exchanger answered (or left unanswered), kept first where a full disk, a quit or
// a kill cannot lose it, then marked in the row; false when the row could not take it: the
// next turn marks it before anything is sent.
bool clsForward::RecordOutcome(bool accepted) {
  const std::filesystem::path file = m_db->DatabaseFile();
  modDatabase::WriteFailure notKept;
  const bool kept = modKeptOutcome::Keep(
      file, kKept, {m_nMessageNumber, m_strMessageKey, m_strFileIdentity},
      accepted ? modKeptOutcome::Result::kAccepted : modKeptOutcome::Result::kUnanswered, notKept);
  if (MarkMessage(accepted ? ForwardStatus::kForwarded : ForwardStatus::kUnanswered)) {
    modKeptOutcome::Clear(file, kKept);
    m_bOutcomeKept = false;
    return true;
  }
  m_bOutcomeKept = true;
  // Held in memory only: a restart before the row can be written would send it again.
  if (!kept)
    modHelpers::ShowErrorDialog("Error forwarding mail.",
                                "Message number " + std::to_string(m_nMessageNumber) +
                                    " went to the exchanger, and Brisko could record that nowhere: " +
                                    modDatabase::FailureOf(*m_db).Text() + " " + notKept.Text() +
                                    " Keep Brisko running until the file can be written again: if it ends before, "
                                    "the message may be sent a second time.");
  return false;
}

clsForward::Previous clsForward::PreviousOf(const platform::RecordSet& row) {
  return {row.Field("attempts"), row.Field("nextattempt"), row.Field("firstattempt"), row.Field("tries")};
}

int clsForward::Tries(const Previous& previous) { return static_cast<int>(previous.tries.IntegerValue()) + 1; }

// The attempt about to be made, with the time of the next one, written before any exchanger
// is asked, and the kept-outcome file made: a message whose attempt or outcome cannot be
// recorded is not sent.
bool clsForward::RecordAttempt(int attempt, const Previous& previous) {
  const int64_t now = Now();
  const int tries = Tries(previous);
  const int64_t next = now + RetryDelay(tries, m_retryBase).count();
  modDatabase::WriteFailure failure;
  if (!modKeptOutcome::Prepare(m_db->DatabaseFile(), failure)) {
    modLog::Log("Error recording the attempt of message number " + std::to_string(m_nMessageNumber) + ", " +
                failure.Text());
    FileFailed(failure);
    return false;
  }
  if (!FolderStillOurs()) return false;
  platform::NamedLockGuard lock("protectbrisko");
  if (m_db->Execute("UPDATE ForwardQueue SET attempts = ?, tries = ?, nextattempt = ?, "
                    "firstattempt = IFNULL(firstattempt, ?) WHERE messagenumber = ? AND messagestatus = ?",
                    {attempt, tries, static_cast<long long>(next), static_cast<long long>(now),
                     static_cast<long long>(m_nMessageNumber), Stored(ForwardStatus::kWaiting)}) &&
      m_db->Commit()) {
    WriteSucceeded();
    return true;
  }
  modLog::Log("Error recording the attempt of message number " + std::to_string(m_nMessageNumber) + ", " +
              m_db->ErrorMessage());
  m_db->Rollback();
  FileFailed();
  return false;
}

// An attempt stopped is not made: the row gets back what it held.
void clsForward::RestoreAttempt(const Previous& previous) {
  if (!FolderStillOurs()) return;
  platform::NamedLockGuard lock("protectbrisko");
  m_db->Execute(
      "UPDATE ForwardQueue SET attempts = ?, tries = ?, nextattempt = ?, firstattempt = ? WHERE messagenumber = ? "
      "AND messagestatus = ?",
      {previous.attempts, previous.tries, previous.nextAttempt, previous.firstAttempt,
       static_cast<long long>(m_nMessageNumber), Stored(ForwardStatus::kWaiting)});
  m_db->Commit();
}

// An attempt that no exchanger answered is not counted (its count and first time go back),
// but its wait stands: the next try comes later each time.
void clsForward::UncountAttempt(const Previous& previous) {
  if (!FolderStillOurs()) return;
  platform::NamedLockGuard lock("protectbrisko");
  m_db->Execute("UPDATE ForwardQueue SET attempts = ?, firstattempt = ? WHERE messagenumber = ? AND messagestatus = ?",
                {previous.attempts, previous.firstAttempt, static_cast<long long>(m_nMessageNumber),
                 Stored(ForwardStatus::kWaiting)});
  m_db->Commit();
}

// Marks the rows whose outcomes earlier turns kept (accepted, or unanswered before Quit)
// while the rows could not take them; false (forwarding stays stopped) while that still fails.
bool clsForward::RecordEarlierAcceptances() {
  const std::filesystem::path file = m_db->DatabaseFile();
  const std::string identity = modDatabase::DataFileIdentity(*m_db);
  auto apply = [&](const modKeptOutcome::Kept& kept) {
    // Only the row it was kept for: its number, its key and its file.
    auto rs = m_db->Query("SELECT messageguid FROM ForwardQueue WHERE messagenumber = ?",
                          {static_cast<long long>(kept.number)});
    if (!rs) {
      FileFailed();
      return modKeptOutcome::Applied::kFailed;
    }
    const bool rowThere = !rs->AtEnd();
    const std::string key = rowThere ? rs->Field("messageguid").StringValue() : std::string();
    rs.reset();
    if (!rowThere || !kept.Matches({kept.number, key, identity})) return modKeptOutcome::Applied::kNoMessage;
    m_nMessageNumber = kept.number;
    const bool accepted = kept.result == modKeptOutcome::Result::kAccepted;
    if (!MarkMessage(accepted ? ForwardStatus::kForwarded : ForwardStatus::kUnanswered))
      return modKeptOutcome::Applied::kFailed;
    modLog::Log("Message number " + std::to_string(kept.number) +
                (accepted ? ", accepted by the exchanger earlier, marked forwarded."
                          : ", unanswered by the exchanger before Brisko quit, marked unanswered."));
    return modKeptOutcome::Applied::kApplied;
  };
  modDatabase::WriteFailure failure;
  if (modKeptOutcome::Settle(file, kKept, identity, apply, failure)) return true;
  if (!failure.file.empty()) FileFailed(failure);
  return false;
}

// The turn's connection writes to brisko.data only while its folder is still the one held:
// SQLite finds the file's journal by its path, which leads into a folder put in the held one's
// place (a restore) once it is moved away. The run's watch says what became of the folder.
bool clsForward::FolderStillOurs() {
  if (modDatabase::DataFolderIsOurs()) return true;
  m_strStatus = "Forwarding stopped, the data folder was replaced";
  modLog::Log("Forward, message number " + std::to_string(m_nMessageNumber) +
              " is not written: the data folder was moved away or replaced during the turn.");
  return false;
}

// Forwarding stops until a write succeeds again; the user is told once, naming the file. A
// file damaged meanwhile is said as the start says it.
void clsForward::FileFailed() { FileFailed(modDatabase::FailureOf(*m_db)); }

void clsForward::FileFailed(const modDatabase::WriteFailure& failure) {
  m_strStatus = "Forwarding stopped, " + failure.Text();
  {
    std::lock_guard lock(g_writeMutex);
    if (g_stoppedByWrite) return;
    g_stoppedByWrite = true;
  }
  std::string hint;
  switch (failure.kind) {
    case platform::DbErrorKind::DiskFull:
      hint = " Make room on the disk: forwarding goes on by itself once the file can be written.";
      break;
    case platform::DbErrorKind::Damaged:
      hint = " Brisko leaves the file as it is. Restore it from a backup, or move it away so that Brisko makes a new "
             "one: forwarding goes on by itself once the file can be used.";
      break;
    default: hint = " Forwarding goes on by itself once the file can be written again."; break;
  }
  modLog::Log(std::string(failure.kind == platform::DbErrorKind::Damaged
                              ? "Error, forwarding stops until Brisko's data file is sound again: "
                              : "Error, forwarding stops until Brisko can write again: ") +
              failure.Text());
  modHelpers::ShowErrorDialog("Error forwarding mail.",
                              failure.Text() + " No message is forwarded meanwhile, and none is sent twice." + hint);
}

void clsForward::WriteSucceeded() {
  {
    std::lock_guard lock(g_writeMutex);
    if (!g_stoppedByWrite) return;
    g_stoppedByWrite = false;
  }
  modLog::Log("Forwarding goes on: " + m_db->DatabaseFile().string() + " can be written again.");
}
