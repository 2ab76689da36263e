#include "reporting/modComplaintRun.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/SharedValue.h"
#include "core/modBusy.h"
#include "core/modDatabase.h"
#include "core/modFileRecords.h"
#include "core/modHelpers.h"
#include "core/modLog.h"
#include "platform/NamedLock.h"
#include "platform/Text.h"
#include "reporting/clsAbuseQueueItem.h"
#include "reporting/clsSMTPSender.h"
#include "reporting/modAbuseComplaint.h"
#include "reporting/modAbuseLookup.h"
#include "reporting/modKeptOutcome.h"
#include "reporting/modSMTPSettings.h"
#include "reporting/modSpamReporting.h"

namespace modComplaintRun {
namespace {

// Held for a whole run, across processes too, so that two runs never take the same rows.
constexpr const char* kRunLock = "complaintrun";

// Quit's stop for every run; AllowRuns puts a fresh one in its place.
core::SharedValue<std::stop_source> g_stopAll{std::make_shared<std::stop_source>()};

using modDatabase::ReportingStatus;
using modDatabase::Stored;
using modDatabase::WriteFailure;
using modKeptOutcome::Result;
constexpr auto kKept = modKeptOutcome::Sender::kComplaints;

std::stop_token StopAllToken() { return g_stopAll.load()->get_token(); }

void Tell(const std::function<void(const std::string&)>& f, const std::string& text) {
  if (f) f(text);
}

// Waits for the run lock; false when stopped first, or at once when `wait` is false.
bool EnterRunLock(platform::NamedLock& lock, const std::stop_token& stop, bool wait) {
  while (!lock.TryEnter()) {
    if (stop.stop_requested() || !wait) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

clsAbuseQueueItem ItemOf(platform::RecordSet& rs) {
  clsAbuseQueueItem item;
  item.m_nMessageNumber = static_cast<int32_t>(rs.Field("messagenumber").IntegerValue());
  item.m_strSubject = rs.Field("messagesubject").StringValue();
  item.m_strRawMessage = rs.Field("messagecontent").StringValue();
  return item;
}

// Every collected message not reported yet, as the stored reporting settings admit them.
std::vector<clsAbuseQueueItem> CollectAll(bool reportExcludedCountries) {
  std::vector<clsAbuseQueueItem> items;
  auto db = modDatabase::OpenBriskoDatabase();
  auto rs = db->Query("SELECT * FROM ReportingMessages WHERE status = ?",
                      {modDatabase::Stored(modDatabase::ReportingStatus::kWaiting)});
  for (; rs != nullptr && !rs->AtEnd(); rs->MoveNext()) {
    if (!reportExcludedCountries && rs->Field("excludedcountry").IntegerValue() == 1) continue;
    items.push_back(ItemOf(*rs));
  }
  db->Close();
  modLog::Log(std::to_string(items.size()) + " reporting messages collected");
  return items;
}

// The chosen messages that are still unreported, and those whose end went unanswered (the user
// chose to report them again): one that another run reported meanwhile is not taken again.
std::vector<clsAbuseQueueItem> CollectChosen(const std::vector<int32_t>& numbers, const Progress& progress,
                                             const std::stop_token& stop) {
  std::vector<clsAbuseQueueItem> items;
  auto db = modDatabase::OpenBriskoDatabase();
  for (const int32_t number : numbers) {
    if (stop.stop_requested()) break;
    auto rs = db->Query("SELECT * FROM ReportingMessages WHERE messagenumber = ? AND status IN (?, ?)",
                        {number, Stored(ReportingStatus::kWaiting), Stored(ReportingStatus::kUnanswered)});
    if (!modDatabase::IsValidRSwRecord(rs)) continue;
    items.push_back(ItemOf(*rs));
    Tell(progress.status, "Loading " + items.back().m_strSubject);
  }
  db->Close();
  return items;
}

void LookUp(std::vector<clsAbuseQueueItem>& items, bool reportURLs, const Progress& progress,
            const std::stop_token& stop) {
  // Messages that share an origin or a site share its lookups.
  modAbuseLookup::LookupScope scope(stop);
  for (auto& item : items) {
    if (stop.stop_requested()) return;
    if (progress.clearContacts) progress.clearContacts();
    Tell(progress.status, "Working " + item.m_strSubject);
    if (!modSpamReporting::GetAbuseSource(item) || !reportURLs) continue;
    try {
      item.m_cSpamvertizedURLs = modSpamReporting::GetSpamvertizedURLs(item.m_strRawMessage);
    } catch (...) {
      modLog::Log("Exception looking up the advertised sites of " + item.m_strSubject);
    }
  }
}

std::filesystem::path DataFile() { return modDatabase::OpenBriskoDatabase()->DatabaseFile(); }

// The complaint's whole record, written before anything is sent: the status that says it is
// being sent and its recipients in ReportedTo. The server's answer then only changes that
// status, a write that needs no more room than this one; the kept-outcome file, which takes
// the answer first, is made here too.
// `message` gets what the complaint's kept outcome is tied to.
enum class Sending { kRecorded, kGone, kCannotRecord };
Sending RecordSending(int32_t number, const std::string& recipients, ReportingStatus& before,
                      modKeptOutcome::Message& message, WriteFailure& failure) {
  platform::NamedLockGuard lock("protectbrisko");
  auto db = modDatabase::OpenBriskoDatabase();
  if (!modKeptOutcome::Prepare(db->DatabaseFile(), failure)) return Sending::kCannotRecord;
  if (db->Begin()) {
    // Deleted or trained in the pane since the run began.
    auto rs = db->Query(
        "SELECT status, messageguid FROM ReportingMessages WHERE messagenumber = ? AND status IN (?, ?)",
        {number, Stored(ReportingStatus::kWaiting), Stored(ReportingStatus::kUnanswered)});
    if (rs && rs->AtEnd()) {
      db->Rollback();
      return Sending::kGone;
    }
    if (rs) {
      before = static_cast<ReportingStatus>(rs->Field("status").IntegerValue());
      message = {number, rs->Field("messageguid").StringValue(), modDatabase::DataFileIdentity(*db)};
      rs.reset();
      if (db->Execute("UPDATE ReportingMessages SET status = ? WHERE messagenumber = ?",
                      {Stored(ReportingStatus::kSending), number}) &&
          modAbuseLookup::ReplaceReportedTo(*db, number, recipients) && db->Commit())
        return Sending::kRecorded;
    }
  }
  failure = modDatabase::FailureOf(*db);
  db->Rollback();
  return Sending::kCannotRecord;
}

// The status of a complaint being sent, changed to `after`; a complaint that did not go loses
// its recipients again. False, with the failure, when it could not be written.
bool Settle(int32_t number, ReportingStatus after, WriteFailure& failure) {
  platform::NamedLockGuard lock("protectbrisko");
  auto db = modDatabase::OpenBriskoDatabase();
  const bool went = after == ReportingStatus::kReported || after == ReportingStatus::kUnanswered;
  if (db->Begin() &&
      (went || db->Execute("DELETE FROM ReportedTo WHERE messagenumber = ?", {number})) &&
      db->Execute("UPDATE ReportingMessages SET status = ? WHERE messagenumber = ? AND status = ?",
                  {Stored(after), number, Stored(ReportingStatus::kSending)}) &&
      db->Commit())
    return true;
  failure = modDatabase::FailureOf(*db);
  db->Rollback();
  return false;
}

// What the server answered (or left unanswered), kept first where a full disk, a quit or a
// kill cannot lose it, then recorded; false, with the failure, when brisko.data could not take
// it: it is then recorded by the next run, before anything is sent, and never sent again.
bool RecordOutcome(const modKeptOutcome::Message& message, Result result, WriteFailure& failure) {
  const std::filesystem::path file = DataFile();
  WriteFailure notKept;
  const bool kept = modKeptOutcome::Keep(file, kKept, message, result, notKept);
  const ReportingStatus after = result == Result::kAccepted ? ReportingStatus::kReported : ReportingStatus::kUnanswered;
  if (!Settle(message.number, after, failure)) {
    // Held in memory only: a restart before the row can be written would send it again.
    if (!kept)
      modHelpers::ShowErrorDialog("Error Reporting.",
                                  "The abuse report on message number " + std::to_string(message.number) +
                                      (result == Result::kAccepted ? " went to the server"
                                                                   : " went without an answer before the quit") +
                                      ", and Brisko could record that nowhere: " + failure.Text() + " " +
                                      notKept.Text() +
                                      " Keep Brisko running until the file can be written again: if it ends before, "
                                      "the report may be sent a second time.");
    return false;
  }
  modKeptOutcome::Clear(file, kKept);
  return true;
}

bool SettleLeftBeingSent(WriteFailure& failure);

// Before a run sends: the file in place is settled with the records of what its copies sent, the
// outcomes earlier runs kept are recorded, and a complaint that a run killed while sending left
// behind waits again (it may be sent again: nothing said whether the server had taken it).
// False, with the failure, while that cannot be written.
bool SettleEarlierRuns(WriteFailure& failure) {
  if (!modDatabase::SettleSends(failure)) return false;
  const std::filesystem::path file = DataFile();
  std::string identity;
  {
    auto db = modDatabase::OpenBriskoDatabase();
    identity = modDatabase::DataFileIdentity(*db);
  }
  auto apply = [&](const modKeptOutcome::Kept& kept) {
    const int32_t number = static_cast<int32_t>(kept.number);
    const bool accepted = kept.result == Result::kAccepted;
    platform::NamedLockGuard lock("protectbrisko");
    auto db = modDatabase::OpenBriskoDatabase();
    // Only the row it was kept for: its number, its key and its file.
    auto rs = db->Query("SELECT messageguid FROM ReportingMessages WHERE messagenumber = ?", {number});
    if (!rs) {
      failure = modDatabase::FailureOf(*db);
      return modKeptOutcome::Applied::kFailed;
    }
    const bool rowThere = !rs->AtEnd();
    const std::string key = rowThere ? rs->Field("messageguid").StringValue() : std::string();
    rs.reset();
    if (!rowThere || !kept.Matches({kept.number, key, identity})) return modKeptOutcome::Applied::kNoMessage;
    if (!db->Execute("UPDATE ReportingMessages SET status = ? WHERE messagenumber = ? AND status IN (?, ?)",
                     {Stored(accepted ? ReportingStatus::kReported : ReportingStatus::kUnanswered), number,
                      Stored(ReportingStatus::kSending),
                      Stored(accepted ? ReportingStatus::kUnanswered : ReportingStatus::kSending)}) ||
        !db->Commit()) {
      failure = modDatabase::FailureOf(*db);
      db->Rollback();
      return modKeptOutcome::Applied::kFailed;
    }
    modLog::Log(accepted ? "Abuse report accepted earlier, recorded: message number " + std::to_string(number)
                         : "Abuse report of message number " + std::to_string(number) +
                               " got no answer before Brisko quit; it is kept unanswered and not sent again.");
    return modKeptOutcome::Applied::kApplied;
  };
  return modKeptOutcome::Settle(file, kKept, identity, apply, failure) && SettleLeftBeingSent(failure);
}

// A complaint that a run killed while sending left behind waits again.
bool SettleLeftBeingSent(WriteFailure& failure) {
  platform::NamedLockGuard lock("protectbrisko");
  auto db = modDatabase::OpenBriskoDatabase();
  auto rs = db->Query("SELECT COUNT(*) AS n FROM ReportingMessages WHERE status = ?", {Stored(ReportingStatus::kSending)});
  const int64_t left = rs && !rs->AtEnd() ? rs->Field("n").IntegerValue() : 0;
  rs.reset();
  if (left == 0) return true;
  modLog::Log(std::to_string(left) + " abuse report(s) left being sent by an ended run wait again.");
  if (db->Begin() &&
      db->Execute("DELETE FROM ReportedTo WHERE messagenumber IN "
                  "(SELECT messagenumber FROM ReportingMessages WHERE status = ?)",
                  {Stored(ReportingStatus::kSending)}) &&
      db->Execute("UPDATE ReportingMessages SET status = ? WHERE status = ?",
                  {Stored(ReportingStatus::kWaiting), Stored(ReportingStatus::kSending)}) &&
      db->Commit())
    return true;
  failure = modDatabase::FailureOf(*db);
  db->Rollback();
  return false;
}

// Whether the complaint of a message of this file is this run's to send: no other process sends
// it, and no copy of the file sent it (modFileRecords). Otherwise it is marked as a copy recorded
// it, or waits as it did (`before`) while another process sends it or its record is left out.
enum class Claimed { kYours, kNotSent, kCannotRecord };
Claimed ClaimComplaint(const modKeptOutcome::Message& message, const std::string& content, ReportingStatus before,
                       WriteFailure& failure) {
  const std::string n = std::to_string(message.number);
  const modFileRecords::Queue queue = modFileRecords::Queue::kReporting;
  ReportingStatus after = before;
  switch (modFileRecords::ClaimSend(message.fileIdentity, queue, message.key,
                                    modFileRecords::RowKey(queue, message.number, content), failure,
                                    before == ReportingStatus::kUnanswered)) {
    case modFileRecords::Claim::kYours: return Claimed::kYours;
    case modFileRecords::Claim::kSent:
      modLog::Log("The abuse report on message number " + n +
                  " was sent by a copy of this file; it is marked reported, not sent.");
      after = ReportingStatus::kReported;
      break;
    case modFileRecords::Claim::kUnanswered:
      modLog::Log("The abuse report on message number " + n +
                  " was sent by a copy of this file without an answer to its end; it is kept unanswered, not sent.");
      after = ReportingStatus::kUnanswered;
      break;
    case modFileRecords::Claim::kOtherCopy:
      modLog::Log("The abuse report on message number " + n + " is being sent by another copy of Brisko; it waits.");
      break;
    case modFileRecords::Claim::kOdd: {
      const std::string text = "The abuse report on message number " + n + " (" + message.key +
                               ") is not sent: the record of its send in " + failure.file.string() + " " +
                               failure.message + ", so Brisko cannot tell whether it went. It waits while that "
                               "record stands; the other reports go on.";
      modLog::Log(text);
      static std::mutex mutex;
      static std::set<std::string> said;
      bool first = false;
      {
        std::lock_guard lock(mutex);
        first = said.insert(message.fileIdentity + " " + message.key).second;
      }
      if (first) modHelpers::ShowErrorDialog("Error Reporting.", text);
      break;
    }
    case modFileRecords::Claim::kFailed: {
      WriteFailure unsettled;
      if (!Settle(message.number, before, unsettled)) modLog::Log("Error Reporting, " + unsettled.Text());
      return Claimed::kCannotRecord;
    }
  }
  WriteFailure unsettled;
  if (!Settle(message.number, after, unsettled)) {
    failure = unsettled;
    return Claimed::kCannotRecord;
  }
  return Claimed::kNotSent;
}

void CannotRecord(Outcome& outcome, const WriteFailure& failure, const Progress& progress) {
  outcome.end = Outcome::End::CannotRecord;
  outcome.writeFailure = failure;
  const std::string text = "Error Reporting, nothing more is sent: " + failure.Text();
  modLog::Log(text);
  Tell(progress.status, text);
}

// The SMTP connection of a run; a stop closes it at once, whatever it is waiting for, but the
// wait for the reply to a complaint's end: Quit leaves that reply its grace, and the run's
// limit the wait's own.
class Connection {
 public:
  Connection(const Settings& settings, const std::stop_token& quit, const std::stop_token& timeUp)
      : m_settings(settings),
        m_quit(quit),
        m_timeUp(timeUp),
        m_onQuit(quit, [this] { Interrupt(modSMTPWire::kQuitGraceForEnd); }),
        m_onTimeUp(timeUp, [this] { Interrupt(std::chrono::milliseconds(m_settings.timeouts.endMs)); }) {}

  bool Open() {
    auto sender = std::make_unique<clsSMTPSender>(m_settings.server, m_settings.port, m_settings.useSSL);
    sender->SetTimeouts(m_settings.timeouts);
    clsSMTPSender* fresh = sender.get();
    std::unique_ptr<clsSMTPSender> old;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      old = std::exchange(m_sender, std::move(sender));
    }
    old.reset();  // QUIT when it still can
    if (Aborted()) fresh->RequestStop();
    return fresh->Connect(m_settings.useLogin, m_settings.userName, m_settings.password);
  }
  clsSMTPSender& Sender() { return *m_sender; }
  bool Gone() { return m_sender == nullptr || !m_sender->IsConnected(); }
  bool Aborted() const { return m_quit.stop_requested() || m_timeUp.stop_requested(); }
  // QUIT when still connected.
  void Close() {
    std::unique_ptr<clsSMTPSender> old;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      old = std::move(m_sender);
    }
  }

 private:
  void Interrupt(std::chrono::milliseconds endGrace) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_sender) m_sender->RequestStop(endGrace);
  }

