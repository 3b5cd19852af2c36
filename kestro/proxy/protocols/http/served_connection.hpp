#pragma once
// A served connection's record as the files that serve it share it: its stream and values, the
// state its requests keep from one to the next, and its place in its set's idle queue. Internal
// to the serving.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <memory>
#include <string_view>

#include "kestro/proxy/protocols/http/connection_values.hpp"
#include "kestro/proxy/protocols/http/request_service.hpp"
#include "kestro/proxy/protocols/shared/stream.hpp"

namespace kestro::proxy::protocols::http {
namespace detail {

inline constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::deferred);

struct IdleQueue;

// A connection's place in the idle queue of its time-out, from its start until it ends or the
// idle time-out closes it.
struct IdleEntry {
  IdleQueue* queue = nullptr;
  IdleEntry* prev = nullptr;
  IdleEntry* next = nullptr;
};

// The connection's last activity moved to now: it goes to the back of its idle queue.
void idle_touch(IdleEntry& entry);

struct Connection;
// The stop that the tunnel which `connection` becomes keeps: its set counts the tunnel until it
// ends, and a close of the set stops it.
std::shared_ptr<shared::TunnelStop> tunnel_stop_for(Connection& connection);

struct Connection {
  Connection(shared::ProxyStream s, ConnectionValues v)
      : stream(std::move(s)), values(std::move(v)) {}
  shared::ProxyStream stream;
  // Its clock is the one of the connection's time-outs.
  ConnectionValues values;
  LastActivity last_activity;
  // Where the connection waits for its idle time-out.
  IdleEntry* idle = nullptr;
  ConnectionRequestState request_state;
  // The idle watcher closed the connection: the server side ends without a log line of its own.
  bool idle_closed = false;
  // The client left while its request waited on the server workload: the request was abandoned
  // and the connection closed, without a log line of their own.
  bool client_gone = false;
};

// Logs a connection's failure, unless its end was the idle watcher's or its client's doing.
void warn_failed(const Connection& connection, std::string_view text);

}  // namespace detail
}  // namespace kestro::proxy::protocols::http
