#pragma once
// The HTTP message that the filters of one request change: the client workload's request while
// the request chain runs, then the response that goes back to it.
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/proxy/protocols/http/body.hpp"
#include "kestro/proxy/protocols/http/message_head.hpp"
#include "kestro/proxy/protocols/shared/stream.hpp"
#include "kestro/proxy/protocols/shared/tunnel_stop.hpp"

namespace kestro::proxy::protocols::http {

namespace beast_http = boost::beast::http;

// A request: its head as received (method, target, version, header fields in order) with the
// steps' changes, and its body.
struct HttpRequest {
  MessageHead head;
  Body body;
};

// Takes over a client workload's connection once the response that carries it has been written
// (an accepted CONNECT). The stream holds, in front of its unread bytes, every byte that the
// server had read past the request. The tunnel keeps `stop` while it lasts: through it the owner
// of the connection ends the tunnel at a stop, and learns when it has ended.
class ConnectionTakeover {
 public:
  virtual ~ConnectionTakeover() = default;
  virtual void take_over(shared::ProxyStream stream, std::shared_ptr<shared::TunnelStop> stop) = 0;
};

struct HttpResponse {
  // The status line and fields as received (or as the engine made them) with the steps' changes.
  MessageHead head{200u};
  Body body;
  // The server workload's address on the connection that carried its response; none on the
  // engine's own answers. The connection's local address is not kept: nothing reads it, and
  // asking the socket for it costs a system call per request.
  std::optional<boost::asio::ip::tcp::endpoint> remote_addr;
  // Set when the connection changes hands after this response.
  std::unique_ptr<ConnectionTakeover> takeover;
};

struct WorkloadMessage {
  std::optional<HttpRequest> request;
  std::optional<HttpResponse> response;
};

// "HTTP/1.0", "HTTP/1.1", … for Beast's version number (10, 11, …) written into `buffer`, without
// formatting or allocating.
std::string_view put_http_version_text(std::array<char, 16>& buffer, unsigned version);

}  // namespace kestro::proxy::protocols::http
