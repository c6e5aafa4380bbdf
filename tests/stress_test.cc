// Load: several engines at once, each running its three networks from three host threads at the
// same time, round after round; and engines created from several threads at once as the first
// engines of a process. Every output must be bit-identical to the same input's output on an
// engine with the same thread count that runs nothing else.
//
// The engines are driven through the product library's exports, loaded with dlopen as a host
// loads it: that is the code a host runs, with its own copy of the descriptors' one-time builds.
// The first-engines test also builds engines of the test's own link directly, where it can see
// that they share one descriptor.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "tests/reliability_support.h"

namespace orlune::reliability {
namespace {

constexpr int kEngines = 3;
constexpr int kPoolThreads = 3;
constexpr int kInputsPerNetwork = 2;
constexpr int kMaxRounds = 24;
// The rounds stop early when this much time has passed, so that a slow (sanitized) build still
// ends by itself; the test then reports how many rounds it held.
constexpr auto kTimeCap = std::chrono::seconds(60);

// Releases every waiting thread at once, so that the runs really start together.
class StartLine {
 public:
  explicit StartLine(int parties) : waiting_(parties) {}
  void ArriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--waiting_ == 0) {
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [&] { return waiting_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int waiting_;
};

constexpr uint32_t kGuardBits = 0x7FC0BEEFu;
constexpr size_t kGuardFloats = 16;

std::vector<float> GuardedOutput(size_t floats) {
  float guard;
  std::memcpy(&guard, &kGuardBits, sizeof guard);
  return std::vector<float>(floats + kGuardFloats, guard);
}

bool GuardIntact(const std::vector<float>& out, size_t floats) {
  for (size_t i = floats; i < out.size(); ++i) {
    uint32_t bits;
    std::memcpy(&bits, &out[i], sizeof bits);
    if (bits != kGuardBits) return false;
  }
  return true;
}

struct HostThreadResult {
  int rounds = 0;
  int mismatches = 0;
  std::string first_problem;
};

TEST(StressTest, EnginesRunningAllNetworksAtOnceMatchLoneRuns) {
  ASSERT_TRUE(Lib().error.empty()) << Lib().error;

  // inputs[n][k] and what an engine alone makes of them.
  std::vector<std::vector<std::vector<float>>> inputs(kNetworks.size());
  std::vector<std::vector<std::vector<float>>> alone(kNetworks.size());
  {
    HostEngine reference(kPoolThreads);
    ASSERT_NE(reference.handle(), 0u);
    for (size_t n = 0; n < kNetworks.size(); ++n) {
      for (int k = 0; k < kInputsPerNetwork; ++k) {
        inputs[n].push_back(RandomBlock(kNetworks[n].input_floats, 1000 + 10 * n + k));
        std::vector<float> out = GuardedOutput(kNetworks[n].output_floats);
        ASSERT_EQ(RunOn(kNetworks[n], reference.handle(), inputs[n][k].data(), out.data()), 1)
            << kNetworks[n].name << " on an engine alone";
        alone[n].push_back(std::move(out));
      }
    }
    for (size_t n = 0; n < kNetworks.size(); ++n) {
      ASSERT_FALSE(BitwiseEqual(alone[n][0], alone[n][1]))
          << kNetworks[n].name << ": the inputs must be told apart";
    }
  }

  std::vector<std::unique_ptr<HostEngine>> engines;
  for (int e = 0; e < kEngines; ++e) {
    engines.push_back(std::make_unique<HostEngine>(kPoolThreads));
    ASSERT_NE(engines.back()->handle(), 0u);
  }

  const int hosts = kEngines * static_cast<int>(kNetworks.size());
  std::vector<HostThreadResult> results(hosts);
  StartLine start(hosts);
  const auto deadline = std::chrono::steady_clock::now() + kTimeCap;
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int e = 0; e < kEngines; ++e) {
    for (size_t n = 0; n < kNetworks.size(); ++n) {
      HostThreadResult& result = results[e * kNetworks.size() + n];
      const nv_handle handle = engines[e]->handle();
      threads.emplace_back([&, e, n, handle] {
        const Network& net = kNetworks[n];
        std::vector<float> out = GuardedOutput(net.output_floats);
        start.ArriveAndWait();
        for (int r = 0; r < kMaxRounds && std::chrono::steady_clock::now() < deadline; ++r) {
          // Engines start at different inputs, so that at any moment both inputs are in flight.
          const int k = (r + e) % kInputsPerNetwork;
          std::fill(out.begin(), out.begin() + net.output_floats, -12345.0f);
          const int32_t answer = RunOn(net, handle, inputs[n][k].data(), out.data());
          const bool same = answer == 1 && BitwiseEqual(out, alone[n][k]) &&
                            GuardIntact(out, net.output_floats);
          if (!same && result.mismatches++ == 0) {
            std::ostringstream s;
            s << net.name << " on engine " << e << ", round " << r << ", input " << k
              << ": answered " << answer
              << (GuardIntact(out, net.output_floats) ? "" : ", wrote past its block")
              << (answer == 1 ? ", output differs from the lone run" : "");
            result.first_problem = s.str();
          }
          ++result.rounds;
        }
      });
    }
  }
  for (std::thread& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  int fewest = kMaxRounds, runs = 0;
  for (int h = 0; h < hosts; ++h) {
    const HostThreadResult& r = results[h];
    SCOPED_TRACE(std::string("host thread of ") + kNetworks[h % kNetworks.size()].name +
                 " on engine " + std::to_string(h / kNetworks.size()));
    EXPECT_EQ(r.mismatches, 0) << r.first_problem;
    EXPECT_GE(r.rounds, 1);
    fewest = std::min(fewest, r.rounds);
    runs += r.rounds;
  }
  std::printf("[ FIGURES ] %d engines x %d pool threads x %zu host threads each: at least %d of "
              "%d rounds per host thread, %d runs in %.1f s, all bit-identical to lone runs\n",
              kEngines, kPoolThreads, kNetworks.size(), fewest, kMaxRounds, runs, seconds);
}

// Several threads make the process's first engines at the same instant: each must come out
// complete and compute what an engine made alone computes, and the engines of one link share one
// descriptor (the one-time builds ran once). Run in a fresh process (a death-test child that
// re-executes this binary), so these really are the first engines of both the product library
// and the test's own link.
bool FirstEnginesAtOnce(std::string* problems) {
  constexpr int kPerKind = 4;
  const Network& ffnn = kNetworks[kFFNN];
  const std::vector<float> input = RandomBlock(ffnn.input_floats, 77);
  std::vector<std::unique_ptr<NeuralVoice>> direct(kPerKind);
  std::vector<nv_handle> handles(kPerKind, 0);
  if (!Lib().error.empty()) {
    *problems += Lib().error;
    return false;
  }
  StartLine start(2 * kPerKind);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPerKind; ++i) {
    threads.emplace_back([&, i] {
      start.ArriveAndWait();
      direct[i] = std::make_unique<NeuralVoice>(2);
    });
    threads.emplace_back([&, i] {
      unsigned char token[NV_HANDLE_TOKEN_BYTES];
      start.ArriveAndWait();
      if (Lib().initialize(2, token) == 1) nv_decode_handle_token(token, &handles[i]);
    });
  }
  for (std::thread& t : threads) t.join();

  std::ostringstream s;
  std::vector<float> want(ffnn.output_floats);
  {
    NeuralVoice lone(2);
    if (!lone.RunFFNN(input.data(), want.data())) s << "a lone engine's FFNN run failed; ";
  }
  for (int i = 0; i < kPerKind; ++i) {
    std::vector<float> got(ffnn.output_floats);
    if (!direct[i]->thread_pool || !direct[i]->network) {
      s << "engine " << i << " built directly is empty; ";
    } else {
      if (direct[i]->network->ffnn.buffer_descriptors() !=
              direct[0]->network->ffnn.buffer_descriptors() ||
          direct[i]->network->cnn1.buffer_descriptors() !=
              direct[0]->network->cnn1.buffer_descriptors() ||
          direct[i]->network->cnn2.buffer_descriptors() !=
              direct[0]->network->cnn2.buffer_descriptors()) {
        s << "engine " << i << " has buffer tables of its own; ";
      }
      if (!direct[i]->RunFFNN(input.data(), got.data()) || !BitwiseEqual(got, want)) {
        s << "engine " << i << " built directly computes a different FFNN output; ";
      }
    }
    if (handles[i] == 0) {
      s << "Initialize " << i << " gave no handle; ";
    } else if (RunOn(ffnn, handles[i], input.data(), got.data()) != 1 || !BitwiseEqual(got, want)) {
      s << "engine " << i << " from Initialize computes a different FFNN output; ";
    }
  }
  direct.clear();
  for (nv_handle h : handles) Lib().finalize(h);
  *problems = s.str();
  return problems->empty();
}

TEST(StressTest, FirstEnginesOfAProcessMadeFromSeveralThreadsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string problems;
        const bool ok = FirstEnginesAtOnce(&problems);
        std::fprintf(stderr, "%s\n", ok ? "all engines complete and alike" : problems.c_str());
        std::fflush(stderr);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "all engines complete and alike");
}

}  // namespace
}  // namespace orlune::reliability
