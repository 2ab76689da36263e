#include "platform/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform {
namespace {

std::atomic<int> g_signalWriteEnd{-1};

// Only what is safe in a signal handler: one write, errno kept.
void OnTerminationSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_signalWriteEnd.load(), &byte, 1);
  errno = saved;
}

// In the new process, between fork and exec: system calls alone (another thread of the parent
// may have held a lock of the allocator or of stdio at the fork).
// A failure before the exec, told through `told` (closed on exec) as its errno.
[[noreturn]] void FailBeforeExec(int told) {
  const int error = errno;
  [[maybe_unused]] const ssize_t n = ::write(told, &error, sizeof error);
  ::_exit(127);
}

[[noreturn]] void BecomeProgram(pid_t parent, int socket, int told, const char* program, char* const* argv,
                                const ChildProcess::Limits& limits) {
  auto fail = [told] { FailBeforeExec(told); };
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the parent ended before the line above
  if (::dup2(socket, STDIN_FILENO) < 0 || ::dup2(socket, STDOUT_FILENO) < 0) fail();
  // Nothing else of the parent's (its listening sockets, its data files); `told` closes itself
  // at the exec.
  if (told > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(told) - 1, 0U);
  ::syscall(SYS_close_range, static_cast<unsigned>(told) + 1, ~0U, 0U);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  for (const int signal : {SIGPIPE, SIGTERM, SIGINT, SIGCHLD}) ::sigaction(signal, &standard, nullptr);
  if (limits.niceness != 0) ::setpriority(PRIO_PROCESS, 0, limits.niceness);
  if (limits.addressSpace != 0) {
    const rlimit cap{limits.addressSpace, limits.addressSpace};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) fail();
  }
  ::execv(program, argv);
  FailBeforeExec(told);
}

}  // namespace

uint32_t EffectiveUserId() { return static_cast<uint32_t>(::geteuid()); }

int CatchTerminationSignals() {
  static int readEnd = -1;
  int ends[2];
  if (readEnd >= 0 || ::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  readEnd = ends[0];
  g_signalWriteEnd = ends[1];
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  return readEnd;
}

void DrainTerminationSignals(int readEnd) {
  char bytes[16];
  while (::read(readEnd, bytes, sizeof bytes) > 0) {
  }
}

bool RequestTermination() {
  const int writeEnd = g_signalWriteEnd.load();
  if (writeEnd < 0) return false;
  const char byte = 1;
  return ::write(writeEnd, &byte, 1) == 1;
}

std::filesystem::path ProgramBeside(std::string_view name) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::path() : self.parent_path()) / name;
}

uint64_t PhysicalMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long size = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : 0;
}

bool ChildProcess::Ending::Crashed() const {
  if (exited) return false;
  for (int fault : {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE})
    if (signal == fault) return true;
  return false;
}

std::string ChildProcess::Ending::Text() const {
  if (exited) return "exited with " + std::to_string(code);
  if (signal == 0) return "ended unseen";
  return "killed by signal " + std::to_string(signal) + " (" + ::strsignal(signal) + ")";
}

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::filesystem::path& program,
                                                  const std::vector<std::string>& arguments, const Limits& limits,
                                                  std::string* error) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<ChildProcess> {
    if (error) *error = why;
    return nullptr;
  };
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return fail(std::string("no socket: ") + std::strerror(errno));
  int told[2];
  if (::pipe2(told, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    return fail(std::string("no pipe: ") + std::strerror(error));
  }
  const std::string path = program.string();
  std::vector<std::string> words{path};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) BecomeProgram(parent, ends[1], told[1], path.c_str(), argv.data(), limits);
  const int forkError = errno;
  ::close(ends[1]);
  ::close(told[1]);
  if (pid < 0) {
    ::close(ends[0]);
    ::close(told[0]);
    return fail(std::string("no process: ") + std::strerror(forkError));
  }
  // Returns once the program runs (the pipe closed by the exec), so that it ends with this
  // thread from now on, or with why it could not be run.
  int execError = 0;
  ssize_t n;
  while ((n = ::read(told[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
  }
  ::close(told[0]);
  if (n > 0) {
    ::close(ends[0]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(program.string() + ": " + std::strerror(execError));
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, ends[0]));
}

ChildProcess::~ChildProcess() {
  Kill();
  Wait();
  ::close(m_socket);
}

bool ChildProcess::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ChildProcess::EndInput() { ::shutdown(m_socket, SHUT_WR); }

std::optional<std::string> ChildProcess::ReadLine(size_t maxBytes) {
  for (;;) {
    if (const size_t end = m_pending.find('\n'); end != std::string::npos) {
      if (end > maxBytes) return std::nullopt;
      std::string line = m_pending.substr(0, end);
      m_pending.erase(0, end + 1);
      return line;
    }
    if (m_outputEnded || m_pending.size() > maxBytes) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(m_socket, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      m_outputEnded = true;
      continue;
    }
    m_pending.append(buffer, static_cast<size_t>(n));
  }
}

void ChildProcess::Kill() {
  std::lock_guard lock(m_mutex);
  if (!m_reaped) ::kill(m_pid, SIGKILL);
}

ChildProcess::Ending ChildProcess::Wait() {
  if (m_ending) return *m_ending;
  // Waited for without reaping first: until it is reaped below, its id stays its own, so that
  // a Kill meanwhile cannot reach another process given the id again.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(m_mutex);
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(m_pid, &status, 0)) < 0 && errno == EINTR) {
    }
    m_reaped = true;
    Ending ending;
    if (reaped != m_pid) {
      // Reaped by someone else (SIGCHLD ignored): how it ended is not known, so not cleanly.
    } else if (WIFEXITED(status)) {
      ending.exited = true;
      ending.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      ending.signal = WTERMSIG(status);
    }
    m_ending = ending;
  }
  return *m_ending;
}

}  // namespace platform
