#include "kestro/testing/directive/test_helpers.hpp"

#include "kestro/core/runtime.hpp"

namespace kestro::testing::directive {

namespace {

json endpoint(std::string_view protocol, std::string_view host, int port) {
  return json{{"applicationProtocol", protocol},
              {"tls", true},
              {"transportProtocol", "TCP"},
              {"host", host},
              {"port", port}};
}

// The object member `key` of `document`, stopping the caller as indexing a missing key would.
json& member_object(json& document, std::string_view key) {
  if (!document.is_object()) {
    core::fatal("cannot index a non-object JSON value by key");
  }
  const auto it = document.find(key);
  if (it == document.end()) {
    core::fatal("no entry found for key");
  }
  if (!it->is_object()) {
    core::fatal("cannot index a non-object JSON value by key");
  }
  return *it;
}

void require_object(const json& document) {
  if (!document.is_object()) {
    core::fatal("cannot index a non-object JSON value by key");
  }
}

json login_body_filters() {
  return json::array({
      {{"path", "data.LOGIN_NAME"}, {"value", "$USERNAME"}, {"action", "replace"}},
      {{"path", "data.PASSWORD"}, {"value", "$PASSWORD"}, {"action", "replace"}},
  });
}

json username_password(std::string_view kind) {
  return json{{kind, {{"username", "$USERNAME"}, {"password", "$PASSWORD"}}}};
}

json matched_body_inject() {
  return json{{"http",
               {{"contentType", "application/json"},
                {"match", {{"type", "path"}, {"value", HTTP_FILTER_PATH}}},
                {"body", login_body_filters()}}}};
}

}  // namespace

json base_directive(json service_endpoint) {
  json directive = {
      {"version", "1.0.0"},
      {"id", kDirectiveId},
      {"issuedAt", "2021-12-17T18:08:56Z"},
      {"expirationTime", "2021-12-17T18:18:56Z"},
      {"clientWorkload", {{"id", kClientWorkloadId}, {"name", "my_client_workload"}}},
      {"targetWorkload",
       {{"id", kServerWorkloadId},
        {"name", "my_server_workload"},
        {"serviceEndpoint", nullptr},
        {"filters", nullptr},
        {"action", "forward"}}},
  };
  directive["targetWorkload"]["serviceEndpoint"] = std::move(service_endpoint);
  return directive;
}

json postgres_directive() { return base_directive(endpoint("Postgres", kPostgresHost, 5432)); }
json redis_directive() { return base_directive(endpoint("Redis", kRedisHost, 6379)); }
json redshift_directive() { return base_directive(endpoint("Redshift", kRedshiftHost, 5439)); }
json mysql_directive() { return base_directive(endpoint("MySQL", kMysqlHost, 3306)); }
json http_directive() { return base_directive(endpoint("HTTP", kHttpHost, 443)); }
json snowflake_directive() { return base_directive(endpoint("Snowflake", kSnowflakeHost, 443)); }

json with_target_action(json directive, std::string_view action) {
  member_object(directive, "targetWorkload")["action"] = action;
  return directive;
}

json with_error(json directive, std::string_view message, std::string_view severity) {
  require_object(directive);
  directive["error"] = {{"message", message}, {"severity", severity}};
  return directive;
}

json with_client_workload(json directive, json client_workload) {
  require_object(directive);
  directive["clientWorkload"] = std::move(client_workload);
  return directive;
}

json with_target_id_and_name(json directive, std::optional<std::string> id,
                             std::optional<std::string> name) {
  member_object(directive, "targetWorkload")["id"] = id ? json(*id) : json(nullptr);
  member_object(directive, "targetWorkload")["name"] = name ? json(*name) : json(nullptr);
  return directive;
}

json with_service_endpoint(json directive, json service_endpoint) {
  member_object(directive, "targetWorkload")["serviceEndpoint"] = std::move(service_endpoint);
  return directive;
}

json with_cusp_functions(json directive, json cusp_functions) {
  require_object(directive);
  directive["cuspFunctions"] = std::move(cusp_functions);
  return directive;
}

json with_client_workload_tls(json directive) {
  member_object(directive, "clientWorkload")["tls"] = true;
  return directive;
}

json with_bare_target_workload(json directive) {
  require_object(directive);
  directive["targetWorkload"] = {{"action", "forward"}};
  return directive;
}

json with_null_client_workload(json directive) {
  require_object(directive);
  directive["clientWorkload"] = nullptr;
  return directive;
}

json with_inject(json directive, const json& inject) {
  member_object(directive, "targetWorkload")["filters"] = json::object();
  json& filters = member_object(member_object(directive, "targetWorkload"), "filters");
  filters["inject"] = inject;
  return directive;
}

json with_agent(json directive, json agent) {
  if (directive.is_null()) {
    directive = json::object();
  }
  if (!directive.is_object()) {
    core::fatal("cannot use operator[] with a string argument");
  }
  directive["agent"] = std::move(agent);
  return directive;
}

// Each shared document is built by its first use (thread-safe static initialisation) and never
// changed afterwards.
const json& POSTGRES_PASSWORD_INJECT() {
  static const json doc = {{"postgres", {{"password", "$CREDENTIAL"}}}};
  return doc;
}
const json& REDSHIFT_PASSWORD_INJECT() {
  static const json doc = {{"redshift", {{"password", "$CREDENTIAL"}}}};
  return doc;
}
const json& POSTGRES_USERNAME_PASSWORD_INJECT() {
  static const json doc = username_password("postgres");
  return doc;
}
const json& REDSHIFT_USERNAME_PASSWORD_INJECT() {
  static const json doc = username_password("redshift");
  return doc;
}
const json& MYSQL_USERNAME_PASSWORD_INJECT() {
  static const json doc = username_password("mysql");
  return doc;
}
const json& REDIS_USERNAME_PASSWORD_INJECT() {
  static const json doc = username_password("redis");
  return doc;
}
const json& HTTP_HEADER_INJECT() {
  static const json doc = {{"http",
                            {{"headers", json::array({{{"Authorization", "Bearer $CREDENTIAL"},
                                                       {"action", "replace"}}})}}}};
  return doc;
}
const json& HTTP_BODY_INJECT() {
  static const json doc = {
      {"http", {{"contentType", "application/json"}, {"body", login_body_filters()}}}};
  return doc;
}
const json& HTTP_MATCHED_BODY_INJECT() {
  static const json doc = matched_body_inject();
  return doc;
}
const json& HTTP_MATCHED_BODY_INJECT_2() {
  static const json doc = matched_body_inject();
  return doc;
}
const json& SNOWFLAKE_LOGIN_INJECT() {
  static const json doc = {
      {"snowflake",
       {{"match", {{"type", "path"}, {"value", SNOWFLAKE_LOGIN_PATH}}},
        {"body",
         json::array({
             {{"path", "data.user"}, {"value", SNOWFLAKE_NEW_USER}, {"action", "replace"}},
             {{"path", "data.password"}, {"value", SNOWFLAKE_NEW_PASSWORD}, {"action", "replace"}},
         })}}}};
  return doc;
}

}  // namespace kestro::testing::directive
