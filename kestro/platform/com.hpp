#pragma once

// COM initialisation for the calling thread, which every WMI read needs first on Windows. This
// platform has no COM, so the production hook succeeds without doing anything; tests substitute
// one that fails.

#include "kestro/core/result.hpp"

namespace kestro::platform {

class ComInitialising {
 public:
  virtual ~ComInitialising() = default;
  // Prepares COM (multithreaded apartment and process security) for the calling thread. A
  // failure leaves nothing recorded, so the next call on the thread tries again.
  virtual core::Result<void> initialize_for_thread() = 0;
};

class NoopComInitializer final : public ComInitialising {
 public:
  core::Result<void> initialize_for_thread() override { return {}; }
};

// The process-wide hook used by the production readers.
ComInitialising& com_initializer();

}  // namespace kestro::platform
