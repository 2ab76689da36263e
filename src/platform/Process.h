#pragma once
// This process: its user, and the termination signals it turns into events.
#include <cstdint>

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

}  // namespace platform
