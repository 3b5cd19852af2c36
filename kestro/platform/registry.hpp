#pragma once

// A small registry reader: open a key under a hive, query a value as its type and raw bytes. The
// host facts are read through this interface so that their type checks and UTF-16 decoding stay
// the same whether the bytes come from a real registry, the Linux stand-in or a test fake.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestro/core/result.hpp"

namespace kestro::platform {

enum class RegistryHive { LocalMachine };

// Access mask for reading a key (KEY_READ).
inline constexpr std::uint32_t kKeyRead = 0x20019;

// The stored type of a value, numbered as the registry numbers them.
enum class RegistryValueType : std::uint32_t {
  None = 0,
  String = 1,        // REG_SZ
  ExpandString = 2,  // REG_EXPAND_SZ
  Binary = 3,        // REG_BINARY
  Dword = 4,         // REG_DWORD
  MultiString = 7,   // REG_MULTI_SZ
  Qword = 11,        // REG_QWORD
};

struct RegistryValue {
  RegistryValueType type = RegistryValueType::None;
  std::vector<std::uint8_t> data;

  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

// "HKEY_LOCAL_MACHINE\<path>", the form errors name a key in.
std::string registry_key_display(RegistryHive hive, std::string_view path);

// An open key; closed when destroyed.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // The value's stored type and bytes, or an error naming the value.
  virtual core::Result<RegistryValue> query_value(std::string_view name) const = 0;
};

class RegistryReading {
 public:
  virtual ~RegistryReading() = default;
  // Opens `path` under `hive` with `access`; blocking. Fails with an error naming the key.
  virtual core::Result<std::unique_ptr<RegistryKey>> open_key(RegistryHive hive,
                                                              std::string_view path,
                                                              std::uint32_t access) const = 0;
};

// Little-endian UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD, an odd trailing byte is
// taken as the low half of a unit whose high half is zero.
std::string utf16le_to_utf8(std::span<const std::uint8_t> bytes);
// UTF-8 to little-endian UTF-16 bytes, without a terminator.
std::vector<std::uint8_t> utf8_to_utf16le(std::string_view text);

// The text of REG_SZ data: the units before the first NUL unit, converted to UTF-8. Data without
// any NUL unit is refused, since a stored string is always terminated.
core::Result<std::string> registry_string_data(std::span<const std::uint8_t> data);

// Reads `name` as a string value (REG_SZ or REG_EXPAND_SZ, unexpanded); any other type is an error.
core::Result<std::string> query_string_value(const RegistryKey& key, std::string_view name);

// Test stand-in: keys and values held in memory. Keys are matched case-insensitively, as the
// registry matches them.
class InMemoryRegistry final : public RegistryReading {
 public:
  void set_value(RegistryHive hive, std::string_view path, std::string_view name,
                 RegistryValue value);
  // Makes the key exist without values.
  void add_key(RegistryHive hive, std::string_view path);
  // REG_SZ data from UTF-8 text, NUL-terminated.
  static RegistryValue string_value(std::string_view text);
  static RegistryValue binary_value(std::vector<std::uint8_t> bytes);

  core::Result<std::unique_ptr<RegistryKey>> open_key(RegistryHive hive, std::string_view path,
                                                      std::uint32_t access) const override;
  // Every (hive, path, access) that open_key was asked for, in order.
  std::vector<std::tuple<RegistryHive, std::string, std::uint32_t>> opened() const;

 private:
  using Values = std::map<std::string, RegistryValue>;
  mutable std::mutex mutex_;
  std::map<std::pair<RegistryHive, std::string>, Values> keys_;
  mutable std::vector<std::tuple<RegistryHive, std::string, std::uint32_t>> opened_;
};

// Where the Linux stand-in finds its facts.
struct LinuxRegistrySources {
  std::string machine_id_path = "/etc/machine-id";
  // Returns the host name; the default asks the kernel (gethostname).
  std::function<core::Result<std::string>()> hostname;
};

// The Linux stand-in. It answers the keys the agent reads with their natural Linux facts:
//   SYSTEM\CurrentControlSet\Control\ComputerName\ActiveComputerName "ComputerName": the host name
//   SOFTWARE\Microsoft\Cryptography "MachineGuid": the contents of /etc/machine-id
// Every other key, the CrowdStrike sensor's among them, is not found.
class LinuxRegistry final : public RegistryReading {
 public:
  LinuxRegistry();
  explicit LinuxRegistry(LinuxRegistrySources sources);

  core::Result<std::unique_ptr<RegistryKey>> open_key(RegistryHive hive, std::string_view path,
                                                      std::uint32_t access) const override;

 private:
  LinuxRegistrySources sources_;
};

// The process-wide registry reader of this platform (the Linux stand-in).
std::shared_ptr<const RegistryReading> system_registry();

// The host name from the kernel.
core::Result<std::string> system_hostname();

}  // namespace kestro::platform
