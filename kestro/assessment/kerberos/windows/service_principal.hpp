#pragma once

// The Agent Controller's service principal: "HTTP/" + the controller URL's host + "@" + the
// realm, the realm being the host's domain in upper case.

#include <string>
#include <string_view>

namespace kestro::assessment::kerberos::windows {

// Upper case by Unicode's case mapping, including the one-to-many mappings such as "ß" to "SS";
// invalid UTF-8 is replaced first.
std::string upper_case_realm(std::string_view domain);

std::string service_principal_name(std::string_view host, std::string_view domain);

}  // namespace kestro::assessment::kerberos::windows
