#pragma once

// A TCP relay on loopback for tests of a connection that falls silent without closing, as behind
// a relay that hangs or a NAT entry that was dropped: it forwards bytes both ways between each
// connection it accepts and a connection of its own to the target, until freeze(). From then on
// the connections open at that moment pass nothing more in either direction (what arrives is
// neither forwarded nor answered, nor is anything closed or reset) until the relay is destroyed.
// Connections accepted after a freeze forward as usual. It runs on a thread of its own.

#include <cstdint>
#include <memory>
#include <string>

namespace kestro::testing {

class FreezingRelay {
 public:
  // Relays to `target_host` ("127.0.0.1") and `target_port`; listens on 127.0.0.1.
  FreezingRelay(std::string target_host, std::uint16_t target_port);
  ~FreezingRelay();
  FreezingRelay(const FreezingRelay&) = delete;
  FreezingRelay& operator=(const FreezingRelay&) = delete;

  std::uint16_t port() const;
  // Connections accepted so far.
  int connections() const;
  // Freezes every connection open now: no byte that reaches them from here on passes (a write
  // already under way may still finish).
  void freeze();

  // Shared with the relay's thread; defined in the source file.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestro::testing
