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
#include <memory>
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
// that sees it. A stored value stays until the cell is destroyed.
template <class T>
class SetOnceCell {
 public:
  SetOnceCell() = default;
  ~SetOnceCell() { delete value_.load(std::memory_order_acquire); }
  SetOnceCell(const SetOnceCell&) = delete;
  SetOnceCell& operator=(const SetOnceCell&) = delete;

  // Stores `value` when the cell is empty; true when this call stored it.
  bool set(T value) {
    auto stored = std::make_unique<const T>(std::move(value));
    const T* expected = nullptr;
    if (!value_.compare_exchange_strong(expected, stored.get(), std::memory_order_acq_rel)) {
      return false;
    }
    stored.release();
    return true;
  }
  // The stored value; null while none is.
  const T* stored() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<const T*> value_{nullptr};
};

class ListenerPortCell : public SetOnceCell<ListenerPortMap> {
 public:
  // The stored map, or the default map {"http": 8000, "all_traffic": 38080} while none is.
  const ListenerPortMap& get() const;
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

class ListenerAddressCell : public SetOnceCell<ListenerAddresses> {
 public:
  // The stored addresses, or an empty list while none are.
  const ListenerAddresses& get() const;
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
