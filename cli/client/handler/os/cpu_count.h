// The number of CPUs this process may run on, fixed once at start.
#pragma once

#include <cstdint>

namespace hostagent::handler {

// The CPUs in the calling thread's affinity mask right now (an 8192-byte mask); 1 when the
// call fails or the mask is empty.
int64_t CountAffinityCPUs();

// Takes the count. Call once at start, before any thread exists; later changes of the affinity
// are then not seen.
void InitCPUCount();

// The count taken by InitCPUCount (or, if that was never called, on the first call of this
// function). Never re-read.
int64_t CPUCount();

}  // namespace hostagent::handler
