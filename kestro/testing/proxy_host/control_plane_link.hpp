#pragma once

// The proxy host's control-plane connection, kept where a registered agent keeps its own: the
// access token in the process-wide connection record, beside the transport that sends it and the
// registration mark, so the engine's control-plane client and registration check see a
// registered agent.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "kestro/controlplane/connection/token.hpp"
#include "kestro/core/result.hpp"
#include "kestro/rpc/channel.hpp"

namespace kestro::testing::proxy_host {

// The record of a token handed over on the command line. Its lifetime is unbounded: the host has
// no way to fetch another. A JWT's header and claims are read (not verified); any other text
// keeps default ones.
::kestro::controlplane::connection::ValidatedToken given_access_token(std::string access_token);

// A TLS channel to the control plane at an https URL (port 443 unless the URL names one),
// trusting the system's roots (SSL_CERT_FILE and SSL_CERT_DIR honoured) and the CA certificates
// in `extra_roots_pem`, as the agent trusts its additional root CA file; its connection on a
// strand of `executor`. Connects on first use.
core::Result<rpc::Channel> open_control_plane_channel(boost::asio::any_io_executor executor,
                                                      std::string_view url,
                                                      std::string extra_roots_pem = {});

// A plain channel to "host:port", for the in-process control plane.
rpc::Channel open_plain_control_plane_channel(boost::asio::any_io_executor executor,
                                              const std::string& target);

// Stores `token`, a transport over `channel` that sends it as the bearer token, and the
// registration mark in the process-wide connection record.
boost::asio::awaitable<void> register_control_plane(
    rpc::Channel channel, ::kestro::controlplane::connection::ValidatedToken token);

}  // namespace kestro::testing::proxy_host
