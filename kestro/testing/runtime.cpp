#include "kestro/testing/runtime.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

namespace kestro::testing {
namespace {

class RuntimeEnvironment final : public ::testing::Environment {
 public:
  core::Runtime& runtime() {
    std::lock_guard lock(mutex_);
    if (!runtime_) runtime_ = std::make_unique<core::Runtime>(1);
    return *runtime_;
  }

  // Stops the worker and joins it while the process is still running normally.
  void TearDown() override {
    std::lock_guard lock(mutex_);
    runtime_.reset();
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<core::Runtime> runtime_;
};

// Registered when this file is linked in, that is, when a test uses test_runtime(); GoogleTest
// owns the environment from here on.
RuntimeEnvironment* const environment =
    static_cast<RuntimeEnvironment*>(::testing::AddGlobalTestEnvironment(new RuntimeEnvironment));

}  // namespace

core::Runtime& test_runtime() { return environment->runtime(); }

}  // namespace kestro::testing
