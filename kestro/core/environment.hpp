#pragma once

// Where environment variables come from. Code that reads the environment takes an
// EnvironmentSource, so tests hand it a fixed listing instead of changing the process.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::core {

class EnvironmentSource {
 public:
  virtual ~EnvironmentSource() = default;
  // The raw "NAME=value" entries, in the platform's order. Bytes are passed through unchanged.
  virtual std::vector<std::string> entries() const = 0;
  // The value of one variable; none when unset or when the name cannot be looked up.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The live process environment.
class ProcessEnvironment final : public EnvironmentSource {
 public:
  std::vector<std::string> entries() const override;
  std::optional<std::string> get(std::string_view name) const override;
};

// A fixed listing of "NAME=value" entries; lookup takes the last entry with that exact name.
class FixedEnvironment final : public EnvironmentSource {
 public:
  FixedEnvironment() = default;
  explicit FixedEnvironment(std::vector<std::string> entries) : entries_(std::move(entries)) {}
  std::vector<std::string> entries() const override { return entries_; }
  std::optional<std::string> get(std::string_view name) const override;

 private:
  std::vector<std::string> entries_;
};

const EnvironmentSource& process_environment();

}  // namespace kestro::core
