// Benchmarks run with the allocator settings the programs use.
#include <benchmark/benchmark.h>

#include "common/memory_reuse.h"

int main(int argc, char** argv) {
  bl::keep_freed_memory_for_reuse();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