  const Settings& m_settings;
  std::stop_token m_quit;
  std::stop_token m_timeUp;
  std::mutex m_mutex;  // guards m_sender against the stop callbacks
  std::unique_ptr<clsSMTPSender> m_sender;
  // Last: they may fire as soon as they exist.
  std::stop_callback<std::function<void()>> m_onQuit;
  std::stop_callback<std::function<void()>> m_onTimeUp;
};

void Send(std::vector<clsAbuseQueueItem>& items, Connection& connection, const Settings& settings,
          const Progress& progress, const std::stop_token& stop, Outcome& outcome) {
  bool reconnected = false;
  for (const auto& item : items) {
    if (stop.stop_requested()) return;
    const int32_t number = item.m_nMessageNumber;
    const auto complaint = modAbuseComplaint::ComposeAbuseComplaint(item, settings.abuseMessage);
    // Nothing is sent whose sending could not be recorded.
    WriteFailure failure;
    ReportingStatus before = ReportingStatus::kWaiting;
    modKeptOutcome::Message message;
    switch (RecordSending(number, complaint.recipients, before, message, failure)) {
      case Sending::kRecorded: break;
      case Sending::kGone: --outcome.due; continue;
      case Sending::kCannotRecord: return CannotRecord(outcome, failure, progress);
    }
    switch (ClaimComplaint(message, item.m_strRawMessage, before, failure)) {
      case Claimed::kYours: break;
      case Claimed::kNotSent: --outcome.due; continue;
      case Claimed::kCannotRecord: return CannotRecord(outcome, failure, progress);
    }
    if (progress.contacts) progress.contacts(complaint.rows);
    Tell(progress.status, "Sending report on " + item.m_strSubject);
    auto send = [&] {
      return connection.Sender().SendMessage(settings.sender, complaint.recipients,
                                             modSpamReporting::kComplaintSubject, complaint.body);
    };
    // Whether the sender's error text is about this message.
    bool tried = !connection.Gone();
    bool sent = tried && send();
    // A link the server closed (while the lookups ran, say) gets one new connection per run;
    // a refusal on a live link is the message's own failure, and a complaint whose end went
    // is not sent again on the spot.
    if (!sent && connection.Gone() && !reconnected && !stop.stop_requested() &&
        !(tried && connection.Sender().EndWent())) {
      reconnected = true;
      modLog::Log("Reconnecting to " + settings.server);
      tried = true;
      if (connection.Open()) {
        sent = send();
      } else {
        modLog::Log("Error connecting to " + settings.server);
      }
    }
    if (!sent && tried && connection.Sender().EndUnanswered()) {
      // The server may hold it: recorded as unanswered, never sent again by a run.
      ++outcome.unanswered;
      modLog::Log("Abuse report on " + item.m_strSubject + " got no answer to its end before the stop; kept unanswered.");
      if (!RecordOutcome(message, Result::kUnanswered, failure)) CannotRecord(outcome, failure, progress);
      return;
    }
    if (!sent) {
      // Neither sent nor held by the server: it waits again as it did.
      modFileRecords::ReleaseSend(message.fileIdentity, modFileRecords::Queue::kReporting, message.key);
      if (!Settle(number, before, failure)) modLog::Log("Error Reporting, " + failure.Text());
      if (connection.Aborted()) return;  // cut short: neither sent nor refused
      ++outcome.failed;
      const std::string error = tried ? connection.Sender().Error() : clsSMTPSender::kNotConnected;
      const std::string text = "Error Reporting " + item.m_strSubject + ", error = " + error;
      modLog::Log(text);
      Tell(progress.status, text);
      continue;
    }
    ++outcome.sent;
    if (!RecordOutcome(message, Result::kAccepted, failure)) {
      modLog::Log("Abuse report sent to: " + complaint.recipients + ", not recorded");
      return CannotRecord(outcome, failure, progress);
    }
    modLog::Log("Abuse report status updated");
    modLog::Log("Abuse report sent to: " + complaint.recipients);
    if (progress.reported) progress.reported(number, item.m_strSubject);
  }
}

}  // namespace

