#include "kestro/platform/registry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kestro/platform/wmi.hpp"

namespace kestro::platform {
namespace {

std::vector<std::uint8_t> units(std::initializer_list<std::uint16_t> list) {
  std::vector<std::uint8_t> out;
  for (auto u : list) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

TEST(RegistryStringData, DecodesUpToTheFirstNulUnit) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    std::optional<std::string> text;  // none: refused
  };
  const Case cases[] = {
      {"plain", units({'h', 'o', 's', 't', 0}), "host"},
      {"embedded NUL", units({'a', 'b', 0, 'c', 'd', 0}), "ab"},
      {"unpaired high surrogate", units({'a', 0xD800, 'b', 0}),
       "a\xEF\xBF\xBD"
       "b"},
      {"unpaired low surrogate", units({0xDC00, 0}), "\xEF\xBF\xBD"},
      {"surrogate pair", units({0xD83D, 0xDE00, 0}), "\xF0\x9F\x98\x80"},
      {"non-ASCII BMP", units({0x00E9, 0x4E2D, 0}), "\xC3\xA9\xE4\xB8\xAD"},
      {"empty string", units({0}), ""},
      {"odd trailing byte is a NUL unit", {'x', 0, 0}, "x"},
      {"no terminator", units({'a', 'b'}), std::nullopt},
      {"no data", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto text = registry_string_data(c.data);
    if (c.text) {
      ASSERT_TRUE(text.has_value()) << c.name << ": " << text.error().message();
      EXPECT_EQ(*text, *c.text) << c.name;
    } else {
      EXPECT_FALSE(text.has_value()) << c.name;
    }
  }
}

TEST(Utf16, RoundTripsThroughTheStandIn) {
  const std::string text = "h\xC3\xA9llo-\xF0\x9F\x98\x80";
  EXPECT_EQ(utf16le_to_utf8(utf8_to_utf16le(text)), text);
}

TEST(InMemoryRegistry, OpensKeysCaseInsensitivelyAndNamesWhatIsMissing) {
  InMemoryRegistry registry;
  registry.set_value(RegistryHive::LocalMachine, "SOFTWARE\\Vendor", "Name",
                     InMemoryRegistry::string_value("value"));
  auto key = registry.open_key(RegistryHive::LocalMachine, "software\\VENDOR", kKeyRead);
  ASSERT_TRUE(key.has_value());
  auto value = query_string_value(**key, "name");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "value");

  auto missing_value = (*key)->query_value("Other");
  ASSERT_FALSE(missing_value.has_value());
  EXPECT_EQ(missing_value.error().message(), "registry value not found: Other");

  auto missing_key = registry.open_key(RegistryHive::LocalMachine, "SOFTWARE\\None", kKeyRead);
  ASSERT_FALSE(missing_key.has_value());
  EXPECT_EQ(missing_key.error().message(),
            "registry key not found: HKEY_LOCAL_MACHINE\\SOFTWARE\\None");
  EXPECT_EQ(std::get<2>(registry.opened().front()), 0x20019u);
}

TEST(QueryStringValue, RefusesValuesThatAreNotStrings) {
  InMemoryRegistry registry;
  registry.set_value(RegistryHive::LocalMachine, "K", "Bin", InMemoryRegistry::binary_value({1}));
  auto key = registry.open_key(RegistryHive::LocalMachine, "K", kKeyRead);
  ASSERT_TRUE(key.has_value());
  auto value = query_string_value(**key, "Bin");
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().message(), "registry value is not a string: Bin");
}

