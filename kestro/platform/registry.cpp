#include "kestro/platform/registry.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kestro/core/encoding.hpp"

namespace kestro::platform {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

std::string hive_name(RegistryHive hive) {
  switch (hive) {
    case RegistryHive::LocalMachine:
      return "HKEY_LOCAL_MACHINE";
  }
  return "HKEY_UNKNOWN";
}

core::Unexpected<core::Error> key_not_found(RegistryHive hive, std::string_view path) {
  return core::fail("registry key not found: " + registry_key_display(hive, path));
}

core::Unexpected<core::Error> value_not_found(std::string_view name) {
  return core::fail("registry value not found: " + std::string(name));
}

class MapKey final : public RegistryKey {
 public:
  explicit MapKey(std::map<std::string, RegistryValue> values) : values_(std::move(values)) {}
  core::Result<RegistryValue> query_value(std::string_view name) const override {
    auto it = values_.find(lower_ascii(name));
    if (it == values_.end()) {
      return value_not_found(name);
    }
    return it->second;
  }

 private:
  std::map<std::string, RegistryValue> values_;
};

// A key of the Linux stand-in whose single value is computed when it is queried.
class ComputedKey final : public RegistryKey {
 public:
  ComputedKey(std::string value_name, std::function<core::Result<std::string>()> read)
      : value_name_(std::move(value_name)), read_(std::move(read)) {}
  core::Result<RegistryValue> query_value(std::string_view name) const override {
    if (lower_ascii(name) != lower_ascii(value_name_)) {
      return value_not_found(name);
    }
    KESTRO_ASSIGN_OR_RETURN(auto text, read_());
    return InMemoryRegistry::string_value(text);
  }

 private:
  std::string value_name_;
  std::function<core::Result<std::string>()> read_;
};

core::Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return core::fail("unable to read " + path + ": " + std::strerror(errno));
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) {
    return core::fail("unable to read " + path);
  }
  return content.str();
}

constexpr std::string_view kComputerNameKey =
    "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName";
constexpr std::string_view kCryptographyKey = "SOFTWARE\\Microsoft\\Cryptography";

}  // namespace

std::string registry_key_display(RegistryHive hive, std::string_view path) {
  return hive_name(hive) + "\\" + std::string(path);
}

std::string utf16le_to_utf8(std::span<const std::uint8_t> bytes) {
  std::vector<char16_t> units;
  units.reserve((bytes.size() + 1) / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint16_t low = bytes[i];
    std::uint16_t high = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    units.push_back(static_cast<char16_t>(low | (high << 8)));
  }
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                    (static_cast<char32_t>(units[i + 1]) - 0xDC00);
      core::append_utf8(out, cp);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      core::append_utf8(out, U'\uFFFD');
    } else {
      core::append_utf8(out, u);
    }
  }
  return out;
}

