#include "kestro/assessment/host/host.hpp"

#include "kestro/assessment/host/blocking_task.hpp"
#include "kestro/assessment/host/process.hpp"
#include "kestro/assessment/host/sensors/sensors.hpp"
#include "kestro/core/log.hpp"

namespace kestro::assessment::host {
namespace {

constexpr std::string_view kTarget = "kestro_assessment::host";

std::string_view trim_white_space(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
  auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

core::Result<std::string> read_machine_id(const platform::RegistryReading& registry) {
  KESTRO_ASSIGN_OR_RETURN(auto key, registry.open_key(platform::RegistryHive::LocalMachine,
                                                      kCryptographyKey, platform::kKeyRead));
  KESTRO_ASSIGN_OR_RETURN(auto guid, platform::query_string_value(*key, "MachineGuid"));
  return std::string(trim_white_space(guid));
}

HostAssessmentGatherer::HostAssessmentGatherer() : HostAssessmentGatherer(Sources{}) {}

HostAssessmentGatherer::HostAssessmentGatherer(Sources sources) : sources_(std::move(sources)) {
  if (!sources_.registry) {
    sources_.registry = platform::system_registry();
  }
  if (!sources_.hostname) {
    sources_.hostname = std::make_shared<hostname::HostnameGatherer>(sources_.registry);
  }
  if (!sources_.serial_number) {
    sources_.serial_number = std::make_shared<serial_number::SerialNumberGatherer>();
  }
  if (!sources_.crowdstrike) {
    sources_.crowdstrike =
        std::make_shared<sensors::crowdstrike::CrowdstrikeGatherer>(sources_.registry);
  }
}

boost::asio::awaitable<core::Result<std::string>> HostAssessmentGatherer::get_hostname() const {
  co_return co_await sources_.hostname->get();
}

boost::asio::awaitable<core::Result<std::string>> HostAssessmentGatherer::get_machine_id() const {
  core::Result<std::string> machine_id = core::fail("the machine ID was not read");
  auto read = [this, &machine_id] { machine_id = read_machine_id(*sources_.registry); };
  auto joined = co_await run_blocking_task(read);
  if (!joined) {
    co_return core::unexpected(std::move(joined).error());
  }
  co_return machine_id;
}

boost::asio::awaitable<core::Result<std::string>> HostAssessmentGatherer::get_system_serial_number()
    const {
  co_return co_await sources_.serial_number->get();
}

boost::asio::awaitable<std::optional<SensorAssessments>>
HostAssessmentGatherer::get_sensor_assessments() const {
  co_return co_await sensors::get_sensor_assessments(*sources_.crowdstrike);
}

HostAssessmentSlot::HostAssessmentSlot(std::shared_ptr<core::Clock> clock)
    : clock_(std::move(clock)) {}

boost::asio::awaitable<std::optional<HostAssessment>> HostAssessmentSlot::get_host() {
  auto guard = co_await lock_.read();
  if (entry_ && entry_->expires_at >= clock_->system_now()) {
    co_return entry_->value;
  }
  co_return std::nullopt;
}

boost::asio::awaitable<void> HostAssessmentSlot::set_host(HostAssessment host) {
  auto guard = co_await lock_.write();
  entry_ = Entry{std::move(host), clock_->system_now() + kHostAssessmentLifetime};
}

boost::asio::awaitable<HostAssessment> gather_host_assessment(
    const HostAssessmentGathering& gatherer, HostAssessmentStore& store, bool process_id_enabled,
    std::optional<boost::asio::ip::tcp::endpoint> client_address) {
  std::optional<HostAssessment> cached = co_await store.get_host();
  HostAssessment host;
  if (cached) {
    host = std::move(*cached);
  } else {
    auto hostname = co_await gatherer.get_hostname();
    if (hostname) {
      host.hostname = std::move(*hostname);
    } else {
      KESTRO_WARN(kTarget, "failed to read hostname, {}", hostname.error().message());
    }
    auto machine_id = co_await gatherer.get_machine_id();
    if (machine_id) {
      host.machine_id = std::move(*machine_id);
    } else {
      KESTRO_WARN(kTarget, "failed to read machine-id, {}", machine_id.error().message());
    }
    auto serial = co_await gatherer.get_system_serial_number();
    if (serial) {
      host.system_serial_number = std::move(*serial);
    }
    host.sensors = co_await gatherer.get_sensor_assessments();
    co_await store.set_host(host);
  }
  if (process_id_enabled && client_address) {
    auto process = co_await process::get_process_assessment(*client_address);
    if (process) {
      host.process = std::move(*process);
    } else {
      KESTRO_WARN(kTarget, "{}", process.error().message());
    }
  }
  co_return host;
}

}  // namespace kestro::assessment::host
