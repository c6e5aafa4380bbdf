// Faults a host can cause while an engine is built: a thread count whose workers cannot all be
// started (refused part-way by the system, or a count beyond any pool) and an allocation failure
// while the network set is built. Each must leave the empty engine: Initialize still answers 1,
// every run answers 0 and leaves its output alone, Finalize releases it, and no worker is left
// behind; never a crash or a hang.
//
// Each case runs in a child process under a resource limit that binds root as well: an
// address-space limit (RLIMIT_AS) leaves room for only a few thread stacks or buffer blocks; a
// process-count limit (RLIMIT_NPROC) binds once the child has given up root for an unprivileged
// user. A child that hangs is killed by its alarm and counts as a failure.
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "tests/reliability_support.h"

namespace orlune::reliability {
namespace {

constexpr unsigned kChildSeconds = 60;
constexpr uint64_t kMiB = 1024 * 1024;

struct ChildOutcome {
  bool exited = false;
  int code = -1;
  int signal = 0;
  std::string report;  // what the child wrote
  std::string Describe() const {
    std::ostringstream s;
    if (exited) {
      s << "exited with " << code;
    } else if (signal == SIGALRM) {
      s << "hung: killed by its " << kChildSeconds << " s alarm";
    } else {
      s << "killed by signal " << signal << " (" << strsignal(signal) << ")";
    }
    if (!report.empty()) s << ": " << report;
    return s.str();
  }
};

// Runs `body` in a forked child with an alarm. The child writes its report into a pipe and ends
// with _exit, so that nothing of the parent's (test framework, static destructors) runs twice.
// body answers 0 for success.
ChildOutcome RunInChild(const std::function<int(std::string* report)>& body) {
  ChildOutcome outcome;
  int fds[2];
  if (pipe(fds) != 0) {
    outcome.report = std::string("pipe: ") + std::strerror(errno);
    return outcome;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    outcome.report = std::string("fork: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return outcome;
  }
  if (pid == 0) {
    close(fds[0]);
    alarm(kChildSeconds);
    std::string report;
    const int code = body(&report);
    for (size_t done = 0; done < report.size();) {
      const ssize_t n = write(fds[1], report.data() + done, report.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    _exit(code);
  }
  close(fds[1]);
  char chunk[512];
  for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    outcome.report.append(chunk, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.exited = WIFEXITED(status);
  outcome.code = outcome.exited ? WEXITSTATUS(status) : -1;
  outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return outcome;
}

// The size of a thread stack that std::thread gets.
uint64_t DefaultStackBytes() {
  pthread_attr_t attr;
  size_t size = 8 * kMiB;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

bool LimitAddressSpace(uint64_t bytes, std::string* report) {
  const rlimit limit{bytes, bytes};
  if (setrlimit(RLIMIT_AS, &limit) != 0) {
    *report += std::string("setrlimit(RLIMIT_AS): ") + std::strerror(errno) + "; ";
    return false;
  }
  return true;
}

// Starts `count` plain threads that stay alive until all are started, then joins them: whether
// the current limits leave room for that many workers at once. Their stacks stay in the C
// library's cache for the next threads.
bool CanStartThreads(int count) {
  std::promise<void> go;
  const std::shared_future<void> started = go.get_future().share();
  std::vector<std::thread> threads;
  try {
    for (int i = 0; i < count; ++i) threads.emplace_back([started] { started.wait(); });
  } catch (const std::exception&) {
  }
  const bool all = static_cast<int>(threads.size()) == count;
  go.set_value();
  for (std::thread& t : threads) t.join();
  return all;
}

// Initialize(threads) through the exports must give an empty engine: answers 1 with a handle,
// starts no lasting thread, refuses every run without touching the output, and Finalize ends it.
// threads_before is the child's own count (a forked child has one thread). Appends what went
// wrong to *report; answers whether all held.
bool ExpectEmptyEngineThroughExports(int32_t threads, int threads_before, std::string* report) {
  std::ostringstream s;
  unsigned char token[NV_HANDLE_TOKEN_BYTES];
  const int32_t answer = Lib().initialize(threads, token);
  nv_handle handle = 0;
  if (answer != 1) s << "Initialize(" << threads << ") answered " << answer << "; ";
  if (answer == 1 && nv_decode_handle_token(token, &handle) != 1) s << "token does not decode; ";
  if (handle != 0) {
    const int during = SettledThreadCount(threads_before);
    if (during != threads_before) {
      s << "the empty engine leaves " << during - threads_before << " threads running; ";
    }
    for (const Network& n : kNetworks) {
      const std::vector<float> input(n.input_floats, 0.5f);
      std::vector<float> out(n.output_floats, -3.0f);
      const int32_t ran = RunOn(n, handle, input.data(), out.data());
      bool untouched = true;
      for (float v : out) untouched = untouched && v == -3.0f;
      if (ran != 0 || !untouched) s << n.name << " ran on an engine that should be empty; ";
    }
    Lib().finalize(handle);
  }
  const int after = SettledThreadCount(threads_before);
  if (after != threads_before) s << after - threads_before << " threads left after Finalize; ";
  *report += s.str();
  return s.str().empty();
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Lib().error.empty()) << Lib().error;
    ASSERT_EQ(NetworksThatFailOnACompleteEngine(), "")
        << "fail on a complete engine: an empty engine's refusals would prove nothing";
  }
};

// Workers refused part-way for lack of address space. The limit leaves room for a few more
// thread stacks; the child counts how many threads it can start under it (stacks the C library
// has cached count too) and asks the engine for more than that.
TEST_F(FaultTest, WorkersRefusedPartWayForAddressSpace) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory needs an unlimited address space";
  const uint64_t stack = DefaultStackBytes();
  struct Case {
    int room;       // stacks the limit leaves room for, beyond the child's address space
    int more;       // threads asked beyond those that fit
    int32_t total;  // or, when nonzero, the count asked for
  };
  const Case cases[] = {{0, 1, 0}, {1, 1, 0}, {3, 5, 0}, {6, 58, 0}, {12, 0, 40000},
                        {2, 0, 100000}};
  std::string started;
  for (const Case& c : cases) {
    SCOPED_TRACE("room for " + std::to_string(c.room) + " stacks");
    const ChildOutcome outcome = RunInChild([&](std::string* report) {
      // Room for the stacks and their guard pages, and for small allocations on the way.
      const uint64_t limit = ReadMemory().virtual_bytes + c.room * (stack + 64 * 1024) + 2 * kMiB;
      if (!LimitAddressSpace(limit, report)) return 2;
      int fit = 0;
      while (fit < 64 && CanStartThreads(fit + 1)) ++fit;
      const int32_t threads = c.total != 0 ? c.total : fit + c.more;
      *report += std::to_string(threads) + " asked, " + std::to_string(fit) + " fit";
      if (fit >= threads) return 3;
      return ExpectEmptyEngineThroughExports(threads, 1, report) ? 0 : 1;
    });
    EXPECT_TRUE(outcome.exited && outcome.code == 0) << outcome.Describe();
    started += (started.empty() ? "" : "; ") + outcome.report;
  }
  std::printf("[ FIGURES ] workers refused for address space: %s\n", started.c_str());
}

// Workers refused part-way by the process-count limit, which binds once the child runs as an
// unprivileged user: the child itself and `room` threads fit, the engine asks for more.
TEST_F(FaultTest, WorkersRefusedPartWayByProcessLimit) {
  struct Case {
    int room, threads;
  };
  const Case cases[] = {{0, 1}, {2, 3}, {4, 16}, {3, 100000}};
  int skipped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, room for " + std::to_string(c.room));
    const ChildOutcome outcome = RunInChild([&](std::string* report) {
      // Give up root for a user id that no other process has (the limit counts the user's
      // processes and threads; this child's pid keeps concurrent runs apart), keeping the
      // process readable in /proc.
      const uid_t user = 1000000000 + static_cast<uid_t>(getpid());
      if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) {
        *report += std::string("cannot become an unprivileged user: ") + std::strerror(errno);
        return 77;
      }
      prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
      // Counted for this user: this process and `room` more threads.
      const rlim_t most = 1 + static_cast<rlim_t>(c.room);
      const rlimit limit{most, most};
      if (setrlimit(RLIMIT_NPROC, &limit) != 0) {
        *report += std::string("setrlimit(RLIMIT_NPROC): ") + std::strerror(errno);
        return 2;
      }
      if (c.room > 0 && !CanStartThreads(c.room)) {
        *report += "the limit leaves no room for " + std::to_string(c.room) + " threads; ";
        return 3;
      }
      if (CanStartThreads(c.room + 1)) {
        *report += "the process limit does not bind; ";
        return 4;
      }
      return ExpectEmptyEngineThroughExports(c.threads, 1, report) ? 0 : 1;
    });
    if (outcome.exited && outcome.code == 77) {
      ++skipped;
      continue;
    }
    EXPECT_TRUE(outcome.exited && outcome.code == 0) << outcome.Describe();
  }
  if (skipped == static_cast<int>(std::size(cases))) {
    GTEST_SKIP() << "this system lets no child give up root, so RLIMIT_NPROC cannot bind";
  }
}

// Outcomes of one engine construction under a limit, as the child's exit code.
constexpr int kPoolRefused = 10, kNetworksRefused = 11, kComplete = 12;

// Under the address-space limit `extra` bytes above the process's own: builds the pool alone
// (which tells whether the pool fits), then an engine, and checks whatever came of it. Exits
// with one of the outcomes above, or 1 with a line on stderr when the engine was neither empty
// nor complete, ran while empty or left a worker behind.
[[noreturn]] void BuildEngineUnderLimit(uint64_t extra, int threads) {
  alarm(kChildSeconds);  // a hang ends the child with SIGALRM
  std::string report;
  const int before = ProcessThreadCount();
  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  };
  // The blocks for the empty engine's runs, before memory becomes short.
  std::vector<float> in(NV_CNN1_INPUT_FLOATS, 0.5f), out(NV_CNN2_OUTPUT_FLOATS, -3.0f);
  if (!LimitAddressSpace(ReadMemory().virtual_bytes + extra, &report)) fail(report);
  // The pool's stacks and memory go back to the C library's caches, where the engine's pool
  // finds them again: if this pool fits, so does the engine's.
  bool pool_fits = true;
  try {
    ThreadPoolForNeuralVoice pool(threads);
  } catch (const std::exception&) {
    pool_fits = false;
  }
  auto engine = std::make_unique<NeuralVoice>(threads);
  const bool empty = !engine->thread_pool && !engine->network;
  const bool complete = engine->thread_pool && engine->network;
  if (!empty && !complete) fail("half-built engine");
  if (empty) {
    const int running = SettledThreadCount(before);
    if (running != before) {
      fail(std::to_string(running - before) + " workers of the failed engine still run");
    }
    if (engine->RunFFNN(in.data(), out.data()) || engine->RunCNN1(in.data(), out.data()) ||
        engine->RunCNN2(in.data(), out.data()) || out[0] != -3.0f) {
      fail("an empty engine ran");
    }
  }
  engine.reset();
  if (SettledThreadCount(before) != before) fail("threads left after the engine ended");
  std::_Exit(complete ? kComplete : pool_fits ? kNetworksRefused : kPoolRefused);
}

// An address-space limit swept from "no room at all" to "room for the whole engine": below
// some limit the pool cannot start, above it the pool starts and a buffer block or an input
// array cannot be allocated, and beyond that the engine is complete. Whatever fails, the engine
// must be empty and its started workers joined. Each limit is tried in a fresh process (a
// death-test child that re-executes this binary): in a forked child the memory and thread
// stacks that the parent's earlier tests freed would still be there to reuse.
TEST(FaultFreshProcessTest, AllocationFailureWhileBuildingNetworksGivesEmptyEngine) {
  if (kSanitized) {
    GTEST_SKIP() << "a sanitizer's shadow memory needs an unlimited address space (the "
                    "address-sanitized run covers this fault with an allocation size limit)";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr int kThreads = 2;
  const uint64_t stack = DefaultStackBytes();
  int counts[3] = {0, 0, 0};
  int cases = 0;
  for (uint64_t extra = 0; extra <= kThreads * stack + 80 * kMiB; extra += 2 * kMiB) {
    ++cases;
    SCOPED_TRACE("address space " + std::to_string(extra / kMiB) + " MiB above the child's");
    int outcome = -1;
    EXPECT_EXIT(BuildEngineUnderLimit(extra, kThreads),
                [&](int status) {
                  outcome = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                  return outcome >= kPoolRefused && outcome <= kComplete;
                },
                "");
    if (outcome >= kPoolRefused && outcome <= kComplete) ++counts[outcome - kPoolRefused];
  }
  std::printf("[ FIGURES ] %d address-space limits, each in a fresh process: pool refused %d, "
              "network set refused after the pool started %d, complete %d\n",
              cases, counts[0], counts[1], counts[2]);
  EXPECT_GT(counts[0], 0) << "no limit was tight enough to refuse the pool";
  EXPECT_GT(counts[1], 0) << "no limit refused the network set after the pool had started";
  EXPECT_GT(counts[2], 0) << "no limit was loose enough for a complete engine";
}

#if defined(__SANITIZE_ADDRESS__)
// In the child: an engine whose network set cannot be allocated must be empty, with its pool's
// workers joined; the pool alone still fits. Exits normally, so that LeakSanitizer checks the
// failure path for leaks.
[[noreturn]] void BuildEngineWithLargeBlocksRefused() {
  std::string report;
  const int before = SettledThreadCount(1, std::chrono::milliseconds(500));
  {
    NeuralVoice engine(2);
    if (engine.thread_pool || engine.network) report += "the engine is not empty; ";
    std::vector<float> in(NV_FFNN_INPUT_FLOATS, 0.5f);
    std::vector<float> out(NV_FFNN_OUTPUT_FLOATS, -3.0f);
    if (engine.RunFFNN(in.data(), out.data()) || out[0] != -3.0f) report += "it ran; ";
    if (SettledThreadCount(before) != before) report += "its workers still run; ";
  }
  ThreadPoolForNeuralVoice pool(2);  // the pool alone fits: it was the network set that failed
  std::fprintf(stderr, "%s\n", report.empty() ? "empty engine, workers joined" : report.c_str());
  std::exit(report.empty() ? 0 : 1);
}

// Under AddressSanitizer the allocator itself refuses large blocks: the first buffer block above
// 8 MiB (the first convolutional network's) fails after the pool has started. The child is a
// fresh process (a death-test child that re-executes this binary with the allocator's limit).
TEST(FaultFreshProcessTest, AllocationFailureUnderAddressSanitizerGivesEmptyEngine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* previous = std::getenv("ASAN_OPTIONS");
  const std::string saved = previous ? previous : "";
  const std::string options =
      saved + (saved.empty() ? "" : ":") + "allocator_may_return_null=1:max_allocation_size_mb=8";
  setenv("ASAN_OPTIONS", options.c_str(), 1);
  EXPECT_EXIT(BuildEngineWithLargeBlocksRefused(), ::testing::ExitedWithCode(0),
              "empty engine, workers joined");
  if (previous) {
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
}
#endif

}  // namespace
}  // namespace orlune::reliability
