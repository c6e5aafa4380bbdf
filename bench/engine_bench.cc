// What the engine itself costs around the networks: making and ending an engine (pool start,
// ~46 MB of buffer blocks and zero-filled input arrays, worker joins), the run body's two block
// copies as a fraction of a whole run, the host thread's stack that a run takes, and a run on an
// engine made after hundreds of others.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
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

// The processor time of every thread of the process, each read from its own clock: the process's
// clock adds up other threads' time only as the scheduler books it (at a tick or a switch), so a
// worker's time would land after the interval it ran in.
double ThreadsCpuSeconds() {
  double seconds = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (const dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    // The clock id of another thread of the process, as pthread_getcpuclockid makes it.
    const auto tid = static_cast<clockid_t>(std::atoi(e->d_name));
    const clockid_t clock = (~tid << 3) | 6;
    timespec t{};
    if (clock_gettime(clock, &t) == 0) seconds += t.tv_sec + t.tv_nsec * 1e-9;
  }
  closedir(tasks);
  return seconds;
}

// Args: threads, period in ms. A host that runs the FFNN once every period and sleeps in between:
// the processor time all threads take during the runs and in the gaps (where the workers linger,
// looking for the next call's work, before they sleep), in cores busy on average.
void BM_FFNNPeriodicCalls(benchmark::State& state) {
  constexpr int kCalls = 200;
  const NetworkCase& c = kCases[0];
  NeuralVoice engine(static_cast<int>(state.range(0)));
  const auto period = std::chrono::milliseconds(state.range(1));
  std::vector<float> input(c.input_floats, 0.5f), output(c.output_floats);
  if (!engine.RunFFNN(input.data(), output.data())) state.SkipWithError("run failed");
  for (auto _ : state) {
    double run_cpu = 0, gap_cpu = 0, run_wall = 0, gap_wall = 0;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      next += period;
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = ThreadsCpuSeconds();
      engine.RunFFNN(input.data(), output.data());
      const auto t1 = std::chrono::steady_clock::now();
      const double c1 = ThreadsCpuSeconds();
      std::this_thread::sleep_until(next);
      run_cpu += c1 - c0;
      gap_cpu += ThreadsCpuSeconds() - c1;
      run_wall += std::chrono::duration<double>(t1 - t0).count();
      gap_wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    }
    state.counters["run_ms"] = run_wall / kCalls * 1e3;
    state.counters["cores_in_runs"] = run_cpu / run_wall;
    state.counters["cores_in_gaps"] = gap_cpu / gap_wall;
    state.counters["gap_cpu_ms_per_call"] = gap_cpu / kCalls * 1e3;
    state.counters["cores_on_average"] = (run_cpu + gap_cpu) / (run_wall + gap_wall);
  }
  state.SetLabel("FFNN once per period, CPU time of every thread");
}
BENCHMARK(BM_FFNNPeriodicCalls)->Args({15, 10})->Iterations(1)->Unit(benchmark::kSecond);

// The host thread's stack that a run takes. A run starts on a thread whose stack is memory of our
// own, filled with a pattern beforehand; afterwards the lowest byte no longer holding the pattern
// shows how deep the stack went.
struct StackProbe {
  NeuralVoice* engine;
  const NetworkCase* network;
  const float* input;
  float* output;
  uintptr_t entry = 0;  // an address in the thread function's own frame
  bool ran = true;
};

void* RunOnProbedStack(void* arg) {
  auto* probe = static_cast<StackProbe*>(arg);
  volatile char marker = 0;
  probe->entry = reinterpret_cast<uintptr_t>(&marker);
  for (int r = 0; r < 3; ++r) {
    probe->ran &= (probe->engine->*probe->network->run)(probe->input, probe->output);
  }
  return nullptr;
}

// Args: network (0 FFNN, 1 CNN1, 2 CNN2), threads. Counters: the depth the runs reached below
// the thread function's frame (the library's own need), and the whole thread's use from the top
// of its stack (with the C library's thread descriptor and the static thread-local storage, here
// the library's own as in a host linked with it, and the thread start), which is what a stack
// size given to pthread_attr_setstacksize must cover.
void BM_HostThreadStack(benchmark::State& state) {
  constexpr size_t kStackBytes = size_t{1} << 20;
  constexpr unsigned char kPattern = 0xA5;
  const NetworkCase& c = kCases[state.range(0)];
  NeuralVoice engine(static_cast<int>(state.range(1)));
  std::vector<float> input(c.input_floats, 0.5f), output(c.output_floats);
  std::vector<unsigned char> stack(kStackBytes + 4096);
  // pthread_attr_setstack wants a 16-byte aligned base; a page keeps the top clean as well.
  auto* base = reinterpret_cast<unsigned char*>(
      (reinterpret_cast<uintptr_t>(stack.data()) + 4095) & ~uintptr_t{4095});
  const uintptr_t top = reinterpret_cast<uintptr_t>(base) + kStackBytes;
  size_t deepest_run = 0, deepest_thread = 0;
  for (auto _ : state) {
    std::memset(base, kPattern, kStackBytes);
    StackProbe probe{&engine, &c, input.data(), output.data()};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, base, kStackBytes);
    pthread_t thread;
    if (pthread_create(&thread, &attr, RunOnProbedStack, &probe) != 0) {
      state.SkipWithError("cannot start the probe thread");
      break;
    }
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    if (!probe.ran) state.SkipWithError("run failed");
    size_t untouched = 0;
    while (untouched < kStackBytes && base[untouched] == kPattern) ++untouched;
    const uintptr_t lowest = reinterpret_cast<uintptr_t>(base) + untouched;
    deepest_run = std::max(deepest_run, static_cast<size_t>(probe.entry - lowest));
    deepest_thread = std::max(deepest_thread, static_cast<size_t>(top - lowest));
  }
  state.counters["run_KiB"] = deepest_run / 1024.0;
  state.counters["thread_KiB"] = deepest_thread / 1024.0;
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_HostThreadStack)->ArgsProduct({{0, 1, 2}, {1, 2, 15}})->Iterations(3);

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
