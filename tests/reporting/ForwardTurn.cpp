// One forwarding turn on the profile its environment names (XDG folders, BRISKO_DNS_*), a
// failed message due again at once: the program that the kill test starts and kills.
#include <chrono>

#include "reporting/clsForward.h"

int main() {
  clsForward forward;
  forward.SetRetryBase(std::chrono::seconds(0));
  if (forward.Initialize()) forward.ForwardEmail();
  return 0;
}
