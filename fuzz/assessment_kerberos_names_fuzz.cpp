// The Agent Controller's Kerberos service principal from outside names: the controller URL's host
// (configuration) and the computer's domain (the WMI stand-in's answer, from the host's DNS name
// or the Kerberos configuration), through read_computer_domain, upper_case_realm and
// service_principal_name.
//
// Input: the host text, a NUL byte, then the domain text (without a NUL, all of it is both). The
// host goes into "http://<host>/" as the controller URL; the domain is what the WMI stand-in
// answers for Win32_ComputerSystem.Domain.
//
// Checked: the domain reads back unchanged through WMI; the realm is valid UTF-8 with no ASCII
// lower-case letter, is its own upper case and maps an ASCII domain byte for byte (so do the same
// rules on the host text); the principal is "HTTP/" + the host's serialisation + "@" + the realm.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kestro/assessment/kerberos/windows/domain.hpp"
#include "kestro/assessment/kerberos/windows/service_principal.hpp"
#include "kestro/core/encoding.hpp"
#include "kestro/net/url.hpp"
#include "kestro/platform/com.hpp"
#include "kestro/platform/wmi.hpp"

namespace {

using namespace kestro;
namespace kw = kestro::assessment::kerberos::windows;

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void check_realm(std::string_view domain) {
  const std::string realm = kw::upper_case_realm(domain);
  if (!core::is_valid_utf8(realm)) std::abort();
  for (char c : realm) {
    if (c >= 'a' && c <= 'z') std::abort();
  }
  if (kw::upper_case_realm(realm) != realm) std::abort();
  if (is_ascii(domain) && realm != ascii_upper(domain)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = text.find('\0');
  const std::string_view host_text = nul == std::string_view::npos ? text : text.substr(0, nul);
  const std::string_view domain_text = nul == std::string_view::npos ? text : text.substr(nul + 1);

  // The domain as the platform answers it.
  platform::LinuxWmiSources sources;
  sources.domain = [domain = std::string(domain_text)]() -> core::Result<std::string> {
    return domain;
  };
  const platform::LinuxWmi wmi(std::move(sources));
  platform::NoopComInitializer com;
  auto domain = kw::read_computer_domain(wmi, com);
  if (!domain || *domain != domain_text) std::abort();

  check_realm(*domain);
  check_realm(host_text);

  // The principal of a controller at that host.
  if (auto url = net::Url::parse("http://" + std::string(host_text) + "/")) {
    const auto& host = url->host();
    if (host && host->kind() != net::Host::Kind::Empty) {
      const std::string serialized = host->serialize();
      const std::string principal = kw::service_principal_name(serialized, *domain);
      if (principal != "HTTP/" + serialized + "@" + kw::upper_case_realm(*domain)) std::abort();
    }
  }
  return 0;
}
