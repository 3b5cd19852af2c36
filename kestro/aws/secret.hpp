#pragma once

// A text that must never be shown: secret access keys, session tokens, signatures. Its debug and
// print forms are a fixed placeholder; the value is reached only through expose(), so every place
// that handles the clear text is easy to find.

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <string_view>

namespace kestro::aws {

inline constexpr std::string_view kRedacted = "**REDACTED**";

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  Secret(const Secret&) = default;
  Secret(Secret&&) noexcept = default;
  Secret& operator=(const Secret&);
  Secret& operator=(Secret&&) noexcept;
  // Overwrites the bytes before the memory is released.
  ~Secret();

  // The clear text, for the code that signs or transmits it.
  const std::string& expose() const { return value_; }
  bool empty() const { return value_.empty(); }

  friend bool operator==(const Secret&, const Secret&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Secret&) { return out << kRedacted; }

 private:
  void wipe() noexcept;

  std::string value_;
};

}  // namespace kestro::aws

template <>
struct fmt::formatter<kestro::aws::Secret> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const kestro::aws::Secret&, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(kestro::aws::kRedacted, ctx);
  }
};
