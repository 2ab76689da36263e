#pragma once
// This process: its user, the termination signals it turns into events, and the programs of
// ours it runs as processes of their own.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The effective user id of the process.
uint32_t EffectiveUserId();

// SIGTERM and SIGINT (the session ending, a service manager, Ctrl+C) write a byte to a pipe
// instead of ending the process where it stands; an event loop watches the pipe's read end.
// The first call sets this up and returns the read end (non-blocking, closed on exec); later
// calls, and a pipe that cannot be made, return -1 and change nothing.
int CatchTerminationSignals();
// Reads what the signals wrote, so that the read end waits for the next one.
void DrainTerminationSignals(int readEnd);
// The process asks itself to quit as SIGTERM would, through the same pipe; false (nothing
// done) where CatchTerminationSignals was not called.
bool RequestTermination();

// A program installed beside this process's executable (not the application folder, which
// the environment may move).
std::filesystem::path ProgramBeside(std::string_view name);

// The machine's memory, in bytes.
uint64_t PhysicalMemory();

// A program of ours run as a process of its own, on its own allocator: work that can blow up
// there cannot take this process down. One socket is its standard input and output; its errors
// go where this process's go. It ends with this process's thread that started it.
class ChildProcess {
 public:
  struct Limits {
    int niceness = 0;           // its nice value (a lower priority than this process's at most)
    uint64_t addressSpace = 0;  // bytes of address space it may take (0: as this process)
  };
  // How it ended.
  struct Ending {
    bool exited = false;  // it returned or called exit, with `code`
    int code = 0;
    int signal = 0;       // else the signal that ended it
    bool Clean() const { return exited && code == 0; }
    // Ended by a fault of its own (a bad access, an abort), not by a kill.
    bool Crashed() const;
    std::string Text() const;  // "exited with 3", "killed by signal 9"
  };

  // Starts `program` with `arguments`; null, with why in `error`, when it cannot be started.
  static std::unique_ptr<ChildProcess> Start(const std::filesystem::path& program,
                                             const std::vector<std::string>& arguments, const Limits& limits,
                                             std::string* error = nullptr);
  // Ends it (SIGKILL) where it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Id() const { return m_pid; }
  // Writes all of `bytes` to its input; false when it took them not all (it ended).
  bool Send(std::string_view bytes);
  // Its input ends: it reads the end after what was sent.
  void EndInput();
  // The next line of its output, without the line end; none at the output's end, or where a
  // line runs past `maxBytes`.
  std::optional<std::string> ReadLine(size_t maxBytes);
  // Ends it at once; from any thread, also while another waits for it.
  void Kill();
  // Waits until it has ended.
  Ending Wait();

 private:
  ChildProcess(pid_t pid, int socket) : m_pid(pid), m_socket(socket) {}

  pid_t m_pid;
  int m_socket;
  std::string m_pending;  // read, not yet a whole line
  bool m_outputEnded = false;
  std::mutex m_mutex;  // m_reaped: no signal goes to a process id reaped and maybe given again
  bool m_reaped = false;
  std::optional<Ending> m_ending;
};

}  // namespace platform
