// The six exports as a host sees them: the product library loaded with dlopen, symbols resolved
// with dlsym, the handle read back from the token with the public header's decoder.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "neural_voice.h"
#include "tests/reliability_support.h"

namespace {

using Library = orlune::reliability::HostLibrary;
using orlune::reliability::Lib;

class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Lib().error.empty()) << Lib().error; }
};

// One engine made through Initialize and ended through Finalize.
struct Engine {
  explicit Engine(int32_t threads) {
    answer = Lib().initialize(threads, token);
    decoded = nv_decode_handle_token(token, &handle);
  }
  ~Engine() { Lib().finalize(handle); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  unsigned char token[NV_HANDLE_TOKEN_BYTES] = {};
  int32_t answer = 0;
  int decoded = 0;
  nv_handle handle = 0;
};

struct Network {
  const char* name;
  nv_run_fn Library::*run;
  size_t input_floats, output_floats;
};

const Network kNetworks[] = {
    {"FFNN", &Library::run_ffnn, NV_FFNN_INPUT_FLOATS, NV_FFNN_OUTPUT_FLOATS},
    {"CNN1", &Library::run_cnn1, NV_CNN1_INPUT_FLOATS, NV_CNN1_OUTPUT_FLOATS},
    {"CNN2", &Library::run_cnn2, NV_CNN2_INPUT_FLOATS, NV_CNN2_OUTPUT_FLOATS},
};
const Network& kFFNN = kNetworks[0];

// A quiet NaN with a payload no network computes: a float still holding it was never written.
constexpr uint32_t kSentinelBits = 0x7FC0DEADu;
constexpr size_t kGuardFloats = 64;

std::vector<float> SentinelBuffer(size_t floats) {
  float s;
  std::memcpy(&s, &kSentinelBits, sizeof s);
  return std::vector<float>(floats + kGuardFloats, s);
}

bool IsSentinel(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits == kSentinelBits;
}

size_t SentinelCount(const std::vector<float>& buffer, size_t begin, size_t end) {
  size_t n = 0;
  for (size_t i = begin; i < end; ++i) n += IsSentinel(buffer[i]);
  return n;
}

using orlune::reliability::RandomBlock;

// Runs and returns the output block (without the guard), asserting on the answer.
std::vector<float> RunFFNNOnce(nv_handle handle, const std::vector<float>& input) {
  std::vector<float> out = SentinelBuffer(NV_FFNN_OUTPUT_FLOATS);
  EXPECT_EQ(Lib().run_ffnn(handle, input.data(), out.data()), 1);
  out.resize(NV_FFNN_OUTPUT_FLOATS);
  return out;
}

bool BitwiseEqual(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

using orlune::reliability::ProcessThreadCount;
using orlune::reliability::SettledThreadCount;

TEST_F(ExportsTest, NullHandleTouchesNothing) {
  Lib().finalize(0);  // must simply return
  const std::vector<float> input(NV_CNN1_INPUT_FLOATS, 0.5f);  // large enough for every network
  for (const Network& n : kNetworks) {
    SCOPED_TRACE(n.name);
    std::vector<float> out = SentinelBuffer(n.output_floats);
    EXPECT_EQ((Lib().*n.run)(0, input.data(), out.data()), 0);
    EXPECT_EQ(SentinelCount(out, 0, out.size()), out.size());
  }
  std::vector<float> out = SentinelBuffer(0);
  EXPECT_EQ(Lib().run_durnn(0, nullptr, out.data()), 0);
  EXPECT_EQ(SentinelCount(out, 0, out.size()), out.size());
}

TEST_F(ExportsTest, InitializeWritesExactlyTheFiftyTokenBytes) {
  unsigned char buffer[NV_HANDLE_TOKEN_BYTES + 14];
  std::memset(buffer, 0xC3, sizeof buffer);
  ASSERT_EQ(Lib().initialize(2, buffer), 1);
  for (size_t i = NV_HANDLE_TOKEN_BYTES; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xC3) << i;
  nv_handle handle = 0;
  ASSERT_EQ(nv_decode_handle_token(buffer, &handle), 1);
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(handle % alignof(void*), 0u) << "a handle is an engine's address";
  Lib().finalize(handle);
}

TEST_F(ExportsTest, LiveEnginesHaveDistinctTokensAndHandles) {
  Engine a(1), b(2);
  ASSERT_EQ(a.answer, 1);
  ASSERT_EQ(b.answer, 1);
  ASSERT_EQ(a.decoded, 1);
  ASSERT_EQ(b.decoded, 1);
  EXPECT_NE(std::memcmp(a.token, b.token, NV_HANDLE_TOKEN_BYTES), 0);
  EXPECT_NE(a.handle, b.handle);
  // Each decoded handle names a working engine of its own.
  const std::vector<float> input = RandomBlock(NV_FFNN_INPUT_FLOATS, 7);
  const std::vector<float> out_a = RunFFNNOnce(a.handle, input);
  const std::vector<float> out_b = RunFFNNOnce(b.handle, input);
  EXPECT_EQ(SentinelCount(out_a, 0, out_a.size()), 0u);
  EXPECT_EQ(SentinelCount(out_b, 0, out_b.size()), 0u);
}

TEST_F(ExportsTest, DURNNAlwaysRefuses) {
  Engine e(2);
  ASSERT_EQ(e.decoded, 1);
  std::vector<float> out = SentinelBuffer(16);
  EXPECT_EQ(Lib().run_durnn(e.handle, nullptr, out.data()), 0);
  EXPECT_EQ(SentinelCount(out, 0, out.size()), out.size());
}

// Each run answers 1 and writes exactly its output count: every float of the block, nothing
// beyond it.
TEST_F(ExportsTest, RunsWriteExactlyTheirOutputBlock) {
  Engine e(3);
  ASSERT_EQ(e.decoded, 1);
  for (const Network& n : kNetworks) {
    SCOPED_TRACE(n.name);
    const std::vector<float> input = RandomBlock(n.input_floats, 11);
    std::vector<float> out = SentinelBuffer(n.output_floats);
    EXPECT_EQ((Lib().*n.run)(e.handle, input.data(), out.data()), 1);
    EXPECT_EQ(SentinelCount(out, 0, n.output_floats), 0u) << "every output float is written";
    EXPECT_EQ(SentinelCount(out, n.output_floats, out.size()), kGuardFloats) << "guard overwritten";
  }
}

// The FFNN treats frames independently: changing only the last input float must change the
// last output frame and nothing else. This catches a short copy-in and a stale input array.
TEST_F(ExportsTest, WholeInputIsCopiedAndEarlierRunsLeaveNoTrace) {
  Engine e(4);
  ASSERT_EQ(e.decoded, 1);
  const std::vector<float> a = RandomBlock(NV_FFNN_INPUT_FLOATS, 21);
  std::vector<float> b = a;
  b.back() += 4.0f;
  const std::vector<float> other = RandomBlock(NV_FFNN_INPUT_FLOATS, 22);

  const std::vector<float> out_a = RunFFNNOnce(e.handle, a);
  const std::vector<float> out_b = RunFFNNOnce(e.handle, b);
  RunFFNNOnce(e.handle, other);
  const std::vector<float> out_a_again = RunFFNNOnce(e.handle, a);

  EXPECT_TRUE(BitwiseEqual(out_a, out_a_again));
  const size_t last_frame = (NV_FFNN_FRAMES - 1) * NV_FFNN_OUTPUT_VALUES;
  EXPECT_EQ(std::memcmp(out_a.data(), out_b.data(), last_frame * sizeof(float)), 0);
  size_t changed = 0;
  for (size_t i = last_frame; i < out_a.size(); ++i) changed += out_a[i] != out_b[i];
  EXPECT_GT(changed, 0u);
}

// The pool's size changes how products are tiled, not what they compute.
TEST_F(ExportsTest, ThreadCountsAgree) {
  const std::vector<float> input = RandomBlock(NV_FFNN_INPUT_FLOATS, 31);
  std::vector<float> reference;
  {
    Engine one(1);
    ASSERT_EQ(one.decoded, 1);
    reference = RunFFNNOnce(one.handle, input);
  }
  float scale = 0.0f;
  for (float v : reference) scale = std::max(scale, std::fabs(v));
  ASSERT_GT(scale, 0.0f);
  // Four layers with reductions of up to 2,048 terms in single precision.
  const float tolerance = 2048 * 4 * 1.2e-7f * scale;
  for (int threads : {2, 3, 7, 16}) {
    SCOPED_TRACE(threads);
    Engine e(threads);
    ASSERT_EQ(e.decoded, 1);
    const std::vector<float> out = RunFFNNOnce(e.handle, input);
    float worst = 0.0f;
    for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::fabs(out[i] - reference[i]));
    EXPECT_LE(worst, tolerance);
  }
}

TEST_F(ExportsTest, PoolHasExactlyTheRequestedWorkersAndFinalizeJoinsThem) {
  for (int threads : {1, 5}) {
    SCOPED_TRACE(threads);
    const int before = ProcessThreadCount();
    unsigned char token[NV_HANDLE_TOKEN_BYTES];
    ASSERT_EQ(Lib().initialize(threads, token), 1);
    EXPECT_EQ(ProcessThreadCount(), before + threads);
    nv_handle handle = 0;
    ASSERT_EQ(nv_decode_handle_token(token, &handle), 1);
    Lib().finalize(handle);
    EXPECT_EQ(SettledThreadCount(before), before);
  }
}

// A count below 1 cannot make a pool: the engine is empty, refuses every run, starts no thread,
// and Finalize releases it.
TEST_F(ExportsTest, ThreadCountBelowOneGivesAnEmptyEngine) {
  const std::vector<float> input(NV_CNN1_INPUT_FLOATS, 0.25f);
  for (int threads : {0, -1}) {
    SCOPED_TRACE(threads);
    const int before = ProcessThreadCount();
    Engine e(threads);
    EXPECT_EQ(e.answer, 1);
    ASSERT_EQ(e.decoded, 1);
    EXPECT_NE(e.handle, 0u);
    EXPECT_EQ(ProcessThreadCount(), before);
    for (const Network& n : kNetworks) {
      SCOPED_TRACE(n.name);
      std::vector<float> out = SentinelBuffer(n.output_floats);
      EXPECT_EQ((Lib().*n.run)(e.handle, input.data(), out.data()), 0);
      EXPECT_EQ(SentinelCount(out, 0, out.size()), out.size());
    }
  }
}

// Engines are independent: several host threads, each driving its own engine, get the same
// outputs as one run alone.
TEST_F(ExportsTest, EnginesOnSeveralHostThreadsMatchASingleRun) {
  const std::vector<float> input = RandomBlock(NV_FFNN_INPUT_FLOATS, 41);
  constexpr int kEngines = 4, kThreadsPerEngine = 2, kRuns = 3;
  std::vector<float> reference;
  {
    Engine e(kThreadsPerEngine);
    ASSERT_EQ(e.decoded, 1);
    reference = RunFFNNOnce(e.handle, input);
  }
  std::vector<std::vector<std::vector<float>>> outputs(kEngines);
  std::vector<std::thread> hosts;
  for (int k = 0; k < kEngines; ++k) {
    hosts.emplace_back([&, k] {
      Engine e(kThreadsPerEngine);
      for (int r = 0; r < kRuns; ++r) {
        std::vector<float> out(NV_FFNN_OUTPUT_FLOATS);
        if (Lib().run_ffnn(e.handle, input.data(), out.data()) != 1) out.clear();
        outputs[k].push_back(std::move(out));
      }
    });
  }
  for (std::thread& t : hosts) t.join();
  for (int k = 0; k < kEngines; ++k) {
    for (int r = 0; r < kRuns; ++r) {
      EXPECT_TRUE(BitwiseEqual(outputs[k][r], reference)) << "engine " << k << " run " << r;
    }
  }
}

// Runs of different networks of one engine may overlap: each must come out as it does alone.
TEST_F(ExportsTest, DifferentNetworksOfOneEngineMayOverlap) {
  Engine e(3);
  ASSERT_EQ(e.decoded, 1);
  struct Job {
    std::vector<float> input, alone, together;
    int32_t answer_alone = -1, answer_together = -1;
  };
  std::vector<Job> jobs(std::size(kNetworks));
  for (size_t j = 0; j < jobs.size(); ++j) {
    const Network& n = kNetworks[j];
    jobs[j].input = RandomBlock(n.input_floats, 50 + static_cast<uint32_t>(j));
    jobs[j].alone = SentinelBuffer(n.output_floats);
    jobs[j].together = SentinelBuffer(n.output_floats);
    jobs[j].answer_alone = (Lib().*n.run)(e.handle, jobs[j].input.data(), jobs[j].alone.data());
  }
  std::vector<std::thread> hosts;
  for (size_t j = 0; j < jobs.size(); ++j) {
    hosts.emplace_back([&, j] {
      for (int r = 0; r < 3; ++r) {
        jobs[j].answer_together = (Lib().*kNetworks[j].run)(e.handle, jobs[j].input.data(),
                                                            jobs[j].together.data());
      }
    });
  }
  for (std::thread& t : hosts) t.join();
  for (size_t j = 0; j < jobs.size(); ++j) {
    SCOPED_TRACE(kNetworks[j].name);
    EXPECT_EQ(jobs[j].answer_alone, 1);
    EXPECT_EQ(jobs[j].answer_together, 1);
    EXPECT_TRUE(BitwiseEqual(jobs[j].together, jobs[j].alone));
  }
}

// Two host threads running the same network of one engine at once: the network takes one run at
// a time. Every call either answers 1 with exactly the output of its input run alone, or answers 0
// with its output block untouched; and the runs did meet, so some calls were refused.
TEST_F(ExportsTest, OverlappingRunsOfOneNetworkAreRefused) {
  Engine e(3);
  ASSERT_EQ(e.decoded, 1);
  constexpr int kHosts = 2, kSuccesses = 8, kMostAttempts = 200000;
  struct Host {
    std::vector<float> input, alone;
    int successes = 0, refused = 0, wrong = 0, touched = 0, other = 0;
  };
  std::vector<Host> hosts(kHosts);
  for (int h = 0; h < kHosts; ++h) {
    hosts[h].input = RandomBlock(NV_FFNN_INPUT_FLOATS, 60 + static_cast<uint32_t>(h));
    hosts[h].alone = RunFFNNOnce(e.handle, hosts[h].input);
  }
  ASSERT_FALSE(BitwiseEqual(hosts[0].alone, hosts[1].alone));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (Host& host : hosts) {
    threads.emplace_back([&] {
      std::vector<float> out = SentinelBuffer(NV_FFNN_OUTPUT_FLOATS);
      ready.fetch_add(1);
      while (ready.load() < kHosts) {
      }
      for (int attempt = 0; attempt < kMostAttempts && host.successes < kSuccesses; ++attempt) {
        const int32_t answer = Lib().run_ffnn(e.handle, host.input.data(), out.data());
        if (answer == 1) {
          ++host.successes;
          host.wrong += std::memcmp(out.data(), host.alone.data(),
                                    NV_FFNN_OUTPUT_FLOATS * sizeof(float)) != 0;
          host.touched += SentinelCount(out, NV_FFNN_OUTPUT_FLOATS, out.size()) != kGuardFloats;
          out = SentinelBuffer(NV_FFNN_OUTPUT_FLOATS);
        } else if (answer == 0) {
          ++host.refused;
          host.touched += SentinelCount(out, 0, out.size()) != out.size();
        } else {
          ++host.other;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  int refused = 0;
  for (int h = 0; h < kHosts; ++h) {
    SCOPED_TRACE("host thread " + std::to_string(h));
    const Host& host = hosts[h];
    EXPECT_EQ(host.successes, kSuccesses) << host.refused << " refused";
    EXPECT_EQ(host.wrong, 0) << "runs that answered 1 with another output than alone";
    EXPECT_EQ(host.touched, 0) << "refused runs that wrote, or runs that wrote past the block";
    EXPECT_EQ(host.other, 0) << "answers other than 0 and 1";
    refused += host.refused;
  }
  EXPECT_GT(refused, 0) << "the two threads' runs never overlapped";
}

}  // namespace
