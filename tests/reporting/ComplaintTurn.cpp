// One complaint run on the profile its environment names (XDG folders, BRISKO_* peers): the
// program that the kill test starts, kills and asks to quit.
#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "reporting/modComplaintRun.h"

int main() {
  std::signal(SIGXFSZ, SIG_IGN);  // as the program does: a write past a file size limit fails
  // SIGTERM quits as the program does.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  std::thread([quit] {
    int signal = 0;
    if (sigwait(&quit, &signal) == 0) modComplaintRun::StopAll();
  }).detach();
  const modComplaintRun::Outcome outcome = modComplaintRun::RunStored();
  std::puts(modComplaintRun::ReplyText(outcome).c_str());
  return outcome.end == modComplaintRun::Outcome::End::Finished && outcome.failed == 0 ? 0 : 1;
}
