#include "platform/Memory.h"

#include <malloc.h>

namespace platform {

void KeepFreedMemory() {
  // Buffers up to 32 MB come from the heap rather than from mappings of their own, and the
  // heap keeps up to 64 MB of free memory at its top.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace platform
