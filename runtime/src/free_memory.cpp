#include "wem/runtime/free_memory.hpp"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace wem::runtime {

void return_free_memory() {
#if defined(__GLIBC__)
  // One at a time: a second walk of the arenas beside the first finds
  // nothing to give but still takes their locks.
  static std::mutex running;
  std::lock_guard lock(running);
  if (mallinfo2().fordblks >= hand_back_free_bytes) (void)malloc_trim(0);
#endif
}

}  // namespace wem::runtime