std::optional<Settings> StoredSettings() {
  const modSMTPSettings::ReportingSettings stored = modSMTPSettings::Load();
  if (!stored.hasServerRow) return std::nullopt;
  Settings s;
  s.server = stored.name;
  s.port = static_cast<int>(text::IntVal(stored.port));
  s.useSSL = stored.useSSL;
  s.useLogin = stored.useLogin;
  s.userName = stored.userName;
  s.password = stored.password;
  s.sender = stored.emailAddress;
  s.abuseMessage = stored.abuseMessage;
  s.reportURLs = stored.reportSpamvertizedURLs;
  s.reportExcludedCountries = stored.reportExcludedCountries;
  modLog::Log("SMTP server settings loaded");
  return s;
}

Outcome Run(const Settings& settings, const std::optional<std::vector<int32_t>>& chosen, const Progress& progress,
            std::stop_token stop, std::stop_token abort) {
  // A stop ends the run before the next message; an abort or Quit ends the wait in hand too,
  // and the run's limit any wait but the one for a complaint's end.
  std::stop_source runStop, quitStop, timeStop;
  // The run is marked stopped before its connection is cut, so a wait that the cut ends is read as a stop.
  auto quit = [&runStop, &quitStop] {
    runStop.request_stop();
    quitStop.request_stop();
  };
  std::stop_callback byCaller(stop, [&runStop] { runStop.request_stop(); });
  std::stop_callback byAbort(abort, quit);
  std::stop_callback byQuit(StopAllToken(), quit);
  const std::stop_token token = runStop.get_token();
  // The run's own limit ends it as an abort would, so that whoever waits gets its counts; a
  // complaint whose end went gets its reply first.
  std::atomic<bool> timeUp{false};
  std::jthread clock([&](std::stop_token ended) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    if (wake.wait_for(lock, ended, settings.limit, [] { return false; }) || ended.stop_requested()) return;
    modLog::Log("The complaint run's time is up.");
    timeUp = true;
    runStop.request_stop();
    timeStop.request_stop();
  });

  Outcome outcome;
  outcome.server = settings.server;
  outcome.end = Outcome::End::Stopped;
  platform::NamedLock lock(kRunLock);
  if (!EnterRunLock(lock, token, settings.waitForOtherRun)) {
    if (!token.stop_requested()) {
      outcome.end = Outcome::End::Busy;
      modLog::Log("A complaint run is already going; this one ends.");
    }
    return outcome;
  }

  modBusy::Busy busy;
  Connection connection(settings, quitStop.get_token(), timeStop.get_token());
  try {
    WriteFailure failure;
    if (!modDatabase::DataFolderIsOurs()) {
      // Not this copy's to send from (said once, by the check).
      CannotRecord(outcome, {platform::DbErrorKind::Unavailable, DataFile(), "its folder was replaced while Brisko ran"},
                   progress);
    } else if (!SettleEarlierRuns(failure)) {
      CannotRecord(outcome, failure, progress);
    } else if (!connection.Open()) {
      outcome.end = token.stop_requested() ? Outcome::End::Stopped : Outcome::End::ConnectFailed;
      modLog::Log("Error connecting to " + settings.server);
    } else {
      modLog::Log("Connected to " + settings.server);
      std::vector<clsAbuseQueueItem> items =
          chosen ? CollectChosen(*chosen, progress, token) : CollectAll(settings.reportExcludedCountries);
      outcome.due = static_cast<int>(items.size());
      LookUp(items, settings.reportURLs, progress, token);
      if (progress.clearContacts) progress.clearContacts();
      modLog::Log("Abuse contacts collected");
      Send(items, connection, settings, progress, token, outcome);
      if (outcome.end != Outcome::End::CannotRecord)
        outcome.end = timeUp    ? Outcome::End::TimeUp
                      : token.stop_requested() ? Outcome::End::Stopped
                                               : Outcome::End::Finished;
    }
  } catch (const std::exception& e) {
    modLog::Log(std::string("Exception, ReportAll() ") + e.what());
    outcome.end = Outcome::End::Stopped;
  } catch (...) {
    modLog::Log("Exception, ReportAll()");
    outcome.end = Outcome::End::Stopped;
  }
  if (timeUp && outcome.end == Outcome::End::Stopped) outcome.end = Outcome::End::TimeUp;
  connection.Close();
  busy.Release();
  lock.Leave();
  return outcome;
}

