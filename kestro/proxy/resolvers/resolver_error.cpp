#include "kestro/proxy/resolvers/resolver_error.hpp"

#include "kestro/controlplane/cusp_commander_messages.hpp"

namespace kestro::proxy::resolvers {

const char* kind_name(ResolverError::Kind kind) {
  switch (kind) {
    case ResolverError::Kind::CannotGetDirective:
      return "CannotGetDirective";
    case ResolverError::Kind::CannotParseDirective:
      return "CannotParseDirective";
    case ResolverError::Kind::CannotGetCredential:
      return "CannotGetCredential";
    case ResolverError::Kind::DirectiveHostMismatch:
      return "DirectiveHostMismatch";
  }
  return "CannotGetDirective";
}

std::string debug_string(const ResolverError& error) {
  return std::string(kind_name(error.kind())) + "(" + controlplane::debug_quoted(error.message()) +
         ")";
}

}  // namespace kestro::proxy::resolvers
