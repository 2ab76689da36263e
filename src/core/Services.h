#pragma once
// Services of the higher layers that the core calls. Each has a plain built-in stand-in;
// the layer that owns the service installs its own at start-up (see main.cpp). Installing
// is meant for start-up, but is safe at any time.
#include <functional>
#include <memory>
#include <string>

#include "core/ListeningSocket.h"

// Forwards the queued messages; one instance per run of the forwarding timer.
class Forwarder {
 public:
  virtual ~Forwarder() = default;
  virtual bool Initialize() = 0;
  virtual void ForwardEmail() = 0;
  virtual std::string Status() const = 0;
  // From any thread: the turn ends at once, its connection shut (the program quits).
  virtual void RequestStop() {}
};

namespace services {

using TwoTexts = std::function<void(const std::string&, const std::string&)>;

// A new, unconfigured listening socket; null while none is installed.
std::unique_ptr<ListeningSocket> NewServerSocket();
void InstallServerSocketFactory(std::function<std::unique_ptr<ListeningSocket>()> factory);

// A new forwarder for one run of the forwarding timer; null while none is installed.
std::unique_ptr<Forwarder> NewForwarder();
void InstallForwarderFactory(std::function<std::unique_ptr<Forwarder>()> factory);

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
