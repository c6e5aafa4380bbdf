#include "networks/weights/weight_data.h"

// Defined by the embedded blob (weight_data.S); reached only through Data(), from code compiled
// position-independent, so every user reads the one mapped copy.
extern "C" const unsigned char nv_weight_data[];

namespace orlune::weights {

const unsigned char* Data() { return nv_weight_data; }

}  // namespace orlune::weights
