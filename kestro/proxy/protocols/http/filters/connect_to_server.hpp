#pragma once
// Forwarding, which ends the request steps: sends the request to the server workload at its
// destination (the one decided for it, see shared::DestinationDecision), over a new TCP or TLS
// connection, and puts the server workload's response
// into the message. When no response can be had, the client workload gets 504 with an empty body.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string_view>

#include "kestro/core/result.hpp"
#include "kestro/proxy/protocols/http/filter_chain.hpp"

namespace kestro::proxy::protocols::http::filters {

// Sends a request on and leaves the answer in the message: the seam of forwarding.
class RequestSender {
 public:
  virtual ~RequestSender() = default;
  // Takes the request out of `message` and leaves the server workload's response, or the
  // engine's 504, in it.
  virtual boost::asio::awaitable<void> send_out_request(WorkloadMessage& message,
                                                        shared::BaseContext& context) = 0;
};

struct ForwardingLimits {
  // Name lookup, TCP connect and, for https, the TLS handshake.
  std::chrono::steady_clock::duration connect = std::chrono::seconds(30);
  // When that limit started counting, if before forwarding (an earlier lookup of the name).
  std::optional<std::chrono::steady_clock::time_point> connect_start;
  // Each read or write on the connection that makes no progress.
  std::chrono::steady_clock::duration progress = std::chrono::seconds(120);
};

// The forwarding that ends the engine's chains: one request on a new connection, no pool, no
// redirects, HTTP/1.1. The request goes out in origin form with its header fields as they are; its
// body and the response's body stream through without being held whole. Server certificates are
// checked against the process-wide trust anchors, with SNI and a check of the destination's host
// name (or IP address); a name that cannot be set for that check fails the handshake.
// The request asks the server workload to close the connection after its answer ("Connection:
// close"), and the answer's own "close" token, which concerns that connection alone, is left out of
// the response. The response records the server workload's address; its body keeps the connection
// open until read. Once nothing more is to be read from the client workload (at once for a request
// whose body is in hand, else when its body has been sent) until the response head has come, the
// context's client watch watches the client's connection (see shared::ClientWatch).
//
// A failure's text names the step that failed: "error trying to connect: ", "error sending the
// request: ", "error waiting for the response head: " or "error reading the response head: ",
// and for a time-out "operation timed out after 30 s" (connect) or "operation timed out after
// 120 s without progress". The body's reads fail with "error reading a body from connection: ".
// The path and query are read through the context's reading, which the steps share (again only if
// a step changed it). A failure leaves the 504 in the message and its text in the context's error.
class ConnectToServer final : public RequestSender {
 public:
  // Its log target; the chain writes forwarding's start and end lines under it.
  static constexpr std::string_view kLogTarget =
      "kestro_proxy::protocols::http::filters::connect_to_server";

  ConnectToServer() = default;
  explicit ConnectToServer(ForwardingLimits limits) : limits_(limits) {}

  boost::asio::awaitable<void> send_out_request(WorkloadMessage& message,
                                                shared::BaseContext& context) override;

 private:
  ForwardingLimits limits_;
};

}  // namespace kestro::proxy::protocols::http::filters
