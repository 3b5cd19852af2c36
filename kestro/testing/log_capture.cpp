#include "kestro/testing/log_capture.hpp"

#include <mutex>
#include <ostream>

namespace kestro::testing {

namespace {

struct Store {
  std::mutex mutex;
  std::vector<CapturedRecord> records;
  int active = 0;
};

Store& store() {
  static auto* s = new Store();
  return *s;
}

class CapturingLogger final : public core::log::Logger {
 public:
  bool enabled(core::log::Level, std::string_view) const override { return true; }
  void log(const core::log::Record& record) override {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    if (s.active == 0) return;
    s.records.push_back(
        CapturedRecord{record.level, std::string(record.target), std::string(record.message)});
  }
};

void install_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    core::log::install_logger(std::make_unique<CapturingLogger>(), core::log::LevelFilter::Trace);
  });
}

}  // namespace

LogCapture::LogCapture() {
  install_once();
  // A capture sees the first line of each throttled kind, whatever the tests before it logged.
  core::log::detail::g_throttle_generation.fetch_add(1, std::memory_order_relaxed);
  auto& s = store();
  std::lock_guard lock(s.mutex);
  if (s.active++ == 0) s.records.clear();
}

LogCapture::~LogCapture() {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  --s.active;
}

std::vector<CapturedRecord> LogCapture::records() const {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  return s.records;
}

std::vector<CapturedRecord> LogCapture::records_for(std::string_view target_prefix) const {
  std::vector<CapturedRecord> out;
  for (auto& r : records()) {
    if (std::string_view(r.target).starts_with(target_prefix)) out.push_back(std::move(r));
  }
  return out;
}

bool LogCapture::contains(core::log::Level level, std::string_view target,
                          std::string_view message) const {
  for (const auto& r : records()) {
    if (r.level == level && r.target == target && r.message == message) return true;
  }
  return false;
}

void LogCapture::clear() {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  s.records.clear();
}

void PrintTo(const CapturedRecord& record, std::ostream* os) {
  *os << core::log::level_name(record.level) << " " << record.target << " " << record.message;
}

}  // namespace kestro::testing
