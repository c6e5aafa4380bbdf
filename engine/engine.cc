#include "engine/engine.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "engine/float_environment.h"
#include "networks/runtime/sgemm_kernels.h"
#include "neural_voice.h"

namespace orlune {

// The thread starts with the settings of the host thread that built the engine: it computes in the
// default floating-point environment instead. It takes what its products need before any run, so
// that runs allocate nothing on it.
NeuralVoiceThreadEnvironment::EnvThread::EnvThread()
    : thread_([this] {
        UseDefaultFloatEnvironment();
        PrepareThreadForProducts();
        Park();
      }) {}

NeuralVoiceThreadEnvironment::EnvThread::~EnvThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
  }
  handed_.notify_one();
  thread_.join();
}

void NeuralVoiceThreadEnvironment::EnvThread::Start(std::function<void()> f) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    f_ = std::move(f);
  }
  handed_.notify_one();
}

void NeuralVoiceThreadEnvironment::EnvThread::Park() {
  std::function<void()> f;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    handed_.wait(lock, [this] { return f_ || released_; });
    f = std::move(f_);
  }
  if (f) f();
}

namespace {

// Eigen's pool encodes thread indices in 16 bits and asserts fewer than 65,536 threads.
constexpr int32_t kMostPoolThreads = (1 << 16) - 1;

// What Eigen's pool allocates for its per-thread state: queues, waiters and coprime tables.
size_t PoolStateBytes(int32_t thread_count) {
  const auto n = static_cast<size_t>(thread_count);
  using Queue = Eigen::RunQueue<NeuralVoiceThreadEnvironment::Task, 1024>;
  return n * (sizeof(Queue) + 64) + n * sizeof(Eigen::EventCount::Waiter) +
         n * (sizeof(Eigen::MaxSizeVector<unsigned>) + 64) + 2 * n * (n + 1);
}

}  // namespace

NeuralVoiceThreadEnvironment::StartedThreads::StartedThreads(int32_t count) {
  if (count < 1 || count > kMostPoolThreads) {
    throw std::length_error("a worker pool holds 1 to 65,535 threads");
  }
  threads_.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) threads_.push_back(std::make_unique<EnvThread>());
  // Eigen's pool takes its per-thread arrays from malloc without checking the result, and a
  // failure there is a write through a null pointer: make sure that much memory can be had just
  // before the pool is built. (volatile: the probe must not be optimised away.)
  void* volatile room = std::malloc(PoolStateBytes(count));
  if (room == nullptr) throw std::bad_alloc();
  std::free(room);
}

ThreadPoolForNeuralVoice::ThreadPoolForNeuralVoice(int32_t thread_count)
    : ThreadPoolForNeuralVoice(thread_count,
                               NeuralVoiceThreadEnvironment::StartedThreads(thread_count)) {}

ThreadPoolForNeuralVoice::ThreadPoolForNeuralVoice(
    int32_t thread_count, NeuralVoiceThreadEnvironment::StartedThreads&& started)
    : pool(thread_count, /*allow_spinning=*/true, NeuralVoiceThreadEnvironment(&started)),
      device{&pool, pool.NumThreads(), nullptr} {
  pool_entry_.Name(&pool);
}

ThreadPoolForNeuralVoice::~ThreadPoolForNeuralVoice() = default;

NeuralNetwork::NeuralNetwork()
    : ffnn(0),
      ffnn_output_count(NV_FFNN_OUTPUT_FLOATS),
      cnn1(0),
      cnn1_output_count(NV_CNN1_OUTPUT_FLOATS),
      cnn2(0),
      cnn2_output_count(NV_CNN2_OUTPUT_FLOATS) {
  ffnn_input.assign(NV_FFNN_INPUT_FLOATS, 0.0f);
  cnn1_input.assign(NV_CNN1_INPUT_FLOATS, 0.0f);
  cnn2_input.assign(NV_CNN2_INPUT_FLOATS, 0.0f);
}

NeuralNetwork::~NeuralNetwork() = default;

NeuralVoice::NeuralVoice(int32_t thread_count) {
  // A pool needs at least one worker; below that the engine stays empty rather than handing the
  // pool a count it cannot honour.
  if (thread_count < 1) return;
  try {
    thread_pool = std::make_unique<ThreadPoolForNeuralVoice>(thread_count);
    network = std::make_unique<NeuralNetwork>();
    attach_intra_op_thread_pool(network->ffnn.run_options(), &thread_pool->device);
    attach_intra_op_thread_pool(network->cnn1.run_options(), &thread_pool->device);
    attach_intra_op_thread_pool(network->cnn2.run_options(), &thread_pool->device);
  } catch (const std::exception&) {
    // Absorbed: the host still gets a handle, to an engine whose runs answer false.
    network.reset();
    thread_pool.reset();
  }
}

NeuralVoice::~NeuralVoice() {
  network.reset();
  thread_pool.reset();
}

namespace {

// Holds a network for the length of one run. Taken with an exchange and never waited for: a
// run that finds the network held gives up at once.
class NetworkClaim {
 public:
  explicit NetworkClaim(std::atomic<bool>& running)
      : running_(running), held_(!running.exchange(true, std::memory_order_acquire)) {}
  ~NetworkClaim() {
    if (held_) running_.store(false, std::memory_order_release);
  }
  NetworkClaim(const NetworkClaim&) = delete;
  NetworkClaim& operator=(const NetworkClaim&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<bool>& running_;
  const bool held_;
};

// The run body shared by the three networks.
bool RunNetwork(XlaCompiledCpuFunction& compiled, std::vector<float>& input_array,
                uint64_t output_count, std::atomic<bool>& running, const float* input,
                float* output) {
  // Two runs of one network would share its input array, buffers and result: refuse the second.
  const NetworkClaim claim(running);
  if (!claim.held()) return false;
  // The host thread computes its share in the default environment too, and gets its own back.
  const DefaultFloatEnvironment environment;
  if (input_array.empty()) return false;
  std::memcpy(input_array.data(), input, input_array.size() * sizeof(float));
  // Before every run: the argument slot must name this engine's array, not whatever it held.
  compiled.SetArgumentBuffer(0, input_array.data());
  if (!compiled.RunCompiledGraph()) return false;
  std::memcpy(output, compiled.ResultBuffer(0), output_count * sizeof(float));
  return true;
}

}  // namespace

bool NeuralVoice::RunFFNN(const float* input, float* output) {
  if (!network) return false;
  NeuralNetwork& n = *network;
  return RunNetwork(n.ffnn, n.ffnn_input, n.ffnn_output_count, n.ffnn_running, input, output);
}

bool NeuralVoice::RunCNN1(const float* input, float* output) {
  if (!network) return false;
  NeuralNetwork& n = *network;
  return RunNetwork(n.cnn1, n.cnn1_input, n.cnn1_output_count, n.cnn1_running, input, output);
}

bool NeuralVoice::RunCNN2(const float* input, float* output) {
  if (!network) return false;
  NeuralNetwork& n = *network;
  return RunNetwork(n.cnn2, n.cnn2_input, n.cnn2_output_count, n.cnn2_running, input, output);
}

bool NeuralVoice::RunDURNN(const float* /*input*/, float* /*output*/) { return false; }

}  // namespace orlune
