// One forwarding turn on the profile its environment names (XDG folders, BRISKO_DNS_*), a
// failed message due again at once: the program that the kill test starts, kills and asks to
// quit.
#include <chrono>
#include <csignal>

#include "reporting/clsForward.h"
#include "support/QuitOnTerm.h"

int main() {
  const QuitOnTerm quit([] { clsForward::StopAll(); });
  std::signal(SIGXFSZ, SIG_IGN);  // as the program does: a write past a file size limit fails
  clsForward forward;
  forward.SetRetryBase(std::chrono::seconds(0));
  if (forward.Initialize()) forward.ForwardEmail();
  return 0;
}
