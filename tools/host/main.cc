// nv_host: drives libneuralvoice.so the way a synthesizer does. It loads the library with
// dlopen, creates an engine, reads the handle out of the token, runs a network on a feature
// block from a file (or a generated sample block), times the runs and writes the output block.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "feature_file.h"
#include "neural_voice.h"

namespace orlune::host {
namespace {

struct NetworkInfo {
  const char* tag;   // as given to --network
  const char* name;  // as in the export's name
  const char* symbol;
  BlockShape input, output;
  uint64_t sample_seed;
};

// An entry's position is its index everywhere: LoadLibrary fills run[i] from entry i, and Main
// passes that index to RunNetwork. The loops there and the run array are written with a literal 3,
// which has to follow any change in the number of entries.
const NetworkInfo kNetworks[] = {
    {"ffnn", "FFNN", "RunFFNN", {NV_FFNN_FRAMES, NV_FFNN_INPUT_VALUES},
     {NV_FFNN_FRAMES, NV_FFNN_OUTPUT_VALUES}, 0x1F2E3D4C5B6A7988ull},
    {"cnn1", "CNN1", "RunCNN1", {NV_CNN1_FRAMES, NV_CNN1_INPUT_VALUES},
     {NV_CNN1_FRAMES, NV_CNN1_OUTPUT_VALUES}, 0x0123456789ABCDEFull},
    {"cnn2", "CNN2", "RunCNN2", {NV_CNN2_FRAMES, NV_CNN2_INPUT_VALUES},
     {NV_CNN2_FRAMES, NV_CNN2_OUTPUT_VALUES}, 0x7766554433221100ull},
};

const char kUsage[] =
    "usage: nv_host [options]\n"
    "  --network ffnn|cnn1|cnn2|all  network to run (default ffnn); all runs each in turn\n"
    "  --input FILE     input block: .npy float32 '<f4', C order, shape (frames, values),\n"
    "                   or raw little-endian float32 of exactly the block's size;\n"
    "                   without it a deterministic sample block is generated\n"
    "  --output FILE    output block as .npy (default output_<network>.npy)\n"
    "  --threads N      worker threads of the engine (default: the hardware's count)\n"
    "  --repeat N       runs to time (default 3)\n"
    "  --library PATH   the library to load (default " NV_DEFAULT_LIBRARY_PATH ")\n"
    "  --help           this text\n"
    "Blocks: ffnn [50][838] -> [50][1024], cnn1 [1000][1030] -> [1000][6],\n"
    "        cnn2 [800][1036] -> [800][71].\n";

// An empty input selects the sample block and an empty output the default name; ParseOptions
// replaces the 0 in threads before anything reads it.
struct Options {
  std::string library = NV_DEFAULT_LIBRARY_PATH;
  std::string network = "ffnn";
  std::string input, output;
  int threads = 0;
  int repeat = 3;
};

// Every failure is one line on stderr. What it quotes (file names, option values, bytes of a
// file) may hold control characters that would rewrite the terminal's line: they are escaped.
void Fail(const std::string& message) {
  std::fprintf(stderr, "nv_host: error: %s\n", Printable(message).c_str());
}

bool ParsePositive(const std::string& option, const std::string& text, int limit, int* out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  // strtol stops at the first character it cannot use: "3x" leaves end at 'x'. Empty text leaves
  // it at the terminator and needs its own test, and an out-of-range number shows in errno, which
  // is why that is cleared first. limit is an int, so the narrowing below keeps the value.
  if (text.empty() || *end != '\0' || errno != 0 || v < 1 || v > limit) {
    Fail(option + " needs a whole number from 1 to " + std::to_string(limit) + ", not '" + text +
         "'");
    return false;
  }
  *out = static_cast<int>(v);
  return true;
}

// 0: parsed; 1: --help shown; 2: usage error reported.
int ParseOptions(int argc, char** argv, Options* o) {
  const unsigned hardware = std::thread::hardware_concurrency();
  o->threads = hardware == 0 ? 1 : static_cast<int>(std::min(hardware, 1024u));
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], value;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 1;
    }
    const size_t eq = arg.find('=');
    const bool inline_value = arg.rfind("--", 0) == 0 && eq != std::string::npos;
    if (inline_value) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    const bool known = arg == "--network" || arg == "--input" || arg == "--output" ||
                       arg == "--threads" || arg == "--repeat" || arg == "--library";
    if (!known) {
      Fail("unknown option '" + arg + "' (see --help)");
      return 2;
    }
    if (!inline_value) {
      if (i + 1 >= argc) {
        Fail(arg + " needs a value");
        return 2;
      }
      value = argv[++i];
    }
    // An empty value is most likely an unset variable in a script: never read it as "not given".
    if (value.empty()) {
      Fail(arg + " needs a value, not an empty one");
      return 2;
    }
    if (arg == "--network") {
      o->network = value;
    } else if (arg == "--input") {
      o->input = value;
    } else if (arg == "--output") {
      o->output = value;
    } else if (arg == "--library") {
      o->library = value;
    } else if (arg == "--threads") {
      if (!ParsePositive(arg, value, 1024, &o->threads)) return 2;
    } else if (!ParsePositive(arg, value, 100000, &o->repeat)) {
      return 2;
    }
  }
  bool network_known = o->network == "all";
  for (const NetworkInfo& n : kNetworks) network_known |= o->network == n.tag;
  if (!network_known) {
    Fail("unknown network '" + o->network + "' (ffnn, cnn1, cnn2 or all)");
    return 2;
  }
  if (o->network == "all" && (!o->input.empty() || !o->output.empty())) {
    Fail("--input and --output name one network's blocks; give a single --network with them");
    return 2;
  }
  return 0;
}

