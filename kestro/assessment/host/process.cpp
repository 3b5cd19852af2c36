#include "kestro/assessment/host/process.hpp"

#include "kestro/core/log.hpp"

namespace kestro::assessment::host::process {

std::string format_socket_address(const boost::asio::ip::tcp::endpoint& address) {
  std::string port = std::to_string(address.port());
  if (address.address().is_v6()) {
    return "[" + address.address().to_string() + "]:" + port;
  }
  return address.address().to_string() + ":" + port;
}

boost::asio::awaitable<core::Result<ProcessAssessment>> get_process_assessment(
    boost::asio::ip::tcp::endpoint client_address) {
  KESTRO_INFO("kestro_assessment::host::process", "Getting process assessment for {}",
              format_socket_address(client_address));
  co_return core::fail("unsupported os or distribution for process assessment");
}

}  // namespace kestro::assessment::host::process
