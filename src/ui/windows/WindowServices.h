#pragma once
// What the windows are handed by the wiring: the small interfaces of the run that the status
// and settings windows drive (wiring::Run implements them).

namespace ui {

// What the start-up and the wait for a network show on the status window.
class StatusView {
 public:
  virtual ~StatusView() = default;
  // The status ball's picture, and its help tag unless null.
  virtual void ShowStatus(const char* picture, const char* helpTag) = 0;
  // The busy bar, shown from the start-up on.
  virtual void ShowBusyBar() = 0;
  // The window where the user left it.
  virtual void SetSize() = 0;
};

// The run as the status window drives it. GUI thread only.
class StatusRun {
 public:
  virtual ~StatusRun() = default;
  // The start-up: data-file checks and upgrades, the forwarding timer, the network test and
  // the listeners (or the wait for a network), shown on `view`.
  virtual void StartUp(StatusView& view) = 0;
  // On each tick of the busy bar: while the start-up waits for a network, the test runs
  // again now and then, and the listeners start when it passes.
  virtual void RetryNetworkTest(StatusView& view) = 0;
  // The program quits: the listeners stop and no forwarding turn begins.
  virtual void StopForQuit() = 0;
  // `view` goes: nothing is shown on it any more.
  virtual void Forget(StatusView& view) = 0;
};

// The run's listeners as the settings window restarts them when it closes, so that changed
// accounts take effect. GUI thread only.
class AccountListeners {
 public:
  virtual ~AccountListeners() = default;
  virtual void RestartListeners() = 0;
};

}  // namespace ui