std::vector<std::uint8_t> utf8_to_utf16le(std::string_view text) {
  // Decode leniently: the stand-ins only ever store text we produced ourselves.
  std::string valid = core::utf8_lossy(text);
  std::vector<std::uint8_t> out;
  const auto* p = reinterpret_cast<const unsigned char*>(valid.data());
  const auto* end = p + valid.size();
  auto push = [&out](std::uint16_t unit) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  };
  while (p < end) {
    char32_t cp;
    if (*p < 0x80) {
      cp = *p++;
    } else if ((*p & 0xE0) == 0xC0) {
      cp = (static_cast<char32_t>(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
      p += 2;
    } else if ((*p & 0xF0) == 0xE0) {
      cp = (static_cast<char32_t>(p[0] & 0x0F) << 12) | (static_cast<char32_t>(p[1] & 0x3F) << 6) |
           (p[2] & 0x3F);
      p += 3;
    } else {
      cp = (static_cast<char32_t>(p[0] & 0x07) << 18) | (static_cast<char32_t>(p[1] & 0x3F) << 12) |
           (static_cast<char32_t>(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      p += 4;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      push(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      push(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      push(static_cast<std::uint16_t>(cp));
    }
  }
  return out;
}

core::Result<std::string> registry_string_data(std::span<const std::uint8_t> data) {
  for (std::size_t i = 0; i < data.size(); i += 2) {
    bool high_zero = i + 1 >= data.size() || data[i + 1] == 0;
    if (data[i] == 0 && high_zero) {
      return utf16le_to_utf8(data.first(i));
    }
  }
  return core::fail("registry string value is not NUL-terminated");
}

core::Result<std::string> query_string_value(const RegistryKey& key, std::string_view name) {
  KESTRO_ASSIGN_OR_RETURN(auto value, key.query_value(name));
  if (value.type != RegistryValueType::String && value.type != RegistryValueType::ExpandString) {
    return core::fail("registry value is not a string: " + std::string(name));
  }
  return registry_string_data(value.data);
}

void InMemoryRegistry::set_value(RegistryHive hive, std::string_view path, std::string_view name,
                                 RegistryValue value) {
  std::lock_guard lock(mutex_);
  keys_[{hive, lower_ascii(path)}][lower_ascii(name)] = std::move(value);
}

void InMemoryRegistry::add_key(RegistryHive hive, std::string_view path) {
  std::lock_guard lock(mutex_);
  keys_[{hive, lower_ascii(path)}];
}

RegistryValue InMemoryRegistry::string_value(std::string_view text) {
  RegistryValue value{RegistryValueType::String, utf8_to_utf16le(text)};
  value.data.push_back(0);
  value.data.push_back(0);
  return value;
}

RegistryValue InMemoryRegistry::binary_value(std::vector<std::uint8_t> bytes) {
  return RegistryValue{RegistryValueType::Binary, std::move(bytes)};
}

core::Result<std::unique_ptr<RegistryKey>> InMemoryRegistry::open_key(RegistryHive hive,
                                                                      std::string_view path,
                                                                      std::uint32_t access) const {
  std::lock_guard lock(mutex_);
  opened_.emplace_back(hive, std::string(path), access);
  auto it = keys_.find({hive, lower_ascii(path)});
  if (it == keys_.end()) {
    return key_not_found(hive, path);
  }
  return std::unique_ptr<RegistryKey>(std::make_unique<MapKey>(it->second));
}

std::vector<std::tuple<RegistryHive, std::string, std::uint32_t>> InMemoryRegistry::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::shared_ptr<const RegistryReading> system_registry() {
  static const auto registry = std::make_shared<const LinuxRegistry>();
  return registry;
}

core::Result<std::string> system_hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) {
    return core::fail(std::string("unable to read the host name: ") + std::strerror(errno));
  }
  return std::string(name);
}

LinuxRegistry::LinuxRegistry() : LinuxRegistry(LinuxRegistrySources{}) {}

LinuxRegistry::LinuxRegistry(LinuxRegistrySources sources) : sources_(std::move(sources)) {
  if (!sources_.hostname) {
    sources_.hostname = system_hostname;
  }
}

core::Result<std::unique_ptr<RegistryKey>> LinuxRegistry::open_key(RegistryHive hive,
                                                                   std::string_view path,
                                                                   std::uint32_t) const {
  if (hive == RegistryHive::LocalMachine) {
    if (lower_ascii(path) == lower_ascii(kComputerNameKey)) {
      return std::unique_ptr<RegistryKey>(
          std::make_unique<ComputedKey>("ComputerName", sources_.hostname));
    }
    if (lower_ascii(path) == lower_ascii(kCryptographyKey)) {
      return std::unique_ptr<RegistryKey>(std::make_unique<ComputedKey>(
          "MachineGuid", [path = sources_.machine_id_path] { return read_file(path); }));
    }
  }
  return key_not_found(hive, path);
}

}  // namespace kestro::platform
