#include "core/Services.h"

#include <mutex>

#include "core/modLog.h"

namespace services {
namespace {

std::mutex& HookMutex() {
  static std::mutex m;
  return m;
}

template <typename F>
F Get(const F& hook) {
  std::lock_guard<std::mutex> lock(HookMutex());
  return hook;
}

template <typename F>
void Set(F& hook, F value) {
  {
    std::lock_guard<std::mutex> lock(HookMutex());
    std::swap(hook, value);
  }
  // What was replaced goes outside the lock: the listeners it held may wait for threads that
  // call a hook.
}

// --- Stand-ins -------------------------------------------------------------------------

// Without a window layer the error texts go to the log.
void StandInShowErrorWindow(const std::string& errorText, const std::string& hintsText) {
  modLog::Log(errorText + " " + hintsText);
}

class StandInListeners : public ListenerSet {
 public:
  void StartAllServerSockets() override { ++m_nStarts; }
  void StopAllServerSockets() override {}
  size_t ServerSocketCount() const override { return 0; }
  uint64_t Starts() const override { return m_nStarts; }

 private:
  uint64_t m_nStarts = 0;
};

class StandInForwarding : public ForwardingTimer {
 public:
  void Start() override {}
  void Stop() override {}
};

// --- Hooks -----------------------------------------------------------------------------

std::shared_ptr<ListenerSet> g_listeners;
std::shared_ptr<ForwardingTimer> g_forwarding;
TwoTexts g_errorWindow = StandInShowErrorWindow;
std::function<void()> g_preferencesWindow = [] {};
std::function<void()> g_aboutWindow = [] {};
std::function<std::string()> g_reportAll = [] { return std::string("Failed."); };

}  // namespace

std::shared_ptr<ListenerSet> Listeners() {
  static const auto standIn = std::make_shared<StandInListeners>();
  auto listeners = Get(g_listeners);
  return listeners ? listeners : standIn;
}
void InstallListeners(std::shared_ptr<ListenerSet> listeners) { Set(g_listeners, std::move(listeners)); }
std::shared_ptr<ForwardingTimer> Forwarding() {
  static const auto standIn = std::make_shared<StandInForwarding>();
  auto timer = Get(g_forwarding);
  return timer ? timer : standIn;
}
void InstallForwarding(std::shared_ptr<ForwardingTimer> timer) { Set(g_forwarding, std::move(timer)); }

void ShowErrorWindow(const std::string& errorText, const std::string& hintsText) {
  Get(g_errorWindow)(errorText, hintsText);
}
void InstallErrorWindow(TwoTexts show) { Set(g_errorWindow, std::move(show)); }

void ShowPreferencesWindow() { Get(g_preferencesWindow)(); }
void InstallPreferencesWindow(std::function<void()> show) { Set(g_preferencesWindow, std::move(show)); }
void ShowAboutWindow() { Get(g_aboutWindow)(); }
void InstallAboutWindow(std::function<void()> show) { Set(g_aboutWindow, std::move(show)); }
std::string ReportAll() { return Get(g_reportAll)(); }
void InstallReportAll(std::function<std::string()> run) { Set(g_reportAll, std::move(run)); }

}  // namespace services
