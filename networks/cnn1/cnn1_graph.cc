#include "networks/compiled_networks.h"

namespace orlune {

// The first convolutional network is not evaluated by this build yet: a run fails cleanly and
// leaves the output untouched.
void CNN1Graph(void* /*result*/, const GraphRunOptions* /*run_options*/,
               const void** /*arguments*/, void** /*buffers*/, GraphStatus* status,
               int64_t* /*profile_counts*/) {
  status->message = "CNN1 is not available in this build";
}

}  // namespace orlune
