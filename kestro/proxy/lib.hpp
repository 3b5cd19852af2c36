#pragma once

// Settings helpers of the proxy library: the process-wide map of the proxy's listener ports,
// which the connection-to-self test reads, and the settings of an assessment gathered for the
// proxy. The proxy's start-up sets the ports; the engine only reads them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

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

// The settings of an assessment gathered for the proxy, from the current proxy configuration.
// The gathering owns this mapping; the engine names it here, beside the other settings helpers.
using assessment::assessment_settings_from_proxy_config;

}  // namespace kestro::proxy
