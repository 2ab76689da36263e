#include "core/modHelpers.h"

#include <QCoreApplication>
#include <cstdlib>
#include <functional>
#include <stop_token>
#include <set>
#include <deque>
#include <algorithm>
#include <thread>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "core/App.h"
#include "core/Services.h"
#include "core/SharedValue.h"
#include "core/modAssert.h"
#include "core/modDatabase.h"
#include "core/modGeneralSettings.h"
#include "core/modLog.h"
#include "core/modPreferences.h"
#include "core/modWindowThread.h"
#include "platform/Environment.h"
#include "platform/Folders.h"
#include "platform/Net.h"
#include "platform/Regex.h"
#include "platform/Text.h"
#include "platform/Ticks.h"

namespace modHelpers {
namespace {

constexpr const char* kDefaultNetworkTestHost = "www.wikipedia.org";
constexpr int64_t kNetworkTestTicks = 300;

// The system's own word: an interface other than loopback is up and running with an
// address. A test host on loopback needs no such interface.
bool SystemReportsNetwork(const std::string& host) {
  return platform::IsLoopbackHost(host) || platform::HasNetworkInterfaceUp();
}

}  // namespace

void LogSession(int32_t session, const std::string& message) { LogSession(session, std::vector<std::string_view>{message}); }

namespace {
std::string SessionLogName(int32_t session) { return "log" + std::to_string(session) + ".txt"; }

// One trace stops growing here, with a line saying so; all traces together stay under the
// total and the count, the oldest removed to make room for the newest.
uint64_t g_sessionLogLimit = uint64_t{64} << 20;
uint64_t g_sessionLogsTotal = uint64_t{256} << 20;
size_t g_sessionLogsCount = kMostSessionLogs;
std::string StopLine(uint64_t limit) { return "trace stopped: it reached " + std::to_string(limit >> 20) + " MB"; }
std::string g_stopLine = StopLine(g_sessionLogLimit);

// What this run has written to each trace it keeps: the numbering starts again at every run, so
// a trace whose number comes up for the first time starts afresh instead of growing the last
// run's file.
struct SessionLogState {
  uint64_t bytes = 0;
  bool stopped = false;
};
std::mutex g_sessionLogsMutex;
std::unordered_map<int32_t, SessionLogState> g_sessionLogs;  // this run's traces still kept
// This run's traces are removed oldest (lowest number) first: a session at or below the last
// one removed that comes to its first line only now has no trace either.
int32_t g_removedThrough = 0;

// An earlier run's trace, by its number; its time orders it.
struct EarlierTrace {
  std::filesystem::file_time_type written;
  int32_t session;
  uint64_t bytes;
};
// For the heaps below: the oldest on top.
bool Newer(const EarlierTrace& a, const EarlierTrace& b) { return a.written > b.written; }

// The traces in the log folder: those of earlier runs (a heap, the oldest on top) and this run's.
struct TraceFolder {
  std::filesystem::path path;
  uint64_t bytes = 0;
  std::vector<EarlierTrace> earlier;
  std::set<int32_t> sessions;  // by number: oldest first
};
TraceFolder g_traceFolder;
uint64_t g_traceFolderMade = 0;  // how many times the folder was taken up: a clean-up is of one

// The session whose trace the file is, by its name as SessionLogName makes it.
std::optional<int32_t> TraceNumber(const std::string& name) {
  if (name.size() <= 7 || name.size() > 17 || !name.starts_with("log") || !name.ends_with(".txt") ||
      name.find_first_not_of("0123456789", 3) != name.size() - 4)
    return std::nullopt;
  const long long number = std::stoll(name.substr(3, name.size() - 7));
  if (number > INT32_MAX || SessionLogName(static_cast<int32_t>(number)) != name) return std::nullopt;
  return static_cast<int32_t>(number);
}

// Truncated first: a session still running holds its file open.
void RemoveTrace(const std::filesystem::path& file) {
  std::error_code ignored;
  std::filesystem::resize_file(file, 0, ignored);
  std::filesystem::remove(file, ignored);
}

core::SharedValue<const std::function<void()>> g_cleanUpProbe;  // tests
void MakeRoomForTrace(int32_t keep, uint64_t size);

// One pass over the folder apart from the sessions, which write their traces meanwhile: it keeps
// no more than the newest `most` earlier traces, in hand and on disk, an older one met removed
// at once, so that however many earlier runs left, it holds a bounded list; then they join this
// run's traces, which the limits count. Only a removal waits for the sessions' lock, so that a
// trace whose number this run has begun meanwhile is not taken for an earlier one.
void CleanUpEarlierTraces(const std::filesystem::path& folder, uint64_t made, size_t most, std::stop_token stop) {
  std::vector<EarlierTrace> earlier;
  const auto thisRuns = [&](int32_t session) { return g_traceFolder.sessions.count(session) != 0; };
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (stop.stop_requested()) return;
    const auto number = TraceNumber(entry.path().filename().string());
    if (!number) continue;
    const uint64_t size = entry.file_size(ec);
    if (ec) continue;
    const auto written = entry.last_write_time(ec);
    if (ec) continue;
    {
      std::lock_guard lock(g_sessionLogsMutex);
      if (g_traceFolderMade != made) return;
      if (thisRuns(*number)) continue;
    }
    earlier.push_back({written, *number, size});
    std::push_heap(earlier.begin(), earlier.end(), Newer);
    if (earlier.size() <= most) continue;
    std::pop_heap(earlier.begin(), earlier.end(), Newer);
    if (const auto probe = g_cleanUpProbe.load()) (*probe)();
    {
      std::lock_guard lock(g_sessionLogsMutex);
      if (g_traceFolderMade != made) return;
      if (!thisRuns(earlier.back().session)) RemoveTrace(folder / SessionLogName(earlier.back().session));
    }
    earlier.pop_back();
  }
  std::lock_guard lock(g_sessionLogsMutex);
  if (g_traceFolderMade != made) return;
  for (const EarlierTrace& trace : earlier) {
    if (thisRuns(trace.session)) continue;
    g_traceFolder.earlier.push_back(trace);
    g_traceFolder.bytes += trace.bytes;
  }
  std::make_heap(g_traceFolder.earlier.begin(), g_traceFolder.earlier.end(), Newer);
  MakeRoomForTrace(-1, 0);
}

// Removes the oldest traces, never `keep`'s, until `size` more bytes fit in the total and the
// traces are no more than the count.
void MakeRoomForTrace(int32_t keep, uint64_t size) {
  TraceFolder& folder = g_traceFolder;
  while (folder.bytes + size > g_sessionLogsTotal || folder.earlier.size() + folder.sessions.size() > g_sessionLogsCount) {
    if (!folder.earlier.empty()) {
      std::pop_heap(folder.earlier.begin(), folder.earlier.end(), Newer);
      RemoveTrace(folder.path / SessionLogName(folder.earlier.back().session));
      folder.bytes -= std::min(folder.bytes, folder.earlier.back().bytes);
      folder.earlier.pop_back();
      continue;
    }
    auto oldest = folder.sessions.begin();
    if (oldest != folder.sessions.end() && *oldest == keep) ++oldest;
    if (oldest == folder.sessions.end()) return;
    RemoveTrace(folder.path / SessionLogName(*oldest));
    folder.bytes -= std::min(folder.bytes, g_sessionLogs[*oldest].bytes);
    g_sessionLogs.erase(*oldest);
    g_removedThrough = std::max(g_removedThrough, *oldest);
    folder.sessions.erase(oldest);
  }
}

// A trace's first line: the last run's trace of that number goes.
void StartTrace(int32_t session) {
  TraceFolder& folder = g_traceFolder;
  const auto earlier = std::find_if(folder.earlier.begin(), folder.earlier.end(),
                                    [&](const EarlierTrace& trace) { return trace.session == session; });
  if (earlier != folder.earlier.end()) {
    folder.bytes -= std::min(folder.bytes, earlier->bytes);
    folder.earlier.erase(earlier);
    std::make_heap(folder.earlier.begin(), folder.earlier.end(), Newer);
  }
  std::error_code ignored;
  std::filesystem::remove(folder.path / SessionLogName(session), ignored);
  folder.sessions.insert(session);
}

// Whether the line may be written (and, the first time, clears the last run's trace).
// Past the limit the line is replaced by the one that tells where the trace stopped.
bool AdmitSessionLine(int32_t session, std::vector<std::string_view>& pieces) {
  uint64_t size = 1;
  for (std::string_view piece : pieces) size += piece.size();
  std::lock_guard lock(g_sessionLogsMutex);
  auto it = g_sessionLogs.find(session);
  if (it == g_sessionLogs.end()) {
    // Looked up as a trace starts, not for every line: the folder stays for the run.
    const std::filesystem::path folder = platform::LogFolder();
    if (folder != g_traceFolder.path) {
      // The earlier runs' traces are cleaned up apart: there may be very many.
      g_traceFolder = TraceFolder();
      g_traceFolder.path = folder;
      g_sessionLogs.clear();
      g_removedThrough = 0;
      App::StartWork("clean-up of earlier traces",
                     [folder, made = ++g_traceFolderMade, most = g_sessionLogsCount](std::stop_token stop) {
                       CleanUpEarlierTraces(folder, made, most, stop);
                     });
    }
    if (session <= g_removedThrough) return false;
    it = g_sessionLogs.try_emplace(session).first;
    StartTrace(session);
  }
  SessionLogState& state = it->second;
  if (state.stopped) return false;
  if (state.bytes + size > g_sessionLogLimit) {
    state.stopped = true;
    pieces = {g_stopLine};
    size = g_stopLine.size() + 1;
  }
  MakeRoomForTrace(session, size);
  state.bytes += size;
  g_traceFolder.bytes += size;
  return true;
}
}  // namespace

