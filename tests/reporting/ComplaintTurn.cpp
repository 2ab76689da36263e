// One complaint run on the profile its environment names (XDG folders, BRISKO_* peers): the
// program that the kill test starts and kills.
#include <csignal>
#include <cstdio>

#include "reporting/modComplaintRun.h"

int main() {
  std::signal(SIGXFSZ, SIG_IGN);  // as the program does: a write past a file size limit fails
  const modComplaintRun::Outcome outcome = modComplaintRun::RunStored();
  std::puts(modComplaintRun::ReplyText(outcome).c_str());
  return outcome.end == modComplaintRun::Outcome::End::Finished && outcome.failed == 0 ? 0 : 1;
}
