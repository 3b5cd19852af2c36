#pragma once

// Settings helpers of the proxy library: the process-wide map of the proxy's listener ports and
// the process-wide list of the addresses its listeners are bound to, which the connection-to-self
// test reads, and the settings of an assessment gathered for the proxy. The proxy's start-up sets
// the ports and the addresses; the engine only reads them.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kestro/assessment/gather_settings.hpp"

namespace kestro::proxy {

// Listener name ("http", "all_traffic") to port.
using ListenerPortMap = std::map<std::string, std::uint16_t, std::less<>>;

// The port of the all-traffic listener, which is not configurable.
inline constexpr std::uint16_t kAllTrafficPort = 38080;
// The HTTP listener port assumed while the start-up has not set the ports.
inline constexpr std::uint16_t kDefaultHttpPort = 8000;

// {"http": http_port, "all_traffic": 38080}.
ListenerPortMap make_listener_port_map(std::uint16_t http_port);

// A cell written at most once and read without a lock: the one write happens-before every read
// that sees it. A stored map stays until the cell is destroyed.
class ListenerPortCell {
 public:
  ListenerPortCell() = default;
  ~ListenerPortCell();
  ListenerPortCell(const ListenerPortCell&) = delete;
  ListenerPortCell& operator=(const ListenerPortCell&) = delete;

  // Stores `ports` when the cell is empty; true when this call stored them.
  bool set(ListenerPortMap ports);
  // The stored map, or the default map {"http": 8000, "all_traffic": 38080} while none is.
  const ListenerPortMap& get() const;

 private:
  std::atomic<const ListenerPortMap*> ports_{nullptr};
};

// The process-wide cell. It is never destroyed, so a task still running at exit reads a live map.
ListenerPortCell& process_listener_ports();

// Records the listener ports in `cell` (the process-wide one by default). Only the first call
// takes effect; a later one keeps the first map and logs a warning.
void set_listener_ports(std::uint16_t http_port, ListenerPortCell& cell = process_listener_ports());

// The listener ports in force: the recorded ones, else the default map.
const ListenerPortMap& listener_port_map(const ListenerPortCell& cell = process_listener_ports());

// The addresses the proxy's listeners are bound to, each with its port (the one the system chose
// for port 0). A listener bound to a wildcard address (0.0.0.0 or ::) is reached through every
// address of the host's interfaces.
using ListenerAddresses = std::vector<boost::asio::ip::tcp::endpoint>;

// Like ListenerPortCell: written at most once, read without a lock. Empty while unset.
class ListenerAddressCell {
 public:
  ListenerAddressCell() = default;
  ~ListenerAddressCell();
  ListenerAddressCell(const ListenerAddressCell&) = delete;
  ListenerAddressCell& operator=(const ListenerAddressCell&) = delete;

  // Stores `addresses` when the cell is empty; true when this call stored them.
  bool set(ListenerAddresses addresses);
  // The stored addresses, or an empty list while none are.
  const ListenerAddresses& get() const;

 private:
  std::atomic<const ListenerAddresses*> addresses_{nullptr};
};

// The process-wide cell, never destroyed (as process_listener_ports()).
ListenerAddressCell& process_listener_addresses();

// Records the bound listener addresses in `cell` (the process-wide one by default). Only the
// first call takes effect; a later one keeps the first list and logs a warning.
void set_listener_addresses(ListenerAddresses addresses,
                            ListenerAddressCell& cell = process_listener_addresses());

// The recorded listener addresses; empty while the start-up has recorded none.
const ListenerAddresses& listener_addresses(
    const ListenerAddressCell& cell = process_listener_addresses());

// The settings of an assessment gathered for the proxy, from the current proxy configuration.
// The gathering owns this mapping; the engine names it here, beside the other settings helpers.
using assessment::assessment_settings_from_proxy_config;

}  // namespace kestro::proxy
