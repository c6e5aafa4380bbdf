// The floating-point environment that every thread of a run computes in: the IEEE default (round
// to nearest, exceptions masked, denormals kept: neither flush-to-zero nor denormals-are-zero),
// whatever the host has set on its own threads. A thread starts with its creator's settings, so
// the engine's workers, started on the host's thread, set it once at their start, and a host
// thread entering a run sets it for the run and gets its own back afterwards.
#pragma once

#include <cfenv>

namespace orlune {

// Sets the default environment on the calling thread, for a thread of the engine's own. On x86-64
// this is the x87 control and status words and the SSE control register (MXCSR), whose
// flush-to-zero and denormals-are-zero bits the C library's default clears.
inline void UseDefaultFloatEnvironment() { std::fesetenv(FE_DFL_ENV); }

// For its lifetime the default environment; then the caller's environment as it was on entry,
// its exception flags included, also when an exception leaves the scope.
class DefaultFloatEnvironment {
 public:
  DefaultFloatEnvironment() {
    std::fegetenv(&saved_);
    UseDefaultFloatEnvironment();
  }
  ~DefaultFloatEnvironment() { std::fesetenv(&saved_); }
  DefaultFloatEnvironment(const DefaultFloatEnvironment&) = delete;
  DefaultFloatEnvironment& operator=(const DefaultFloatEnvironment&) = delete;

 private:
  std::fenv_t saved_;
};

}  // namespace orlune
