#pragma once
// The one complaint run: the scripting command's report-all and the Report pane's All and
// Selected all go through it. Runs never overlap (the pane's waits for the one going, the
// scripting command's says that one is going), each takes only messages that are still
// unreported when it starts, records a complaint as sent the moment the server accepts it,
// and can be stopped between complaints or in any wait.
//
// The record of a complaint is written whole before it is sent, in the status "being sent"
// (its recipients too); the server's answer then only changes that status. The answer goes
// first to the kept-outcome file (modKeptOutcome), which needs no new room, so that neither a
// full disk nor a quit nor a kill can lose it. A complaint a killed run left "being sent" waits
// again; one whose end Quit left unanswered is kept so (it may have arrived) and no run takes it
// but one the user starts for it by choice (the Report pane's Selected).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/WriteWatch.h"
#include "reporting/modSMTPWire.h"

namespace modComplaintRun {

// The longest a run takes: when it is up, the run ends as a stop would, the complaint in
// hand (if any) staying unreported, but one whose end went gets its reply first (at most the
// standard's ten minutes). The scripting client waits longer than both.
inline constexpr std::chrono::minutes kRunLimit{45};

// The scripting command's answer while another run is going.
inline constexpr const char* kBusyReply = "Failed. A complaint run is already going.";

struct Settings {
  std::string server;
  int port = 0;
  bool useSSL = false;
  bool useLogin = false;
  std::string userName;
  std::string password;
  std::string sender;        // the complaints' From, used as given
  std::string abuseMessage;  // opens every complaint
  bool reportURLs = false;
  bool reportExcludedCountries = false;  // only when the run takes every collected message
  modSMTPWire::Timeouts timeouts;        // the standard's waits unless a test shortens them
  std::chrono::milliseconds limit = kRunLimit;  // the whole run's
  bool waitForOtherRun = true;                  // false: a run going elsewhere ends this one (Busy)
};

// The stored settings (preferences.data and the secret store); nullopt without an SMTP
// server row.
std::optional<Settings> StoredSettings();

// What a run tells its caller while it works; any of them may be left empty. They are
// called on the run's thread.
struct Progress {
  // "Loading …", "Working …", "Sending report on …", "Error Reporting …"
  std::function<void(const std::string&)> status;
  std::function<void()> clearContacts;
  std::function<void(const std::vector<std::string>&)> contacts;  // a complaint's display rows
  std::function<void(int32_t messageNumber, const std::string& subject)> reported;
};

struct Outcome {
  // CannotRecord: "brisko.data" could not be written, so the run stopped before the next
  // complaint (nothing is sent whose sending cannot be recorded).
  // TimeUp: the run's limit passed; it ended as a stop would.
  // Busy: another run was going, and this one was not to wait for it.
  enum class End { NoServer, ConnectFailed, Finished, Stopped, CannotRecord, TimeUp, Busy };
  End end = End::Finished;
  int due = 0;         // complaints the run set out to send
  int sent = 0;        // accepted by the server (recorded, or kept to be recorded: never sent again)
  int failed = 0;      // refused, or not sent because the connection was lost
  int unanswered = 0;  // its end went and the stop came before the reply
  std::string server;
  modDatabase::WriteFailure writeFailure;  // why it could not record (CannotRecord)
};

// Reports the chosen messages (by number, in this order; also those left unanswered), or
// every collected message not reported yet when `chosen` is nullopt. Returns when done,
// failed or stopped. `stop` ends the run before the next message (a complaint whose sending
// began is finished and recorded); `abort` also closes the connection at once, whatever it
// waits for, but for the reply to a complaint's end, which gets kQuitGraceForEnd.
Outcome Run(const Settings& settings, const std::optional<std::vector<int32_t>>& chosen, const Progress& progress,
            std::stop_token stop = {}, std::stop_token abort = {});

// The scripting command: a run over every collected message with the stored settings.
Outcome RunStored(std::stop_token abort = {});

// The answer of the scripting command: "Ok." only when every complaint that was due went out.
std::string ReplyText(const Outcome& outcome);

// Quit: aborts the run in progress (its connection is closed at once, and a run waiting for
// another returns) and every run that starts later returns Stopped at once, until AllowRuns.
// Any thread may call it; a run ends within a fraction of a second (about a second when it
// is in the middle of a request to the web directory), or within kQuitGraceForEnd when it
// waits for the reply to a complaint's end.
void StopAll();
void AllowRuns();

}  // namespace modComplaintRun
