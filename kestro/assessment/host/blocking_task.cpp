#include "kestro/assessment/host/blocking_task.hpp"

#include <exception>
#include <string>

#include "kestro/core/runtime.hpp"

namespace kestro::assessment {

boost::asio::awaitable<core::Result<void>> run_blocking_task(std::function<void()> work) {
  std::string failure;
  try {
    co_await core::run_blocking(std::move(work));
  } catch (const std::exception& e) {
    failure = std::string("the blocking task failed: ") + e.what();
  } catch (...) {
    failure = "the blocking task failed";
  }
  if (!failure.empty()) {
    co_return core::fail(failure);
  }
  co_return core::Result<void>();
}

}  // namespace kestro::assessment