Outcome RunStored(std::stop_token stop) {
  std::optional<Settings> settings = StoredSettings();
  if (!settings) {
    Outcome outcome;
    outcome.end = Outcome::End::NoServer;
    return outcome;
  }
  // Its caller waits for its answer: a run going elsewhere is said at once, not waited for.
  settings->waitForOtherRun = false;
  return Run(*settings, std::nullopt, {}, {}, std::move(stop));
}

std::string ReplyText(const Outcome& o) {
  const std::string counts = std::to_string(o.sent) + " of " + std::to_string(o.due) + " complaints sent, " +
                             std::to_string(o.failed) + " failed" +
                             (o.unanswered > 0 ? ", " + std::to_string(o.unanswered) + " unanswered" : std::string());
  switch (o.end) {
    case Outcome::End::NoServer: return "Failed. No SMTP server is set.";
    case Outcome::End::ConnectFailed: return "Failed. Could not connect to " + o.server + ".";
    case Outcome::End::Busy: return kBusyReply;
    case Outcome::End::Stopped: return "Failed. Stopped: " + counts + ".";
    case Outcome::End::CannotRecord: return "Failed. " + o.writeFailure.Text() + " " + counts + ".";
    case Outcome::End::TimeUp: return "Failed. The run's time ran out: " + counts + ".";
    case Outcome::End::Finished: break;
  }
  return o.sent == o.due ? std::string("Ok.") : "Failed. " + counts + ".";
}

void StopAll() { g_stopAll.load()->request_stop(); }

void AllowRuns() {
  if (g_stopAll.load()->stop_requested()) g_stopAll.store(std::make_shared<std::stop_source>());
}

}  // namespace modComplaintRun
