// The one failure of the runtime entries: a network run without a device. It writes one line to
// standard error and ends the process; nothing returns to the graph.
#pragma once

#include "networks/graph_run_options.h"

namespace orlune {

[[noreturn]] void RuntimeCheckFailed(const char* source_path, int line, const char* condition);

// The device named by run_options, or the check line for `source_path`:`line` and abort.
inline const IntraOpDevice& RequireDevice(const GraphRunOptions* run_options,
                                          const char* source_path, int line) {
  if (run_options->intra_op_thread_pool() == nullptr) {
    RuntimeCheckFailed(source_path, line, "run_options->intra_op_thread_pool() != nullptr");
  }
  return *run_options->intra_op_thread_pool();
}

}  // namespace orlune
