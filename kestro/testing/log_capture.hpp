#pragma once

// Captures log records in tests. The first LogCapture installs a process-wide capturing logger at
// the most verbose level; each LogCapture sees the records written during its own lifetime.

#include <string>
#include <vector>

#include "kestro/core/log.hpp"

namespace kestro::testing {

struct CapturedRecord {
  core::log::Level level;
  std::string target;
  std::string message;

  friend bool operator==(const CapturedRecord&, const CapturedRecord&) = default;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const;
  // Records whose target begins with `target_prefix`.
  std::vector<CapturedRecord> records_for(std::string_view target_prefix) const;
  bool contains(core::log::Level level, std::string_view target, std::string_view message) const;
  void clear();
};

void PrintTo(const CapturedRecord& record, std::ostream* os);

}  // namespace kestro::testing
