// One pool and device per thread count, kept for the whole benchmark process, built as the
// tests build theirs (tests/test_device.h).
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "tests/test_device.h"

namespace orlune {

inline TestDevice& DeviceFor(int threads) {
  static std::mutex mu;
  static std::map<int, std::unique_ptr<TestDevice>> devices;
  std::lock_guard<std::mutex> lock(mu);
  auto& d = devices[threads];
  if (!d) d = std::make_unique<TestDevice>(threads);
  return *d;
}

}  // namespace orlune
