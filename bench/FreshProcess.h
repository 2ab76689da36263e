#pragma once
// Runs this benchmark again as a fresh process for one measurement: the child gets the
// given arguments, inherits the environment (the profile's folders) and prints its result
// on its standard output, which the parent reads whole.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace benchdata {

// The child's standard output; "" when it could not be started or said nothing.
inline std::string RunFresh(const std::vector<std::string>& arguments) {
  int out[2];
  if (::pipe(out) != 0) return "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv;
    std::string self = "/proc/self/exe";
    argv.push_back(self.data());
    std::vector<std::string> copies = arguments;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(self.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return text;
}

// stress-ng with `workers` processor workers, in this program's session; none (-1) when it
// cannot be started.
inline pid_t StartStress(unsigned workers) {
  if (::access("/usr/bin/stress-ng", X_OK) != 0) return -1;
  const std::string count = std::to_string(workers);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/usr/bin/stress-ng", "stress-ng", "--cpu", count.c_str(), "--quiet", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

inline void StopStress(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace benchdata