void LogSession(int32_t session, const std::vector<std::string_view>& pieces) { SessionLog(session).Append(pieces); }

void SetTraceCleanUpProbe(std::function<void()> probe) {
  g_cleanUpProbe.store(probe ? std::make_shared<const std::function<void()>>(std::move(probe)) : nullptr);
}

void SetSessionLogLimits(uint64_t each, uint64_t total, size_t count) {
  std::lock_guard lock(g_sessionLogsMutex);
  g_sessionLogLimit = each;
  g_sessionLogsTotal = total;
  g_sessionLogsCount = count;
  g_stopLine = StopLine(each);
}

SessionLog::SessionLog(int32_t session) : m_nSession(session) {}
SessionLog::~SessionLog() = default;

void SessionLog::Append(const std::vector<std::string_view>& given) {
  std::vector<std::string_view> pieces = given;
  if (!AdmitSessionLine(m_nSession, pieces)) return;
  std::lock_guard lock(m_mutex);
  if (!m_file) m_file = std::make_unique<platform::AppendFile>(platform::LogFolder() / SessionLogName(m_nSession));
  if (m_file->AppendLine(pieces)) return;
  // Opened again at the next line, as a line written alone would be.
  m_file.reset();
  modAssert::Assert(false, "Error opening " + SessionLogName(m_nSession));
}

