// What the engine itself costs around the networks: making and ending an engine (pool start,
// ~46 MB of buffer blocks and zero-filled input arrays, worker joins), the run body's two block
// copies as a fraction of a whole run, and a run on an engine made after hundreds of others.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/engine.h"
#include "neural_voice.h"

namespace orlune {
namespace {

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_EngineLifecycle(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    NeuralVoice engine(threads);
    if (engine.network == nullptr) state.SkipWithError("engine came out empty");
    benchmark::DoNotOptimize(engine.network.get());
  }
  state.SetLabel("construct + destroy one engine");
}
BENCHMARK(BM_EngineLifecycle)->Arg(1)->Arg(4)->Arg(15)->Unit(benchmark::kMillisecond);

struct NetworkCase {
  bool (NeuralVoice::*run)(const float*, float*);
  size_t input_floats, output_floats;
};
const NetworkCase kCases[] = {
    {&NeuralVoice::RunFFNN, NV_FFNN_INPUT_FLOATS, NV_FFNN_OUTPUT_FLOATS},
    {&NeuralVoice::RunCNN1, NV_CNN1_INPUT_FLOATS, NV_CNN1_OUTPUT_FLOATS},
    {&NeuralVoice::RunCNN2, NV_CNN2_INPUT_FLOATS, NV_CNN2_OUTPUT_FLOATS},
};
const char* const kNames[] = {"FFNN", "CNN1", "CNN2"};

// Args: network (0 FFNN, 1 CNN1, 2 CNN2), threads. Each iteration is one whole run; the copies
// the body makes (host block into the input array, output buffer out) are timed alone on the
// same sizes in between, so the fraction compares like with like.
void BM_RunBodyCopies(benchmark::State& state) {
  const NetworkCase& c = kCases[state.range(0)];
  NeuralVoice engine(static_cast<int>(state.range(1)));
  std::vector<float> input(c.input_floats), output(c.output_floats);
  std::vector<float> array_copy(c.input_floats), result_copy(c.output_floats);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (float& v : input) v = dist(rng);
  if (!(engine.*c.run)(input.data(), output.data())) state.SkipWithError("run failed");
  std::vector<double> runs, copies;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    (engine.*c.run)(input.data(), output.data());
    const auto t1 = std::chrono::steady_clock::now();
    std::memcpy(array_copy.data(), input.data(), c.input_floats * sizeof(float));
    std::memcpy(output.data(), result_copy.data(), c.output_floats * sizeof(float));
    benchmark::ClobberMemory();
    const auto t2 = std::chrono::steady_clock::now();
    runs.push_back(std::chrono::duration<double>(t1 - t0).count());
    copies.push_back(std::chrono::duration<double>(t2 - t1).count());
    state.SetIterationTime(runs.back());
  }
  state.counters["run_ms"] = Median(runs) * 1e3;
  state.counters["copies_us"] = Median(copies) * 1e6;
  state.counters["copy_fraction"] = Median(copies) / Median(runs);
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_RunBodyCopies)
    ->ArgsProduct({{0, 1, 2}, {1, 15}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

// Arg: threads. The FFNN's median run on the first engine of the process, and on an engine made
// after kCycles more were made, run and ended at changing addresses (far more pools than the
// table of lingering workers holds at once): the last engine must keep the first one's speed.
void BM_FFNNAfterEngineCycles(benchmark::State& state) {
  constexpr int kCycles = 300, kRuns = 200;
  const int threads = static_cast<int>(state.range(0));
  const NetworkCase& c = kCases[0];
  std::vector<float> input(c.input_floats), output(c.output_floats);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (float& v : input) v = dist(rng);
  auto median_run = [&](NeuralVoice& engine) {
    std::vector<double> runs;
    for (int r = 0; r < kRuns; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!engine.RunFFNN(input.data(), output.data())) state.SkipWithError("run failed");
      runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return Median(runs);
  };
  for (auto _ : state) {
    double first = 0, last = 0;
    {
      NeuralVoice engine(threads);
      first = median_run(engine);
    }
    // Each takes the storage an ended engine's pool freed, so that the next pool lies elsewhere.
    std::vector<std::unique_ptr<char[]>> spacers;
    for (int i = 0; i < kCycles; ++i) {
      {
        NeuralVoice engine(threads);
        engine.RunFFNN(input.data(), output.data());
      }
      spacers.push_back(std::make_unique<char[]>(sizeof(ThreadPoolForNeuralVoice)));
    }
    NeuralVoice engine(threads);
    last = median_run(engine);
    state.SetIterationTime(last);
    state.counters["first_ms"] = first * 1e3;
    state.counters["last_ms"] = last * 1e3;
    state.counters["last_over_first"] = last / first;
  }
  state.SetLabel("FFNN median run, first engine vs. engine after 300 made and ended");
}
BENCHMARK(BM_FFNNAfterEngineCycles)
    ->Arg(15)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orlune
