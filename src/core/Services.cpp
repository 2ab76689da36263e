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
  // What was replaced goes outside the lock: what it held may wait for threads that call a
  // hook.
}

// --- Stand-ins -------------------------------------------------------------------------

// Without a window layer the error texts go to the log.
void StandInShowErrorWindow(const std::string& errorText, const std::string& hintsText) {
  modLog::Log(errorText + " " + hintsText);
}

// --- Hooks -----------------------------------------------------------------------------

TwoTexts g_errorWindow = StandInShowErrorWindow;
std::function<void()> g_preferencesWindow = [] {};
std::function<void()> g_aboutWindow = [] {};
std::function<std::string()> g_reportAll = [] { return std::string("Failed."); };
std::function<void()> g_dataFolderReplaced = [] {};

}  // namespace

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
void DataFolderReplaced() { Get(g_dataFolderReplaced)(); }
void InstallDataFolderReplaced(std::function<void()> handle) { Set(g_dataFolderReplaced, std::move(handle)); }

}  // namespace services
