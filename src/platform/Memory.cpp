#include "platform/Memory.h"

#include <malloc.h>

namespace platform {

void KeepFreedMemory() {
  // Buffers up to 32 MB come from the heap rather than from mappings of their own, and the
  // heap keeps up to kKeptFreedMemory of free memory at its top.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreedMemory));
}

void GiveBackFreedMemory() {
  // Counts the free chunks of every arena: cheap next to the work that calls it.
  if (::mallinfo2().fordblks > kKeptFreedMemory) ::malloc_trim(kKeptFreedMemory);
}

}  // namespace platform
