#include "core/Services.h"

#include <memory>
#include <utility>

#include "core/SharedValue.h"
#include "core/modLog.h"

namespace services {
namespace {

// A service as installed; none installed (or an empty one), its stand-in runs.
template <typename F>
using Hook = core::SharedValue<const F>;

template <typename F>
void Set(Hook<F>& hook, F value) {
  // An empty function is stored as a null pointer, so Call needs to test only the pointer and
  // never invokes an empty std::function, which would throw.
  hook.store(value ? std::make_shared<const F>(std::move(value)) : nullptr);
}

template <typename F, typename StandIn, typename... Args>
auto Call(const Hook<F>& hook, StandIn standIn, Args&&... args) {
  // Holding the loaded pointer keeps the function alive until the call returns, even if another
  // install replaces it meanwhile.
  const auto installed = hook.load();
  return installed ? (*installed)(std::forward<Args>(args)...) : standIn(std::forward<Args>(args)...);
}

// --- Stand-ins -------------------------------------------------------------------------

// Without a window layer the error texts go to the log.
void StandInShowErrorWindow(const std::string& errorText, const std::string& hintsText) {
  modLog::Log(errorText + " " + hintsText);
}
void Nothing() {}
std::string Failed() { return "Failed."; }

// --- Hooks -----------------------------------------------------------------------------

Hook<TwoTexts> g_errorWindow;
Hook<std::function<void()>> g_preferencesWindow;
Hook<std::function<void()>> g_aboutWindow;
Hook<std::function<std::string()>> g_reportAll;
Hook<std::function<void()>> g_dataFolderReplaced;

}  // namespace

void ShowErrorWindow(const std::string& errorText, const std::string& hintsText) {
  Call(g_errorWindow, StandInShowErrorWindow, errorText, hintsText);
}
void InstallErrorWindow(TwoTexts show) { Set(g_errorWindow, std::move(show)); }

void ShowPreferencesWindow() { Call(g_preferencesWindow, Nothing); }
void InstallPreferencesWindow(std::function<void()> show) { Set(g_preferencesWindow, std::move(show)); }
void ShowAboutWindow() { Call(g_aboutWindow, Nothing); }
void InstallAboutWindow(std::function<void()> show) { Set(g_aboutWindow, std::move(show)); }
std::string ReportAll() { return Call(g_reportAll, Failed); }
void InstallReportAll(std::function<std::string()> run) { Set(g_reportAll, std::move(run)); }
void DataFolderReplaced() { Call(g_dataFolderReplaced, Nothing); }
void InstallDataFolderReplaced(std::function<void()> handle) { Set(g_dataFolderReplaced, std::move(handle)); }

}  // namespace services
