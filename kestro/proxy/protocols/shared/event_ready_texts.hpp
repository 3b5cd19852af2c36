#pragma once

// The pieces of an access event's text that stay the same from one request of a connection to
// the next (its ID and addresses, the server workload it keeps going to, the directive that
// governs it), kept escaped and ready so that each event copies them whole.

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "kestro/proxy/cache/directive_caching.hpp"

namespace kestro::proxy::protocols::shared {

// Kept in a table of the worker's and lent to its requests' contexts; read and written by the
// event writer on that worker's thread only. Each piece keeps what it was written from and is
// written again when the context says otherwise, so a piece never outlives its source, and
// connections may take turns with one.
struct EventReadyTexts {
  // The connection's own.
  bool connection_set = false;
  std::string connection_id;
  boost::asio::ip::tcp::endpoint client_addr;
  std::uint16_t proxy_port = 0;
  std::string connection_id_text;  // the ID as a JSON string
  // {"clientWorkloadIP":..,"clientWorkloadPort":..,"proxyPort":..,"serverWorkloadHost":
  std::string client_text;

  // The request's server workload, the same for most requests of a connection; two of them, since
  // a request's event is written before its server workload's address is known and its
  // response's after.
  struct Server {
    bool set = false;
    std::optional<std::string> host;
    std::optional<boost::asio::ip::tcp::endpoint> addr;
    // The host's value ,"serverWorkloadIP":..,"serverWorkloadPort":..,"transportProtocol":"TCP"}
    std::string text;
  };
  std::array<Server, 2> servers;
  std::size_t older_server = 0;  // the one a third one replaces

  // The directive's, kept alive with them so that its address names it while they stand.
  bool directive_set = false;
  cache::DirectiveRef directive;
  std::string policy_text;    // ,"policyId":..[,"resourceSetId":..]
  std::string workload_text;  // {"client":..,"server":..}
};

}  // namespace kestro::proxy::protocols::shared
