#pragma once

// Values fixed when the agent is built. The build passes them as compile definitions from CMake
// cache variables; the defaults below serve a build that does not.

#include <string_view>

// The issuer domain of the service's production identity service.
#ifndef KESTRO_PRODUCTION_ISSUER_DOMAIN
#define KESTRO_PRODUCTION_ISSUER_DOMAIN "kestro.cloud"
#endif
// The issuer domain of the service's engineering identity service.
#ifndef KESTRO_ENGINEERING_ISSUER_DOMAIN
#define KESTRO_ENGINEERING_ISSUER_DOMAIN "kestro.engineering"
#endif
// The stack domain the command-line client uses when none is given.
#ifndef KESTRO_DEFAULT_STACK_DOMAIN
#define KESTRO_DEFAULT_STACK_DOMAIN "kestro.cloud"
#endif
// The source revision of the build (40 lower-case hexadecimal digits).
#ifndef KESTRO_GIT_SHA
#define KESTRO_GIT_SHA "0000000000000000000000000000000000000000"
#endif

namespace kestro::controlplane::connection {

inline constexpr std::string_view kProductionIssuerDomain = KESTRO_PRODUCTION_ISSUER_DOMAIN;
inline constexpr std::string_view kEngineeringIssuerDomain = KESTRO_ENGINEERING_ISSUER_DOMAIN;
inline constexpr std::string_view kDefaultStackDomain = KESTRO_DEFAULT_STACK_DOMAIN;
inline constexpr std::string_view kBuildGitSha = KESTRO_GIT_SHA;

}  // namespace kestro::controlplane::connection
