#pragma once

// The logging facade: records carry a level, a target (the module path of the code that logs, such
// as "kestro_agent_cli::authentication") and a message. One logger is installed per process; until
// then, and for records above the process-wide maximum level, logging costs one atomic load.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::core::log {

// Most severe first; a record is written when its level is at most the filter's level.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A level threshold; `Off` lets nothing through.
enum class LevelFilter : std::uint8_t {
  Off = 0,
  Error = 1,
  Warn = 2,
  Info = 3,
  Debug = 4,
  Trace = 5
};

constexpr bool passes(Level level, LevelFilter filter) {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

// One filter directive: a level for every target that begins with `target_prefix` (all targets
// when the prefix is empty).
struct Directive {
  std::string target_prefix;
  LevelFilter level;
};

// A list of directives. For a record, the directive with the longest prefix that begins its target
// decides, so a cap on a library's prefix holds whether the default level is above or below it.
class TargetFilter {
 public:
  void add(Directive directive);
  LevelFilter level_for(std::string_view target) const;
  bool enabled(Level level, std::string_view target) const {
    return passes(level, level_for(target));
  }
  // The most verbose level among the directives: records above it can never be written.
  LevelFilter max_level() const;

 private:
  std::vector<Directive> directives_;
};

// Appends "<UTC time with microseconds>Z LEVEL target message\n" to `out`.
void format_log_record(const Record& record, std::chrono::system_clock::time_point now,
                       std::string& out);

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
};

// Writes each record as one line to standard error, in one write, through a TargetFilter.
class StderrLogger final : public Logger {
 public:
  explicit StderrLogger(TargetFilter filter) : filter_(std::move(filter)) {}
  bool enabled(Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }
  void log(const Record& record) override;

 private:
  TargetFilter filter_;
};

// Installs the process-wide logger and the maximum level. A second installation is a set-up
// failure: the process stops through fatal().
void install_logger(std::unique_ptr<Logger> logger, LevelFilter max_level);

// Whether a logger has been installed in this process.
bool logger_installed();

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
bool enabled_slow(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
  return static_cast<std::uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed) &&
         detail::enabled_slow(level, target);
}

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  detail::write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kestro::core::log

// Logging macros; the message is only formatted when the record will be written.
#define KESTRO_LOG(level, target, ...)                                             \
  do {                                                                             \
    if (::kestro::core::log::enabled(level, target))                               \
      ::kestro::core::log::detail::write(level, target, fmt::format(__VA_ARGS__)); \
  } while (false)
#define KESTRO_ERROR(target, ...) KESTRO_LOG(::kestro::core::log::Level::Error, target, __VA_ARGS__)
#define KESTRO_WARN(target, ...) KESTRO_LOG(::kestro::core::log::Level::Warn, target, __VA_ARGS__)
#define KESTRO_INFO(target, ...) KESTRO_LOG(::kestro::core::log::Level::Info, target, __VA_ARGS__)
#define KESTRO_DEBUG(target, ...) KESTRO_LOG(::kestro::core::log::Level::Debug, target, __VA_ARGS__)
#define KESTRO_TRACE(target, ...) KESTRO_LOG(::kestro::core::log::Level::Trace, target, __VA_ARGS__)
