#include "kestro/proxy/protocols/http/trust_anchors.hpp"

#include <boost/asio/ssl/context.hpp>
#include <string>

#include "kestro/core/async_rw_lock.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/net/tls.hpp"

namespace kestro::proxy::protocols::http {

namespace {

struct AnchorCell {
  core::AsyncRwLock lock;
  std::shared_ptr<const ServerTrustAnchors> anchors;
};

AnchorCell& cell() {
  // Never destroyed: a connection task still running at exit may read it.
  static auto* value = [] {
    auto* made = new AnchorCell;
    auto empty = ServerTrustAnchors::from_pem("");
    if (!empty) core::fatal("cannot make an empty TLS client context: " + empty.error().message());
    made->anchors = *std::move(empty);
    return made;
  }();
  return *value;
}

}  // namespace

core::Result<std::shared_ptr<const ServerTrustAnchors>> ServerTrustAnchors::from_pem(
    std::string_view pem) {
  std::size_t count = 0;
  net::TlsClientSettings settings;
  settings.use_system_roots = false;
  if (pem.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    auto counted = net::count_pem_certificates(pem);
    if (!counted) return core::unexpected(std::move(counted).error());
    count = *counted;
    settings.extra_root_pems.emplace_back(pem);
  }
  auto context = net::make_client_tls_context(settings);
  if (!context) return core::unexpected(std::move(context).error());
  return std::shared_ptr<const ServerTrustAnchors>(
      new ServerTrustAnchors(*std::move(context), count));
}

boost::asio::awaitable<std::shared_ptr<const ServerTrustAnchors>> server_trust_anchors() {
  auto& anchors = cell();
  auto guard = co_await anchors.lock.read();
  co_return anchors.anchors;
}

boost::asio::awaitable<void> install_server_trust_anchors(
    std::shared_ptr<const ServerTrustAnchors> anchors) {
  auto& current = cell();
  auto guard = co_await current.lock.write();
  current.anchors = std::move(anchors);
}

}  // namespace kestro::proxy::protocols::http