// A deterministic block in [-1, 1): the same bytes on every machine, from integer arithmetic.
std::vector<float> SampleBlock(const NetworkInfo& n) {
  std::vector<float> block(n.input.floats());
  uint64_t state = n.sample_seed;
  for (float& v : block) {
    state += 0x9E3779B97F4A7C15ull;  // splitmix64
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The top 24 bits of z, 0 to 16777215, are shifted to -8388608 to 8388607 and divided by
    // 8388608. A float holds 24 significant bits, so nothing is rounded: 0 gives -1, 8388608 gives
    // 0, and the largest gives just under 1.
    v = static_cast<float>(static_cast<int32_t>(z >> 40) - (1 << 23)) / static_cast<float>(1 << 23);
  }
  return block;
}

struct Library {
  nv_initialize_fn initialize = nullptr;
  nv_finalize_fn finalize = nullptr;
  nv_run_fn run[3] = {};
  nv_run_fn run_durnn = nullptr;
};

bool LoadLibrary(const std::string& path, Library* lib) {
  // Never closed: the library's dependencies keep threads and state until the process ends.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW makes an unresolved function symbol fail here instead of in the middle of a run.
  if (handle == nullptr) {
    Fail("cannot load " + path + ": " + dlerror());
    return false;
  }
  auto resolve = [&](const char* name) -> void* {
    void* p = dlsym(handle, name);
    if (p == nullptr) Fail(path + " does not export " + name);
    return p;
  };
  bool ok = true;
  // Looks up one symbol and stores it in `slot` with the slot's own function-pointer type. It
  // clears `ok` on failure, and the later calls below test `ok` first, so only the first missing
  // symbol is reported.
  auto take = [&](auto* slot, const char* name) {
    void* p = resolve(name);
    ok = ok && p != nullptr;
    *slot = reinterpret_cast<std::remove_pointer_t<decltype(slot)>>(p);
  };
  take(&lib->initialize, "Initialize");
  if (ok) take(&lib->finalize, "Finalize");
  for (int i = 0; i < 3 && ok; ++i) take(&lib->run[i], kNetworks[i].symbol);
  if (ok) take(&lib->run_durnn, "RunDURNN");
  return ok;
}

struct Summary {
  // Infinities let the first finite value replace both ends; with no finite value they stay, and
  // the mean becomes NaN.
  float min = INFINITY, max = -INFINITY;
  double mean = 0.0;
  size_t non_finite = 0;
};

Summary Summarize(const std::vector<float>& v) {
  Summary s;
  double sum = 0.0;
  size_t finite = 0;
  for (float x : v) {
    // One NaN or infinity would spoil the sum, so these are only counted: 1, NaN, 3 gives min 1,
    // max 3, mean 2 and one non-finite value.
    if (!std::isfinite(x)) {
      ++s.non_finite;
      continue;
    }
    s.min = std::min(s.min, x);
    s.max = std::max(s.max, x);
    sum += x;
    ++finite;
  }
  s.mean = finite > 0 ? sum / static_cast<double>(finite) : NAN;
  return s;
}

// The input block of one network: the --input file, or the generated sample block.
bool PrepareInput(const NetworkInfo& n, const Options& o, std::vector<float>* input,
                  std::string* source) {
  if (o.input.empty()) {
    *input = SampleBlock(n);
    *source = "sample block";
    return true;
  }
  std::string error;
  // Success means `input` holds exactly n.input.floats() values, which matters because RunNetwork
  // passes the library a bare pointer without a length.
  if (!ReadFeatureFile(o.input, n.input, input, &error)) {
    Fail(std::string(n.name) + " input: " + error);
    return false;
  }
  *source = o.input;
  return true;
}

