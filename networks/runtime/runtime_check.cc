#include "networks/runtime/runtime_check.h"

#include <cstdio>
#include <cstdlib>

namespace orlune {

void RuntimeCheckFailed(const char* source_path, int line, const char* condition) {
  std::fprintf(stderr, "%s:%d Failed XLA_LIGHTWEIGHT_QCHECK %s\n", source_path, line, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace orlune
