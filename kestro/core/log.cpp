#include "kestro/core/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "kestro/core/runtime.hpp"

namespace kestro::core::log {

namespace detail {
std::atomic<std::uint8_t> g_max_level{0};
}  // namespace detail

namespace {
// Written once, before the maximum level is raised; read without a lock afterwards.
std::atomic<Logger*> g_logger{nullptr};
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "TRACE";
}

void TargetFilter::add(Directive directive) { directives_.push_back(std::move(directive)); }

LevelFilter TargetFilter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target_prefix)) continue;
    // A later directive with an equally long prefix replaces an earlier one.
    if (best == nullptr || d.target_prefix.size() >= best->target_prefix.size()) best = &d;
  }
  return best == nullptr ? LevelFilter::Off : best->level;
}

LevelFilter TargetFilter::max_level() const {
  auto max = LevelFilter::Off;
  for (const auto& d : directives_) {
    if (static_cast<std::uint8_t>(d.level) > static_cast<std::uint8_t>(max)) max = d.level;
  }
  return max;
}

void format_log_record(const Record& record, std::chrono::system_clock::time_point now,
                       std::string& out) {
  using namespace std::chrono;
  const auto micros = time_point_cast<microseconds>(now);
  auto seconds = floor<std::chrono::seconds>(micros);
  const auto fraction = (micros - seconds).count();
  const std::time_t t = system_clock::to_time_t(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {} {}\n",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 fraction, level_name(record.level), record.target, record.message);
}

void StderrLogger::log(const Record& record) {
  if (!filter_.enabled(record.level, record.target)) return;
  std::string line;
  line.reserve(64 + record.target.size() + record.message.size());
  format_log_record(record, std::chrono::system_clock::now(), line);
  // One write per record keeps lines from different threads apart; loop only on a short write.
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

void install_logger(std::unique_ptr<Logger> logger, LevelFilter max_level) {
  Logger* expected = nullptr;
  Logger* raw = logger.get();
  if (!g_logger.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) {
    fatal("a logger is already installed");
  }
  // The logger lives for the rest of the process.
  (void)logger.release();
  detail::g_max_level.store(static_cast<std::uint8_t>(max_level), std::memory_order_release);
}

std::atomic<std::uint32_t> detail::g_throttle_generation{0};

std::optional<LineThrottle::Admitted> LineThrottle::admit(Clock::time_point now) noexcept {
  const Clock::rep at = now.time_since_epoch().count();
  const std::uint32_t generation = detail::g_throttle_generation.load(std::memory_order_relaxed);
  const bool restarted = generation_.load(std::memory_order_relaxed) != generation;
  Clock::rep last = last_written_.load(std::memory_order_relaxed);
  if (!restarted && last != kNever && at - last < period_) {
    held_back_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  // Several threads may find the period over at once: one of them writes.
  if (!last_written_.compare_exchange_strong(last, at, std::memory_order_relaxed)) {
    held_back_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  Admitted admitted;
  admitted.held_back = held_back_.exchange(0, std::memory_order_relaxed);
  if (restarted) {
    // What an earlier generation held back is not this one's to report.
    generation_.store(generation, std::memory_order_relaxed);
    return Admitted{};
  }
  if (last != kNever) admitted.since_last = Clock::duration(at - last);
  return admitted;
}

std::string held_back_note(const LineThrottle::Admitted& admitted) {
  if (admitted.held_back == 0) return {};
  const double seconds = std::chrono::duration<double>(admitted.since_last).count();
  return fmt::format(" (and {} more like it in the last {:.1f} s)", admitted.held_back, seconds);
}

bool logger_installed() { return g_logger.load(std::memory_order_acquire) != nullptr; }

namespace detail {

bool enabled_slow(Level level, std::string_view target) {
  Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  logger->log(Record{level, target, message});
}

void write_admitted(Level level, std::string_view target, std::string message,
                    const LineThrottle::Admitted& admitted) {
  message += held_back_note(admitted);
  write(level, target, message);
}

}  // namespace detail

}  // namespace kestro::core::log
