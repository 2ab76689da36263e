#include "platform/Memory.h"

#include <malloc.h>

namespace platform {

void KeepFreedMemory() {
  // Buffers up to 32 MB come from the pools rather than from mappings of their own, and each
  // pool keeps up to its share of kKeptFreedMemory free at its top. Set before any thread
  // allocates: the pools are made as threads first need them.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_ARENA_MAX, kAllocatorPools);
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreedMemory / kAllocatorPools));
}

void GiveBackFreedMemory() {
  // Counts the free chunks of every pool: cheap next to the work that calls it.
  if (::mallinfo2().fordblks > kKeptFreedMemory) ::malloc_trim(kKeptFreedMemory / kAllocatorPools);
}

}  // namespace platform
