#pragma once

// The host member of the workload assessment (log target kestro_assessment::host): the four host
// facts read one after another, kept for an hour in the host slot, and completed with the process
// facts of the client connection when those are asked for.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "kestro/assessment/host/host_assessment.hpp"
#include "kestro/assessment/host/hostname.hpp"
#include "kestro/assessment/host/sensors/crowdstrike.hpp"
#include "kestro/assessment/host/serial_number.hpp"
#include "kestro/core/async_rw_lock.hpp"
#include "kestro/core/clock.hpp"
#include "kestro/core/result.hpp"
#include "kestro/platform/registry.hpp"

namespace kestro::assessment::host {

class HostAssessmentGathering {
 public:
  virtual ~HostAssessmentGathering() = default;
  virtual boost::asio::awaitable<core::Result<std::string>> get_hostname() const = 0;
  virtual boost::asio::awaitable<core::Result<std::string>> get_machine_id() const = 0;
  virtual boost::asio::awaitable<core::Result<std::string>> get_system_serial_number() const = 0;
  // None when no sensor information could be obtained; never an error.
  virtual boost::asio::awaitable<std::optional<SensorAssessments>> get_sensor_assessments()
      const = 0;
};

inline constexpr std::string_view kCryptographyKey = "SOFTWARE\\Microsoft\\Cryptography";

// Blocking: "MachineGuid" of the cryptography key as text, leading and trailing white space
// removed (on this platform /etc/machine-id, whose line feed goes this way).
core::Result<std::string> read_machine_id(const platform::RegistryReading& registry);

// The production gatherer: the host name, serial number and sensor from their gatherers, the
// machine ID from the registry on the blocking pool.
class HostAssessmentGatherer final : public HostAssessmentGathering {
 public:
  struct Sources {
    std::shared_ptr<const platform::RegistryReading> registry = platform::system_registry();
    std::shared_ptr<const hostname::HostnameGathering> hostname;
    std::shared_ptr<const serial_number::SerialNumberGathering> serial_number;
    std::shared_ptr<const sensors::crowdstrike::CrowdstrikeGathering> crowdstrike;
  };

  // The platform's own sources.
  HostAssessmentGatherer();
  // Missing gatherers are made over `sources.registry` and the platform's WMI.
  explicit HostAssessmentGatherer(Sources sources);

  boost::asio::awaitable<core::Result<std::string>> get_hostname() const override;
  boost::asio::awaitable<core::Result<std::string>> get_machine_id() const override;
  boost::asio::awaitable<core::Result<std::string>> get_system_serial_number() const override;
  boost::asio::awaitable<std::optional<SensorAssessments>> get_sensor_assessments() const override;

 private:
  Sources sources_;
};

// Where the host facts are kept between gatherings.
class HostAssessmentStore {
 public:
  virtual ~HostAssessmentStore() = default;
  // A copy of the stored record while its expiry is not earlier than now.
  virtual boost::asio::awaitable<std::optional<HostAssessment>> get_host() = 0;
  // Stores `host` until now + 3600 seconds, replacing whatever was there.
  virtual boost::asio::awaitable<void> set_host(HostAssessment host) = 0;
};

inline constexpr std::chrono::seconds kHostAssessmentLifetime{3600};

// The host slot: one entry behind an asynchronous reader-writer lock, timed on the wall clock.
class HostAssessmentSlot final : public HostAssessmentStore {
 public:
  explicit HostAssessmentSlot(std::shared_ptr<core::Clock> clock = core::system_clock());
  boost::asio::awaitable<std::optional<HostAssessment>> get_host() override;
  boost::asio::awaitable<void> set_host(HostAssessment host) override;

 private:
  struct Entry {
    HostAssessment value;
    core::Clock::SystemTime expires_at;
  };
  std::shared_ptr<core::Clock> clock_;
  core::AsyncRwLock lock_;
  std::optional<Entry> entry_;
};

// The host member of the workload assessment. Uses the stored facts while they are fresh, else
// reads the four facts in order (a failed host name or machine ID becomes "" after a warning, a
// failed serial number is left out silently) and stores them; then, when `process_id_enabled` and
// a client address is given, adds the process facts (never stored). Never fails.
boost::asio::awaitable<HostAssessment> gather_host_assessment(
    const HostAssessmentGathering& gatherer, HostAssessmentStore& store, bool process_id_enabled,
    std::optional<boost::asio::ip::tcp::endpoint> client_address);

}  // namespace kestro::assessment::host
