#include "kestro/proxy/resolvers/credential_substitution.hpp"

#include <re2/re2.h>

#include <optional>
#include <string_view>
#include <utility>

namespace kestro::proxy::resolvers {
namespace {

using controlplane::Credential;

std::string not_received(std::string_view name) {
  return "Credential \"" + std::string(name) + "\" not received from the backend.";
}

const Credential* first_named(const std::vector<Credential>& credentials, std::string_view name) {
  for (const auto& credential : credentials) {
    if (credential.name == name) return &credential;
  }
  return nullptr;
}

bool is_ascii_word_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The first reference in `text` at or after `from`: the offset of its "$" and its name. Names are
// runs of Unicode word characters; in ASCII those are letters, digits and "_", so a "$" whose run
// ends at an ASCII byte (or the end) is read here, and the regex reads from any "$" whose run
// meets a byte of a longer UTF-8 sequence. Almost every value is ASCII and never reaches the
// regex.
std::optional<std::pair<std::size_t, std::string_view>> next_reference(std::string_view text,
                                                                       std::size_t from) {
  for (std::size_t dollar = text.find('$', from); dollar != std::string_view::npos;
       dollar = text.find('$', dollar + 1)) {
    std::size_t end = dollar + 1;
    while (end < text.size() && is_ascii_word_character(text[end])) ++end;
    if (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) {
      const std::string_view rest = text.substr(dollar);
      re2::StringPiece name;
      if (!RE2::PartialMatch(re2::StringPiece(rest.data(), rest.size()), types::variable_regex(),
                             &name)) {
        return std::nullopt;
      }
      // `name` is group 1; the reference starts at the "$" before it.
      return std::pair{static_cast<std::size_t>(name.data() - text.data()) - 1,
                       std::string_view(name.data(), name.size())};
    }
    if (end > dollar + 1) return std::pair{dollar, text.substr(dollar + 1, end - dollar - 1)};
  }
  return std::nullopt;
}

// Calls `visit(offset_of_dollar, name)` for each reference in `text`, left to right; stops at the
// first visit that returns false.
template <class Visit>
void for_each_reference(std::string_view text, Visit visit) {
  std::size_t from = 0;
  while (const auto reference = next_reference(text, from)) {
    const auto [dollar, name] = *reference;
    if (!visit(dollar, name)) return;
    from = dollar + 1 + name.size();
  }
}

void append_references(std::string_view text, NameViews& names) {
  for_each_reference(text, [&names](std::size_t, std::string_view name) {
    names.emplace_back(name);
    return true;
  });
}

// One pass over the original value: each reference gets its own credential's value, and an
// inserted value is never searched for references again. `piece` is given the text before each
// reference and the reference's value in turn; the offset of the rest after the last reference
// comes back (0 without a reference).
template <class Piece>
core::Result<std::size_t, std::string> substitute_pieces(std::string_view value,
                                                         const std::vector<Credential>& credentials,
                                                         std::string_view missing_text,
                                                         Piece piece) {
  std::size_t copied = 0;
  std::optional<std::string> error;
  for_each_reference(value, [&](std::size_t dollar, std::string_view name) {
    const Credential* credential = first_named(credentials, name);
    if (credential == nullptr) {
      error = std::string(missing_text) + std::string(name);
      return false;
    }
    if (!credential->value) {
      error = not_received(name);
      return false;
    }
    piece(value.substr(copied, dollar - copied), *credential->value);
    copied = dollar + 1 + name.size();
    return true;
  });
  if (error) return core::unexpected(std::move(*error));
  return copied;
}

SubstitutionResult substitute_references(std::string& value,
                                         const std::vector<Credential>& credentials,
                                         std::string_view missing_text) {
  std::string out;
  auto rest = substitute_pieces(value, credentials, missing_text,
                                [&](std::string_view before, const std::string& inserted) {
                                  // One block as a rule: the value with its one reference
                                  // replaced.
                                  if (out.empty()) out.reserve(value.size() + inserted.size());
                                  out.append(before);
                                  out.append(inserted);
                                });
  if (!rest) return core::unexpected(std::move(rest).error());
  if (*rest == 0) return {};
  out.append(value, *rest);
  value = std::move(out);
  return {};
}

SubstitutionResult check_references(std::string_view value,
                                    const std::vector<Credential>& credentials,
                                    std::string_view missing_text) {
  auto rest = substitute_pieces(value, credentials, missing_text,
                                [](std::string_view, const std::string&) {});
  if (!rest) return core::unexpected(std::move(rest).error());
  return {};
}

constexpr std::string_view kMissingHeader = "Couldn't find credential for header filter variable: ";
constexpr std::string_view kMissingQueryParam =
    "Couldn't find credential for query param filter variable: ";
constexpr std::string_view kMissingBody = "Couldn't find credential for body filter variable: ";

std::vector<types::NamedCredential> named_credentials(std::vector<Credential> credentials) {
  std::vector<types::NamedCredential> named;
  named.reserve(credentials.size());
  for (auto& credential : credentials) {
    named.push_back({std::move(credential.name), std::move(credential.value)});
  }
  return named;
}

}  // namespace

void append_header_filter_variables(const std::vector<types::HeaderFilter>& filters,
                                    NameViews& names) {
  for (const auto& filter : filters) append_references(filter.field_value, names);
}

void append_query_param_filter_variables(const std::vector<types::QueryParamFilter>& filters,
                                         NameViews& names) {
  for (const auto& filter : filters) append_references(filter.param_value, names);
}

void append_body_filter_variables(const std::vector<types::BodyFilter>& filters, NameViews& names) {
  for (const auto& filter : filters) {
    if (filter.value) append_references(*filter.value, names);
  }
}

SubstitutionResult resolve_header_filter_variables(std::vector<types::HeaderFilter>& filters,
                                                   const std::vector<Credential>& credentials) {
  for (auto& filter : filters) {
    auto done = substitute_references(filter.field_value, credentials, kMissingHeader);
    if (!done) return done;
  }
  return {};
}

SubstitutionResult resolve_query_param_filter_variables(
    std::vector<types::QueryParamFilter>& filters, const std::vector<Credential>& credentials) {
  for (auto& filter : filters) {
    auto done = substitute_references(filter.param_value, credentials, kMissingQueryParam);
    if (!done) return done;
  }
  return {};
}

SubstitutionResult resolve_body_filter_variables(std::vector<types::BodyFilter>& filters,
                                                 const std::vector<Credential>& credentials) {
  for (auto& filter : filters) {
    if (!filter.value) continue;
    auto done = substitute_references(*filter.value, credentials, kMissingBody);
    if (!done) return done;
  }
  return {};
}

SubstitutionResult check_header_filter_variables(const std::vector<types::HeaderFilter>& filters,
                                                 const std::vector<Credential>& credentials) {
  for (const auto& filter : filters) {
    auto done = check_references(filter.field_value, credentials, kMissingHeader);
    if (!done) return done;
  }
  return {};
}

SubstitutionResult check_query_param_filter_variables(
    const std::vector<types::QueryParamFilter>& filters,
    const std::vector<Credential>& credentials) {
  for (const auto& filter : filters) {
    auto done = check_references(filter.param_value, credentials, kMissingQueryParam);
    if (!done) return done;
  }
  return {};
}

SubstitutionResult check_body_filter_variables(const std::vector<types::BodyFilter>& filters,
                                               const std::vector<Credential>& credentials) {
  for (const auto& filter : filters) {
    if (!filter.value) continue;
    auto done = check_references(*filter.value, credentials, kMissingBody);
    if (!done) return done;
  }
  return {};
}

SubstitutionResult write_resolved_header_value(std::string_view value,
                                               const std::vector<Credential>& credentials,
                                               std::string& out) {
  out.clear();
  auto rest = substitute_pieces(value, credentials, kMissingHeader,
                                [&](std::string_view before, const std::string& inserted) {
                                  out.append(before);
                                  out.append(inserted);
                                });
  if (!rest) return core::unexpected(std::move(rest).error());
  out.append(value.substr(*rest));
  return {};
}

std::vector<std::string> username_and_password_variables(
    const directive::AgentProxyDirectiveFiltersInjectUsernamePassword& section) {
  std::vector<std::string> names;
  if (section.username) {
    if (auto name = types::find_variable_reference(*section.username)) {
      names.push_back(std::move(*name));
    }
  }
  if (auto name = types::find_variable_reference(section.password)) {
    names.push_back(std::move(*name));
  }
  return names;
}

SubstitutionResult resolve_username_and_password(
    directive::AgentProxyDirectiveFiltersInjectUsernamePassword& section,
    std::vector<Credential> credentials) {
  // The variables are read before any value goes in, so that a credential value that happens to
  // contain "$" is never taken for a reference.
  std::optional<std::string> password_variable = types::find_variable_reference(section.password);
  std::optional<std::string> username_variable =
      section.username ? types::find_variable_reference(*section.username) : std::nullopt;
  for (auto& credential : credentials) {
    std::string* target = nullptr;
    if (password_variable && *password_variable == credential.name) {
      target = &section.password;
      password_variable.reset();
    } else if (username_variable && *username_variable == credential.name) {
      target = &*section.username;
      username_variable.reset();
    } else {
      continue;
    }
    if (!credential.value) return core::unexpected(not_received(credential.name));
    *target = std::move(*credential.value);
  }
  return {};
}

SubstitutionResult resolve_aws_signing_parts(types::AwsSignature& signature,
                                             std::vector<Credential> credentials) {
  auto named = named_credentials(std::move(credentials));
  if (auto done = types::resolve_variable(signature.access_key_id, named); !done) {
    return core::unexpected("Error resolving access key id: " + done.error().message());
  }
  if (auto done = types::resolve_variable(signature.secret_access_key, named); !done) {
    return core::unexpected("Error resolving secret key: " + done.error().message());
  }
  if (auto done = types::resolve_variable(signature.session_token, named); !done) {
    return core::unexpected("Error resolving session token: " + done.error().message());
  }
  return {};
}

}  // namespace kestro::proxy::resolvers
