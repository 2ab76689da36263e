// One forwarding turn on the profile its environment names (XDG folders, BRISKO_DNS_*), a
// failed message due again at once: the program that the kill test starts, kills and asks to
// quit.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "reporting/clsForward.h"

int main() {
  std::signal(SIGXFSZ, SIG_IGN);  // as the program does: a write past a file size limit fails
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  clsForward forward;
  forward.SetRetryBase(std::chrono::seconds(0));
  // SIGTERM quits as the program does.
  std::thread([quit] {
    int signal = 0;
    if (sigwait(&quit, &signal) == 0) clsForward::StopAll();
  }).detach();
  if (forward.Initialize()) forward.ForwardEmail();
  return 0;
}
