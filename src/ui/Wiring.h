#pragma once
// The program's one wiring: what the higher layers install into the lower ones, and the end
// of a run. main and the tests that run the program's whole behaviour both call it.
#include <chrono>
#include <string>

namespace scripting {
class ScriptingService;
}

namespace wiring {

// Installs every service the lower layers call: the log's sink, the forwarder, the
// message-store hand-over, the complaint run, the shared tools, the secret store and the
// windows; and makes the run's listeners and forwarding timer, which the status window starts.
void InstallServices();

// Holds the one-copy lock for the life of the process: the queues and the data files belong
// to one running copy per data folder. "" when it is held; otherwise what to tell the user:
// kAlreadyRunning when another copy holds it, or why it cannot be taken (the program then
// does not start either).
std::string TakeOneCopyLock();
inline constexpr char kAlreadyRunning[] = "Brisko is already running.";

// How long the end of a run waits for work that was asked to stop.
inline constexpr std::chrono::seconds kQuitGrace{5};

// After the event loop: every long operation and relay is asked to stop, scripting calls still
// waiting are refused, and the work is given kQuitGrace to end; then the listeners and the
// forwarding timer go. What still runs then (a peer that never
// answers) does not hold the process: it ends at once with `code`.
void EndRun(int code, scripting::ScriptingService& scripting);

}  // namespace wiring
