// What the load, lifetime, fault and determinism tests share: the product library loaded as a
// host loads it, engines made and ended through its exports, the three networks, and readings of
// the process's threads and resident memory.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cinttypes>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "neural_voice.h"

namespace orlune::reliability {

// Sanitized builds keep freed memory in quarantine and reserve shadow memory: resident-memory
// figures and address-space limits mean nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

struct HostLibrary {
  void* handle = nullptr;
  nv_initialize_fn initialize = nullptr;
  nv_finalize_fn finalize = nullptr;
  nv_run_fn run_ffnn = nullptr, run_cnn1 = nullptr, run_cnn2 = nullptr, run_durnn = nullptr;
  std::string error;  // empty when every export resolved
};

// Loaded once and never closed, as a host keeps it for its whole life.
inline const HostLibrary& Lib() {
  static const HostLibrary lib = [] {
    HostLibrary l;
    l.handle = dlopen(NV_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (l.handle == nullptr) {
      l.error = dlerror();
      return l;
    }
    auto sym = [&](const char* name) {
      void* p = dlsym(l.handle, name);
      if (p == nullptr) l.error += std::string("missing ") + name + "; ";
      return p;
    };
    l.initialize = reinterpret_cast<nv_initialize_fn>(sym("Initialize"));
    l.finalize = reinterpret_cast<nv_finalize_fn>(sym("Finalize"));
    l.run_ffnn = reinterpret_cast<nv_run_fn>(sym("RunFFNN"));
    l.run_cnn1 = reinterpret_cast<nv_run_fn>(sym("RunCNN1"));
    l.run_cnn2 = reinterpret_cast<nv_run_fn>(sym("RunCNN2"));
    l.run_durnn = reinterpret_cast<nv_run_fn>(sym("RunDURNN"));
    return l;
  }();
  return lib;
}

// One engine made through Initialize and ended through Finalize.
class HostEngine {
 public:
  explicit HostEngine(int32_t threads) {
    unsigned char token[NV_HANDLE_TOKEN_BYTES];
    if (Lib().initialize(threads, token) == 1) nv_decode_handle_token(token, &handle_);
  }
  ~HostEngine() { Lib().finalize(handle_); }
  HostEngine(const HostEngine&) = delete;
  HostEngine& operator=(const HostEngine&) = delete;
  nv_handle handle() const { return handle_; }

 private:
  nv_handle handle_ = 0;
};

struct Network {
  const char* name;
  nv_run_fn HostLibrary::*run;
  size_t input_floats, output_floats;
  int frames, outputs;  // the output block is [frames][outputs]
};

inline const std::array<Network, 3> kNetworks = {{
    {"FFNN", &HostLibrary::run_ffnn, NV_FFNN_INPUT_FLOATS, NV_FFNN_OUTPUT_FLOATS, NV_FFNN_FRAMES,
     NV_FFNN_OUTPUT_VALUES},
    {"CNN1", &HostLibrary::run_cnn1, NV_CNN1_INPUT_FLOATS, NV_CNN1_OUTPUT_FLOATS, NV_CNN1_FRAMES,
     NV_CNN1_OUTPUT_VALUES},
    {"CNN2", &HostLibrary::run_cnn2, NV_CNN2_INPUT_FLOATS, NV_CNN2_OUTPUT_FLOATS, NV_CNN2_FRAMES,
     NV_CNN2_OUTPUT_VALUES},
}};
inline constexpr size_t kFFNN = 0;

inline int32_t RunOn(const Network& n, nv_handle h, const float* input, float* output) {
  return (Lib().*n.run)(h, input, output);
}

inline std::vector<float> RandomBlock(size_t floats, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(floats);
  for (float& x : v) x = dist(rng);
  return v;
}

// The networks that do not answer 1 on a complete engine, by name; empty when every one runs.
// Tests that expect an answer of 0 from an empty engine check this first, so that their 0 cannot
// come from a network that never runs. Probed once per process.
inline const std::string& NetworksThatFailOnACompleteEngine() {
  static const std::string failing = [] {
    std::string names;
    HostEngine e(2);
    for (const Network& n : kNetworks) {
      const std::vector<float> input = RandomBlock(n.input_floats, 1);
      std::vector<float> out(n.output_floats);
      if (e.handle() == 0 || RunOn(n, e.handle(), input.data(), out.data()) != 1) {
        names += std::string(names.empty() ? "" : ", ") + n.name;
      }
    }
    return names;
  }();
  return failing;
}

inline bool BitwiseEqual(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

inline int ProcessThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The thread count once threads that were joined have also left /proc: the kernel lists a
// thread for a moment after pthread_join has returned for it. Waits up to `patience` for the
// count to fall to `expected`, and answers the count then.
inline int SettledThreadCount(int expected,
                              std::chrono::milliseconds patience = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + patience;
  int n = ProcessThreadCount();
  while (n > expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = ProcessThreadCount();
  }
  return n;
}

// The process's virtual size and resident memory, in bytes: all of it, and the anonymous part
// alone (heap, stacks, buffers; not the mapped code and weight data, which the system may drop
// and read again at will).
struct MemoryReading {
  uint64_t virtual_bytes = 0, resident_bytes = 0, anonymous_bytes = 0;
};
inline MemoryReading ReadMemory() {
  MemoryReading m;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    uint64_t kib = 0;
    if (std::sscanf(line.c_str(), "VmSize: %lu kB", &kib) == 1) m.virtual_bytes = kib * 1024;
    if (std::sscanf(line.c_str(), "VmRSS: %lu kB", &kib) == 1) m.resident_bytes = kib * 1024;
    if (std::sscanf(line.c_str(), "RssAnon: %lu kB", &kib) == 1) m.anonymous_bytes = kib * 1024;
  }
  return m;
}

inline double Megabytes(double bytes) { return bytes / (1024.0 * 1024.0); }

}  // namespace orlune::reliability
