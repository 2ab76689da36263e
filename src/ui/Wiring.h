#pragma once
// The program's one wiring: what the higher layers install into the lower ones, the run (its
// start-up, listeners and forwarding timer: wiring::Run) that it hands to the windows, and
// the end of a run. main and the tests that run the program's whole behaviour both call it.
#include <chrono>
#include <memory>
#include <string>

class MainWindow;
namespace scripting {
class ScriptingService;
}

namespace ui {

class AccountListeners;

// Installs the error, About and settings windows into the core's services; the settings
// window is handed `listeners`. InstallServices does it with the run.
void InstallWindowServices(std::shared_ptr<AccountListeners> listeners);

}  // namespace ui

namespace wiring {

class Run;

// Installs every service the lower layers call: the log's sink, the forwarder, the
// message-store hand-over, the complaint run, the shared tools, the secret store and the
// windows; and makes the run (an earlier one ends), whose listeners the settings window is
// handed. Returns the run, for tests that drive it.
std::shared_ptr<Run> InstallServices();

// The status window of the run, made and shown: its start-up runs as it opens. Without a run
// (InstallServices not called) the window starts nothing.
MainWindow* OpenStatusWindow();

// Holds the one-copy lock for the life of the process: the queues and the data files belong
// to one running copy per data folder. "" when it is held; otherwise what to tell the user:
// kAlreadyRunning when another copy holds it, or why it cannot be taken (the program then
// does not start either). Called again when the data folder was replaced, it takes the lock of
// the folder now there and lets go of the first, carrying what the first kept of its sends
// (modKeptOutcome::Carry).
std::string TakeOneCopyLock();
inline constexpr char kAlreadyRunning[] = "Brisko is already running.";

// How long the end of a run waits for work that was asked to stop.
inline constexpr std::chrono::seconds kQuitGrace{5};

// After the event loop: every long operation and relay is asked to stop, scripting calls still
// waiting are refused, and the work is given kQuitGrace to end, a save the user asked for as
// long as it takes; then the run ends (its listeners and forwarding timer go). What still runs
// then (a peer that never answers) does not hold the process: it ends at once with `code`. With `displayGone` the end serves no
// events and shows no window: the window system's code ends the process at its next turn.
void EndRun(int code, scripting::ScriptingService& scripting, bool displayGone = false);

}  // namespace wiring
