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
  std::lock_guard<std::mutex> lock(HookMutex());
  hook = std::move(value);
}

// --- Stand-ins -------------------------------------------------------------------------

// Without a window layer the error texts go to the log.
void StandInShowErrorWindow(const std::string& errorText, const std::string& hintsText) {
  modLog::Log(errorText + " " + hintsText);
}

// --- Hooks -----------------------------------------------------------------------------

std::function<std::unique_ptr<ListeningSocket>()> g_serverSocketFactory;
std::function<std::unique_ptr<Forwarder>()> g_forwarderFactory;
TwoTexts g_errorWindow = StandInShowErrorWindow;
std::function<void()> g_preferencesWindow = [] {};
std::function<void()> g_aboutWindow = [] {};
std::function<std::string()> g_reportAll = [] { return std::string("Failed."); };

}  // namespace

std::unique_ptr<ListeningSocket> NewServerSocket() {
  auto factory = Get(g_serverSocketFactory);
  return factory ? factory() : nullptr;
}
void InstallServerSocketFactory(std::function<std::unique_ptr<ListeningSocket>()> factory) {
  Set(g_serverSocketFactory, std::move(factory));
}

std::unique_ptr<Forwarder> NewForwarder() {
  auto factory = Get(g_forwarderFactory);
  return factory ? factory() : nullptr;
}
void InstallForwarderFactory(std::function<std::unique_ptr<Forwarder>()> factory) {
  Set(g_forwarderFactory, std::move(factory));
}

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
