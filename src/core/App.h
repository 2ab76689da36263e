#pragma once
// The application object's process-wide state, readable from every thread: the debug
// switch, the session and port counters and the friends dictionary.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

class App {
 public:
  static bool Debug() { return s_bDebug.load(std::memory_order_relaxed); }
  static void Debug(bool value) { s_bDebug.store(value, std::memory_order_relaxed); }

  static int32_t NextLocalPort() { return s_nNextLocalPort.load(); }
  static void NextLocalPort(int32_t value) { s_nNextLocalPort.store(value); }

  // Numbers IMAP relay sessions 1, 2, 3, ... within a run.
  static int32_t GetNextIMAPSession() { return ++s_nIMAPSession; }

  // "Brisko SE" and the version.
  static std::string LongVersion();

  // Start of the run: the DNS cache, the dictionary tools, the other reference files every
  // rating reads and the friends.
  static void Event_Open();

  // The end of the run: Quit asks every long operation to stop. Work that may wait on the
  // network takes QuitToken() (or registers a std::stop_callback on it) and ends between
  // messages, closing its connection at once; scripting calls still waiting are refused.
  static void RequestQuit();
  static bool Quitting();
  static std::stop_token QuitToken();
  // Long work on a thread of its own (a forwarding turn, a worker of a window), named for the
  // log of a quit. Its token stops at a quit and when the handle asks. Whoever started it may
  // wait for it with the handle; the end of the run (EndWork) ends and joins every such work, on
  // every way out, before the process ends.
  class Work;
  // How the end of the run waits for a work: within the quit's grace, or to its end (a save the
  // user asked for, which waits for the disk alone and never for a peer).
  enum class AtTheEnd { kWithinGrace, kFinished };
  // Once the end has closed (EndWork), no thread starts: a work within the grace is left out
  // (its handle reads as ended), a save runs on the caller's thread, to its end.
  static std::shared_ptr<Work> StartWork(std::string what, std::function<void(std::stop_token)> work,
                                         AtTheEnd atTheEnd = AtTheEnd::kWithinGrace);
  static std::shared_ptr<Work> StartWork(std::function<void(std::stop_token)> work) {
    return StartWork("work", std::move(work));
  }
  // Waits until no such work runs, at most until the deadline; true when none runs.
  static bool WaitForWork(std::chrono::steady_clock::time_point deadline);
  // Waits until no work to be finished (AtTheEnd::kFinished) runs, however long it takes.
  static void WaitForSaves();
  // The names of the work running now, in the order it started; with `saves`, of the work to be
  // finished alone.
  static std::vector<std::string> RunningWork(bool saves = false);

  // Threads a layer keeps of its own (the relays' sessions): `end` asks them to stop and returns
  // once they have ended, refusing any later start. The end of the run runs it once, as a work
  // within the grace; registered after the end began, it runs at once.
  static void OwnThreads(std::string what, std::function<void()> end);
  // Starts the ends of the threads registered with OwnThreads (EndWork does as well).
  static void EndOwnedThreads();
  // The end of the process's work, on every way out (the program's end, the display going, the
  // end of a test program): asks quit, ends the owned threads, closes (nothing starts
  // afterwards) and joins every work, a save until `savesDeadline`, any other until `deadline`.
  // The names of those still running then: they are left behind, so the caller ends the
  // process without destroying what they use (std::_Exit). Called again, it only joins.
  static std::vector<std::string> EndWork(
      std::chrono::steady_clock::time_point deadline,
      std::chrono::steady_clock::time_point savesDeadline = std::chrono::steady_clock::time_point::max());

  // The shared tools (the DNS cache, the spell and obfuscation checkers) live in the layers
  // that define them, which hand them out; the wiring installs what makes them, so that
  // LoadDictionaryTools makes them at the start instead of at their first use. It does
  // nothing while none is installed.
  static void InstallToolLoader(std::function<void()> load);
  static void LoadDictionaryTools();

  // The friends dictionary: rebuilt whole from the Friends table; letter case ignored.
  static void LoadFriends();
  static bool IsFriend(const std::string& address);

  // Shows the error window for an error nothing caught; on the GUI thread. Always true.
  static bool Event_UnhandledException(int32_t number, const std::string& message);
  // From any thread: hands the exception to Event_UnhandledException on the GUI thread
  // and returns at once.
  static void ReportUnhandledException(std::exception_ptr error);

  // Runs a thread's work so that no exception leaves the thread.
  template <typename F>
  static void RunGuarded(F&& work) noexcept {
    try {
      work();
    } catch (...) {
      ReportUnhandledException(std::current_exception());
    }
  }

 private:
  static inline std::atomic<bool> s_bDebug{false};
  static inline std::atomic<int32_t> s_nNextLocalPort{0};
  static inline std::atomic<int32_t> s_nIMAPSession{0};
};

// A work that StartWork runs.
class App::Work {
 public:
  // Asks the work to stop: its token says so, as at a quit.
  void RequestStop() { m_stop.request_stop(); }
  // Waits until the work has returned.
  void Wait();

 private:
  friend class App;
  void Ended();
  std::stop_source m_stop;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_bEnded = false;
};
