#pragma once
// How the owner of the connections ends a tunnel that one of them became (a stop of the host that
// accepted them) and learns that it has ended. The tunnel holds it for as long as it lasts; the
// owner asks for the stop. Everything happens on the tunnel's executor, the one of the connection
// it came from.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <utility>

namespace kestro::proxy::protocols::shared {

class TunnelStop {
 public:
  // `on_end` runs when the tunnel lets go of its last handle: it has ended.
  explicit TunnelStop(std::function<void()> on_end = {}) : on_end_(std::move(on_end)) {}
  ~TunnelStop() {
    if (on_end_) on_end_();
  }
  TunnelStop(const TunnelStop&) = delete;
  TunnelStop& operator=(const TunnelStop&) = delete;

  // For the owner: the tunnel is to end. Its current interruption runs now; a tunnel between
  // waits finds the request at its next step. Asking again changes nothing.
  void request() {
    if (requested_) return;
    requested_ = true;
    if (auto interrupt = std::exchange(interrupt_, {})) interrupt();
  }
  bool requested() const { return requested_; }

  // For the tunnel: what ends its current wait at a stop, replacing the last one. It runs at most
  // once: from request(), or within this call when the stop has come already.
  void interrupt_with(std::function<void()> interrupt) {
    if (requested_) {
      interrupt();
      return;
    }
    interrupt_ = std::move(interrupt);
  }
  // The wait that `interrupt_with` named is over.
  void clear_interrupt() { interrupt_ = {}; }

 private:
  std::function<void()> on_end_;
  std::function<void()> interrupt_;
  bool requested_ = false;
};

// Runs `phase` as a task of its own whose waits a stop of `stop` ends (a terminal cancellation:
// the phase sees its operations aborted). True when the phase ran to its end unstopped; false when
// the stop came first or during it, whatever the phase did then (it is not started at all once
// the stop has come). A failure the phase throws unstopped is thrown on.
boost::asio::awaitable<bool> run_unless_stopped(TunnelStop& stop,
                                                boost::asio::awaitable<void> phase);

}  // namespace kestro::proxy::protocols::shared
