#pragma once
// The process-wide trust anchors for server-workload TLS. The list starts empty, so HTTPS to a
// server workload fails verification until the proxy's start-up installs anchors; the engine
// only reads them.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string_view>

#include "kestro/core/result.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace kestro::proxy::protocols::http {

// An immutable set of trusted root certificates with the client TLS context made from it (TLS
// 1.2 and 1.3, peer verification, no client certificate, no ALPN). Connections share the context:
// taking the current set is the copy of the list that each request works with.
class ServerTrustAnchors {
 public:
  // The certificates of a PEM text; an empty text is the empty set. Fails on a PEM block that
  // does not parse.
  static core::Result<std::shared_ptr<const ServerTrustAnchors>> from_pem(std::string_view pem);

  std::size_t size() const { return count_; }
  boost::asio::ssl::context& client_context() const { return *context_; }

 private:
  ServerTrustAnchors(std::shared_ptr<boost::asio::ssl::context> context, std::size_t count)
      : context_(std::move(context)), count_(count) {}
  std::shared_ptr<boost::asio::ssl::context> context_;
  std::size_t count_;
};

// The anchors in force (the empty set until some are installed).
boost::asio::awaitable<std::shared_ptr<const ServerTrustAnchors>> server_trust_anchors();

// Replaces the anchors in force; requests that already took the old set keep it.
boost::asio::awaitable<void> install_server_trust_anchors(
    std::shared_ptr<const ServerTrustAnchors> anchors);

}  // namespace kestro::proxy::protocols::http
