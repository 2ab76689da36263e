#pragma once
// Services of the higher layers that the core calls, and the run's listeners and forwarding
// timer that the windows drive. Each has a plain built-in stand-in; the layer that owns the
// service installs its own at start-up (see ui/Wiring.cpp). Installing is meant for start-up,
// but is safe at any time.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The accounts' listeners of the run (the relay's Listeners). GUI thread only.
class ListenerSet {
 public:
  virtual ~ListenerSet() = default;
  // One listener per enabled account, as the accounts are stored now.
  virtual void StartAllServerSockets() = 0;
  // Every listener stops; connections already accepted go on to their end.
  virtual void StopAllServerSockets() = 0;
  // Running listeners of all four lists.
  virtual size_t ServerSocketCount() const = 0;
  // How often StartAllServerSockets has run: listeners started by any way end the status
  // window's wait for a network.
  virtual uint64_t Starts() const = 0;
};

// The forwarding timer of the run (the reporting's ForwardTimer). GUI thread only.
class ForwardingTimer {
 public:
  virtual ~ForwardingTimer() = default;
  // The first turn comes one period later.
  virtual void Start() = 0;
  // No forwarding turn begins after this (the program quits).
  virtual void Stop() = 0;
};

namespace services {

using TwoTexts = std::function<void(const std::string&, const std::string&)>;

// The listeners and the forwarding timer of the run, made and installed by the wiring, for
// the windows to start and stop. The stand-ins start nothing; installing null goes back to them.
std::shared_ptr<ListenerSet> Listeners();
void InstallListeners(std::shared_ptr<ListenerSet> listeners);
std::shared_ptr<ForwardingTimer> Forwarding();
void InstallForwarding(std::shared_ptr<ForwardingTimer> timer);

// The error window: shows the error and hints texts and returns once the user closed it.
// Called on the GUI thread. The stand-in writes the texts to the log.
void ShowErrorWindow(const std::string& errorText, const std::string& hintsText);
void InstallErrorWindow(TwoTexts show);

// The settings and About windows, shown (not modally) from the status window's menu. The
// stand-ins do nothing.
void ShowPreferencesWindow();
void InstallPreferencesWindow(std::function<void()> show);
void ShowAboutWindow();
void InstallAboutWindow(std::function<void()> show);

// The complaint run over every collected spam: "Ok." or "Failed.". The stand-in reports
// nothing and answers "Failed.".
std::string ReportAll();
void InstallReportAll(std::function<std::string()> run);

}  // namespace services
