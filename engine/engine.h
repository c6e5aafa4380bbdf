// The engine that a handle names: its worker pool, its set of three compiled networks, and the
// run bodies that copy one feature block in, evaluate a network and copy its output block out.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#define EIGEN_USE_THREADS
#include <unsupported/Eigen/CXX11/ThreadPool>

#include "networks/compiled_networks.h"
#include "networks/graph_run_options.h"

namespace orlune {

// The engine's workers and the device view of them that the runtime entries compute on.
class ThreadPoolForNeuralVoice {
 public:
  // Starts exactly thread_count workers (at least 1), which may spin before they sleep. Throws
  // an exception derived from std::exception when a worker cannot be started.
  explicit ThreadPoolForNeuralVoice(int32_t thread_count);
  // Makes the workers finish and joins each of them.
  virtual ~ThreadPoolForNeuralVoice();
  ThreadPoolForNeuralVoice(const ThreadPoolForNeuralVoice&) = delete;
  ThreadPoolForNeuralVoice& operator=(const ThreadPoolForNeuralVoice&) = delete;

  Eigen::ThreadPoolTempl<Eigen::StlThreadEnvironment> pool;
  IntraOpDevice device;  // {&pool, pool's own thread count, no allocator}
};

// The three compiled networks of one engine with their input arrays, sized once and zero-filled
// at construction so that a run allocates nothing.
class NeuralNetwork {
 public:
  NeuralNetwork();
  virtual ~NeuralNetwork();
  NeuralNetwork(const NeuralNetwork&) = delete;
  NeuralNetwork& operator=(const NeuralNetwork&) = delete;

  // Members are destroyed in reverse: cnn2_input, cnn2, cnn1_input, cnn1, ffnn_input, ffnn.
  QZ_FFNN_vk_Rb7Tq2Lm9HxWc4Ns20221226053303 ffnn;
  std::vector<float> ffnn_input;
  uint64_t ffnn_output_count;
  QZ_CNN1_vk_Rb7Tq2Lm9HxWc4Ns20221226053303 cnn1;
  std::vector<float> cnn1_input;
  uint64_t cnn1_output_count;
  QZ_CNN2_vk_Rb7Tq2Lm9HxWc4Ns20221226053303 cnn2;
  std::vector<float> cnn2_input;
  uint64_t cnn2_output_count;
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
  // the network's output count of floats out. False leaves output untouched. Runs of the same
  // network must not overlap; different networks may.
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
