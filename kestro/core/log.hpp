#pragma once

// The logging facade: records carry a level, a target (the module path of the code that logs, such
// as "kestro_agent_cli::authentication") and a message. One logger is installed per process; until
// then, and for records above the process-wide maximum level, logging costs one atomic load.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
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

// At most one line per `period` of one kind of line that can repeat at a high rate (a failure
// that every request meets while a peer is down): the first line is written, the ones that follow
// within the period are only counted, and the next line written says how many were held back
// since the one before it. Each kind has its own throttle (a static beside the line). When a line
// is held back the cost is a clock read, two relaxed loads and a relaxed increment: no lock.
class LineThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // What the line about to be written is to mention.
  struct Admitted {
    // Lines of this kind held back since the last one written.
    std::uint64_t held_back = 0;
    // Since the last line written; zero for the first line.
    Clock::duration since_last{0};
  };

  explicit constexpr LineThrottle(Clock::duration period = std::chrono::seconds(1)) noexcept
      : period_(period.count()) {}
  LineThrottle(const LineThrottle&) = delete;
  LineThrottle& operator=(const LineThrottle&) = delete;

  // Whether a line of this kind that occurs at `now` is written (then what it is to mention) or
  // held back (none; it is counted). Every held-back line is counted exactly once, in the next
  // line written, whichever thread writes it.
  std::optional<Admitted> admit(Clock::time_point now = Clock::now()) noexcept;

 private:
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::min();
  Clock::rep period_;
  std::atomic<Clock::rep> last_written_{kNever};
  std::atomic<std::uint64_t> held_back_{0};
  // The detail::g_throttle_generation this throttle last wrote in.
  std::atomic<std::uint32_t> generation_{0};
};

// " (and N more like it in the last S s)" for a line that held back N others, S the time since
// the last line of its kind in seconds with one decimal; empty when none were held back.
std::string held_back_note(const LineThrottle::Admitted& admitted);

namespace detail {
// Advancing it starts every throttle afresh, as if it had written nothing yet and held nothing
// back, so that a logger that starts reading now sees the first line of each kind.
extern std::atomic<std::uint32_t> g_throttle_generation;
// Writes `message` with the note of what its throttle held back.
void write_admitted(Level level, std::string_view target, std::string message,
                    const LineThrottle::Admitted& admitted);
}  // namespace detail

}  // namespace kestro::core::log

// Logging macros; the message is only formatted when the record will be written.
#define KESTRO_LOG(level, target, ...)                                             \
  do {                                                                             \
    if (::kestro::core::log::enabled(level, target))                               \
      ::kestro::core::log::detail::write(level, target, fmt::format(__VA_ARGS__)); \
  } while (false)
// The same through a LineThrottle (see there): the line is formatted only when it is written,
// with the note of how many like it were held back since the last one.
#define KESTRO_LOG_THROTTLED(throttle, level, target, ...)                                   \
  do {                                                                                       \
    if (::kestro::core::log::enabled(level, target)) {                                       \
      if (const auto kestro_admitted_ = (throttle).admit()) {                                \
        ::kestro::core::log::detail::write_admitted(level, target, fmt::format(__VA_ARGS__), \
                                                    *kestro_admitted_);                      \
      }                                                                                      \
    }                                                                                        \
  } while (false)
#define KESTRO_ERROR_THROTTLED(throttle, target, ...) \
  KESTRO_LOG_THROTTLED(throttle, ::kestro::core::log::Level::Error, target, __VA_ARGS__)
#define KESTRO_WARN_THROTTLED(throttle, target, ...) \
  KESTRO_LOG_THROTTLED(throttle, ::kestro::core::log::Level::Warn, target, __VA_ARGS__)
#define KESTRO_ERROR(target, ...) KESTRO_LOG(::kestro::core::log::Level::Error, target, __VA_ARGS__)
#define KESTRO_WARN(target, ...) KESTRO_LOG(::kestro::core::log::Level::Warn, target, __VA_ARGS__)
#define KESTRO_INFO(target, ...) KESTRO_LOG(::kestro::core::log::Level::Info, target, __VA_ARGS__)
#define KESTRO_DEBUG(target, ...) KESTRO_LOG(::kestro::core::log::Level::Debug, target, __VA_ARGS__)
#define KESTRO_TRACE(target, ...) KESTRO_LOG(::kestro::core::log::Level::Trace, target, __VA_ARGS__)
