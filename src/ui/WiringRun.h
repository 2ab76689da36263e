#pragma once
// The run of the program, owned by the wiring: the accounts' listeners and the forwarding
// timer, the start-up that starts them, the wait for a network, and their end. The status
// window drives it as its StatusRun, the settings window as its AccountListeners.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "ui/windows/WindowServices.h"

class Listeners;
class ForwardTimer;
class QTimer;
namespace modHelpers {
class NetworkTest;
}
namespace platform {
class FolderWatch;
}

namespace wiring {

// The end of the program: sends whose acceptance could be recorded nowhere (neither in
// brisko.data nor beside it) are tried once more, and those that still cannot be kept are
// said on the terminal, in the log and, with `window`, in a window that waits for the user who
// quit (the work has ended: it holds nothing); the note left for the next start has it say them
// again and record them before anything is sent.
void TellUnrecordedSends(bool window);

class Run final : public ui::StatusRun, public ui::AccountListeners {
 public:
  // The program's listeners and forwarding timer, neither started yet.
  Run();
  // With a timer of the test's own.
  explicit Run(std::unique_ptr<ForwardTimer> forwarding);
  ~Run() override;
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // ui::StatusRun. The start-up, in this order: the busy counter; the debug switch; the
  // log's start line; damaged and foreign data files named; the data files opened and
  // upgraded; the reference data loaded (the lists made on a worker meanwhile); the forwarding
  // timer started; the yellow ball and the busy bar; then the network test, and with a network
  // the window's place and the listeners (green ball, "Ready."), without one the red ball and
  // the wait for a network.
  void StartUp(ui::StatusView& view) override;
  void RetryNetworkTest(ui::StatusView& view) override;
  void StopForQuit() override;
  void Forget(ui::StatusView& view) override;

  // ui::AccountListeners: the listeners stop and start again from the stored accounts; the
  // wait for a network ends, as listeners now run, and the status window of the start-up
  // shows them (green ball, "Ready.").
  void RestartListeners() override;

  // The listeners of the run, null once it ended (tests look at them); how many run.
  Listeners* AccountSockets() const { return m_listeners.get(); }
  size_t ServerSocketCount() const;

  // The data folder looked at (every second, and whenever a data file's open found it not this
  // process's). Moved away: said once it has been gone a second. Another put in its place: taken
  // once nothing in it has changed for a whole second (the kernel's notices for the folder tell,
  // as do two looks) and its data files stand in it whole; its lock is taken and the run goes
  // on with it, its data files checked and brought up to date as at the start, the listeners
  // started again from its accounts and the copies held meanwhile added. Where another copy
  // holds it, the listeners and forwarding stop and the program quits. Data files that stay
  // not whole are said, naming each file and what is wrong, once the folder stood still
  // kSayNotWholeAfter. The folder's state is said once each, in the log, on the terminal and in
  // the one window of the folder (brought up to date, never a second one), and stays said on the
  // status window while it stops work; ending is said in the log and on the terminal only (a
  // window would go with the ending copy at once).
  void DataFolderReplaced();
  static constexpr std::chrono::seconds kSayNotWholeAfter{5};

  // The end of the run: the listeners and the timer go. Everything above does nothing after.
  void End();

  // While the network is unavailable, the test runs again at this interval (10 s unless set).
  static void NetworkRetryInterval(std::chrono::milliseconds interval);

 private:
  void StartListeners(ui::StatusView& view);
  // The run's own state on the status window (the start-up, the network, "Ready."); the data
  // folder's, while one stops work, stands in front of it.
  void ShowStatus(ui::StatusView& view, const char* picture, const char* helpTag);
  // The state of the data folder: said in the log, on the terminal, in its window titled
  // `title`, and on the status window while it lasts (`stopsWork`); said once, not again while
  // it stays the same.
  void SayFolder(const std::string& title, const std::string& text, bool stopsWork);
  // The folder is this process's again: the status window says the run's state, and the copies
  // held meanwhile are added to it.
  void FolderIsOursAgain();
  // Every second: the data folder looked at, and listeners whose port was in use tried again.
  void Watch();
  // This copy ends, another holding the data folder's lock; `how` says how it came to.
  void EndForAnotherCopy(const std::string& how);

  std::unique_ptr<Listeners> m_listeners;
  std::unique_ptr<ForwardTimer> m_forwarding;
  ui::StatusView* m_view = nullptr;  // the window of the last start-up, until it goes
  bool m_bWaitingForNetwork = false;
  std::unique_ptr<modHelpers::NetworkTest> m_networkTest;
  std::chrono::steady_clock::time_point m_lastNetworkTest;
  std::unique_ptr<QTimer> m_watch;
  bool m_bLooking = false;          // a look at the data folder is under way (the start-up lets events through)
  std::string m_strRunPicture = "ballyellow.png";  // the run's own state on the status window
  std::string m_strRunHelpTag;
  // What the watch knows of the data folder: one state at a time, each with what it needs.
  struct FolderInPlace {};          // the folder held stands at its path
  struct FolderGone {               // none stands there
    std::chrono::steady_clock::time_point since;
    bool said = false;
  };
  struct FolderComing {             // another stands there, not taken yet
    std::unique_ptr<platform::FolderWatch> changes;  // the kernel's notices of changes in it
    uint64_t seenGeneration = 0;
    std::string seenLook;
    std::chrono::steady_clock::time_point changeSeen;  // a notice, or a look that differed
    std::string checkedLook;        // the look (with the generation) its data files were checked at
    std::string notWhole;           // what that check found wrong, "" when they were whole
  };
  std::variant<FolderInPlace, FolderGone, FolderComing> m_folder;
  // The folder's state as said: what the status window says while it stops work, and the last
  // text said (log, terminal, window).
  struct FolderSaid {
    std::string stopsWork;
    std::string last;
  } m_folderSaid;
  static inline std::atomic<int64_t> s_networkRetryMs{10000};
};

}  // namespace wiring
