#include "kestro/assessment/host/host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestro/assessment/host/blocking_task.hpp"
#include "kestro/assessment/host/process.hpp"
#include "kestro/assessment/host/sensors/sensors.hpp"
#include "kestro/assessment/windows_com.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/testing/assessment/host/host_mocks.hpp"
#include "kestro/testing/log_capture.hpp"

namespace kestro::assessment::host {
namespace {

using core::log::Level;
using platform::InMemoryRegistry;
using platform::InMemoryWmi;
using platform::RegistryHive;
using platform::RegistryValue;
using platform::RegistryValueType;
using platform::WmiRow;
using testing::CapturedRecord;
using testing::LogCapture;

constexpr auto kMachine = RegistryHive::LocalMachine;
constexpr std::string_view kSerialQuery = "SELECT SerialNumber FROM Win32_BIOS ";

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return core::run_task(io, std::move(task));
}

std::vector<std::uint8_t> utf16(std::initializer_list<std::uint16_t> units) {
  std::vector<std::uint8_t> out;
  for (auto u : units) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

class FailingCom final : public platform::ComInitialising {
 public:
  core::Result<void> initialize_for_thread() override {
    return core::fail("CoInitializeEx failed");
  }
};

// A host whose registry and WMI are in memory; each test fills in what it needs.
struct FakeHost {
  std::shared_ptr<InMemoryRegistry> registry = std::make_shared<InMemoryRegistry>();
  std::shared_ptr<InMemoryWmi> wmi = std::make_shared<InMemoryWmi>();
  platform::NoopComInitializer com;

  FakeHost() {
    set_computer_name(InMemoryRegistry::string_value("web-01"));
    registry->set_value(kMachine, kCryptographyKey, "MachineGuid",
                        InMemoryRegistry::string_value("4c4c4544-0042-3610-8052-b4c04f4a4e32"));
    wmi->set_result(std::string(kSerialQuery),
                    std::vector<WmiRow>{{{"SerialNumber", std::string("SN-1")}}});
  }
  void set_computer_name(RegistryValue value) {
    registry->set_value(kMachine, hostname::kActiveComputerNameKey, "ComputerName",
                        std::move(value));
  }
  HostAssessmentGatherer gatherer() {
    return HostAssessmentGatherer(HostAssessmentGatherer::Sources{
        registry, std::make_shared<hostname::HostnameGatherer>(registry),
        std::make_shared<serial_number::SerialNumberGatherer>(wmi, com),
        std::make_shared<sensors::crowdstrike::CrowdstrikeGatherer>(registry)});
  }
  HostAssessment gather() {
    HostAssessmentSlot slot(std::make_shared<core::ManualClock>());
    auto g = gatherer();
    return run(gather_host_assessment(g, slot, false, std::nullopt));
  }
};

TEST(HostName, RegistryValueCases) {
  struct Case {
    const char* name;
    std::optional<RegistryValue> value;  // none: value missing
    std::string hostname;
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {"REG_SZ", InMemoryRegistry::string_value("web-01"), "web-01", std::nullopt},
      {"REG_EXPAND_SZ", RegistryValue{RegistryValueType::ExpandString, utf16({'w', 0})}, "",
       "failed to read hostname, couldn't get the computer name from the registry"},
      {"REG_MULTI_SZ", RegistryValue{RegistryValueType::MultiString, utf16({'w', 0, 0})}, "",
       "failed to read hostname, couldn't get the computer name from the registry"},
      {"missing value", std::nullopt, "",
       "failed to read hostname, registry value not found: ComputerName"},
      {"embedded NUL", RegistryValue{RegistryValueType::String, utf16({'a', 'b', 0, 'c', 0})}, "ab",
       std::nullopt},
      {"unpaired surrogate", RegistryValue{RegistryValueType::String, utf16({'h', 0xDC01, 'x', 0})},
       "h\xEF\xBF\xBDx", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeHost host;
    if (c.value) {
      host.set_computer_name(*c.value);
    } else {
      host.registry = std::make_shared<InMemoryRegistry>();
      host.registry->add_key(kMachine, hostname::kActiveComputerNameKey);
      host.registry->set_value(kMachine, kCryptographyKey, "MachineGuid",
                               InMemoryRegistry::string_value("id"));
    }
    LogCapture logs;
    auto record = host.gather();
    EXPECT_EQ(record.hostname, c.hostname) << c.name;
    auto warnings = logs.records_for("kestro_assessment::host");
    std::erase_if(warnings, [](const CapturedRecord& r) {
      return r.target != "kestro_assessment::host" || r.level != Level::Warn;
    });
    if (c.warning) {
      EXPECT_EQ(warnings,
                (std::vector<CapturedRecord>{{Level::Warn, "kestro_assessment::host", *c.warning}}))
          << c.name;
    } else {
      EXPECT_TRUE(warnings.empty()) << c.name;
    }
  }
  // The key is opened for reading only.
  FakeHost host;
  host.gather();
  EXPECT_EQ(std::get<2>(host.registry->opened().front()), platform::kKeyRead);
}

TEST(MachineId, TrimmedOrEmptyWithAWarning) {
  struct Case {
    const char* name;
    std::optional<RegistryValue> value;
    std::string machine_id;
    bool warned;
  };
  const Case cases[] = {
      {"trailing line break", InMemoryRegistry::string_value("abc\r\n"), "abc", false},
      {"surrounding blanks", InMemoryRegistry::string_value(" \tabc "), "abc", false},
      {"REG_EXPAND_SZ reads as text",
       RegistryValue{RegistryValueType::ExpandString, utf16({'x', 0})}, "x", false},
      {"binary", InMemoryRegistry::binary_value({1, 2}), "", true},
      {"missing", std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.registry = std::make_shared<InMemoryRegistry>();
    host.set_computer_name(InMemoryRegistry::string_value("web-01"));
    if (c.value) {
      host.registry->set_value(kMachine, kCryptographyKey, "MachineGuid", *c.value);
    }
    LogCapture logs;
    EXPECT_EQ(host.gather().machine_id, c.machine_id) << c.name;
    bool warned = false;
    for (const auto& r : logs.records()) {
      if (r.level == Level::Warn && r.message.starts_with("failed to read machine-id, ")) {
        warned = true;
      }
    }
    EXPECT_EQ(warned, c.warned) << c.name;
  }
}

TEST(SerialNumber, WmiCasesLeaveTheMemberOutSilently) {
  struct Case {
    const char* name;
    core::Result<std::vector<WmiRow>> rows;
    std::optional<std::string> serial;
  };
  const Case cases[] = {
      {"first row wins, untrimmed",
       std::vector<WmiRow>{{{"SerialNumber", std::string(" SN-1 ")}},
                           {{"SerialNumber", std::string("SN-2")}}},
       " SN-1 "},
      {"no rows", std::vector<WmiRow>{}, std::nullopt},
      {"null serial", std::vector<WmiRow>{{{"SerialNumber", std::monostate{}}}}, std::nullopt},
      {"query fails", core::fail("access denied"), std::nullopt},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.wmi->set_result(std::string(kSerialQuery), c.rows);
    LogCapture logs;
    auto record = host.gather();
    EXPECT_EQ(record.system_serial_number, c.serial) << c.name;
    EXPECT_EQ(host.wmi->queries(), (std::vector<std::pair<std::string, std::string>>{
                                       {"ROOT\\CIMV2", std::string(kSerialQuery)}}))
        << c.name;
    for (const auto& r : logs.records_for("kestro_assessment::host")) {
      EXPECT_EQ(r.message.find("erial"), std::string::npos) << c.name << ": " << r.message;
    }
  }
}

TEST(SerialNumber, ErrorTexts) {
  auto wmi = std::make_shared<InMemoryWmi>();
  wmi->set_result(std::string(kSerialQuery), std::vector<WmiRow>{});
  platform::NoopComInitializer com;
  auto no_rows = run(serial_number::SerialNumberGatherer(wmi, com).get());
  ASSERT_FALSE(no_rows.has_value());
  EXPECT_EQ(no_rows.error().message(), "No results returned");

  FailingCom failing;
  auto no_com = run(serial_number::SerialNumberGatherer(wmi, failing).get());
  ASSERT_FALSE(no_com.has_value());
  EXPECT_EQ(no_com.error().failure_line(),
            "couldn't initialize Windows COM connection: CoInitializeEx failed");
  EXPECT_EQ(wmi->queries().size(), 1u);  // nothing queried without COM
}

TEST(CrowdStrike, AgentIdCases) {
  struct Case {
    const char* name;
    std::optional<RegistryValue> value;  // none: no sensor key
    std::optional<std::string> agent_id;
    std::string warning;
  };
  const Case cases[] = {
      {"16 bytes",
       InMemoryRegistry::binary_value({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
       "0102030405060708090a0b0c0d0e0f10", ""},
      {"high nibbles", InMemoryRegistry::binary_value({0xAB, 0xF0, 0x0F}), "abf00f", ""},
      {"empty binary", InMemoryRegistry::binary_value({}), "", ""},
      {"stored as a string", InMemoryRegistry::string_value("0102"), std::nullopt,
       "Unable to retrieve CrowdStrike Falcon agent information: couldn't parse the CrowdStrike "
       "Falcon agent ID in the registry"},
      {"no sensor", std::nullopt, std::nullopt,
       "Unable to retrieve CrowdStrike Falcon agent information: registry key not found: "
       "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\CSAgent\\Sim"},
  };
  constexpr std::string_view kTarget = "kestro_assessment::host::sensors";
  for (const auto& c : cases) {
    FakeHost host;
    if (c.value) {
      host.registry->set_value(kMachine, sensors::crowdstrike::kSensorKey, "AG", *c.value);
    }
    LogCapture logs;
    auto record = host.gather();
    std::vector<CapturedRecord> expected = {
        {Level::Info, std::string(kTarget),
         "Attempting to retrieve CrowdStrike Falcon agent information."}};
    if (c.agent_id) {
      ASSERT_TRUE(record.sensors.has_value()) << c.name;
      ASSERT_TRUE(record.sensors->crowdstrike.has_value()) << c.name;
      EXPECT_EQ(record.sensors->crowdstrike->agent_id, *c.agent_id) << c.name;
      expected.push_back(
          {Level::Info, std::string(kTarget), "Retrieved CrowdStrike Falcon agent information."});
    } else {
      EXPECT_FALSE(record.sensors.has_value()) << c.name;
      expected.push_back({Level::Warn, std::string(kTarget), c.warning});
    }
    EXPECT_EQ(logs.records_for(kTarget), expected) << c.name;
    EXPECT_EQ(record.hostname, "web-01") << c.name;  // the other facts are unaffected
  }
}

TEST(FixedGatherers, AnswerTheirConstants) {
  EXPECT_EQ(run(hostname::FixedHostnameGatherer().get()),
            core::Result<std::string>("test_hostname"));
  EXPECT_EQ(run(serial_number::FixedSerialNumberGatherer().get()),
            core::Result<std::string>("test_serial_number"));
  sensors::crowdstrike::FixedCrowdstrikeGatherer with_id(std::string("abc"));
  EXPECT_EQ(run(with_id.get()), core::Result<std::string>("abc"));
  EXPECT_EQ(run(with_id.get()), core::Result<std::string>("abc"));

  sensors::crowdstrike::FixedCrowdstrikeGatherer without_id;
  LogCapture logs;
  EXPECT_EQ(run(sensors::get_sensor_assessments(without_id)), std::nullopt);
  EXPECT_TRUE(logs.contains(Level::Warn, "kestro_assessment::host::sensors",
                            "Unable to retrieve CrowdStrike Falcon agent information: oops"));
}

TEST(HostSlot, FailedReadsAreCachedForAnHourOnTheWallClock) {
  auto clock = std::make_shared<core::ManualClock>();
  HostAssessmentSlot slot(clock);
  MockHostAssessmentGathering gatherer;
  ::testing::Sequence order;
  // Two full readings: the first, and the one after the entry has expired.
  EXPECT_CALL(gatherer, get_hostname())
      .Times(2)
      .InSequence(order)
      .WillRepeatedly(ReturnReady(core::Result<std::string>(core::fail("no name"))));
  EXPECT_CALL(gatherer, get_machine_id())
      .Times(2)
      .WillRepeatedly(ReturnReady(core::Result<std::string>(core::fail("no id"))));
  EXPECT_CALL(gatherer, get_system_serial_number())
      .Times(2)
      .WillRepeatedly(ReturnReady(core::Result<std::string>(core::fail("no serial"))));
  EXPECT_CALL(gatherer, get_sensor_assessments())
      .Times(2)
      .WillRepeatedly(ReturnReady(std::optional<SensorAssessments>()));

  LogCapture logs;
  auto first = run(gather_host_assessment(gatherer, slot, false, std::nullopt));
  EXPECT_EQ(compact_json(json_value(first)), R"({"hostname":"","machineId":""})");
  EXPECT_EQ(logs.records_for("kestro_assessment::host").size(), 2u);

  clock->advance(kHostAssessmentLifetime);  // expiry equal to now: still used
  auto second = run(gather_host_assessment(gatherer, slot, false, std::nullopt));
  EXPECT_EQ(second, first);
  EXPECT_EQ(logs.records_for("kestro_assessment::host").size(), 2u);

  clock->advance(std::chrono::nanoseconds(1));  // now past the expiry: read again
  run(gather_host_assessment(gatherer, slot, false, std::nullopt));
  EXPECT_EQ(logs.records_for("kestro_assessment::host").size(), 4u);
}

TEST(HostSlot, SettingTheWallClockBackLengthensTheEntry) {
  auto clock = std::make_shared<core::ManualClock>();
  HostAssessmentSlot slot(clock);
  run(slot.set_host(HostAssessment{"h", "m", {}, {}, {}}));
  clock->set_system(clock->system_now() + kHostAssessmentLifetime + std::chrono::seconds(1));
  EXPECT_EQ(run(slot.get_host()), std::nullopt);
  clock->set_system(clock->system_now() - std::chrono::hours(2));
  EXPECT_TRUE(run(slot.get_host()).has_value());
}

TEST(ProcessFacts, UnsupportedOnThisPlatformAndNeverCached) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  struct Case {
    const char* name;
    bool enabled;
    std::optional<tcp::endpoint> address;
    std::vector<CapturedRecord> records;
  };
  const CapturedRecord warn{Level::Warn, "kestro_assessment::host",
                            "unsupported os or distribution for process assessment"};
  const Case cases[] = {
      {"IPv4",
       true,
       tcp::endpoint(make_address("10.1.2.3"), 50123),
       {{Level::Info, "kestro_assessment::host::process",
         "Getting process assessment for 10.1.2.3:50123"},
        warn}},
      {"IPv6",
       true,
       tcp::endpoint(make_address("::1"), 50123),
       {{Level::Info, "kestro_assessment::host::process",
         "Getting process assessment for [::1]:50123"},
        warn}},
      {"disabled", false, tcp::endpoint(make_address("10.1.2.3"), 1), {}},
      {"no client address", true, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    HostAssessmentSlot slot(std::make_shared<core::ManualClock>());
    auto gatherer = fixed_host_assessment_gathering();
    for (int round = 0; round < 2; ++round) {  // the second round is served from the slot
      LogCapture logs;
      auto record = run(gather_host_assessment(*gatherer, slot, c.enabled, c.address));
      EXPECT_FALSE(record.process.has_value()) << c.name;
      auto records = logs.records_for("kestro_assessment::host");
      std::erase_if(records, [](const CapturedRecord& r) {
        return r.target.starts_with("kestro_assessment::host::sensors");
      });
      EXPECT_EQ(records, c.records) << c.name << " round " << round;
    }
    auto cached = run(slot.get_host());
    ASSERT_TRUE(cached.has_value());
    EXPECT_FALSE(cached->process.has_value());
  }
}

TEST(HostJson, MembersAndAbsence) {
  HostAssessment host{"h", "m", std::nullopt, std::nullopt, SensorAssessments{}};
  EXPECT_EQ(compact_json(json_value(host)),
            R"({"hostname":"h","machineId":"m","sensors":{"crowdStrike":null}})");
  host.process = ProcessAssessment{"p\"q", 7, 4294967295u, -1, "C:\\p.exe", "u"};
  host.system_serial_number = "S";
  host.sensors = SensorAssessments{CrowdstrikeFalconAssessment{"ab"}};
  EXPECT_EQ(compact_json(json_value(host)),
            R"({"hostname":"h","machineId":"m","process":{"name":"p\"q","pid":7,)"
            R"("userId":4294967295,"processGroupId":-1,"exePath":"C:\\p.exe","userName":"u"},)"
            R"("systemSerialNumber":"S","sensors":{"crowdStrike":{"agentId":"ab"}}})");
}

TEST(HostJson, CrowdstrikeRecordReadsBack) {
  EXPECT_EQ(read_crowdstrike_falcon_assessment(R"({"agentId":"ab"})"),
            core::Result<CrowdstrikeFalconAssessment>(CrowdstrikeFalconAssessment{"ab"}));
  EXPECT_EQ(read_crowdstrike_falcon_assessment(R"(["ab"])"),
            core::Result<CrowdstrikeFalconAssessment>(CrowdstrikeFalconAssessment{"ab"}));
  auto wrong = read_crowdstrike_falcon_assessment("7");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(),
            "invalid type: integer `7`, expected struct CrowdstrikeFalconAssessment at line 1 "
            "column 1");
}

TEST(BlockingTask, AnAbnormalEndIsAnOrdinaryError) {
  auto work = [] { throw std::runtime_error("boom"); };
  auto result = run(run_blocking_task(work));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "the blocking task failed: boom");
}

TEST(HostMocks, FixedGatheringAnswersRepeatedly) {
  auto gathering = fixed_host_assessment_gathering();
  for (int i = 0; i < 2; ++i) {
    auto machine_id = run(gathering->get_machine_id());
    ASSERT_TRUE(machine_id.has_value());
    EXPECT_EQ(machine_id->size(), 32u);
    auto serial = run(gathering->get_system_serial_number());
    ASSERT_TRUE(serial.has_value());
    EXPECT_EQ(serial->size(), 36u);
    auto sensors = run(gathering->get_sensor_assessments());
    ASSERT_TRUE(sensors && sensors->crowdstrike);
    EXPECT_EQ(sensors->crowdstrike->agent_id.size(), 32u);
  }
}

}  // namespace
}  // namespace kestro::assessment::host
