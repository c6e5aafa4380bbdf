// The frame of an ahead-of-time compiled network: its static description (descriptor, buffer
// table) and the object that owns one network's working memory and runs its graph body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "networks/graph_run_options.h"

namespace orlune {

enum class BufferKind : uint64_t {
  Constant = 0,   // weight data, read in place; no run-time storage
  Temporary = 1,  // a slice of the object's buffer block
  Argument = 2,   // a block slice in allocation mode 0, else null until SetArgumentBuffer
  OnStack = 3,    // never stored
};

// One buffer of a network: its byte size shifted left by 2, ORed with its kind.
struct BufferDescriptor {
  uint64_t size_and_kind;
  int64_t argument_number;  // 0 for the network's argument, -1 elsewhere

  constexpr uint64_t size() const { return size_and_kind >> 2; }
  constexpr BufferKind kind() const { return static_cast<BufferKind>(size_and_kind & 3); }
  static constexpr BufferDescriptor Make(uint64_t size, BufferKind kind, int64_t argument = -1) {
    return BufferDescriptor{(size << 2) | static_cast<uint64_t>(kind), argument};
  }
};
static_assert(sizeof(BufferDescriptor) == 16, "two 8-byte words");

// The least multiple of 64 not below size; 0 for 0.
constexpr uint64_t round64(uint64_t size) { return ((size - 1) & ~uint64_t{63}) + 64; }

// Status of one run: a graph reports failure by leaving a message, even an empty one.
struct GraphStatus {
  std::optional<std::string> message;
};

// A compiled network's body. Runs on the calling thread; hands products and convolutions to
// the runtime entries with run_options unchanged.
using GraphFunction = void (*)(void* result, const GraphRunOptions* run_options,
                               const void** arguments, void** buffers, GraphStatus* status,
                               int64_t* profile_counts);

struct NetworkDescriptor {
  GraphFunction graph = nullptr;
  const BufferDescriptor* buffer_descriptors = nullptr;
  uint64_t buffer_count = 0;
  const int32_t* argument_buffers = nullptr;
  int64_t argument_count = 0;
  int64_t variable_count = 0;
  int64_t result_buffer = 0;
  const void* argument_labels = nullptr;
  const void* variable_labels = nullptr;
  const void* result_labels = nullptr;
  const void* shape_info = nullptr;
  const void* profile_info = nullptr;
  uint64_t profile_counter_count = 0;
};
static_assert(sizeof(NetworkDescriptor) == 13 * 8, "thirteen 8-byte fields");

// Gives every Temporary entry (and every Argument entry when allocate_arguments is set) a
// 64-byte-aligned slice of one block, in table order, and every other entry null. Returns the
// block, or null when no entry needs storage. Throws std::bad_alloc when the block cannot be had.
void* AllocateBufferBlock(const BufferDescriptor* table, uint64_t count, bool allocate_arguments,
                          void** buffers);
// Releases a block from AllocateBufferBlock; null is ignored.
void FreeBufferBlock(void* block);

// One network object: owns its buffer table and working block, built from a descriptor that
// lives for the whole process. Not thread-safe: runs of one object must not overlap.
class XlaCompiledCpuFunction {
 public:
  XlaCompiledCpuFunction(const NetworkDescriptor& descriptor, int32_t allocation_mode);
  virtual ~XlaCompiledCpuFunction();
  XlaCompiledCpuFunction(const XlaCompiledCpuFunction&) = delete;
  XlaCompiledCpuFunction& operator=(const XlaCompiledCpuFunction&) = delete;

  // Points argument `index` at caller-owned storage of at least the argument's size.
  void SetArgumentBuffer(int index, void* data) { buffers_[argument_buffers_[index]] = data; }
  // Runs the graph on the current buffers; true unless the graph left a status message.
  bool RunCompiledGraph();
  // The address stored at position `index` of the result tuple.
  void* ResultBuffer(int index) const {
    return static_cast<void* const*>(buffers_[result_buffer_])[index];
  }

  GraphRunOptions& run_options() { return run_options_; }
  const GraphRunOptions& run_options() const { return run_options_; }
  void** buffers() const { return buffers_; }
  void* buffer_block() const { return buffer_block_; }
  const BufferDescriptor* buffer_descriptors() const { return buffer_descriptors_; }

 private:
  GraphFunction graph_;
  int64_t result_buffer_;
  void** buffers_;
  const BufferDescriptor* buffer_descriptors_;
  const int32_t* argument_buffers_;
  int32_t argument_count_;
  int32_t variable_count_;
  void* buffer_block_ = nullptr;
  int64_t* profile_counts_ = nullptr;
  GraphRunOptions run_options_;
  const void* argument_labels_;
  const void* variable_labels_;
  const void* result_labels_;
  const void* shape_info_;
  const void* profile_info_;
};

// Stores the engine's device in a network's run options; every later run computes on it.
inline GraphRunOptions& attach_intra_op_thread_pool(GraphRunOptions& run_options,
                                                    const IntraOpDevice* device) {
  run_options.set_intra_op_thread_pool(device);
  return run_options;
}

}  // namespace orlune
