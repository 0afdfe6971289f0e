#include "common/memory_reuse.h"

#include <cstdlib>  // defines __GLIBC__ on glibc systems

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace bl {

void keep_freed_memory_for_reuse() {
#if defined(__GLIBC__)
  // Up to this much free memory at the top of a heap stays mapped.
  constexpr int kKeepFree = 256 << 20;
  // Fixing the trim threshold turns off glibc's sliding mmap threshold, which
  // would otherwise rise to 32 MB as large blocks come and go; keep that
  // ceiling so blocks below it keep coming from (and returning to) the heap.
  constexpr int kMmapFrom = 32 << 20;
  // Heaps grow in steps of this much. The padding is also what keeps glibc
  // from unmapping a helper thread's heap as soon as it empties, which the
  // trim threshold alone does not prevent.
  constexpr int kGrowBy = 64 << 20;
  mallopt(M_TRIM_THRESHOLD, kKeepFree);
  mallopt(M_MMAP_THRESHOLD, kMmapFrom);
  mallopt(M_TOP_PAD, kGrowBy);
#endif
}

}  // namespace bl
