// The host thread's stack: every network runs, with the output of a run on the main thread, from a
// host thread whose stack is exactly the size the public header states. In a child process, so
// that an overflow fails the test instead of ending the suite.
#include <pthread.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/reliability_support.h"

namespace orlune::reliability {
namespace {

constexpr size_t kStackBytes = NV_RUN_STACK_BYTES;

struct HostCall {
  const Network* network;
  nv_handle handle;
  const float* input;
  float* output;
  int32_t answer = -1;
};

void* CallOnThread(void* arg) {
  auto* call = static_cast<HostCall*>(arg);
  call->answer = RunOn(*call->network, call->handle, call->input, call->output);
  return nullptr;
}

// Exits 0 when every network on engines of 1 and 3 threads ran from the small stack with the
// main thread's output, else 1 with what went wrong.
[[noreturn]] void RunEveryNetworkOnTheStatedStack() {
  int failures = 0;
  for (int threads : {1, 3}) {
    HostEngine engine(threads);
    for (size_t n = 0; n < kNetworks.size(); ++n) {
      const Network& net = kNetworks[n];
      const std::vector<float> input = RandomBlock(net.input_floats, 90 + static_cast<uint32_t>(n));
      std::vector<float> on_main(net.output_floats), on_small(net.output_floats);
      const int32_t main_answer = RunOn(net, engine.handle(), input.data(), on_main.data());
      HostCall call{&net, engine.handle(), input.data(), on_small.data()};
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_t thread;
      if (pthread_attr_setstacksize(&attr, kStackBytes) != 0 ||
          pthread_create(&thread, &attr, CallOnThread, &call) != 0) {
        std::fprintf(stderr, "cannot start a thread with a %zu-byte stack\n", kStackBytes);
        std::_Exit(1);
      }
      pthread_join(thread, nullptr);
      pthread_attr_destroy(&attr);
      const bool same = BitwiseEqual(on_main, on_small);
      if (main_answer != 1 || call.answer != 1 || !same) {
        std::fprintf(stderr, "%s on %d threads: answers %d and %d, outputs %s\n", net.name,
                     threads, main_answer, call.answer, same ? "equal" : "differ");
        ++failures;
      }
    }
  }
  std::_Exit(failures == 0 ? 0 : 1);
}

TEST(HostStackTest, EveryNetworkRunsOnTheStatedStack) {
  ASSERT_TRUE(Lib().error.empty()) << Lib().error;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunEveryNetworkOnTheStatedStack(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orlune::reliability
