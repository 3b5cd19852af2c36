#include "kestro/cli/logging.hpp"

#include <memory>

namespace kestro::cli {

core::log::LevelFilter logger_level(const std::optional<types::LogLevel>& level) {
  return level ? types::to_level_filter(*level) : core::log::LevelFilter::Info;
}

core::log::TargetFilter cli_log_filter(core::log::LevelFilter level) {
  core::log::TargetFilter filter;
  filter.add({"", level});
  for (std::string_view target : kCappedLibraryTargets) {
    filter.add({std::string(target), core::log::LevelFilter::Warn});
  }
  return filter;
}

void init_logging(core::log::LevelFilter level) {
  auto filter = cli_log_filter(level);
  const auto max_level = filter.max_level();
  core::log::install_logger(std::make_unique<core::log::StderrLogger>(std::move(filter)),
                            max_level);
}

}  // namespace kestro::cli
