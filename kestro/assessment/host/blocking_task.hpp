#pragma once

// Runs a blocking platform read (registry, COM, WMI) as one task on the runtime's blocking pool.
// A task that ends abnormally (it throws) reaches the awaiting caller as an ordinary error instead
// of unwinding through the assessment.

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "kestro/core/result.hpp"

namespace kestro::assessment {

boost::asio::awaitable<core::Result<void>> run_blocking_task(std::function<void()> work);

}  // namespace kestro::assessment
