// The engine that a handle names: its worker pool, its set of three compiled networks, and the
// run bodies that copy one feature block in, evaluate a network and copy its output block out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#define EIGEN_USE_THREADS
#include <unsupported/Eigen/CXX11/ThreadPool>

#include "networks/compiled_networks.h"
#include "networks/graph_run_options.h"
#include "networks/runtime/parallel_for.h"

namespace orlune {

// The thread environment of the engine's pool: Eigen's StlThreadEnvironment, except that every
// worker thread is started before the pool is built.
//
// Eigen's pool starts its workers one by one in its constructor. When one cannot be started the
// constructor throws, but the workers already running wait for a shutdown that only the pool's
// destructor signals (and the destructor's end condition counts all the workers it meant to
// start), so unwinding joins them forever. Here the threads are started first and parked; if
// one cannot be started, those already parked are released and joined and the failure passes
// on before any pool exists. The pool then hands each parked thread its worker loop, which
// cannot fail.
class NeuralVoiceThreadEnvironment {
 public:
  struct Task {
    std::function<void()> f;
  };

  // A started thread that waits for the function it is to run; joined on destruction.
  class EnvThread {
   public:
    // Throws std::system_error when the thread cannot be started.
    EnvThread();
    // A thread never handed a function is released; then the thread is joined.
    ~EnvThread();
    EnvThread(const EnvThread&) = delete;
    EnvThread& operator=(const EnvThread&) = delete;
    void Start(std::function<void()> f);
    void OnCancel() {}

   private:
    void Park();
    std::mutex mutex_;
    std::condition_variable handed_;
    std::function<void()> f_;
    bool released_ = false;
    std::thread thread_;  // last: it starts once the members it reads exist
  };

  // The threads started for one pool, taken by CreateThread in turn.
  class StartedThreads {
   public:
    // Starts `count` threads, or throws (std::length_error for a count out of range,
    // std::system_error, std::bad_alloc) with every thread it started joined again.
    explicit StartedThreads(int32_t count);
    // The pool calls it once per worker, as many times as threads were started.
    std::unique_ptr<EnvThread> Take() { return std::move(threads_[next_++]); }

   private:
    std::vector<std::unique_ptr<EnvThread>> threads_;
    size_t next_ = 0;
  };

  // `started` is read only while the pool is being constructed.
  explicit NeuralVoiceThreadEnvironment(StartedThreads* started) : started_(started) {}
  EnvThread* CreateThread(std::function<void()> f) {
    std::unique_ptr<EnvThread> thread = started_->Take();
    thread->Start(std::move(f));
    return thread.release();
  }
  Task CreateTask(std::function<void()> f) { return Task{std::move(f)}; }
  void ExecuteTask(const Task& t) { t.f(); }

 private:
  StartedThreads* started_;
};

// The engine's workers and the device view of them that the runtime entries compute on.
class ThreadPoolForNeuralVoice {
 public:
  // Starts exactly thread_count workers (1 to 65,535, the most Eigen's pool can address), which
  // may spin before they sleep. Throws an exception derived from std::exception, with no thread
  // left running, when the count is out of that range, a worker cannot be started or the pool's
  // memory cannot be had.
  explicit ThreadPoolForNeuralVoice(int32_t thread_count);
  // Makes the workers finish and joins each of them.
  virtual ~ThreadPoolForNeuralVoice();
  ThreadPoolForNeuralVoice(const ThreadPoolForNeuralVoice&) = delete;
  ThreadPoolForNeuralVoice& operator=(const ThreadPoolForNeuralVoice&) = delete;

 private:
  // Declared before the pool, so destroyed after it: frees the pool's entry in the work
  // distribution's table once the pool's destructor has joined the workers, so that engines made
  // and ended over a host's life keep their lingering workers.
  PoolEntryRelease pool_entry_;

 public:
  Eigen::ThreadPoolTempl<NeuralVoiceThreadEnvironment> pool;
  IntraOpDevice device;  // {&pool, pool's own thread count, no allocator}

 private:
  ThreadPoolForNeuralVoice(int32_t thread_count,
                           NeuralVoiceThreadEnvironment::StartedThreads&& started);
};

// The three compiled networks of one engine with their input arrays, sized once and zero-filled
// at construction so that a run allocates nothing.
class NeuralNetwork {
 public:
  NeuralNetwork();
  virtual ~NeuralNetwork();
  NeuralNetwork(const NeuralNetwork&) = delete;
  NeuralNetwork& operator=(const NeuralNetwork&) = delete;

  // Members are destroyed in reverse: the run flags, cnn2_input, cnn2, cnn1_input, cnn1,
  // ffnn_input, ffnn.
  QZ_FFNN_vk_Rb7Tq2Lm9HxWc4Ns20221226053303 ffnn;
  std::vector<float> ffnn_input;
  uint64_t ffnn_output_count;
  QZ_CNN1_vk_Rb7Tq2Lm9HxWc4Ns20221226053303 cnn1;
  std::vector<float> cnn1_input;
  uint64_t cnn1_output_count;
  QZ_CNN2_vk_Rb7Tq2Lm9HxWc4Ns20221226053303 cnn2;
  std::vector<float> cnn2_input;
  uint64_t cnn2_output_count;

  // Set while a run of the network is in progress: a run that finds its network's flag set is
  // refused at once rather than sharing the input array, buffers and output with the one in
  // progress. Added after the networks' own members, which keep their order.
  std::atomic<bool> ffnn_running{false};
  std::atomic<bool> cnn1_running{false};
  std::atomic<bool> cnn2_running{false};
};

// One engine. Complete when both members are set; empty (both null) when the thread count was
// below 1 or building the pool or the networks threw. Runs of an empty engine answer false.
class NeuralVoice {
 public:
  // Never throws from building the pool or the networks: such a failure leaves the engine empty.
  explicit NeuralVoice(int32_t thread_count);
  // Destroys the network set first, then the pool (joining its workers).
  virtual ~NeuralVoice();
  NeuralVoice(const NeuralVoice&) = delete;
  NeuralVoice& operator=(const NeuralVoice&) = delete;

  // Each copies a full input block in, runs its network on this thread and the pool, and copies
  // the network's output count of floats out. False leaves output untouched. Runs of different
  // networks may overlap; a run of a network that another thread is running answers false at
  // once, and the run in progress is not disturbed.
  bool RunFFNN(const float* input, float* output);
  bool RunCNN1(const float* input, float* output);
  bool RunCNN2(const float* input, float* output);
  // No fourth network in this build: always false, reads nothing.
  bool RunDURNN(const float* input, float* output);

  std::unique_ptr<ThreadPoolForNeuralVoice> thread_pool;
  std::unique_ptr<NeuralNetwork> network;
};

// Writes the 50-byte handle token of `handle` into buffer[0..49] and answers 1, or writes
// nothing and answers 0 when the token's text cannot be composed at its exact length.
int32_t WriteHandleToken(uint64_t handle, unsigned char* buffer);

}  // namespace orlune
