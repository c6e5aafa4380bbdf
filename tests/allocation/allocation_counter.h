// Counts the process's heap allocations between StartCounting and StopCounting, on every thread.
// The executable that links allocation_counter.cc replaces the C library's allocation functions
// (malloc, calloc, realloc, posix_memalign, aligned_alloc, memalign, valloc, pvalloc; operator new
// reaches them through malloc) with counting forwarders to the C library's own implementations,
// so the shared libraries it loads (oneDNN, OpenMP, the C++ runtime) are counted too. Never link
// it into a sanitized build: the sanitizers replace the same functions.
#pragma once

#include <cstdint>

namespace orlune::allocation {

struct AllocationTally {
  uint64_t calls = 0;             // allocations, reallocations included
  uint64_t bytes = 0;             // requested bytes
  uint64_t off_caller_calls = 0;  // of `calls`, those made on a thread other than the starter
};

// Zeroes the tally and counts from now on; the calling thread is the "caller" of the tally.
// Counting sessions do not nest.
void StartCounting();
// Stops counting and answers what was counted since StartCounting.
AllocationTally StopCounting();

}  // namespace orlune::allocation
