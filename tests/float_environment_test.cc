// The host thread's floating-point settings (rounding direction, flush-to-zero, denormals-are-zero)
// reach neither the results nor the engine's threads: set around a run or around Initialize, every
// network gives the bit-identical output of a run in the default environment, every thread of a
// run computes in that default, and the host finds its settings as it left them after each call.
#include <fenv.h>
#include <fpu_control.h>
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "networks/runtime/parallel_for.h"
#include "tests/reliability_support.h"

namespace orlune {
namespace {

using reliability::BitwiseEqual;
using reliability::HostEngine;
using reliability::kNetworks;
using reliability::Lib;
using reliability::RandomBlock;
using reliability::RunOn;

// MXCSR: bits 0-5 are the exception flags, 15 flush-to-zero, 6 denormals-are-zero.
constexpr unsigned kMxcsrFlags = 0x3F;
constexpr unsigned kFlushToZero = 0x8000, kDenormalsAreZero = 0x40;
constexpr unsigned kDefaultMxcsr = 0x1F80;  // every exception masked, round to nearest
// x87 control word: exception masks (bits 0-5), precision (8-9) and rounding (10-11).
constexpr fpu_control_t kX87ControlBits = 0x0F3F;

struct HostSetting {
  const char* name;
  int rounding;
  unsigned mxcsr_bits;
};
const HostSetting kHostSettings[] = {
    {"upward", FE_UPWARD, 0},
    {"downward", FE_DOWNWARD, 0},
    {"toward zero", FE_TOWARDZERO, 0},
    {"flush-to-zero and denormals-are-zero", FE_TONEAREST, kFlushToZero | kDenormalsAreZero},
};

void Apply(const HostSetting& s) {
  ASSERT_EQ(fesetround(s.rounding), 0);
  _mm_setcsr(_mm_getcsr() | s.mxcsr_bits);
}

// What a host would notice of a call on its own thread: both control words in full, and the
// exception flags it had raised itself.
struct HostState {
  unsigned mxcsr;
  fpu_control_t x87;
  bool operator==(const HostState& o) const { return mxcsr == o.mxcsr && x87 == o.x87; }
};
HostState ReadHostState() {
  HostState s{_mm_getcsr(), 0};
  _FPU_GETCW(s.x87);
  return s;
}

class FloatEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Lib().error.empty()) << Lib().error;
  }
  void TearDown() override { fesetenv(FE_DFL_ENV); }
};

TEST_F(FloatEnvironmentTest, HostSettingsLeaveEveryOutputBitIdentical) {
  constexpr int kThreads = 3;
  std::vector<std::vector<float>> inputs, defaults;
  HostEngine reference(kThreads), empty(0);
  ASSERT_NE(reference.handle(), 0u);
  for (size_t n = 0; n < kNetworks.size(); ++n) {
    inputs.push_back(RandomBlock(kNetworks[n].input_floats, 70 + static_cast<uint32_t>(n)));
    defaults.emplace_back(kNetworks[n].output_floats);
    ASSERT_EQ(RunOn(kNetworks[n], reference.handle(), inputs[n].data(), defaults[n].data()), 1);
  }
  for (const HostSetting& s : kHostSettings) {
    SCOPED_TRACE(s.name);
    // Around the run, on an engine built in the default environment; and a refused run.
    for (size_t n = 0; n < kNetworks.size(); ++n) {
      SCOPED_TRACE(kNetworks[n].name);
      std::vector<float> out(kNetworks[n].output_floats);
      Apply(s);
      const HostState before = ReadHostState();
      const int32_t answer = RunOn(kNetworks[n], reference.handle(), inputs[n].data(), out.data());
      const HostState after = ReadHostState();
      const int32_t refused = RunOn(kNetworks[n], empty.handle(), inputs[n].data(), out.data());
      const HostState after_refusal = ReadHostState();
      fesetenv(FE_DFL_ENV);
      EXPECT_EQ(answer, 1);
      EXPECT_TRUE(BitwiseEqual(out, defaults[n])) << "host setting reached the result";
      EXPECT_TRUE(before == after) << std::hex << "MXCSR " << before.mxcsr << " -> " << after.mxcsr
                                   << ", x87 " << before.x87 << " -> " << after.x87;
      EXPECT_EQ(refused, 0);
      EXPECT_TRUE(before == after_refusal);
    }
    // Around Initialize: the engine's workers start on the host's thread.
    Apply(s);
    const HostState before = ReadHostState();
    HostEngine engine(kThreads);
    const HostState after = ReadHostState();
    fesetenv(FE_DFL_ENV);
    ASSERT_NE(engine.handle(), 0u);
    EXPECT_TRUE(before == after);
    for (size_t n = 0; n < kNetworks.size(); ++n) {
      SCOPED_TRACE(std::string(kNetworks[n].name) + ", engine made under the setting");
      std::vector<float> out(kNetworks[n].output_floats);
      EXPECT_EQ(RunOn(kNetworks[n], engine.handle(), inputs[n].data(), out.data()), 1);
      EXPECT_TRUE(BitwiseEqual(out, defaults[n])) << "host setting reached the workers";
    }
  }
}

