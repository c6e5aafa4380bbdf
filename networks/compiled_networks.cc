/*
 * Builds the records that describe three compiled networks: a graph function, a table of buffer
 * sizes and kinds, and the numbers of the argument and result buffers. A network object's
 * constructor calls StaticDescriptor, which on first use calls the matching Make function; that
 * one obtains the buffer table and hands it to BuildDescriptor. Records and tables stay in place
 * until the process ends, because records point into the tables and all objects of a network class
 * share one record.
 */
#include "networks/compiled_networks.h"

namespace orlune {

namespace {

// Stores the table and argument_buffers pointers without copying what they point at, so both must
// have static storage. argument_buffers needs at least one entry, as the argument count is fixed
// at 1.
NetworkDescriptor* BuildDescriptor(GraphFunction graph, const BufferDescriptor* table,
                                   uint64_t count, const int32_t* argument_buffers,
                                   int64_t result_buffer) {
  auto* descriptor = new NetworkDescriptor{};
  descriptor->graph = graph;
  descriptor->buffer_descriptors = table;
  descriptor->buffer_count = count;
  descriptor->argument_buffers = argument_buffers;
  descriptor->argument_count = 1;
  descriptor->variable_count = 0;
  descriptor->result_buffer = result_buffer;
  return descriptor;
}

constexpr int32_t kFFNNArgumentBuffers[] = {ffnn_buffers::kInput};
constexpr int32_t kCNN1ArgumentBuffers[] = {cnn1_buffers::kInput};
constexpr int32_t kCNN2ArgumentBuffers[] = {cnn2_buffers::kInput};

using K = BufferKind;

// Fills a convolutional table: the like core kernels 7 to 132 form one row.
template <size_t N>
void FillConvolutionalTable(BufferDescriptor (&table)[N], const uint64_t (&head)[7][2],
                            uint64_t core_kernel_bytes, const uint64_t (&tail)[4][2],
                            int argument_index) {
  // The row numbered argument_index gets parameter number 0 and the others get -1. In both callers
  // it is also the only row of kind 2: row 2 for CNN1, row 5 for CNN2.
  auto entry = [&](uint64_t bytes, uint64_t kind, int index) {
    const auto k = static_cast<K>(kind);
    return BufferDescriptor::Make(bytes, k, index == argument_index ? 0 : -1);
  };
  for (int i = 0; i < 7; ++i) table[i] = entry(head[i][0], head[i][1], i);
  // With 7 head rows, 126 core rows and 4 tail rows the loops write rows 0 to 136 whatever N is,
  // so the table needs at least 137 entries. The 126 rows match nine core layers of 14
  // convolutions.
  for (int i = 7; i <= 132; ++i) table[i] = entry(core_kernel_bytes, 0, i);
  for (int i = 0; i < 4; ++i) table[133 + i] = entry(tail[i][0], tail[i][1], 133 + i);
}

}  // namespace

NetworkDescriptor* MakeFFNNDescriptor() {
  static const BufferDescriptor* const table = [] {
    // The array is static so that the pointer stays valid after the lambda returns; the static
    // pointer outside makes the fill run once, even if several threads arrive together.
    static BufferDescriptor entries[ffnn_buffers::kCount];
    entries[0] = BufferDescriptor::Make(16777216, K::Constant);
    entries[1] = BufferDescriptor::Make(16777216, K::Constant);
    entries[2] = BufferDescriptor::Make(8388608, K::Constant);
    entries[3] = BufferDescriptor::Make(6864896, K::Constant);
    entries[4] = BufferDescriptor::Make(204800, K::Temporary);
    entries[5] = BufferDescriptor::Make(167600, K::Argument, 0);
    entries[6] = BufferDescriptor::Make(8, K::Temporary);
    entries[7] = BufferDescriptor::Make(819200, K::Temporary);
    return entries;
  }();
  return BuildDescriptor(FFNNGraph, table, ffnn_buffers::kCount, kFFNNArgumentBuffers,
                         ffnn_buffers::kResult);
}

const BufferDescriptor* CNN1BufferDescriptors() {
  static const BufferDescriptor* const table = [] {
    static BufferDescriptor entries[cnn1_buffers::kCount];
    constexpr uint64_t head[7][2] = {{14766080, 0}, {4194304, 0}, {4120000, 2}, {1572864, 0},
                                     {786432, 0},   {393216, 0},  {98304, 0}};
    constexpr uint64_t tail[4][2] = {{24000, 1}, {10752, 0}, {8, 1}, {6448720, 1}};
    FillConvolutionalTable(entries, head, 49152, tail, cnn1_buffers::kInput);
    return entries;
  }();
  return table;
}

const BufferDescriptor* CNN2BufferDescriptors() {
  static const BufferDescriptor* const table = [] {
    static BufferDescriptor entries[cnn2_buffers::kCount];
    constexpr uint64_t head[7][2] = {{29704192, 0}, {16777216, 0}, {12582912, 0}, {12582912, 0},
                                     {6291456, 0},  {3315200, 2},  {1572864, 0}};
    // Row 133 is the output kernel here but the output block in CNN1, and row 134 the reverse, so
    // the tail must follow the order in cnn2_buffers.
    constexpr uint64_t tail[4][2] = {{508928, 0}, {227200, 1}, {8, 1}, {15769600, 1}};
    FillConvolutionalTable(entries, head, 786432, tail, cnn2_buffers::kInput);
    return entries;
  }();
  return table;
}

NetworkDescriptor* MakeCNN1Descriptor() {
  return BuildDescriptor(CNN1Graph, CNN1BufferDescriptors(), cnn1_buffers::kCount,
                         kCNN1ArgumentBuffers, cnn1_buffers::kResult);
}

NetworkDescriptor* MakeCNN2Descriptor() {
  return BuildDescriptor(CNN2Graph, CNN2BufferDescriptors(), cnn2_buffers::kCount,
                         kCNN2ArgumentBuffers, cnn2_buffers::kResult);
}

const NetworkDescriptor& QZ_FFNN_vk_Rb7Tq2Lm9HxWc4Ns20221226053303::StaticDescriptor() {
  static const NetworkDescriptor* const descriptor = MakeFFNNDescriptor();
  return *descriptor;
}
const NetworkDescriptor& QZ_CNN1_vk_Rb7Tq2Lm9HxWc4Ns20221226053303::StaticDescriptor() {
  static const NetworkDescriptor* const descriptor = MakeCNN1Descriptor();
  return *descriptor;
}
const NetworkDescriptor& QZ_CNN2_vk_Rb7Tq2Lm9HxWc4Ns20221226053303::StaticDescriptor() {
  static const NetworkDescriptor* const descriptor = MakeCNN2Descriptor();
  return *descriptor;
}

}  // namespace orlune
