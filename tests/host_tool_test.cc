// The host tool as a user runs it: a child process with its own working directory, its exit
// status, its stderr, and the .npy it writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "neural_voice.h"
#include "tests/reliability_support.h"

// Starts the tool with posix_spawn in a fresh temporary directory for each test and judges it by
// exit code, captured output and files. HostToolTest owns the directory and Run does the spawning,
// waiting and reading back. Npy and ShapeDict build input files, sound or broken in one chosen
// way, and ReadOutputNpy checks and unpacks what the tool wrote. Good inputs are compared bit for
// bit with an engine run inside the test process; bad inputs and options must give a positive exit
// code and a single line on stderr.
extern char** environ;

namespace {

// A file that cannot be opened reads as an empty string, so callers notice it by size or content.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A failed ASSERT_TRUE leaves only this helper; the calling test goes on.
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good()) << path;
}

// Any stat failure counts as absent, not just a missing file.
bool Exists(const std::string& path) {
  struct stat s;
  return stat(path.c_str(), &s) == 0;
}

struct Result {
  int exit_code = -1;  // -1: did not exit normally
  std::string out, err;
};

class HostToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char pattern[] = "/tmp/nv_host_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    const std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Runs the tool in the test's directory.
  Result Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv_strings = {NV_HOST_TOOL_PATH};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::string out = Path("stdout.txt"), err = Path("stderr.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Result r;
    pid_t pid;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
      return r;
    }
    // A tool that hangs (on a FIFO, say) fails the test instead of holding up the suite.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the tool did not finish within 60 s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    r.out = ReadAll(out);
    r.err = ReadAll(err);
    return r;
  }

  std::string dir_;
};

// .npy bytes of any version with a header text of our choosing, padded as numpy pads it.
std::string Npy(const std::string& dict, const std::string& data, int major = 1) {
  // Six magic bytes, two version bytes, then the header length: two bytes in version 1, four in
  // later ones.
  const size_t prefix = major == 1 ? 10 : 12;
  std::string header = dict;
  // Pads so that the data starts at a multiple of 64, counting the newline. The 62-character text
  // for (50, 838) gives 10 + 62 + 1 = 73, so 55 spaces follow and the data starts at 128. The
  // outer remainder avoids 64 needless spaces when the sum already fits.
  header.append((64 - (prefix + header.size() + 1) % 64) % 64, ' ');
  header.push_back('\n');
  std::string bytes = "\x93NUMPY";
  bytes.push_back(static_cast<char>(major));
  bytes.push_back(0);
  // Low byte first: a header of 118 bytes in version 1 is stored as 0x76, 0x00.
  for (size_t i = 0; i < prefix - 8; ++i) bytes.push_back(static_cast<char>(header.size() >> (8 * i)));
  return bytes + header + data;
}

