// Process-wide allocator setting shared by the programs and benchmarks.
#pragma once

namespace bl {

// Keeps freed heap memory in the process for reuse instead of handing it back
// to the kernel as soon as it is free. A library query or a large file load
// allocates and releases a few hundred megabytes; faulting that memory in
// afresh on the next call costs more than the work itself on virtual
// machines (160 MB of fresh pages: about 460 ms; the same memory reused:
// about 6 ms). Call once at the start of main; does nothing where the C
// library offers no such setting.
void keep_freed_memory_for_reuse();

}  // namespace bl
