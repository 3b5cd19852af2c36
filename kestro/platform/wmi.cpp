#include "kestro/platform/wmi.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "kestro/platform/kerberos_library.hpp"
#include "kestro/platform/registry.hpp"

namespace kestro::platform {

std::string build_wql(std::string_view class_name, const std::vector<std::string>& properties,
                      std::string_view filter) {
  std::string text = "SELECT ";
  for (std::size_t i = 0; i < properties.size(); ++i) {
    if (i > 0) {
      text += ',';
    }
    text += properties[i];
  }
  text += " FROM ";
  text += class_name;
  text += ' ';
  text += filter;
  return text;
}

core::Result<std::string> query_first_text_property(const WmiQueryRunning& wmi,
                                                    std::string_view class_name,
                                                    std::string_view property) {
  std::string wql = build_wql(class_name, {std::string(property)});
  KESTRO_ASSIGN_OR_RETURN(auto rows, wmi.query(kWmiDefaultNamespace, wql));
  // Every row is converted before the first is taken, so a malformed later row still fails.
  std::vector<std::string> values;
  for (const auto& row : rows) {
    auto it = row.find(std::string(property));
    if (it == row.end()) {
      return core::fail("WMI row of " + std::string(class_name) + " has no property " +
                        std::string(property));
    }
    const auto* text = std::get_if<std::string>(&it->second);
    if (text == nullptr) {
      return core::fail("WMI property " + std::string(class_name) + "." + std::string(property) +
                        " is not text");
    }
    values.push_back(*text);
  }
  if (values.empty()) {
    return core::fail("No results returned");
  }
  return values.front();
}

void InMemoryWmi::set_result(std::string wql, core::Result<std::vector<WmiRow>> rows) {
  std::lock_guard lock(mutex_);
  results_.insert_or_assign(std::move(wql), std::move(rows));
}

core::Result<std::vector<WmiRow>> InMemoryWmi::query(std::string_view namespace_path,
                                                     std::string_view wql) const {
  std::lock_guard lock(mutex_);
  queries_.emplace_back(std::string(namespace_path), std::string(wql));
  auto it = results_.find(wql);
  if (it == results_.end()) {
    return core::fail("unsupported WQL query: " + std::string(wql));
  }
  return it->second;
}

std::vector<std::pair<std::string, std::string>> InMemoryWmi::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

namespace {

core::Result<std::string> read_serial_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return core::fail("unable to read " + path + ": " + std::strerror(errno));
  }
  std::ostringstream content;
  content << in.rdbuf();
  std::string text = content.str();
  // sysfs ends the attribute with a line feed that is not part of the serial number.
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return text;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

std::optional<std::string> canonical_dns_domain() {
  auto host = system_hostname();
  if (!host) {
    return std::nullopt;
  }
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* info = nullptr;
  std::string canonical = *host;
  if (::getaddrinfo(host->c_str(), nullptr, &hints, &info) == 0 && info != nullptr) {
    if (info->ai_canonname != nullptr) {
      canonical = info->ai_canonname;
    }
    ::freeaddrinfo(info);
  }
  auto dot = canonical.find('.');
  if (dot == std::string::npos || dot + 1 >= canonical.size()) {
    return std::nullopt;
  }
  return canonical.substr(dot + 1);
}

// None when the configuration sets no default realm (or cannot be read); an error only when
// libkrb5 itself cannot be loaded, which the domain's caller should see as such.
core::Result<std::optional<std::string>> read_default_realm() {
  const auto& loaded = krb5_api();
  if (!loaded) {
    return core::unexpected(loaded.error());
  }
  const Krb5Api& krb5 = *loaded;
  krb5_context context = nullptr;
  if (krb5.init_context(&context) != 0) {
    return std::nullopt;
  }
  char* realm = nullptr;
  std::optional<std::string> out;
  if (krb5.get_default_realm(context, &realm) == 0 && realm != nullptr) {
    out = realm;
    krb5.free_default_realm(context, realm);
  }
  krb5.free_context(context);
  return out;
}

}  // namespace

std::optional<std::string> kerberos_default_realm() {
  auto realm = read_default_realm();
  return realm ? *realm : std::nullopt;
}

core::Result<std::string> linux_computer_domain() {
  if (auto domain = canonical_dns_domain()) {
    return *domain;
  }
  auto realm = read_default_realm();
  if (!realm) {
    return core::unexpected(
        realm.error().context("the host has no DNS domain and its Kerberos realm cannot be read"));
  }
  if (*realm) {
    return **realm;
  }
  return core::fail("the host has no DNS domain and no default Kerberos realm");
}

std::shared_ptr<const WmiQueryRunning> system_wmi() {
  static const auto wmi = std::make_shared<const LinuxWmi>();
  return wmi;
}

LinuxWmi::LinuxWmi() : LinuxWmi(LinuxWmiSources{}) {}

LinuxWmi::LinuxWmi(LinuxWmiSources sources) : sources_(std::move(sources)) {
  if (!sources_.domain) {
    sources_.domain = linux_computer_domain;
  }
}

core::Result<std::vector<WmiRow>> LinuxWmi::query(std::string_view namespace_path,
                                                  std::string_view wql) const {
  if (ascii_upper(namespace_path) != kWmiDefaultNamespace) {
    return core::fail("unsupported WMI namespace: " + std::string(namespace_path));
  }
  if (wql == build_wql("Win32_BIOS", {"SerialNumber"})) {
    KESTRO_ASSIGN_OR_RETURN(auto serial, read_serial_file(sources_.product_serial_path));
    return std::vector<WmiRow>{WmiRow{{"SerialNumber", serial}}};
  }
  if (wql == build_wql("Win32_ComputerSystem", {"Domain"})) {
    KESTRO_ASSIGN_OR_RETURN(auto domain, sources_.domain());
    return std::vector<WmiRow>{WmiRow{{"Domain", domain}}};
  }
  return core::fail("unsupported WQL query: " + std::string(wql));
}

}  // namespace kestro::platform
