#pragma once

// The loop test: whether an address would lead back into one of the proxy's own listeners.

#include <boost/asio/ip/tcp.hpp>

#include "kestro/proxy/lib.hpp"
#include "kestro/proxy/protocols/shared/host_addresses.hpp"

namespace kestro::proxy::protocols::shared {

// True when connecting to `address` would reach one of the proxy's own listeners. A listener
// port is a port of `listeners` or of a listener address in `bound`. The address is the proxy
// itself when:
// - its port is a listener port and its IP is a loopback address (127.0.0.0/8, ::1) or an
//   unspecified one (0.0.0.0/8, ::), which Linux delivers to the host itself; an IPv4-mapped IPv6
//   address (::ffff:127.0.0.0/104, ::ffff:0.0.0.0/104) counts as its IPv4 address;
// - it is the address of a listener in `bound` bound to a specific IP, with that port;
// - a listener in `bound` is bound to a wildcard address with that port, and the IP is one of
//   the host's interface addresses (`host`). 0.0.0.0 is reached over IPv4 only, :: over both
//   IPv4 and IPv6 (dual stack). `host` is read only in this case, so while no listener is bound
//   to a wildcard address no interface list is read.
bool is_connection_to_self(const boost::asio::ip::tcp::endpoint& address,
                           const ListenerPortMap& listeners, const ListenerAddresses& bound,
                           const HostAddressCache& host);
// The same with no listener address recorded: loopback and unspecified addresses only.
bool is_connection_to_self(const boost::asio::ip::tcp::endpoint& address,
                           const ListenerPortMap& listeners);
// The same against the process-wide records: listener_port_map(), listener_addresses() and
// process_host_addresses().
bool is_connection_to_self(const boost::asio::ip::tcp::endpoint& address);

}  // namespace kestro::proxy::protocols::shared
