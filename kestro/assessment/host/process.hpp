#pragma once

// Process facts about the client workload at the other end of a connection (log target
// kestro_assessment::host::process). This platform has no way to find the process that owns a
// connection, so the assessment always ends with "unsupported os or distribution for process
// assessment".

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "kestro/assessment/host/host_assessment.hpp"
#include "kestro/core/result.hpp"

namespace kestro::assessment::host::process {

// "192.0.2.10:50512", "[2001:db8::1]:50512".
std::string format_socket_address(const boost::asio::ip::tcp::endpoint& address);

boost::asio::awaitable<core::Result<ProcessAssessment>> get_process_assessment(
    boost::asio::ip::tcp::endpoint client_address);

}  // namespace kestro::assessment::host::process
