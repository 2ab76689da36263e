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

#include "ui/windows/WindowServices.h"

class Listeners;
class ForwardTimer;
class QTimer;
namespace modHelpers {
class NetworkTest;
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

  // The data folder was replaced while the run went on (moved away, another put in its
  // place); nothing was written to it or sent since. The run takes the lock of the folder now
  // there and goes on with it, its data files checked and brought up to date as at the start
  // and the listeners started again from its accounts; where another copy holds it, the
  // listeners and forwarding stop and the program quits. Either is said in the log and on the
  // terminal, and the first in a window shown without waiting (one would go with the ending
  // copy at once).
  void DataFolderReplaced();

  // The end of the run: the listeners and the timer go. Everything above does nothing after.
  void End();

  // While the network is unavailable, the test runs again at this interval (10 s unless set).
  static void NetworkRetryInterval(std::chrono::milliseconds interval);

 private:
  void StartListeners(ui::StatusView& view);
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
  bool m_bSaidGone = false;         // the folder's loss was said
  std::optional<std::chrono::steady_clock::time_point> m_goneSince;  // none at the path since
  std::string m_strReplacingLook;   // the folder in place at the last look, until it is taken
  std::string m_strComingLook;      // the folder in place as it stood when found without whole data files
  static inline std::atomic<int64_t> s_networkRetryMs{10000};
};

}  // namespace wiring
