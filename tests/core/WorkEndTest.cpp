// The end of the run's work, drawn: works alive when the process ends (started before the end,
// while it runs and after it, from the test's thread, from threads a layer owns, from works as
// they stop and from a static object's destructor after main; short and long; saves and works
// that may be cut). Scope: per process. Each draw runs in a child process of this program,
// which ends as every test program does (its main ends the work); the child writes what each
// work did and when its thread went, and the parent checks that no thread outlived main, that
// none was killed by the exit instead of joined and that no save was lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/App.h"
#include "support/Patience.h"
#include "support/TempFolder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// "<seed> <events file>": set in the child that runs one draw.
constexpr char kDrawVariable[] = "BRISKO_WORK_END_DRAW";

// The child's record, a line per event, each one write() so that lines of many threads and of
// the exit stay whole and none waits in a buffer that the exit drops.
int g_events = -1;
void Say(const std::string& line) {
  if (g_events < 0) return;
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t written = ::write(g_events, text.data(), text.size());
}

// Says "gone <name>" when the thread it belongs to ends (after the thread's work has returned).
struct ThreadEnd {
  std::string name;
  ~ThreadEnd() {
    if (!name.empty()) Say("gone " + name);
  }
};
thread_local ThreadEnd t_end;

// One drawn work.
struct Drawn {
  std::string name;
  bool save = false;  // AtTheEnd::kFinished: ignores its token, goes on to its end
  bool long_ = false;  // a save: lasts into the end; else: runs until it is asked to stop
  std::vector<Drawn> then;  // started by the work as it ends (as a relay's end starts a clean-up)
};

void StartDrawn(const Drawn& work);

// Waits until `token` is stopped.
void WaitForStop(std::stop_token token) {
  std::mutex mutex;
  std::condition_variable_any stopped;
  std::unique_lock lock(mutex);
  stopped.wait(lock, token, [] { return false; });
}

void RunDrawn(const Drawn& work, std::thread::id caller, std::stop_token stop) {
  const bool own = std::this_thread::get_id() != caller;
  if (own) t_end.name = work.name;
  Say("start " + work.name + (own ? " own" : " inline"));
  if (work.save && work.long_) {
    WaitForStop(App::QuitToken());  // the end has begun: the save is still under way
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  } else if (work.long_) {
    WaitForStop(stop);
  }
  for (const Drawn& next : work.then) StartDrawn(next);
  Say("end " + work.name);
}

void StartDrawn(const Drawn& work) {
  Say("asked " + work.name + (work.save ? " save" : " cut"));
  App::StartWork(work.name, [work, caller = std::this_thread::get_id()](std::stop_token stop) {
    RunDrawn(work, caller, stop);
  }, work.save ? App::AtTheEnd::kFinished : App::AtTheEnd::kWithinGrace);
}

// Threads of their own, as the relays keep theirs: ended at the end of the run, or else by the
// destructor at exit. As each is asked to stop, it starts its drawn work.
class Owner {
 public:
  Owner() { App::OwnThreads("the drawn owner's end", [this] { StopAll(); }); }
  ~Owner() { StopAll(); }

