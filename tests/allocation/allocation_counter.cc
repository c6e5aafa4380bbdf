// The counting replacements of the C library's allocation functions. Each forwards to the C
// library's own entry point (__libc_*), so no lookup or allocation happens inside an allocation,
// and adds to process-wide atomics while counting is on. Frees are not counted. Declared
// noexcept, as the C library's own declarations are.
#include "tests/allocation/allocation_counter.h"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
}

namespace orlune::allocation {
namespace {

std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_calls{0}, g_bytes{0}, g_off_caller_calls{0};
std::atomic<pthread_t> g_caller{};

void Count(size_t bytes) {
  if (!g_counting.load(std::memory_order_acquire)) return;
  g_calls.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(bytes, std::memory_order_relaxed);
  if (!pthread_equal(pthread_self(), g_caller.load(std::memory_order_relaxed))) {
    g_off_caller_calls.fetch_add(1, std::memory_order_relaxed);
  }
}

bool IsPowerOfTwo(size_t x) { return x != 0 && (x & (x - 1)) == 0; }

}  // namespace

void StartCounting() {
  g_calls.store(0, std::memory_order_relaxed);
  g_bytes.store(0, std::memory_order_relaxed);
  g_off_caller_calls.store(0, std::memory_order_relaxed);
  g_caller.store(pthread_self(), std::memory_order_relaxed);
  g_counting.store(true, std::memory_order_release);
}

AllocationTally StopCounting() {
  g_counting.store(false, std::memory_order_seq_cst);
  return {g_calls.load(std::memory_order_relaxed), g_bytes.load(std::memory_order_relaxed),
          g_off_caller_calls.load(std::memory_order_relaxed)};
}

}  // namespace orlune::allocation

using orlune::allocation::Count;
using orlune::allocation::IsPowerOfTwo;

extern "C" {

void* malloc(size_t size) noexcept {
  Count(size);
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept {
  Count(count * size);
  return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) noexcept {
  if (size != 0 || pointer == nullptr) Count(size);  // realloc(p, 0) frees
  return __libc_realloc(pointer, size);
}

void free(void* pointer) noexcept { __libc_free(pointer); }

void* memalign(size_t alignment, size_t size) noexcept {
  Count(size);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
  Count(size);
  if (!IsPowerOfTwo(alignment)) {
    errno = EINVAL;
    return nullptr;
  }
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  Count(size);
  if (!IsPowerOfTwo(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t size) noexcept {
  Count(size);
  return __libc_valloc(size);
}

void* pvalloc(size_t size) noexcept {
  Count(size);
  return __libc_pvalloc(size);
}

}  // extern "C"
