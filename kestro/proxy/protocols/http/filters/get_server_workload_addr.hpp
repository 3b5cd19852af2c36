#pragma once

// Where a response came from: the server workload's end of the connection that carried it.

#include <boost/asio/ip/tcp.hpp>
#include <optional>

#include "kestro/proxy/protocols/http/workload_message.hpp"

namespace kestro::proxy::protocols::http::filters {

class GetServerWorkloadAddr {
 public:
  virtual ~GetServerWorkloadAddr() = default;
  // The remote address of the connection that carried `response`; none for a response that no
  // connection carried (the engine's own answers).
  virtual std::optional<boost::asio::ip::tcp::endpoint> get_server_workload_addr(
      const HttpResponse& response) const = 0;
};

// Reads the address that forwarding records on every response it returns. It holds no state;
// one object serves every task (instance()).
class ResponseServerWorkloadAddr final : public GetServerWorkloadAddr {
 public:
  static const ResponseServerWorkloadAddr& instance();

  std::optional<boost::asio::ip::tcp::endpoint> get_server_workload_addr(
      const HttpResponse& response) const override {
    return response.remote_addr;
  }
};

}  // namespace kestro::proxy::protocols::http::filters
