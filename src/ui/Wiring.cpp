#include "ui/Wiring.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "classifiers/clsObfuscationChecker.h"
#include "classifiers/clsSpellChecker.h"
#include "core/App.h"
#include "core/Services.h"
#include "core/modAssert.h"
#include "core/modFileRecords.h"
#include "core/modLog.h"
#include "core/modWindowThread.h"
#include "core/modSecretStore.h"
#include "dns/clsDNSCache.h"
#include "platform/Folders.h"
#include "platform/NamedLock.h"
#include "rating/modRatingHelper.h"
#include "rating/modRatingLines.h"
#include "reporting/clsForward.h"
#include "reporting/modMosaiveInterface.h"
#include "reporting/modComplaintRun.h"
#include "reporting/modKeptOutcome.h"
#include "reporting/modSMTPWire.h"
#include "ui/KeychainSecretStore.h"
#include "ui/MainWindow.h"
#include "ui/WiringRun.h"
#include "ui/scripting/ScriptingService.h"
#include "ui/settings/PreferencesWindow.h"
#include "ui/windows/AboutWindow.h"
#include "ui/windows/ErrorWindow.h"

namespace wiring {
namespace {

// The run of the program; GUI thread only.
std::shared_ptr<Run> g_run;

// "a, b, c": the work running now (`saves`: the work to be finished alone).
std::string RunningWorkNames(bool saves = false) {
  std::string names;
  for (const std::string& name : App::RunningWork(saves)) names += (names.empty() ? "" : ", ") + name;
  return names;
}

// Ends the process without destroying what the work still running uses.
[[noreturn]] void LeaveWorkBehind(int code) {
  modLog::Log("Quit, work still running after " + std::to_string(kQuitGrace.count()) + " s is left behind: " +
              RunningWorkNames() + ".");
  std::_Exit(code);
}

// The shared tools are made at the start, not by the first message that needs them.
void InstallTools() {
  App::InstallToolLoader([] {
    clsDNSCache::Shared();
    modAssert::Assert(clsSpellChecker::Shared() != nullptr, "Error creating SpellChecker");
    modAssert::Assert(clsObfuscationChecker::Shared() != nullptr, "Error creating ObfuscationChecker");
    // Checks and loads the reference files every rating reads; no data file of the user's.
    modRatingHelper::LoadReferenceFiles();
  });
}

}  // namespace

}  // namespace wiring

namespace ui {

void InstallWindowServices(std::shared_ptr<AccountListeners> listeners) {
  services::InstallErrorWindow(ErrorWindow::Show);
  services::InstallAboutWindow([] { AboutWindow::Show(); });
  services::InstallPreferencesWindow([listeners = std::move(listeners)] {
    PreferencesWindow::Show();
    if (PreferencesWindow* window = PreferencesWindow::Current()) window->UseListeners(listeners);
  });
}

}  // namespace ui

namespace wiring {

std::shared_ptr<Run> InstallServices() {
  modLog::InstallPlatformSink();
  if (g_run) g_run->End();
  g_run = std::make_shared<Run>();
  modRatingLines::InstallMessageStoreHandOver(modMosaiveInterface::ProcessAndSaveEmailMessage);
  // The complaint run keeps runs apart itself; the reply tells how many complaints went out.
  // Quit stops it in any wait.
  services::InstallReportAll(
      [] { return modComplaintRun::ReplyText(modComplaintRun::RunStored(App::QuitToken())); });
  InstallTools();
  modSecretStore::Install(std::make_shared<ui::KeychainSecretStore>());
  ui::InstallWindowServices(g_run);
  // Met on any thread; the run answers it on the window's.
  services::InstallDataFolderReplaced([] {
    modWindowThread::Later([] { if (g_run) g_run->DataFolderReplaced(); });
  });
  return g_run;
}

MainWindow* OpenStatusWindow() {
  auto* window = new MainWindow(g_run);
  window->Open();
  return window;
}

std::string TakeOneCopyLock() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // On a file in the data folder and on the folder itself, which the lock guards: any two
  // starts on it meet, however each names it, on a network file system and on a read-only
  // folder as well.
  std::string why = "there is no data folder, as neither XDG_CONFIG_HOME nor HOME is set";
  if (const auto preferences = platform::PreferencesFolder()) {
    const auto folder = *preferences / "Brisko";
    platform::ProcessLock::MakeFolderUnlessRunning(folder);
    // What the folder held until now kept of its sends goes with the one that takes its place.
    modKeptOutcome::Carry carry(folder / "brisko.data");
    switch (platform::ProcessLock::Take(folder, why)) {
      case platform::ProcessLock::State::Taken:
        carry.Into(folder / "brisko.data");
        // What says a message was sent is found by every copy on the folder, or none runs.
        if (std::string unusable; !modFileRecords::Usable(unusable))
          return "Brisko cannot start: what it sends is recorded beside its data folder, where every copy of it "
                 "finds it whatever its environment, so that no message goes twice; and " +
                 unusable + ". Make that folder writable, then start Brisko again.";
        return "";
      case platform::ProcessLock::State::HeldElsewhere: {
        std::string elsewhere;  // the running copy's folder was moved away: said as such
        return platform::ProcessLock::RunsElsewhere(folder, elsewhere) ? kAlreadyRunning + std::string(" ") + elsewhere
                                                                       : std::string(kAlreadyRunning);
      }
      case platform::ProcessLock::State::Unavailable: break;
    }
  }
  return "Brisko cannot start: it cannot make sure that no other copy of it runs, as its lock cannot be taken: " +
         why + ".";
}

// A reply to a message's end that comes within its grace is still recorded before the work is left behind.
static_assert(modSMTPWire::kQuitGraceForEnd + std::chrono::seconds(2) <= kQuitGrace);

void EndRun(int code, scripting::ScriptingService& scripting, bool displayGone) {
  // A quit asked from outside (the session ending, the display gone) has no user at the desk to wait for.
  const bool userAtTheDesk = !displayGone && !App::Quitting();
  // What the quit waits for, read before it is asked to stop: every worker of the windows, the
  // forwarding turn, the complaint runs.
  if (const std::string running = RunningWorkNames(); !running.empty()) {
    modLog::Log("Quit, waiting for " + running + ".");
  }
  App::RequestQuit();
  // The forwarding turn and the complaint run end the wait in hand as well.
  clsForward::StopAll();
  modComplaintRun::StopAll();
  // Relays still running end before the objects they use are destroyed, within the grace too.
  App::EndOwnedThreads();
  const auto deadline = std::chrono::steady_clock::now() + kQuitGrace;
  const bool scriptingEnded = scripting.Stop(deadline, !displayGone);
  bool workEnded = scriptingEnded && App::WaitForWork(deadline);
  // A save the user asked for is finished whatever it takes: it waits for the disk, not a peer.
  if (const std::string saves = RunningWorkNames(true); !saves.empty()) {
    modLog::Log("Quit, waiting for " + saves + " to end past the " + std::to_string(kQuitGrace.count()) +
                " s: a save is finished.");
    App::WaitForSaves();
    workEnded = scriptingEnded && App::WaitForWork(std::chrono::steady_clock::now());
  }
  // Said before the end, whatever ends it.
  TellUnrecordedSends(userAtTheDesk);
  if (!workEnded) LeaveWorkBehind(code);
  // The listeners and the timer go while the application object still stands.
  if (g_run) g_run->End();
  g_run.reset();
  // No work starts from here on; one started meanwhile is joined, or left behind with the process.
  if (!App::EndWork(std::max(deadline, std::chrono::steady_clock::now())).empty()) LeaveWorkBehind(code);
}

}  // namespace wiring
