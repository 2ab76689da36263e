#pragma once
// How the process's allocator treats the large buffers of messages and answers.
#include <cstddef>

namespace platform {
// Freed memory stays with the process instead of going back to the system at once: a relay
// allocates and frees buffers of a message's size for every message, and memory taken anew
// from the system costs a page fault per page. All threads share kAllocatorPools pools, each
// keeping its share of kKeptFreedMemory: the C library's default of a pool per thread (up to
// eight per core) let every pool keep what its sessions freed, a dozen sessions' worth. Four
// pools took no more time than eight with eight clients at once, and two took more; what a
// session freed goes back at its end, without which a day's mix stood near 150 MB.
void KeepFreedMemory();

// The freed memory the process keeps for such buffers, over all its pools; what is freed beyond
// it is given back.
constexpr size_t kKeptFreedMemory = size_t{32} << 20;
constexpr int kAllocatorPools = 4;

// Gives freed memory back to the system when the process holds more of it than it keeps on
// purpose, as after the rating of a large message or at the end of a session: the holes such
// work leaves in the pools would otherwise stay resident for good.
void GiveBackFreedMemory();
}  // namespace platform