void ShowErrorDialog(const std::string& errorText, const std::string& hintsText) {
  if (!modWindowThread::Running()) {
    // No window system to show it on: keep the texts in the log.
    modLog::Log(errorText + " " + hintsText);
    return;
  }
  modWindowThread::Post([errorText, hintsText] { services::ShowErrorWindow(errorText, hintsText); });
}

namespace {
// What the user can do about a data file that cannot be used.
std::string UnusableHints(const modDatabase::WriteFailure& failure) {
  if (failure.kind == platform::DbErrorKind::DiskFull) return failure.Text() + " Make room on the disk and start Brisko again.";
  return failure.Text() +
         " Brisko leaves the file as it is. Restore it from a backup, or move it away so that Brisko makes a new one, "
         "and start Brisko again.";
}
}  // namespace

bool ReportUnusableDataFiles() {
  struct DataFile {
    const char* name;
    const char* errorText;
    std::unique_ptr<platform::Database> (*open)();
  };
  const DataFile files[] = {{"preferences.data", "Error opening preferences database.", modDatabase::OpenPreferencesDatabase},
                            {"brisko.data", "Error opening Brisko database.", modDatabase::OpenBriskoDatabase}};
  // Damaged and foreign files are refused before anything writes into them.
  const std::vector<modDatabase::WriteFailure> refused = modDatabase::CheckDataFiles();
  bool usable = true;
  for (const auto& file : files) {
    auto db = file.open();  // makes a missing file
    if (db->Connected()) continue;
    usable = false;
    modDatabase::WriteFailure failure = modDatabase::FailureOf(*db);
    for (const auto& known : refused)
      if (known.file == failure.file) failure = known;
    if (failure.file.empty()) failure.file = file.name;
    ShowErrorDialog(file.errorText, UnusableHints(failure));
  }
  return usable;
}

