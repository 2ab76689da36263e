#pragma once
// A test's lengths of the relays' timers, through their one seam (HoldTimers::SetLengths): each
// call changes one timer's length and leaves the others as they are; ResetClocks puts the
// users' lengths back.
#include <chrono>

#include "relay/HoldTimers.h"

namespace relaytest {

inline HoldTimers::Clock::duration Seconds(double seconds) {
  return std::chrono::duration_cast<HoldTimers::Clock::duration>(std::chrono::duration<double>(seconds));
}
// The hold window of the progress rule.
inline void SetWindow(double seconds) {
  HoldTimers::Lengths l = HoldTimers::Current();
  l.window = Seconds(seconds);
  HoldTimers::SetLengths(l);
}
// The silence limit.
inline void SetSilence(double seconds) {
  HoldTimers::Lengths l = HoldTimers::Current();
  l.silence = Seconds(seconds);
  HoldTimers::SetLengths(l);
}
// How long after its command a status line drawn out ends at the latest.
inline void SetStatusLine(double seconds) {
  HoldTimers::Lengths l = HoldTimers::Current();
  l.statusLine = Seconds(seconds);
  HoldTimers::SetLengths(l);
}
// How long the server's connection may take to stand.
inline void SetConnect(double seconds) {
  HoldTimers::Lengths l = HoldTimers::Current();
  l.connect = Seconds(seconds);
  HoldTimers::SetLengths(l);
}
// Every timer as users have it, on a clock `ratio` as fast.
inline void ScaleClocks(double ratio) { HoldTimers::SetLengths(HoldTimers::Lengths().Scaled(ratio)); }
inline void ResetClocks() { HoldTimers::SetLengths({}); }

}  // namespace relaytest