// A view of the engine's pool that notes the floating-point environment of every thread that
// schedules work during a run (the host's thread, and workers passing work on) and of every
// worker as it starts a task. Flush-to-zero and denormals-are-zero change nothing visible in
// these networks' outputs, whose biases swamp any denormal value; here they are seen directly.
class EnvironmentRecordingPool : public Eigen::ThreadPoolInterface {
 public:
  ~EnvironmentRecordingPool() override { ReleasePoolEntry(this); }
  void Wrap(Eigen::ThreadPoolInterface* pool) { pool_ = pool; }
  void Schedule(std::function<void()> fn) override {
    Record();
    pool_->Schedule([this, fn = std::move(fn)] {
      Record();
      fn();
    });
  }
  int NumThreads() const override { return pool_->NumThreads(); }
  int CurrentThreadId() const override { return pool_->CurrentThreadId(); }

  std::atomic<int> host_thread_seen{0}, worker_seen{0}, off_default{0};

 private:
  void Record() {
    fpu_control_t x87;
    _FPU_GETCW(x87);
    const bool is_default = (_mm_getcsr() & ~kMxcsrFlags) == kDefaultMxcsr &&
                            (x87 & kX87ControlBits) == (_FPU_DEFAULT & kX87ControlBits);
    off_default.fetch_add(is_default ? 0 : 1);
    (pool_->CurrentThreadId() < 0 ? host_thread_seen : worker_seen).fetch_add(1);
  }
  Eigen::ThreadPoolInterface* pool_ = nullptr;
};

TEST_F(FloatEnvironmentTest, EveryThreadOfARunComputesInTheDefault) {
  const HostSetting everything = {"upward, flush-to-zero, denormals-are-zero", FE_UPWARD,
                                  kFlushToZero | kDenormalsAreZero};
  // Declared before the engine, so destroyed after its workers are joined.
  EnvironmentRecordingPool recorder;
  IntraOpDevice device;
  Apply(everything);
  NeuralVoice engine(3);
  ASSERT_NE(engine.network, nullptr);
  recorder.Wrap(&engine.thread_pool->pool);
  device = {&recorder, engine.thread_pool->device.thread_count, nullptr};
  NeuralNetwork& n = *engine.network;
  attach_intra_op_thread_pool(n.ffnn.run_options(), &device);
  attach_intra_op_thread_pool(n.cnn1.run_options(), &device);
  attach_intra_op_thread_pool(n.cnn2.run_options(), &device);
  auto run = [&engine](size_t network, const float* input, float* output) {
    return network == 0   ? engine.RunFFNN(input, output)
           : network == 1 ? engine.RunCNN1(input, output)
                          : engine.RunCNN2(input, output);
  };
  for (size_t i = 0; i < kNetworks.size(); ++i) {
    SCOPED_TRACE(kNetworks[i].name);
    const std::vector<float> input = RandomBlock(kNetworks[i].input_floats, 80);
    std::vector<float> out(kNetworks[i].output_floats);
    recorder.host_thread_seen = 0;
    recorder.worker_seen = 0;
    const HostState before = ReadHostState();
    EXPECT_TRUE(run(i, input.data(), out.data()));
    EXPECT_TRUE(ReadHostState() == before);
    EXPECT_GT(recorder.host_thread_seen.load(), 0);
    EXPECT_GT(recorder.worker_seen.load(), 0);
  }
  fesetenv(FE_DFL_ENV);
  EXPECT_EQ(recorder.off_default.load(), 0) << "threads computed in the host's settings";
}

}  // namespace
}  // namespace orlune