// Runs one network `repeat` times and writes its output. False after reporting a failure.
bool RunNetwork(const Library& lib, nv_handle handle, int index, const std::vector<float>& input,
                const std::string& source, const Options& o) {
  const NetworkInfo& n = kNetworks[index];
  std::vector<float> output(n.output.floats());
  std::vector<double> milliseconds;
  // Each run gets the same buffer, so the file and the summary show what it holds after the last
  // run. The clock spans the library call alone.
  for (int r = 0; r < o.repeat; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const int32_t answer = lib.run[index](handle, input.data(), output.data());
    const auto stop = std::chrono::steady_clock::now();
    if (answer != 1) {
      Fail(std::string(n.symbol) + " answered " + std::to_string(answer) + ": " + n.name +
           " produced no output");
      return false;
    }
    milliseconds.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
  }
  const std::string path = o.output.empty() ? "output_" + std::string(n.tag) + ".npy" : o.output;
  std::string error;
  if (!WriteNpyFile(path, output.data(), n.output, &error)) {
    Fail(error);
    return false;
  }
  // front() needs at least one run, which ParsePositive guarantees; it must be read before the
  // sort destroys the run order.
  const double first = milliseconds.front();  // includes the first touch of the weight pages
  std::sort(milliseconds.begin(), milliseconds.end());
  const size_t m = milliseconds.size();
  // Runs of 5, 3 and 4 ms sort to 3, 4, 5 and give 4; with 3 and 6 ms the two middle values
  // average to 4.5.
  const double median =
      m % 2 == 1 ? milliseconds[m / 2] : (milliseconds[m / 2 - 1] + milliseconds[m / 2]) / 2;
  const Summary s = Summarize(output);
  std::printf(
      "%s: [%zu][%zu] from %s, %d run%s: median %.3f ms, min %.3f ms, max %.3f ms (first %.3f ms)\n",
      n.name, n.input.frames, n.input.values, source.c_str(), o.repeat, o.repeat == 1 ? "" : "s",
      median, milliseconds.front(), milliseconds.back(), first);
  std::printf("%s: output [%zu][%zu] min %.6g max %.6g mean %.6g non-finite %zu -> %s\n", n.name,
              n.output.frames, n.output.values, s.min, s.max, s.mean, s.non_finite, path.c_str());
  std::fflush(stdout);
  return true;
}

// The exit status is 0 for success or help, 2 for a usage error and 1 for a failure after that.
int Main(int argc, char** argv) {
  Options o;
  switch (ParseOptions(argc, argv, &o)) {
    case 1:
      return 0;
    case 2:
      return 2;
    default:
      break;
  }
  // Inputs first: a bad file is reported before any engine exists.
  std::vector<int> selected;
  std::vector<std::vector<float>> inputs;
  std::vector<std::string> sources;
  for (int i = 0; i < 3; ++i) {
    if (o.network != "all" && o.network != kNetworks[i].tag) continue;
    selected.push_back(i);
    inputs.emplace_back();
    sources.emplace_back();
    if (!PrepareInput(kNetworks[i], o, &inputs.back(), &sources.back())) return 1;
  }

  Library lib;
  if (!LoadLibrary(o.library, &lib)) return 1;

  unsigned char token[NV_HANDLE_TOKEN_BYTES];
  if (lib.initialize(o.threads, token) != 1) {
    Fail("Initialize answered 0: no handle token was written");
    return 1;
  }
  nv_handle handle = 0;
  if (!nv_decode_handle_token(token, &handle)) {
    Fail("the handle token from " + o.library + " does not decode");
    return 1;
  }
  std::printf("engine: %d worker thread%s, library %s\n", o.threads, o.threads == 1 ? "" : "s",
              o.library.c_str());

  // With --network all, a failing network does not keep the others from running.
  bool ok = true;
  for (size_t k = 0; k < selected.size(); ++k) {
    // RunNetwork stands left of the &&; the other way round, one failure would short-circuit the
    // later calls.
    ok = RunNetwork(lib, handle, selected[k], inputs[k], sources[k], o) && ok;
  }
  // A failed network only clears `ok`, so the handle is still finalized before the exit status is
  // chosen.
  lib.finalize(handle);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace orlune::host

int main(int argc, char** argv) {
  // Allocation failures and other standard exceptions become one error line and status 1 instead
  // of ending in std::terminate.
  try {
    return orlune::host::Main(argc, argv);
  } catch (const std::exception& e) {
    orlune::host::Fail(e.what());
    return 1;
  }
}
