#pragma once

// What the HTTP side and the passthrough share about server-workload connections: the test that
// an address leads back into one of the proxy's own listeners.

#include <boost/asio/ip/tcp.hpp>

#include "kestro/proxy/lib.hpp"

namespace kestro::proxy::protocols::shared {

// True when `address` is a loopback address and its port is one of `listeners`' ports. Loopback
// is 127.0.0.0/8, ::1, and the IPv4-mapped ::ffff:127.0.0.0/104, which reaches the same
// listeners as 127.0.0.0/8 does.
bool is_connection_to_self(const boost::asio::ip::tcp::endpoint& address,
                           const ListenerPortMap& listeners);
// The same against the listener ports in force (listener_port_map()).
bool is_connection_to_self(const boost::asio::ip::tcp::endpoint& address);

}  // namespace kestro::proxy::protocols::shared
