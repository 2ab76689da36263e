#pragma once
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Folders.h"

namespace modHelpers {
// The IMAP relay's per-session trace "log<session>.txt" beside the application, written
// whatever the debug switch says.
void LogSession(int32_t session, const std::string& message);
// The same for a message given in pieces.
void LogSession(int32_t session, const std::vector<std::string_view>& pieces);
// How many traces the log folder keeps: the newest sessions' of this run and earlier ones.
inline constexpr size_t kMostSessionLogs = 1000;
// The limits of one trace and of all traces together in the log folder, in bytes and in
// files (the oldest traces are removed to stay under them); 64 MB, 256 MB and
// kMostSessionLogs unless a test sets others.
void SetSessionLogLimits(uint64_t each, uint64_t total, size_t count = kMostSessionLogs);
// The earlier runs' traces are cleaned up on a work of their own (App::StartWork), begun by a
// run's first trace line in the log folder: the sessions' traces are written meanwhile. Tests:
// `probe` is called before each earlier trace it removes.
void SetTraceCleanUpProbe(std::function<void()> probe);
// The same file kept open, for a session that writes its trace often. Appends from several
// threads go one after the other.
class SessionLog {
 public:
  explicit SessionLog(int32_t session);
  ~SessionLog();
  void Append(const std::vector<std::string_view>& pieces);

 private:
  int32_t m_nSession;
  std::mutex m_mutex;
  std::unique_ptr<platform::AppendFile> m_file;  // opened at the first line
};

// Shows the error window and returns at once: nothing waits until the user looks. From a
// worker thread the window is handed to the GUI thread.
void ShowErrorDialog(const std::string& errorText, const std::string& hintsText);
// Checks "preferences.data" and "brisko.data" (see modDatabase::CheckDataFiles), makes a
// missing one, and shows the error window, naming the file and what is wrong (damaged,
// another program's database, a full disk), for each that cannot be used; false when there
// was one. An existing file is kept byte for byte. Runs at start before anything writes.
bool ReportUnusableDataFiles();

// Whether the system has a network up and a TCP connection to the test host (the
// BRISKO_NETWORK_TEST_HOST override, else a well-known public web host) on the HTTPport
// setting is accepted, all within 300 ticks (name lookup included). A host that accepts and
// hangs up at once counts as a network.
bool IsNetworkAvailable();

// One run of that test on a thread of its own, bounded as a whole: a name lookup that hangs
// is left behind when the time is up.
class NetworkTest {
 public:
  NetworkTest();
  // The answer once it is known; false once the time is up without one.
  std::optional<bool> Result() const;
  // Waits for the answer; on the GUI thread, events are handled meanwhile.
  bool Wait() const;

 private:
  struct Run;
  std::shared_ptr<Run> m_run;
  std::chrono::steady_clock::time_point m_deadline;
};
// The host the network test dials.
std::string NetworkTestHost();

int32_t TranslateBinaryToInteger(bool value);
bool TranslateIntegerToBinary(int64_t value);  // true only for 1
std::string TranslateBinaryToString(bool value);

// A whole number written in decimal digits (at most 18), with an optional sign; nullopt for
// any other text (a blank, a fraction, a letter).
std::optional<int64_t> WholeNumber(std::string_view text);

// A port is a number from kFirstPort to kLastPort: the settings, the accounts and the
// listeners take no other.
inline constexpr int32_t kFirstPort = 1;
inline constexpr int32_t kLastPort = 65535;
constexpr bool IsPort(int64_t number) { return number >= kFirstPort && number <= kLastPort; }
// The port a text gives in decimal digits alone; 0 for any other text (a sign, a blank, a
// letter: the text is refused whole, never read up to its first other character).
int32_t PortOf(std::string_view text);

// Four dot-separated groups of 1 to 3 digits, ignoring blanks at the ends and brackets.
bool IsIPAddress(const std::string& text);
// Whether one of the Forwards addresses stands in the text; true while none is set.
bool IsForwardAddress(const std::string& address);
// Whether an element equals the text, ignoring letter case.
bool IsCopyInStringArray_Brisko(const std::vector<std::string>& array, const std::string& text);
}  // namespace modHelpers