std::string NetworkTestHost() { return platform::env::NetworkTestHost().value_or(kDefaultNetworkTestHost); }

struct NetworkTest::Run {
  std::mutex mutex;
  std::optional<bool> answer;
};

NetworkTest::NetworkTest()
    : m_run(std::make_shared<Run>()),
      m_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(kNetworkTestTicks * 1000 / 60)) {
  const std::string host = NetworkTestHost();
  const int port = modGeneralSettings::Current()->Number(modGeneralSettings::kHTTPPort);
  // The work holds only its own copies, so it may outlive the test's caller; the end of the run
  // waits for it within the quit's grace, as its deadline is short.
  App::StartWork("the network test", [run = m_run, host, port, deadline = m_deadline](std::stop_token) {
    bool connected = false;
    if (SystemReportsNetwork(host)) {
      platform::TcpSocket socket;
      socket.Address = host;
      socket.Port = port;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Only the connection counts: a host that accepts and hangs up at once was reached.
      connected = left.count() > 0 && socket.ConnectAndWait(static_cast<int>(left.count()));
      socket.Close();
    }
    std::lock_guard lock(run->mutex);
    run->answer = connected;
  });
}

std::optional<bool> NetworkTest::Result() const {
  {
    std::lock_guard lock(m_run->mutex);
    if (m_run->answer) return m_run->answer;
  }
  if (std::chrono::steady_clock::now() >= m_deadline) return false;
  return std::nullopt;
}

bool NetworkTest::Wait() const {
  const bool guiThread = modWindowThread::Here();
  for (;;) {
    if (auto answer = Result()) return *answer;
    if (guiThread) QCoreApplication::processEvents();
    platform::SleepMs(10);
  }
}

bool IsNetworkAvailable() { return NetworkTest().Wait(); }

int32_t TranslateBinaryToInteger(bool value) { return value ? 1 : 0; }
bool TranslateIntegerToBinary(int64_t value) { return value == 1; }
std::string TranslateBinaryToString(bool value) { return value ? "1" : "0"; }

std::optional<int64_t> WholeNumber(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  if (i == text.size() || text.size() - i > 18) return std::nullopt;
  int64_t value = 0;
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
    value = value * 10 + (text[j] - '0');
  }
  return text[0] == '-' ? -value : value;
}

int32_t PortOf(std::string_view text) {
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  const std::optional<int64_t> number = digits ? WholeNumber(text) : std::nullopt;
  return number && IsPort(*number) ? static_cast<int32_t>(*number) : 0;
}

bool IsIPAddress(const std::string& input) {
  static const platform::Regex pattern("\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}");
  std::string s = text::Trim(text::Lower(input));
  for (const char* c : {"[", "]", "(", ")"}) s = text::ReplaceAll(s, c, "");
  auto match = pattern.Search(s);
  return match && match->SubExpressionString(0).size() == s.size();
}

bool IsForwardAddress(const std::string& address) {
  const auto general = modGeneralSettings::Current();
  const auto& forwards = general->Forwards();
  if (forwards.empty()) return true;
  for (const auto& row : forwards) {
    // An empty entry would be found in every text: it matches nothing.
    const std::string entry = text::Trim(row.address);
    if (!entry.empty() && text::Contains(address, entry)) return true;
  }
  return false;
}

bool IsCopyInStringArray_Brisko(const std::vector<std::string>& array, const std::string& value) {
  for (const auto& element : array) {
    if (text::Equal(element, value)) return true;
  }
  return false;
}

}  // namespace modHelpers