// Copies the floats in the machine's own byte order, which matches '<f4' on a little-endian host.
std::string FloatBytes(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

// The defaults describe a valid file, so a bad case changes just the part it is about.
std::string ShapeDict(const std::string& shape, const std::string& descr = "<f4",
                      const std::string& fortran = "False") {
  return "{'descr': '" + descr + "', 'fortran_order': " + fortran + ", 'shape': " + shape + ", }";
}

using orlune::reliability::RandomBlock;

// The float data of a .npy the tool wrote, after checking its header names [frames][values].
std::vector<float> ReadOutputNpy(const std::string& bytes, size_t frames, size_t values) {
  std::vector<float> data;
  EXPECT_GE(bytes.size(), 10u);
  // ASSERT macros cannot be used in a function that returns a value, so bad input returns an empty
  // vector, which callers catch by its size.
  if (bytes.size() < 10) return data;
  // The length 8 is given because the text ends in a zero byte, which would otherwise be cut off.
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
  // The casts keep a byte of 0x80 or more from turning negative before the two are joined.
  const size_t header_length = static_cast<unsigned char>(bytes[8]) |
                               static_cast<size_t>(static_cast<unsigned char>(bytes[9])) << 8;
  EXPECT_EQ((10 + header_length) % 64, 0u) << "data starts 64-byte aligned";
  const std::string header = bytes.substr(10, header_length);
  EXPECT_NE(header.find("'descr': '<f4'"), std::string::npos) << header;
  EXPECT_NE(header.find("'fortran_order': False"), std::string::npos) << header;
  const std::string shape = "'shape': (" + std::to_string(frames) + ", " + std::to_string(values) + ")";
  EXPECT_NE(header.find(shape), std::string::npos) << header;
  EXPECT_EQ(bytes.size(), 10 + header_length + frames * values * sizeof(float));
  // Returns before the copy, which would otherwise read past the end of a short file.
  if (bytes.size() != 10 + header_length + frames * values * sizeof(float)) return data;
  data.resize(frames * values);
  std::memcpy(data.data(), bytes.data() + 10 + header_length, data.size() * sizeof(float));
  return data;
}

TEST_F(HostToolTest, SampleBlockRunWritesTheDefaultOutput) {
  const Result r = Run({"--network", "ffnn", "--repeat", "2", "--threads", "2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("median"), std::string::npos) << r.out;
  const std::vector<float> out =
      ReadOutputNpy(ReadAll(Path("output_ffnn.npy")), NV_FFNN_FRAMES, NV_FFNN_OUTPUT_VALUES);
  ASSERT_EQ(out.size(), static_cast<size_t>(NV_FFNN_OUTPUT_FLOATS));
  float largest = 0;
  for (float v : out) largest = std::max(largest, v);
  EXPECT_GT(largest, 0.0f) << "a rectified output that is all zero was not computed";

  // The sample block is deterministic: a second run writes the same bytes.
  ASSERT_EQ(Run({"--threads", "2", "--repeat", "1", "--output", "again.npy"}).exit_code, 0);
  // The second run names no network and repeats once instead of twice, so equal bytes also show
  // that ffnn is the default and that the repeat count does not alter the output.
  EXPECT_EQ(ReadAll(Path("again.npy")), ReadAll(Path("output_ffnn.npy")));
}

// Every accepted encoding of one block gives the output that the engine computes in process.
TEST_F(HostToolTest, InputFilesReachTheNetworkIntact) {
  const std::vector<float> input = RandomBlock(NV_FFNN_INPUT_FLOATS, 5);
  std::vector<float> expected(NV_FFNN_OUTPUT_FLOATS);
  {
    // The engine uses two threads, as the tool does below, and ends with this block before any
    // child starts.
    orlune::NeuralVoice engine(2);
    ASSERT_TRUE(engine.RunFFNN(input.data(), expected.data()));
  }
  const std::string dict = ShapeDict("(50, 838)");
  WriteAll(Path("v1.npy"), Npy(dict, FloatBytes(input), 1));
  WriteAll(Path("v2.npy"), Npy(dict, FloatBytes(input), 2));
  WriteAll(Path("v3.npy"), Npy(dict, FloatBytes(input), 3));
  // numpy's other spellings: double quotes, key order, no trailing comma.
  WriteAll(Path("spelled.npy"),
           Npy("{\"shape\": (50,838), \"fortran_order\": False, \"descr\": \"<f4\"}",
               FloatBytes(input)));
  // No header at all: the file is just the 167600 bytes of floats.
  WriteAll(Path("raw.f32"), FloatBytes(input));
  for (const char* name : {"v1.npy", "v2.npy", "v3.npy", "spelled.npy", "raw.f32"}) {
    SCOPED_TRACE(name);
    const Result r = Run({"--input", name, "--output", "out.npy", "--threads", "2", "--repeat", "1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<float> out =
        ReadOutputNpy(ReadAll(Path("out.npy")), NV_FFNN_FRAMES, NV_FFNN_OUTPUT_VALUES);
    ASSERT_EQ(out.size(), expected.size());
    // Compares bits, not values within a tolerance, so one altered input byte or a different
    // computation would show.
    EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)), 0);
  }
}

// One line, ended by the only newline, with nothing a terminal would act on: no carriage return,
// escape or other byte outside printable ASCII.
void ExpectOnePrintableLine(const std::string& err) {
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "exactly one line: " << err;
  for (size_t i = 0; i + 1 < err.size(); ++i) {
    const auto byte = static_cast<unsigned char>(err[i]);
    EXPECT_TRUE(byte >= 0x20 && byte <= 0x7E) << "raw byte " << int{byte} << " at " << i;
  }
}

TEST_F(HostToolTest, BadInputsFailWithOneLine) {
  const std::string good = FloatBytes(std::vector<float>(NV_FFNN_INPUT_FLOATS, 0.5f));
  enum class Made { kFile, kNothing, kFifo, kDirectory };
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> extra_args;
    Made made = Made::kFile;
  };
  std::string truncated_header = Npy(ShapeDict("(50, 838)"), "");
  truncated_header.resize(40);
  const Case cases[] = {
      {"shape.npy", Npy(ShapeDict("(50, 837)"), good.substr(0, 50 * 837 * 4)), {}},
      {"flat.npy", Npy(ShapeDict("(41900,)"), good), {}},
      {"cnn1_shape.npy", Npy(ShapeDict("(50, 838)"), good), {"--network", "cnn1"}},
      {"f8.npy", Npy(ShapeDict("(50, 838)", "<f8"), good + good), {}},
      {"big_endian.npy", Npy(ShapeDict("(50, 838)", ">f4"), good), {}},
      {"fortran.npy", Npy(ShapeDict("(50, 838)", "<f4", "True"), good), {}},
      {"short_data.npy", Npy(ShapeDict("(50, 838)"), good.substr(0, good.size() - 4)), {}},
      {"long_data.npy", Npy(ShapeDict("(50, 838)"), good + "1234"), {}},
      {"truncated_header.npy", truncated_header, {}},
      {"garbled.npy", Npy("{'descr': '<f4', 'fortran_order': False, 'shape': (50, 838", good), {}},
      {"extra_key.npy", Npy("{'descr': '<f4', 'fortran_order': False, 'shape': (50, 838), 'x': 1}", good), {}},
      {"version4.npy", Npy(ShapeDict("(50, 838)"), good, 4), {}},
      {"short.raw", good.substr(0, 100), {}},
      // Header bytes that would move the cursor or clear the terminal's line if echoed raw.
      {"terminal_key.npy",
       Npy("{'descr': '<f4', 'fortran_order': False, 'shape': (50, 838), '\r\x1b[2Kok': 1}",
           good),
       {}},
      {"terminal_dtype.npy", Npy(ShapeDict("(50, 838)", "\x1b]0;title\x07\x9b<f4"), good), {}},
      {"missing.npy", "", {}, Made::kNothing},
      // Opening a FIFO for reading waits for a writer unless it is refused first.
      {"fifo.npy", "", {}, Made::kFifo},
      {"directory.npy", "", {}, Made::kDirectory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.made == Made::kFile) WriteAll(Path(c.name), c.bytes);
    if (c.made == Made::kFifo) {
      ASSERT_EQ(mkfifo(Path(c.name).c_str(), 0600), 0);
    }
    if (c.made == Made::kDirectory) {
      ASSERT_EQ(mkdir(Path(c.name).c_str(), 0700), 0);
    }
    std::vector<std::string> args = {"--input", c.name, "--output", "never.npy", "--repeat", "1"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    const Result r = Run(args);
    EXPECT_GT(r.exit_code, 0) << "must exit with failure, not crash";
    ExpectOnePrintableLine(r.err);
    EXPECT_NE(r.err.find(c.name), std::string::npos) << "names the file: " << r.err;
    EXPECT_FALSE(Exists(Path("never.npy")));
  }
}

TEST_F(HostToolTest, BadOptionsFailWithOneLine) {
  WriteAll(Path("not_a_library.so"), "plain text");
  const std::vector<std::vector<std::string>> cases = {
      {"--network", "durnn"},
      {"--threads", "0"},
      {"--threads", "-3"},
      {"--repeat", "many"},
      {"--repeat"},
      {"--frobnicate"},
      {"--network", "all", "--input", "x.npy"},
      {"--library", "./not_a_library.so"},
      // An empty value, as from an unset variable in a script, is not "not given".
      {"--input", ""},
      {"--output", ""},
      {"--input="},
      {"--library", ""},
      {"--fr\x1b[2K\robnicate"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " '" + args[1] + "'" : ""));
    const Result r = Run(args);
    EXPECT_GT(r.exit_code, 0);
    ExpectOnePrintableLine(r.err);
    EXPECT_FALSE(Exists(Path("output_ffnn.npy"))) << "a network ran";
  }
  const Result help = Run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--network"), std::string::npos);
}

}  // namespace
