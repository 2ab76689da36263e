#include "platform/Memory.h"

#include <malloc.h>

namespace platform {
namespace {
// Under a sanitizer its own allocator serves every allocation and the C library's pools are
// never set up: asking them from several threads at once sets them up in each (a crash or an
// abort when the threads end), and there is nothing of theirs to keep or give back.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kLibraryAllocator = false;
#else
constexpr bool kLibraryAllocator = true;
#endif
}  // namespace

void KeepFreedMemory() {
  if constexpr (!kLibraryAllocator) return;
  // Buffers up to 32 MB come from the pools rather than from mappings of their own, and each
  // pool keeps up to its share of kKeptFreedMemory free at its top. Set before any thread
  // allocates: the pools are made as threads first need them.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_ARENA_MAX, kAllocatorPools);
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreedMemory / kAllocatorPools));
}

void GiveBackFreedMemory() {
  if constexpr (!kLibraryAllocator) return;
  // Counts the free chunks of every pool: cheap next to the work that calls it.
  if (::mallinfo2().fordblks > kKeptFreedMemory) ::malloc_trim(kKeptFreedMemory / kAllocatorPools);
}

}  // namespace platform
