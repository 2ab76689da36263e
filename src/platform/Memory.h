#pragma once
// How the process's allocator treats the large buffers of messages and answers.
#include <cstddef>

namespace platform {
// Freed memory stays with the process instead of going back to the system at once: a relay
// allocates and frees buffers of a message's size for every message, and memory taken anew
// from the system costs a page fault per page.
void KeepFreedMemory();

// The freed memory the process keeps for such buffers; what is freed beyond it is given back.
constexpr size_t kKeptFreedMemory = size_t{64} << 20;

// Gives freed memory back to the system when the process holds more of it than it keeps on
// purpose, as after the rating of a large message: the holes such work leaves in the heap
// would otherwise stay resident for good.
void GiveBackFreedMemory();
}  // namespace platform
