// The largest single allocation through operator new while a probe lives, to show that a size
// a peer claims is never allocated on trust. The test binary's operator new is replaced for it.
#pragma once

#include <cstddef>

namespace hostagent::nats {

class AllocProbe {
 public:
  AllocProbe();   // starts tracking from zero
  ~AllocProbe();  // stops
  AllocProbe(const AllocProbe&) = delete;
  AllocProbe& operator=(const AllocProbe&) = delete;
  size_t Largest() const;
};

}  // namespace hostagent::nats
