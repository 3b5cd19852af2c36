#pragma once

// Credential substitution: the variable names that a directive's inject filters refer to, and the
// filters with the received credential values put in. Synchronous and silent: the callers decide
// what to log, and nothing here ever logs a value.

#include <boost/container/small_vector.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/controlplane/credential_records.hpp"
#include "kestro/core/result.hpp"
#include "kestro/directive/directive.hpp"
#include "kestro/types/filter.hpp"
#include "kestro/types/http_data.hpp"

namespace kestro::proxy::resolvers {

// On failure: the text that credential resolution hands on as its error.
using SubstitutionResult = core::Result<void, std::string>;

// The names (without "$") of every reference in the filters' values, as views into the values,
// appended to `names`: filter by filter and, within a value, left to right; duplicates kept. Body
// filters without a value have none.
using NameViews = boost::container::small_vector<std::string_view, 4>;
void append_header_filter_variables(const std::vector<types::HeaderFilter>& filters,
                                    NameViews& names);
void append_query_param_filter_variables(const std::vector<types::QueryParamFilter>& filters,
                                         NameViews& names);
void append_body_filter_variables(const std::vector<types::BodyFilter>& filters, NameViews& names);

// Replaces each reference in each filter's value by the value of the first credential of its
// name, inserted literally; the text around the references stays. Credentials are not used up.
// The first reference without a credential or whose credential has no value ends the walk with
// its error; filters already changed stay changed.
SubstitutionResult resolve_header_filter_variables(
    std::vector<types::HeaderFilter>& filters,
    const std::vector<controlplane::Credential>& credentials);
SubstitutionResult resolve_query_param_filter_variables(
    std::vector<types::QueryParamFilter>& filters,
    const std::vector<controlplane::Credential>& credentials);
SubstitutionResult resolve_body_filter_variables(
    std::vector<types::BodyFilter>& filters,
    const std::vector<controlplane::Credential>& credentials);

// What the resolve_*_filter_variables call of the same filters and credentials gives, with
// nothing changed: a phase that is only checked puts no value anywhere.
SubstitutionResult check_header_filter_variables(
    const std::vector<types::HeaderFilter>& filters,
    const std::vector<controlplane::Credential>& credentials);
SubstitutionResult check_query_param_filter_variables(
    const std::vector<types::QueryParamFilter>& filters,
    const std::vector<controlplane::Credential>& credentials);
SubstitutionResult check_body_filter_variables(
    const std::vector<types::BodyFilter>& filters,
    const std::vector<controlplane::Credential>& credentials);

// One header filter's value as resolve_header_filter_variables makes it, written over `out`
// (whose buffer is kept), with its error when a reference does not resolve.
SubstitutionResult write_resolved_header_value(
    std::string_view value, const std::vector<controlplane::Credential>& credentials,
    std::string& out);

// The user name's variable (the first reference, when there is a user name holding one), then the
// password's: zero, one or two names.
std::vector<std::string> username_and_password_variables(
    const directive::AgentProxyDirectiveFiltersInjectUsernamePassword& section);

// Credentials in the order received: the first whose name is the password's variable replaces the
// whole password, the next that matches the user name's variable the whole user name. A field is
// filled at most once (an inserted value is never read again as a reference); a reference that no
// credential matches stays as written.
SubstitutionResult resolve_username_and_password(
    directive::AgentProxyDirectiveFiltersInjectUsernamePassword& section,
    std::vector<controlplane::Credential> credentials);

// Fills the access key id, secret access key and session token, in this order, each from the
// first remaining credential of its variable's name, which is then used up. On success all three
// are resolved.
SubstitutionResult resolve_aws_signing_parts(types::AwsSignature& signature,
                                             std::vector<controlplane::Credential> credentials);

}  // namespace kestro::proxy::resolvers
