// The compiled-network frame: buffer descriptors, block layout, argument and result slots.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "networks/compiled_function.h"
#include "networks/compiled_networks.h"

namespace orlune {
namespace {

// Checks the packed size-and-kind word, the buffer tables of three networks, the block that
// AllocateBufferBlock divides into slots, and the call from a network object into its graph. The
// expected numbers sit in Tables() and drive both the table test and the layout test. The run
// tests use a small descriptor with RecordingGraph as its body: message_to_set tells that graph
// whether to report an error, and seen keeps the pointers it was handed. Both are globals, so a
// run test has to put message_to_set in order before it runs the graph.
TEST(BufferDescriptorTest, DecodesSizeAndKind) {
  struct Case {
    uint64_t size_and_kind;
    uint64_t size;
    BufferKind kind;
  };
  // The low two bits hold the kind and the rest the size in bytes: 33 is 8 * 4 + 1, so 8 bytes of
  // Temporary, and 670402 is 167600 * 4 + 2, an Argument. Constant is 0 in those bits, OnStack 3.
  const Case cases[] = {{33, 8, BufferKind::Temporary},
                        {670402, 167600, BufferKind::Argument},
                        {16777216, 4194304, BufferKind::Constant},
                        {0x4000000, 16777216, BufferKind::Constant},
                        {0x320001, 819200, BufferKind::Temporary},
                        {(5 << 2) | 3, 5, BufferKind::OnStack}};
  for (const Case& c : cases) {
    const BufferDescriptor d{c.size_and_kind, -1};
    EXPECT_EQ(d.size(), c.size) << c.size_and_kind;
    EXPECT_EQ(d.kind(), c.kind) << c.size_and_kind;
    EXPECT_EQ(BufferDescriptor::Make(c.size, c.kind).size_and_kind, c.size_and_kind);
  }
}

// Multiples of 64, zero included, stay as they are and other sizes go up to the next one: 167600
// becomes 167616, which is 2619 * 64.
TEST(BufferDescriptorTest, Round64) {
  const uint64_t cases[][2] = {{8, 64},           {64, 64},           {65, 128}, {1, 64},
                               {167600, 167616}, {6448720, 6448768}, {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(round64(c[0]), c[1]) << c[0];
}

struct TableCase {
  const char* name;
  // A function, not a reference, so that the table test can call it twice and compare the
  // addresses.
  const NetworkDescriptor& (*descriptor)();
  uint64_t count;
  // Indices into the network's buffer table.
  int argument, output, result, scratch;
  // The two totals differ by the rounded argument slot: for FFNN, 1191680 - 1024064 = 167616.
  uint64_t block_mode0, block_other;
  // (buffer, offset in the block) in allocation mode 0
  std::vector<std::pair<int, uint64_t>> offsets;
  // Sizes before rounding; the tables with 137 buffers list only some of them.
  std::vector<std::pair<int, uint64_t>> sizes;
};

// Slots follow the buffer index, each rounded up to 64 bytes. In FFNN buffer 4 starts at 0, buffer
// 5 at 204800 and buffer 6 at 204800 + 167616 = 372416; the 8-byte result still takes 64, so
// buffer 7 starts at 372480, and its 819200 bytes end the block at 1191680.
std::vector<TableCase> Tables() {
  return {
      {"FFNN", &FFNNNetwork::StaticDescriptor, 8, 5, 4, 6, 7, 1191680, 1024064,
       {{4, 0}, {5, 204800}, {6, 372416}, {7, 372480}},
       {{0, 16777216}, {1, 16777216}, {2, 8388608}, {3, 6864896}, {4, 204800}, {5, 167600},
        {6, 8}, {7, 819200}}},
      {"CNN1", &CNN1Network::StaticDescriptor, 137, 2, 133, 135, 136, 10592832, 6472832,
       {{2, 0}, {133, 4120000}, {135, 4144000}, {136, 4144064}},
       {{0, 14766080}, {1, 4194304}, {2, 4120000}, {3, 1572864}, {4, 786432}, {5, 393216},
        {6, 98304}, {7, 49152}, {132, 49152}, {133, 24000}, {134, 10752}, {135, 8},
        {136, 6448720}}},
      {"CNN2", &CNN2Network::StaticDescriptor, 137, 5, 134, 135, 136, 19312064, 15996864,
       {{5, 0}, {134, 3315200}, {135, 3542400}, {136, 3542464}},
       {{0, 29704192}, {1, 16777216}, {2, 12582912}, {3, 12582912}, {4, 6291456}, {5, 3315200},
        {6, 1572864}, {7, 786432}, {132, 786432}, {133, 508928}, {134, 227200}, {135, 8},
        {136, 15769600}}},
  };
}

TEST(NetworkDescriptorTest, TablesMatchTheNetworks) {
  for (const TableCase& t : Tables()) {
    SCOPED_TRACE(t.name);
    const NetworkDescriptor& d = t.descriptor();
    EXPECT_EQ(d.buffer_count, t.count);
    EXPECT_EQ(d.argument_count, 1);
    EXPECT_EQ(d.variable_count, 0);
    EXPECT_EQ(d.result_buffer, t.result);
    EXPECT_EQ(d.argument_buffers[0], t.argument);
    EXPECT_EQ(d.profile_info, nullptr);
    EXPECT_EQ(d.profile_counter_count, 0u);
    EXPECT_NE(d.graph, nullptr);
    for (const auto& [buffer, size] : t.sizes) EXPECT_EQ(d.buffer_descriptors[buffer].size(), size) << buffer;
    for (uint64_t i = 0; i < d.buffer_count; ++i) {
      const BufferDescriptor& e = d.buffer_descriptors[i];
      const int index = static_cast<int>(i);
      const bool temporary = index == t.output || index == t.result || index == t.scratch;
      // Whatever the row does not name as argument, output, result or scratch must be a constant,
      // so a wrong index in the row fails here too.
      const BufferKind expected = index == t.argument ? BufferKind::Argument
                                  : temporary         ? BufferKind::Temporary
                                                      : BufferKind::Constant;
      EXPECT_EQ(e.kind(), expected) << i;
      EXPECT_EQ(e.argument_number, index == t.argument ? 0 : -1) << i;
    }
    // One record per class, shared by every object.
    EXPECT_EQ(&t.descriptor(), &d);
  }
}

// Sum of rounded sizes of the entries that get storage, as the block must hold.
uint64_t StorageBytes(const NetworkDescriptor& d, bool with_arguments) {
  uint64_t total = 0;
  for (uint64_t i = 0; i < d.buffer_count; ++i) {
    const BufferKind k = d.buffer_descriptors[i].kind();
    if (k == BufferKind::Temporary || (k == BufferKind::Argument && with_arguments)) {
      // Each size is rounded by itself, not the sum, because every slot starts on a 64-byte
      // boundary.
      total += round64(d.buffer_descriptors[i].size());
    }
  }
  return total;
}

TEST(BufferBlockTest, LayoutInBothAllocationModes) {
  for (const TableCase& t : Tables()) {
    SCOPED_TRACE(t.name);
    const NetworkDescriptor& d = t.descriptor();
    for (const bool with_arguments : {true, false}) {
      // The slots start as a non-null pointer, so a null counted below was written by the
      // allocator.
      std::vector<void*> buffers(d.buffer_count, reinterpret_cast<void*>(1));
      void* block = AllocateBufferBlock(d.buffer_descriptors, d.buffer_count, with_arguments,
                                        buffers.data());
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
      // This total comes from the descriptors alone; where the allocator really puts the slots is
      // checked by the offsets below.
      EXPECT_EQ(StorageBytes(d, with_arguments), with_arguments ? t.block_mode0 : t.block_other);
      const auto* base = static_cast<unsigned char*>(block);
      int nulls = 0;
      for (uint64_t i = 0; i < d.buffer_count; ++i) nulls += buffers[i] == nullptr;
      // Output, result and scratch get storage in both modes, the argument only in the first;
      // constants stay null.
      EXPECT_EQ(nulls, static_cast<int>(d.buffer_count) - (with_arguments ? 4 : 3));
      if (with_arguments) {
        for (const auto& [buffer, offset] : t.offsets) {
          EXPECT_EQ(static_cast<unsigned char*>(buffers[buffer]) - base,
                    static_cast<std::ptrdiff_t>(offset))
              << buffer;
        }
      } else {
        EXPECT_EQ(buffers[t.argument], nullptr);
        EXPECT_EQ(buffers[t.output], base);  // everything after the argument moves down
      }
      // The last buffer ends exactly at the block's end: write its final byte.
      static_cast<unsigned char*>(buffers[t.scratch])[d.buffer_descriptors[t.scratch].size() - 1] = 1;
      FreeBufferBlock(block);
    }
  }
}

// Constant and OnStack entries take no storage and a Temporary of size 0 adds none, so the total
// is 0. The slots start non-null to show that they are cleared even without a block.
TEST(BufferBlockTest, NoStorageYieldsNoBlock) {
  const BufferDescriptor table[] = {BufferDescriptor::Make(64, BufferKind::Constant),
                                    BufferDescriptor::Make(128, BufferKind::OnStack),
                                    BufferDescriptor::Make(0, BufferKind::Temporary)};
  void* buffers[3] = {&buffers, &buffers, &buffers};
  EXPECT_EQ(AllocateBufferBlock(table, 3, true, buffers), nullptr);
  for (void* b : buffers) EXPECT_EQ(b, nullptr);
  FreeBufferBlock(nullptr);  // ignored
}

TEST(CompiledFunctionTest, ObjectsShareTheDescriptorButOwnTheirBlocks) {
  FFNNNetwork a, b;
  EXPECT_EQ(a.buffer_descriptors(), b.buffer_descriptors());
  EXPECT_NE(a.buffers(), b.buffers());
  EXPECT_NE(a.buffer_block(), b.buffer_block());
  EXPECT_EQ(a.run_options().intra_op_thread_pool(), nullptr);
  EXPECT_EQ(a.buffers()[5], static_cast<unsigned char*>(a.buffer_block()) + 204800);
  // A nonzero mode leaves the argument out of the block, so its slot stays null.
  FFNNNetwork no_arguments(1);
  EXPECT_EQ(no_arguments.buffers()[5], nullptr);
  EXPECT_EQ(no_arguments.buffers()[4], no_arguments.buffer_block());
}

// A graph body for the frame's own tests: records what it was handed.
struct Seen {
  void* result = nullptr;
  void** buffers = nullptr;
  // Starts non-null, so a null here can only come from a call to the graph.
  const void** arguments = reinterpret_cast<const void**>(1);
  const void* argument = nullptr;
};
Seen seen;
const char* message_to_set = nullptr;

void RecordingGraph(void* result, const GraphRunOptions*, const void** arguments, void** buffers,
                    GraphStatus* status, int64_t*) {
  // The braces fill the fields in declared order; buffers[1] is the argument slot of kTestTable.
  seen = {result, buffers, arguments, buffers[1]};
  *static_cast<void**>(buffers[2]) = buffers[3];  // the result tuple names the output
  if (message_to_set != nullptr) status->message = message_to_set;
}

// The argument's 40 bytes are ten floats, buffer 2 holds one 8-byte pointer, and buffer 3 is the
// output it points to.
const BufferDescriptor kTestTable[] = {BufferDescriptor::Make(256, BufferKind::Constant),
                                       BufferDescriptor::Make(40, BufferKind::Argument, 0),
                                       BufferDescriptor::Make(8, BufferKind::Temporary),
                                       BufferDescriptor::Make(100, BufferKind::Temporary)};
const int32_t kTestArguments[] = {1};

// The pointers lead to arrays at namespace scope, so they stay valid in the returned copy.
NetworkDescriptor TestDescriptor() {
  NetworkDescriptor d;
  d.graph = RecordingGraph;
  d.buffer_descriptors = kTestTable;
  d.buffer_count = 4;
  d.argument_buffers = kTestArguments;
  d.argument_count = 1;
  d.result_buffer = 2;
  return d;
}

TEST(CompiledFunctionTest, RunPassesBuffersAndReadsTheResultTuple) {
  const NetworkDescriptor d = TestDescriptor();
  XlaCompiledCpuFunction f(d, 0);
  // Left unset on purpose: only the addresses are compared, and the graph reads no floats.
  float first[10], second[10];
  f.SetArgumentBuffer(0, first);
  f.SetArgumentBuffer(0, second);  // the later pointer wins
  message_to_set = nullptr;
  ASSERT_TRUE(f.RunCompiledGraph());
  EXPECT_EQ(seen.argument, second);
  EXPECT_EQ(seen.result, f.buffers()[2]);
  EXPECT_EQ(seen.buffers, f.buffers());
  EXPECT_EQ(seen.arguments, nullptr);
  EXPECT_EQ(f.buffers()[0], nullptr);
  // The descriptor names only buffer 2 as the result, so buffer 3 can be found only through the
  // pointer the graph stored there.
  EXPECT_EQ(f.ResultBuffer(0), f.buffers()[3]);
}

TEST(CompiledFunctionTest, AnyStatusMessageFailsTheRun) {
  const NetworkDescriptor d = TestDescriptor();
  XlaCompiledCpuFunction f(d, 0);
  // The empty text shows that a non-null message pointer means failure, whatever its length.
  for (const char* message : {"", "broken"}) {
    message_to_set = message;
    EXPECT_FALSE(f.RunCompiledGraph()) << '"' << message << '"';
  }
  // Clears the global for later tests; the same object must then succeed, so a failure does not
  // stick to it.
  message_to_set = nullptr;
  EXPECT_TRUE(f.RunCompiledGraph());
}

TEST(CompiledFunctionTest, RunWithoutDeviceAborts) {
  FFNNNetwork ffnn;
  // 50 * 838 floats, the 167600 bytes of FFNN's argument.
  std::vector<float> input(41900, 1.0f);
  ffnn.SetArgumentBuffer(0, input.data());
  EXPECT_DEATH(ffnn.RunCompiledGraph(),
               "^tensorflow/compiler/xla/service/cpu/runtime_matmul:69 Failed "
               "XLA_LIGHTWEIGHT_QCHECK run_options->intra_op_thread_pool\\(\\) != nullptr\n");
}

}  // namespace
}  // namespace orlune
