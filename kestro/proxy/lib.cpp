#include "kestro/proxy/lib.hpp"

#include <memory>

#include "kestro/core/log.hpp"

namespace kestro::proxy {
namespace {

constexpr std::string_view kTarget = "kestro_proxy";

}  // namespace

ListenerPortMap make_listener_port_map(std::uint16_t http_port) {
  return ListenerPortMap{{"http", http_port}, {"all_traffic", kAllTrafficPort}};
}

const ListenerPortMap& ListenerPortCell::get() const {
  static const ListenerPortMap kDefault = make_listener_port_map(kDefaultHttpPort);
  const ListenerPortMap* ports = stored();
  return ports != nullptr ? *ports : kDefault;
}

ListenerPortCell& process_listener_ports() {
  static ListenerPortCell* const cell = new ListenerPortCell;
  return *cell;
}

void set_listener_ports(std::uint16_t http_port, ListenerPortCell& cell) {
  if (!cell.set(make_listener_port_map(http_port))) {
    KESTRO_WARN(kTarget,
                "Listener ports are already set; keeping them and ignoring the HTTP port {}.",
                http_port);
  }
}

const ListenerPortMap& listener_port_map(const ListenerPortCell& cell) { return cell.get(); }

const ListenerAddresses& ListenerAddressCell::get() const {
  static const ListenerAddresses kNone;
  const ListenerAddresses* addresses = stored();
  return addresses != nullptr ? *addresses : kNone;
}

ListenerAddressCell& process_listener_addresses() {
  static ListenerAddressCell* const cell = new ListenerAddressCell;
  return *cell;
}

void set_listener_addresses(ListenerAddresses addresses, ListenerAddressCell& cell) {
  const std::size_t count = addresses.size();
  if (!cell.set(std::move(addresses))) {
    KESTRO_WARN(kTarget,
                "Listener addresses are already set; keeping them and ignoring the {} given.",
                count);
  }
}

const ListenerAddresses& listener_addresses(const ListenerAddressCell& cell) { return cell.get(); }

}  // namespace kestro::proxy
