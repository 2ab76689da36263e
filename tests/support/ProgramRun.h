#pragma once
// The brisko program and its scripting client as child processes, a private session bus
// for them, and the program's application folder made from the build's bin/ folder.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/Dovecot.h"
#include "support/FullDisk.h"
#include "support/Patience.h"

extern char** environ;

namespace programtest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Polls `done` every 50 ms until it holds or `limit` passes; whether it held.
template <typename F>
bool WaitUntil(F done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// One child process; its standard output and error go to files; SIGXFSZ at its default whatever
// the test ignores. Killed when dropped.
class Child {
 public:
  Child(std::vector<std::string> argv, const fs::path& out, const fs::path& err, const fs::path& in = "/dev/null")
      : m_out(out), m_err(err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const ChildSignals signals;  // a FullDisk of the test is not an ignore of the child's
    if (::posix_spawn(&m_pid, args[0], &actions, signals.get(), args.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (Running()) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Running() {
    if (m_pid <= 0 || m_status) return false;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) m_status = status;
    return !m_status;
  }
  // Waits for the end; the exit code (128 + signal when killed), or nullopt when it still runs.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    if (!WaitUntil([this] { return !Running(); }, limit)) return std::nullopt;
    if (!m_status) return std::nullopt;
    return WIFEXITED(*m_status) ? WEXITSTATUS(*m_status) : 128 + WTERMSIG(*m_status);
  }
  // Only while it runs: once reaped, its number may already be another process's (another
  // test's X server, say).
  void Signal(int signal) {
    if (Running()) ::kill(m_pid, signal);
  }
  pid_t Pid() const { return m_pid; }
  std::string Out() const { return ReadText(m_out); }
  std::string Err() const { return ReadText(m_err); }
  // For a failure's message: "runs", or how it ended.
  std::string State() {
    if (Running()) return "runs";
    if (!m_status) return "never started";
    return WIFEXITED(*m_status) ? "ended with exit code " + std::to_string(WEXITSTATUS(*m_status))
                                : "ended by signal " + std::to_string(WTERMSIG(*m_status));
  }

 private:
  pid_t m_pid = -1;
  std::optional<int> m_status;
  fs::path m_out, m_err;
};

// Polls `done` every 50 ms until it holds, `child` has ended or `limit` passes; whether it held.
// What only a running child can bring never comes once it has ended: the wait ends with it.
template <typename F>
bool WaitWhileRunning(Child& child, F done, std::chrono::milliseconds limit = testsupport::kPatience) {
  bool held = false;
  WaitUntil([&] { return (held = done()) || !child.Running(); }, limit);
  return held || done();  // it may have come as the child ended
}

// A session bus of our own (dbus-daemon); DBUS_SESSION_BUS_ADDRESS points at it while it lives.
class SessionBus {
 public:
  explicit SessionBus(const fs::path& folder)
      : m_daemon({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, folder / "bus.out",
                folder / "bus.err"),
        m_folder(folder) {
    WaitWhileRunning(m_daemon, [&] { return ReadText(m_folder / "bus.out").find('\n') != std::string::npos; });
    const std::string line = ReadText(m_folder / "bus.out");
    m_address = line.substr(0, line.find('\n'));
    if (!m_address.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);
  }
  ~SessionBus() { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
  bool Ready() const { return !m_address.empty(); }

 private:
  Child m_daemon;
  fs::path m_folder;
  std::string m_address;
};

// The desktop's secret store on the session bus: gnome-keyring with its login keyring made
// and unlocked (in the XDG data folder), for as long as it lives.
class Keyring {
 public:
  explicit Keyring(const fs::path& folder) {
    fs::create_directories(folder / "run");
    fs::permissions(folder / "run", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (folder / "run").c_str(), 1);
    WriteText(folder / "keyring.in", "test-unlock");
    m_daemon = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
        folder / "keyring.out", folder / "keyring.err", folder / "keyring.in");
    // Asked only once it owns its name: a call before would have the bus start another one.
    m_ready = WaitWhileRunning(*m_daemon, [] {
      return testsupport::RunCommand(
                 "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                 "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null")
                 .find("boolean true") != std::string::npos;
    });
    m_ready = m_ready && WaitWhileRunning(*m_daemon, [] {
      return testsupport::RunCommand(
                 "dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                 "/org/freedesktop/secrets/aliases/default org.freedesktop.DBus.Properties.Get "
                 "string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null")
                 .find("boolean false") != std::string::npos;
    });
  }
  ~Keyring() {
    m_daemon.reset();
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;
  bool Ready() const { return m_ready; }

 private:
  std::unique_ptr<Child> m_daemon;
  bool m_ready = false;
};

// An X server of our own (Xvfb); DISPLAY points at it and Qt draws there while it lives. Its
// display is one no other server holds, far from :0 (a desktop's) and from xvfb-run's :99 up:
// a number that another server takes first makes this one end, and the next is tried. It never
// resets: a server resets when its last client leaves (the check below is one), and a program that
// reached it while it reset was refused.
class XServer {
 public:
  explicit XServer(const fs::path& folder) {
    const int first = 400 + static_cast<int>(::getpid() % 400);
    // A number this process had before is not taken again: the server that had it was killed,
    // and a program of a later test failed to reach the new server of that number.
    static std::set<int> had;
    for (int tries = 0; tries < 40 && m_display.empty(); ++tries) {
      const int number = first + tries * 13;
      if (had.count(number) != 0 || fs::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
      const std::string display = ":" + std::to_string(number);
      auto server = std::make_unique<Child>(
          std::vector<std::string>{"/usr/bin/Xvfb", display, "-displayfd", "1", "-screen", "0", "1024x768x24",
                                   "-nolisten", "tcp", "-noreset"},
          folder / "x.out", folder / "x.err");
      // Ready once it has written its number; gone when the display was taken.
      WaitUntil([&] { return ReadText(folder / "x.out").find('\n') != std::string::npos || !server->Running(); },
                testsupport::kPatience);
      if (!server->Running() || ReadText(folder / "x.out") != std::to_string(number) + "\n") continue;
      // A server that has the number and takes no client (its socket taken away by a server of
      // that number ending before it) is passed over.
      const bool takes = WaitUntil(
          [&] {
            return testsupport::RunCommand("DISPLAY=" + display + " xdotool getdisplaygeometry 2>/dev/null") ==
                       "1024 768\n" ||
                   !server->Running();
          },
          std::chrono::seconds(30));
      if (!takes || !server->Running()) continue;
      had.insert(number);
      m_server = std::move(server);
      m_display = display;
    }
    if (m_display.empty()) return;
    if (const char* platform = std::getenv("QT_QPA_PLATFORM")) m_platform = platform;
    ::setenv("DISPLAY", m_display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  }
  ~XServer() {
    if (m_display.empty()) return;
    ::unsetenv("DISPLAY");
    ::setenv("QT_QPA_PLATFORM", m_platform.c_str(), 1);
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  bool Ready() const { return !m_display.empty(); }
  // For a failure's message: whether the server still runs, and what it said.
  std::string State() {
    const bool runs = m_server && m_server->Running();
    return "X server " + m_display + (runs ? " runs" : " has ended") + "; it said: " +
           (m_server ? m_server->Err() : std::string()) + "\n";
  }
  // The server ends, as when the display is lost or the session logged out.
  void End() { m_server.reset(); }

  // xdotool on this display; its output.
  static std::string Xdo(const std::string& arguments) {
    return testsupport::RunCommand("xdotool " + arguments + " 2>/dev/null");
  }
  // The visible windows whose title matches the expression, by id.
  static std::vector<std::string> Windows(const std::string& title = ".*") {
    std::vector<std::string> ids;
    std::istringstream in(Xdo("search --onlyvisible --name '" + title + "'"));
    for (std::string id; in >> id;) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // The window that is visible now and was not in `before`; "" when none is.
  static std::string NewWindow(const std::vector<std::string>& before) {
    for (const std::string& id : Windows()) {
      if (!std::binary_search(before.begin(), before.end(), id)) return id;
    }
    return "";
  }
  static void Click(int x, int y) { Xdo("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1"); }
  // The top left corner of a window, by id.
  static std::pair<int, int> Corner(const std::string& id) {
    std::istringstream in(Xdo("getwindowgeometry --shell " + id));
    int x = 0, y = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("X=", 0) == 0) x = std::atoi(line.c_str() + 2);
      if (line.rfind("Y=", 0) == 0) y = std::atoi(line.c_str() + 2);
    }
    return {x, y};
  }
  // An item of the status window's File menu, by its height below the window's top; what went
  // wrong, "" when it was chosen. Each helper that waits for the program's windows takes the
  // program, if given, and ends its waits with it. The menu is a window of its own: its item is clicked once it
  // shows, and it is gone before what the item opens is looked for.
  static std::string ChooseFileItem(int itemY, Child* program = nullptr) {
    const auto status = Windows("^Brisko SE$");
    if (status.size() != 1) return "the status window is not shown";
    const auto [x, y] = Corner(status[0]);
    const auto before = Windows();
    Click(x + 15, y + 10);
    std::string menu;
    if (!WaitForWindows(program, [&] { return !(menu = NewWindow(before)).empty(); })) {
      return "the File menu never opened";
    }
    Click(x + 60, y + itemY);
    const auto shown = [&] {
      const auto now = Windows();
      return std::binary_search(now.begin(), now.end(), menu);
    };
    return WaitForWindows(program, [&] { return !shown(); }) ? "" : "the File menu never closed";
  }
  // The settings window opened from the File menu; its id, "" when it did not open.
  static std::string OpenSettings(Child* program = nullptr) {
    const auto before = Windows();
    if (!ChooseFileItem(97, program).empty()) return "";
    std::string settings;
    WaitForWindows(program, [&] { return !(settings = NewWindow(before)).empty(); });
    return settings;
  }
  // In the open settings window: every collected message of the Corvian pane trained as good or
  // bad, until `begun` says that the training has begun; whether it did. The list fills from a
  // worker: its first row is selected, every row with "a" once the click has given the window
  // the keyboard, and the button is clicked again until then (it is disabled while nothing is
  // selected). The window then closes, the training going on without it.
  template <typename F>
  static bool TrainEveryCollected(const std::string& settings, bool good, F begun, Child* program = nullptr) {
    const auto [x, y] = Corner(settings);
    Click(x + 485, y + 55);  // the Corvian pane
    const bool started = WaitForWindows(program, [&] {
      Click(x + 200, y + 145);
      if (!WaitForWindows(program, [&] { return Xdo("getwindowfocus") == settings + "\n"; })) return false;
      Xdo("key a");
      Click(x + (good ? 115 : 181), y + 364);
      return WaitUntil(begun, std::chrono::seconds(2));
    });
    Xdo("key ctrl+w");
    return started && WaitForWindows(program, [] { return Windows("Preferences").empty(); });
  }
  // Waits for what the program's windows show, ending with the program when one is given.
  template <typename F>
  static bool WaitForWindows(Child* program, F done) {
    return program != nullptr ? WaitWhileRunning(*program, done) : WaitUntil(done, testsupport::kPatience);
  }

 private:
  std::unique_ptr<Child> m_server;
  std::string m_display;
  std::string m_platform = "offscreen";
};

// The application folder: every file the build put beside brisko (reference files,
// pictures, help), linked, so that the logs written there stay the test's own.
inline void LinkApplicationFolder(const fs::path& appFolder) {
  fs::create_directories(appFolder);
  for (const auto& entry : fs::directory_iterator(BRISKO_BIN_DIR)) {
    const fs::path target = appFolder / entry.path().filename();
    if (!fs::exists(target)) fs::create_symlink(entry.path(), target);
  }
}

inline fs::path Program(const char* name) { return fs::path(BRISKO_BIN_DIR) / name; }

// One brisko-script call run to its end.
struct ScriptResult {
  int code = -1;
  std::string out, err;
};
inline ScriptResult RunScript(const fs::path& folder, std::vector<std::string> args,
                              std::chrono::milliseconds limit = testsupport::kPatience) {
  args.insert(args.begin(), Program("brisko-script").string());
  Child call(args, folder / "script.out", folder / "script.err");
  ScriptResult result;
  result.code = call.Wait(limit).value_or(-1);
  result.out = call.Out();
  result.err = call.Err();
  return result;
}

}  // namespace programtest
