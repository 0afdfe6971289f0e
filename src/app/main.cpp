// Brightlane entry point: a self-check or the normal start.
#include <cstring>

#include "common/memory_reuse.h"
#include "startup.h"

int main(int argc, char** argv) {
  bl::keep_freed_memory_for_reuse();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke-test") == 0) return blapp::run_smoke_test();
  }
  return blapp::run_app(argc, argv);
}
