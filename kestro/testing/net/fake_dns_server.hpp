#pragma once

// A DNS server for tests that answers A questions for the names in its table over UDP, each name
// at once, after a delay, when the test releases it, or never. A known name's other questions
// get an empty answer and an unknown name NXDOMAIN. It runs on its own thread and counts the
// questions it was asked, so a test can tell whether a lookup reached it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kestro/core/result.hpp"

namespace kestro::testing {

class FakeDnsServer {
 public:
  // Listens on 127.0.0.1:`port` (53 inside a private network namespace; 0 for any port).
  static core::Result<std::unique_ptr<FakeDnsServer>> start(std::uint16_t port = 53);
  ~FakeDnsServer();
  FakeDnsServer(const FakeDnsServer&) = delete;
  FakeDnsServer& operator=(const FakeDnsServer&) = delete;

  // `name` is `ipv4`, told `delay` after each question.
  void answer(std::string_view name, std::string_view ipv4,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // `name` is `ipv4`, told when `release` is called (and then at once).
  void hold(std::string_view name, std::string_view ipv4);
  void release(std::string_view name);
  // Questions for `name` are never answered.
  void never_answer(std::string_view name);

  // A questions for `name` received so far.
  std::size_t questions_for(std::string_view name) const;

  std::uint16_t port() const;

  struct Impl;

 private:
  explicit FakeDnsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::testing
