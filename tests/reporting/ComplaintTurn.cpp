// One complaint run on the profile its environment names (XDG folders, BRISKO_* peers): the
// program that the kill test starts, kills and asks to quit.
#include <csignal>
#include <cstdio>

#include "reporting/modComplaintRun.h"
#include "support/QuitOnTerm.h"

int main() {
  const QuitOnTerm quit([] { modComplaintRun::StopAll(); });
  std::signal(SIGXFSZ, SIG_IGN);  // as the program does: a write past a file size limit fails
  const modComplaintRun::Outcome outcome = modComplaintRun::RunStored();
  std::puts(modComplaintRun::ReplyText(outcome).c_str());
  return outcome.end == modComplaintRun::Outcome::End::Finished && outcome.failed == 0 ? 0 : 1;
}
