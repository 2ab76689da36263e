#pragma once
// How the process's allocator treats the large buffers of messages and answers.

namespace platform {
// Freed memory stays with the process instead of going back to the system at once: a relay
// allocates and frees buffers of a message's size for every message, and memory taken anew
// from the system costs a page fault per page.
void KeepFreedMemory();
}  // namespace platform
