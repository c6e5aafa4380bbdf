// The runtime matrix product of the compiled networks, column-major as the compiler emits it:
//   output (m × n) = op(a) (m × k) · op(b) (k × n),
// op(a) = a stored k × m when transpose_a is nonzero, likewise b. Read row-major with both flags
// 0, a is [k][m], b is [n][k] and output = b · a as [n][m]. Spreads the product over the pool that
// run_options names and returns when it is complete; output must not overlap a or b.
#pragma once

#include <cstdint>

#include "networks/graph_run_options.h"

namespace orlune {

void runtime_matmul(const GraphRunOptions* run_options, float* output, const float* a,
                    const float* b, int64_t m, int64_t n, int64_t k, int32_t transpose_a,
                    int32_t transpose_b);

}  // namespace orlune
