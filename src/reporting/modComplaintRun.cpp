#include "reporting/modComplaintRun.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/modBusy.h"
#include "core/modDatabase.h"
#include "core/modLog.h"
#include "platform/NamedLock.h"
#include "platform/Text.h"
#include "reporting/clsAbuseQueueItem.h"
#include "reporting/clsSMTPSender.h"
#include "reporting/modAbuseComplaint.h"
#include "reporting/modAbuseLookup.h"
#include "reporting/modSMTPSettings.h"
#include "reporting/modSpamReporting.h"

namespace modComplaintRun {
namespace {

// Held for a whole run, across processes too, so that two runs never take the same rows.
constexpr const char* kRunLock = "complaintrun";

std::mutex g_stopMutex;
std::stop_source g_stopAll;

// Complaints the server accepted whose records could not be written, by data file: recorded
// before anything else is sent, never sent again.
std::mutex g_unrecordedMutex;
std::map<std::pair<std::filesystem::path, int32_t>, std::string> g_unrecorded;

std::stop_token StopAllToken() {
  std::lock_guard<std::mutex> lock(g_stopMutex);
  return g_stopAll.get_token();
}

void Tell(const std::function<void(const std::string&)>& f, const std::string& text) {
  if (f) f(text);
}

// Waits for the run lock; false when stopped first.
bool EnterRunLock(platform::NamedLock& lock, const std::stop_token& stop) {
  while (!lock.TryEnter()) {
    if (stop.stop_requested()) return false;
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

// The chosen messages that are still unreported: one that another run reported meanwhile is
// not taken again.
std::vector<clsAbuseQueueItem> CollectChosen(const std::vector<int32_t>& numbers, const Progress& progress,
                                             const std::stop_token& stop) {
  std::vector<clsAbuseQueueItem> items;
  auto db = modDatabase::OpenBriskoDatabase();
  for (const int32_t number : numbers) {
    if (stop.stop_requested()) break;
    auto rs = db->Query("SELECT * FROM ReportingMessages WHERE messagenumber = ? AND status = ?",
                        {number, modDatabase::Stored(modDatabase::ReportingStatus::kWaiting)});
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

// Whether the row of a complaint about to be sent can be written: its status is changed and
// changed back in one transaction, which writes the same pages its record will (an unchanged
// value would write nothing). The failure, with the file, when it cannot.
bool CanRecord(int32_t number, modDatabase::WriteFailure& failure) {
  using modDatabase::ReportingStatus;
  using modDatabase::Stored;
  platform::NamedLockGuard lock("protectbrisko");
  auto db = modDatabase::OpenBriskoDatabase();
  const char* sql = "UPDATE ReportingMessages SET status = ? WHERE messagenumber = ? AND status = ?";
  if (db->Begin() && db->Execute(sql, {Stored(ReportingStatus::kReported), number, Stored(ReportingStatus::kWaiting)}) &&
      db->Execute(sql, {Stored(ReportingStatus::kWaiting), number, Stored(ReportingStatus::kReported)}) &&
      db->Commit())
    return true;
  failure = modDatabase::FailureOf(*db);
  db->Rollback();
  return false;
}

// Records an accepted complaint; false, with the failure, when its records could not be
// written: it is then kept in memory and recorded by the next run.
bool Record(int32_t number, const std::string& recipients, modDatabase::WriteFailure& failure) {
  modDatabase::WriteWatch watch;
  modAbuseLookup::RecordComplaintSent(number, recipients);
  const auto file = modDatabase::OpenBriskoDatabase()->DatabaseFile();
  std::lock_guard lock(g_unrecordedMutex);
  if (!watch.Failed()) {
    g_unrecorded.erase({file, number});
    return true;
  }
  failure = watch.Failures().front();
  g_unrecorded[{file, number}] = recipients;
  return false;
}

// The complaints of earlier runs that were accepted but not recorded; false while they still
// cannot be recorded.
bool RecordEarlierAcceptances(modDatabase::WriteFailure& failure) {
  const auto file = modDatabase::OpenBriskoDatabase()->DatabaseFile();
  std::vector<std::pair<int32_t, std::string>> earlier;
  {
    std::lock_guard lock(g_unrecordedMutex);
    for (const auto& [key, recipients] : g_unrecorded)
      if (key.first == file) earlier.emplace_back(key.second, recipients);
  }
  for (const auto& [number, recipients] : earlier) {
    if (!Record(number, recipients, failure)) return false;
    modLog::Log("Abuse report accepted earlier, recorded: message number " + std::to_string(number));
  }
  return true;
}

void CannotRecord(Outcome& outcome, const modDatabase::WriteFailure& failure, const Progress& progress) {
  outcome.end = Outcome::End::CannotRecord;
  outcome.writeFailure = failure;
  const std::string text = "Error Reporting, nothing more is sent: " + failure.Text();
  modLog::Log(text);
  Tell(progress.status, text);
}

bool StillUnreported(int32_t number) {
  auto rs = modDatabase::OpenBriskoDatabase()->Query(
      "SELECT status FROM ReportingMessages WHERE messagenumber = ?", {number});
  return modDatabase::IsValidRSwRecord(rs) &&
         rs->Field("status").IntegerValue() == modDatabase::Stored(modDatabase::ReportingStatus::kWaiting);
}

// The SMTP connection of a run; a stop closes it at once, whatever it is waiting for.
class Connection {
 public:
  Connection(const Settings& settings, const std::stop_token& stop)
      : m_settings(settings), m_stop(stop), m_onStop(stop, [this] { Interrupt(); }) {}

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
    if (m_stop.stop_requested()) fresh->RequestStop();
    return fresh->Connect(m_settings.useLogin, m_settings.userName, m_settings.password);
  }
  clsSMTPSender& Sender() { return *m_sender; }
  bool Gone() { return m_sender == nullptr || !m_sender->IsConnected(); }
  bool Aborted() const { return m_stop.stop_requested(); }
  // QUIT when still connected.
  void Close() {
    std::unique_ptr<clsSMTPSender> old;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      old = std::move(m_sender);
    }
  }

 private:
  void Interrupt() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_sender) m_sender->RequestStop();
  }

  const Settings& m_settings;
  std::stop_token m_stop;
  std::mutex m_mutex;  // guards m_sender against the stop callback
  std::unique_ptr<clsSMTPSender> m_sender;
  std::stop_callback<std::function<void()>> m_onStop;  // last: it may fire as soon as it exists
};

void Send(std::vector<clsAbuseQueueItem>& items, Connection& connection, const Settings& settings,
          const Progress& progress, const std::stop_token& stop, Outcome& outcome) {
  bool reconnected = false;
  for (const auto& item : items) {
    if (stop.stop_requested()) return;
    // Deleted or trained in the pane since the run began.
    if (!StillUnreported(item.m_nMessageNumber)) {
      --outcome.due;
      continue;
    }
    // Nothing is sent whose sending could not be recorded.
    modDatabase::WriteFailure failure;
    if (!CanRecord(item.m_nMessageNumber, failure)) return CannotRecord(outcome, failure, progress);
    const auto complaint = modAbuseComplaint::ComposeAbuseComplaint(item, settings.abuseMessage);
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
    // a refusal on a live link is the message's own failure.
    if (!sent && connection.Gone() && !reconnected && !stop.stop_requested()) {
      reconnected = true;
      modLog::Log("Reconnecting to " + settings.server);
      tried = true;
      if (connection.Open()) {
        sent = send();
      } else {
        modLog::Log("Error connecting to " + settings.server);
      }
    }
    if (!sent && connection.Aborted()) return;  // cut short: neither sent nor refused
    if (!sent) {
      ++outcome.failed;
      const std::string error = tried ? connection.Sender().Error() : clsSMTPSender::kNotConnected;
      const std::string text = "Error Reporting " + item.m_strSubject + ", error = " + error;
      modLog::Log(text);
      Tell(progress.status, text);
      continue;
    }
    ++outcome.sent;
    if (!Record(item.m_nMessageNumber, complaint.recipients, failure)) {
      modLog::Log("Abuse report sent to: " + complaint.recipients + ", not recorded");
      return CannotRecord(outcome, failure, progress);
    }
    modLog::Log("Abuse report status updated");
    modLog::Log("Abuse report sent to: " + complaint.recipients);
    if (progress.reported) progress.reported(item.m_nMessageNumber, item.m_strSubject);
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
  // A stop ends the run before the next message; an abort or Quit ends the wait in hand too.
  std::stop_source runStop, hardStop;
  // The run is marked stopped before its connection is cut, so a wait that the cut ends is read as a stop.
  auto both = [&runStop, &hardStop] {
    runStop.request_stop();
    hardStop.request_stop();
  };
  std::stop_callback byCaller(stop, [&runStop] { runStop.request_stop(); });
  std::stop_callback byAbort(abort, both);
  std::stop_callback byQuit(StopAllToken(), both);
  const std::stop_token token = runStop.get_token();
  // The run's own limit ends it as an abort would, so that whoever waits gets its counts.
  std::atomic<bool> timeUp{false};
  std::jthread clock([&](std::stop_token ended) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    if (wake.wait_for(lock, ended, settings.limit, [] { return false; }) || ended.stop_requested()) return;
    modLog::Log("The complaint run's time is up.");
    timeUp = true;
    both();
  });

  Outcome outcome;
  outcome.server = settings.server;
  outcome.end = Outcome::End::Stopped;
  platform::NamedLock lock(kRunLock);
  if (!EnterRunLock(lock, token)) return outcome;

  modBusy::SetTimer(true);
  Connection connection(settings, hardStop.get_token());
  try {
    modDatabase::WriteFailure failure;
    if (!RecordEarlierAcceptances(failure)) {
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
  modBusy::SetTimer(false);
  lock.Leave();
  return outcome;
}

Outcome RunStored(std::stop_token stop) {
  const std::optional<Settings> settings = StoredSettings();
  if (!settings) {
    Outcome outcome;
    outcome.end = Outcome::End::NoServer;
    return outcome;
  }
  return Run(*settings, std::nullopt, {}, {}, std::move(stop));
}

std::string ReplyText(const Outcome& o) {
  const std::string counts = std::to_string(o.sent) + " of " + std::to_string(o.due) + " complaints sent, " +
                             std::to_string(o.failed) + " failed";
  switch (o.end) {
    case Outcome::End::NoServer: return "Failed. No SMTP server is set.";
    case Outcome::End::ConnectFailed: return "Failed. Could not connect to " + o.server + ".";
    case Outcome::End::Stopped: return "Failed. Stopped: " + counts + ".";
    case Outcome::End::CannotRecord: return "Failed. " + o.writeFailure.Text() + " " + counts + ".";
    case Outcome::End::TimeUp: return "Failed. The run's time ran out: " + counts + ".";
    case Outcome::End::Finished: break;
  }
  return o.sent == o.due ? std::string("Ok.") : "Failed. " + counts + ".";
}

void StopAll() {
  std::lock_guard<std::mutex> lock(g_stopMutex);
  g_stopAll.request_stop();
}

void AllowRuns() {
  std::lock_guard<std::mutex> lock(g_stopMutex);
  if (g_stopAll.stop_requested()) g_stopAll = std::stop_source();
}

}  // namespace modComplaintRun
