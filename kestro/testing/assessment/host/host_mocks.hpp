#pragma once

// gMock doubles of the host-fact interfaces, for tests only (this header pulls in gMock). An
// expectation answers with an already completed result: `.WillOnce(ReturnReady(value))`.

#include <gmock/gmock.h>

#include <memory>
#include <optional>
#include <string>

#include "kestro/assessment/host/command_execution.hpp"
#include "kestro/assessment/host/host.hpp"
#include "kestro/assessment/host/hostname.hpp"
#include "kestro/assessment/host/ready.hpp"
#include "kestro/assessment/host/sensors/crowdstrike.hpp"
#include "kestro/assessment/host/serial_number.hpp"

namespace kestro::assessment::host {

// An action that answers with `value` as a completed asynchronous result, on every call it serves.
template <class T>
auto ReturnReady(T value) {
  return [value = std::move(value)](auto&&...) { return ready(value); };
}

class MockHostAssessmentGathering : public HostAssessmentGathering {
 public:
  MOCK_METHOD(boost::asio::awaitable<core::Result<std::string>>, get_hostname, (),
              (const, override));
  MOCK_METHOD(boost::asio::awaitable<core::Result<std::string>>, get_machine_id, (),
              (const, override));
  MOCK_METHOD(boost::asio::awaitable<core::Result<std::string>>, get_system_serial_number, (),
              (const, override));
  MOCK_METHOD(boost::asio::awaitable<std::optional<SensorAssessments>>, get_sensor_assessments, (),
              (const, override));
};

class MockCommandExecution : public CommandExecution {
 public:
  MOCK_METHOD((boost::asio::awaitable<core::Result<ProcessOutput, IoError>>), execute, (),
              (override));
};

namespace hostname {
class MockHostnameGathering : public HostnameGathering {
 public:
  MOCK_METHOD(boost::asio::awaitable<core::Result<std::string>>, get, (), (const, override));
};
}  // namespace hostname

namespace serial_number {
class MockSerialNumberGathering : public SerialNumberGathering {
 public:
  MOCK_METHOD(boost::asio::awaitable<core::Result<std::string>>, get, (), (const, override));
};
}  // namespace serial_number

namespace sensors::crowdstrike {
class MockCrowdstrikeGathering : public CrowdstrikeGathering {
 public:
  MOCK_METHOD(boost::asio::awaitable<core::Result<std::string>>, get, (), (const, override));
};
}  // namespace sensors::crowdstrike

// A double whose four operations answer any number of calls with fixed successes: a host name, a
// 32-digit hex machine ID, a UUID-form serial number and a sensor with a 32-digit hex agent ID.
inline std::shared_ptr<MockHostAssessmentGathering> fixed_host_assessment_gathering() {
  static const SensorAssessments kSensors{
      CrowdstrikeFalconAssessment{"5f0e1a2b3c4d5e6f708192a3b4c5d6e7"}};
  auto mock = std::make_shared<::testing::NiceMock<MockHostAssessmentGathering>>();
  using ::testing::AnyNumber;
  EXPECT_CALL(*mock, get_hostname())
      .Times(AnyNumber())
      .WillRepeatedly(ReturnReady(core::Result<std::string>("fixed-host")));
  EXPECT_CALL(*mock, get_machine_id())
      .Times(AnyNumber())
      .WillRepeatedly(ReturnReady(core::Result<std::string>("0f1e2d3c4b5a69788796a5b4c3d2e1f0")));
  EXPECT_CALL(*mock, get_system_serial_number())
      .Times(AnyNumber())
      .WillRepeatedly(
          ReturnReady(core::Result<std::string>("3f2504e0-4f89-41d3-9a0c-0305e82c3301")));
  EXPECT_CALL(*mock, get_sensor_assessments())
      .Times(AnyNumber())
      .WillRepeatedly(ReturnReady(std::optional<SensorAssessments>(kSensors)));
  return mock;
}

// A double whose `execute` answers any number of calls with exit status 0, `output` as standard
// output and nothing on standard error.
inline std::shared_ptr<MockCommandExecution> succeeding_command_execution(std::string output) {
  auto mock = std::make_shared<::testing::NiceMock<MockCommandExecution>>();
  EXPECT_CALL(*mock, execute())
      .Times(::testing::AnyNumber())
      .WillRepeatedly(ReturnReady(
          core::Result<ProcessOutput, IoError>(ProcessOutput{0, std::move(output), ""})));
  return mock;
}

// A double whose `execute` answers any number of calls with an I/O error of kind Other carrying
// `message`.
inline std::shared_ptr<MockCommandExecution> failing_command_execution(std::string_view message) {
  auto mock = std::make_shared<::testing::NiceMock<MockCommandExecution>>();
  EXPECT_CALL(*mock, execute())
      .Times(::testing::AnyNumber())
      .WillRepeatedly(ReturnReady(core::Result<ProcessOutput, IoError>(
          core::unexpected(IoError{IoError::Kind::Other, std::string(message)}))));
  return mock;
}

}  // namespace kestro::assessment::host
