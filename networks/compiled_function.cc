/*
 * Gives a network object its working memory and runs its graph over it. The constructor turns the
 * static buffer table into a table of pointers into one block, and each run hands that pointer
 * table to the graph. With a nonzero allocation mode the argument entries start out null, so
 * SetArgumentBuffer has to come before a run that reads them. The object owns the block, the
 * pointer table and the counters, but only points at the descriptor's tables.
 */
#include "networks/compiled_function.h"

#include <cstdlib>
#include <memory>
#include <new>

namespace orlune {

namespace {

bool GetsStorage(BufferKind kind, bool allocate_arguments) {
  return kind == BufferKind::Temporary || (kind == BufferKind::Argument && allocate_arguments);
}

}  // namespace

void* AllocateBufferBlock(const BufferDescriptor* table, uint64_t count, bool allocate_arguments,
                          void** buffers) {
  // Both passes must pick and round entries alike, or slices would overrun the block. Sizes 100
  // and 64 give a total of 128 + 64 = 192 and slices at 0 and 128.
  uint64_t total = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (GetsStorage(table[i].kind(), allocate_arguments)) total += round64(table[i].size());
  }
  void* block = nullptr;
  if (total != 0) {
    block = std::aligned_alloc(64, total);  // total is a multiple of 64
    if (block == nullptr) throw std::bad_alloc();
  }
  auto* position = static_cast<unsigned char*>(block);
  for (uint64_t i = 0; i < count; ++i) {
    if (GetsStorage(table[i].kind(), allocate_arguments)) {
      buffers[i] = position;
      position += round64(table[i].size());
    } else {
      buffers[i] = nullptr;
    }
  }
  return block;
}

void FreeBufferBlock(void* block) { std::free(block); }

XlaCompiledCpuFunction::XlaCompiledCpuFunction(const NetworkDescriptor& descriptor,
                                               int32_t allocation_mode)
    : graph_(descriptor.graph),
      result_buffer_(descriptor.result_buffer),
      buffers_(new void*[descriptor.buffer_count]),
      buffer_descriptors_(descriptor.buffer_descriptors),
      argument_buffers_(descriptor.argument_buffers),
      argument_count_(static_cast<int32_t>(descriptor.argument_count)),
      variable_count_(static_cast<int32_t>(descriptor.variable_count)),
      argument_labels_(descriptor.argument_labels),
      variable_labels_(descriptor.variable_labels),
      result_labels_(descriptor.result_labels),
      shape_info_(descriptor.shape_info),
      profile_info_(descriptor.profile_info) {
  // A constructor that throws never reaches its destructor, so this guard frees the pointer table
  // if an allocation below fails.
  std::unique_ptr<void*[]> buffers_guard(buffers_);
  buffer_block_ = AllocateBufferBlock(descriptor.buffer_descriptors, descriptor.buffer_count,
                                      allocation_mode == 0, buffers_);
  if (profile_info_ != nullptr) {
    try {
      profile_counts_ = new int64_t[descriptor.profile_counter_count]();
    } catch (...) {
      // The guard covers only the pointer table; the block has to be released by hand.
      FreeBufferBlock(buffer_block_);
      throw;
    }
  }
  buffers_guard.release();
}

XlaCompiledCpuFunction::~XlaCompiledCpuFunction() {
  FreeBufferBlock(buffer_block_);
  delete[] buffers_;
  delete[] profile_counts_;
}

bool XlaCompiledCpuFunction::RunCompiledGraph() {
  // A fresh status for each run keeps an earlier failure from carrying over.
  GraphStatus status;  // released on every path, an exception included
  graph_(buffers_[result_buffer_], &run_options_, nullptr, buffers_, &status, profile_counts_);
  return !status.message.has_value();
}

}  // namespace orlune