class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("kestro-platform-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::filesystem::path write(const std::string& name, const std::string& content) {
    auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

TEST(LinuxRegistry, MapsTheHostFactsToLinuxSources) {
  TempDir dir;
  LinuxRegistry registry(
      LinuxRegistrySources{dir.write("machine-id", "0123456789abcdef0123456789abcdef\n").string(),
                           [] { return core::Result<std::string>("build-host"); }});

  auto name_key = registry.open_key(
      RegistryHive::LocalMachine,
      "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName", kKeyRead);
  ASSERT_TRUE(name_key.has_value());
  auto name = (*name_key)->query_value("ComputerName");
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->type, RegistryValueType::String);
  EXPECT_EQ(*registry_string_data(name->data), "build-host");

  auto crypto_key =
      registry.open_key(RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography", kKeyRead);
  ASSERT_TRUE(crypto_key.has_value());
  // The stand-in hands the file over as stored; trimming is the reader's business.
  EXPECT_EQ(*query_string_value(**crypto_key, "MachineGuid"), "0123456789abcdef0123456789abcdef\n");

  EXPECT_FALSE(registry
                   .open_key(RegistryHive::LocalMachine,
                             "SYSTEM\\CurrentControlSet\\Services\\CSAgent\\Sim", kKeyRead)
                   .has_value());
}

TEST(LinuxRegistry, MissingMachineIdFileIsAReadError) {
  LinuxRegistry registry(LinuxRegistrySources{"/nonexistent/kestro/machine-id", {}});
  auto key =
      registry.open_key(RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography", kKeyRead);
  ASSERT_TRUE(key.has_value());
  auto value = (*key)->query_value("MachineGuid");
  ASSERT_FALSE(value.has_value());
  EXPECT_NE(value.error().message().find("/nonexistent/kestro/machine-id"), std::string::npos);
}

TEST(Wql, QueryTextsEndInOneBlank) {
  EXPECT_EQ(build_wql("Win32_BIOS", {"SerialNumber"}), "SELECT SerialNumber FROM Win32_BIOS ");
  EXPECT_EQ(build_wql("Win32_ComputerSystem", {"Domain"}),
            "SELECT Domain FROM Win32_ComputerSystem ");
  EXPECT_EQ(build_wql("C", {"A", "B"}, "WHERE A = 1"), "SELECT A,B FROM C WHERE A = 1");
}

TEST(QueryFirstTextProperty, TakesTheFirstRowAndNeedsTextInEveryRow) {
  const std::string wql = "SELECT Domain FROM Win32_ComputerSystem ";
  struct Case {
    const char* name;
    core::Result<std::vector<WmiRow>> rows;
    core::Result<std::string> expected;
  };
  const Case cases[] = {
      {"first row wins",
       std::vector<WmiRow>{{{"Domain", std::string("first.example")}},
                           {{"Domain", std::string("second.example")}}},
       std::string("first.example")},
      {"no rows", std::vector<WmiRow>{}, core::fail("No results returned")},
      {"null property", std::vector<WmiRow>{{{"Domain", std::monostate{}}}},
       core::fail("WMI property Win32_ComputerSystem.Domain is not text")},
      {"later row not text",
       std::vector<WmiRow>{{{"Domain", std::string("a")}}, {{"Domain", std::int64_t{3}}}},
       core::fail("WMI property Win32_ComputerSystem.Domain is not text")},
      {"query failure", core::fail("access denied"), core::fail("access denied")},
  };
  for (const auto& c : cases) {
    InMemoryWmi wmi;
    wmi.set_result(wql, c.rows);
    EXPECT_EQ(query_first_text_property(wmi, "Win32_ComputerSystem", "Domain"), c.expected)
        << c.name;
    ASSERT_EQ(wmi.queries().size(), 1u);
    EXPECT_EQ(wmi.queries()[0].first, "ROOT\\CIMV2");
    EXPECT_EQ(wmi.queries()[0].second, wql);
  }
}

TEST(LinuxWmi, AnswersSerialNumberAndDomain) {
  TempDir dir;
  LinuxWmi wmi(LinuxWmiSources{dir.write("product_serial", "SER-123 \n").string(),
                               [] { return core::Result<std::string>("corp.example"); }});
  // Only the line feed that sysfs appends is removed; the value is otherwise untrimmed.
  EXPECT_EQ(query_first_text_property(wmi, "Win32_BIOS", "SerialNumber"),
            core::Result<std::string>("SER-123 "));
  EXPECT_EQ(query_first_text_property(wmi, "Win32_ComputerSystem", "Domain"),
            core::Result<std::string>("corp.example"));
  EXPECT_FALSE(query_first_text_property(wmi, "Win32_OperatingSystem", "Caption").has_value());

  LinuxWmi unreadable(LinuxWmiSources{"/nonexistent/product_serial", {}});
  EXPECT_FALSE(query_first_text_property(unreadable, "Win32_BIOS", "SerialNumber").has_value());
}

}  // namespace
}  // namespace kestro::platform
