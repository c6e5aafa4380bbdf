#include "engine/engine.h"

#include <cstring>
#include <exception>

#include "neural_voice.h"

namespace orlune {

ThreadPoolForNeuralVoice::ThreadPoolForNeuralVoice(int32_t thread_count)
    : pool(thread_count, /*allow_spinning=*/true, Eigen::StlThreadEnvironment()),
      device{&pool, pool.NumThreads(), nullptr} {}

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

// The run body shared by the three networks.
bool RunNetwork(XlaCompiledCpuFunction& compiled, std::vector<float>& input_array,
                uint64_t output_count, const float* input, float* output) {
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
  return RunNetwork(n.ffnn, n.ffnn_input, n.ffnn_output_count, input, output);
}

bool NeuralVoice::RunCNN1(const float* input, float* output) {
  if (!network) return false;
  NeuralNetwork& n = *network;
  return RunNetwork(n.cnn1, n.cnn1_input, n.cnn1_output_count, input, output);
}

bool NeuralVoice::RunCNN2(const float* input, float* output) {
  if (!network) return false;
  NeuralNetwork& n = *network;
  return RunNetwork(n.cnn2, n.cnn2_input, n.cnn2_output_count, input, output);
}

bool NeuralVoice::RunDURNN(const float* /*input*/, float* /*output*/) { return false; }

}  // namespace orlune