  void Start(const std::string& name, std::vector<Drawn> onStop, bool racer) {
    std::lock_guard lock(m_mutex);
    if (m_bStopped) return;
    m_threads.emplace_back([name, onStop = std::move(onStop), racer](std::stop_token stop) {
      t_end.name = name;
      Say("start " + name + " own");
      // A racer starts works all along, so that some start while the end closes.
      for (int n = 0; racer && !stop.stop_requested(); ++n) {
        StartDrawn({.name = name + "." + std::to_string(n), .save = n % 3 == 0, .long_ = false, .then = {}});
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      WaitForStop(stop);
      for (const Drawn& work : onStop) StartDrawn(work);
      Say("end " + name);
    });
  }

  void StopAll() {
    std::list<std::jthread> ending;
    {
      std::lock_guard lock(m_mutex);
      m_bStopped = true;
      ending.swap(m_threads);
    }
    ending.clear();  // each asks its thread to stop and joins it
  }

 private:
  std::mutex m_mutex;
  std::list<std::jthread> m_threads;
  bool m_bStopped = false;
};

// Starts its works from its destructor, after main has returned.
struct AfterMain {
  std::vector<Drawn> works;
  ~AfterMain() {
    for (const Drawn& work : works) StartDrawn(work);
  }
};

Drawn DrawWork(std::mt19937& random, const std::string& name, int depth) {
  Drawn work{.name = name, .save = random() % 3 == 0, .long_ = random() % 2 == 0, .then = {}};
  const int then = depth < 2 ? static_cast<int>(random() % 3) : 0;
  for (int i = 0; i < then; ++i) work.then.push_back(DrawWork(random, name + "." + std::to_string(i), depth + 1));
  return work;
}

// The child's one test: runs the draw named in the environment, then returns to the main of
// every test program, which ends the work.
TEST(WorkEndDraw, Child) {
  const char* draw = std::getenv(kDrawVariable);
  if (draw == nullptr) GTEST_SKIP() << "run by NoThreadOutlivesMainAndNoSaveIsLost in a child of its own";
  std::istringstream in(draw);
  unsigned seed = 0;
  std::string events;
  in >> seed >> events;
  g_events = ::open(events.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(g_events, 0);
  std::mt19937 random(seed);

  // Made before the exit's mark is registered: destroyed after it.
  static Owner owner;
  static AfterMain afterMain;
  const int owned = static_cast<int>(random() % 4);
  for (int i = 0; i < owned; ++i) {
    std::vector<Drawn> onStop;
    for (int n = static_cast<int>(random() % 3); n > 0; --n)
      onStop.push_back(DrawWork(random, "o" + std::to_string(i) + "w" + std::to_string(n), 1));
    owner.Start("o" + std::to_string(i), std::move(onStop), random() % 2 == 0);
  }
  for (int n = static_cast<int>(random() % 4); n > 0; --n)
    afterMain.works.push_back(DrawWork(random, "a" + std::to_string(n), 1));
  std::atexit([] { Say("exit"); });
  for (int n = 1 + static_cast<int>(random() % 6); n > 0; --n) StartDrawn(DrawWork(random, "b" + std::to_string(n), 0));
}

struct Outcome {
  int status = -1;
  std::string events;
  std::string err;
};

// Runs one draw in a child process of this program and waits for its end.
Outcome RunDraw(unsigned seed, const fs::path& folder) {
  const fs::path events = folder / ("events" + std::to_string(seed));
  const fs::path err = folder / ("err" + std::to_string(seed));
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kDrawVariable) + "=" + std::to_string(seed) + " " + events.string());
  std::vector<std::string> args = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=WorkEndDraw.Child"};
  std::vector<char*> argv;
  std::vector<char*> envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  Outcome outcome;
  const bool started = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!started) return outcome;
  int status = 0;
  if (!testsupport::Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    outcome.err = "the child never ended\n";
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ostringstream text;
  text << std::ifstream(events).rdbuf();
  outcome.events = text.str();
  std::ostringstream errText;
  errText << std::ifstream(err).rdbuf();
  outcome.err += errText.str();
  return outcome;
}

// What the child's events break of the rules; empty when none.
std::string Broken(const std::string& events) {
  struct Seen {
    bool own = false, ended = false, gone = false, save = false;
  };
  std::map<std::string, Seen> works;
  std::string broken;
  bool exited = false;
  std::istringstream lines(events);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string what, name, where;
    words >> what >> name >> where;
    Seen& work = works[name];
    if (what == "exit") {
      exited = true;
    } else if (what == "asked") {
      work.save = where == "save";
    } else if (what == "start") {
      work.own = work.own || where == "own";
      if (exited && where == "own") broken += name + " began a thread after main returned\n";
    } else if (what == "end") {
      work.ended = true;
      if (exited && work.own) broken += name + " ended after main returned\n";
    } else if (what == "gone") {
      work.gone = true;
      if (exited) broken += "the thread of " + name + " ended after main returned\n";
    }
  }
  if (!exited) broken += "the child never reached its exit\n";
  for (const auto& [name, work] : works) {
    if (work.own && !work.gone) broken += "the thread of " + name + " was still running at the exit\n";
    if (work.save && !work.ended) broken += "the save " + name + " was lost\n";
  }
  return broken;
}

// Every draw: no thread of a work or of an owner outlives main (each ends, and its thread is
// joined, before main returns; one started after that runs on its caller's thread or not at
// all), and every save that was asked for runs to its end, whenever it was asked.
TEST(WorkEnd, NoThreadOutlivesMainAndNoSaveIsLost) {
  TempFolder folder("brisko-work-end");
  constexpr unsigned kDraws = 24;
  for (unsigned seed = 1; seed <= kDraws; ++seed) {
    const Outcome outcome = RunDraw(seed, folder.Path());
    ASSERT_EQ(outcome.status, 0) << "draw " << seed << "\n" << outcome.err << outcome.events;
    EXPECT_EQ(outcome.err.find("Sanitizer"), std::string::npos) << "draw " << seed << "\n" << outcome.err;
    EXPECT_EQ(Broken(outcome.events), "") << "draw " << seed << "\n" << outcome.events;
  }
}

}  // namespace
