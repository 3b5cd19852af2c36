#pragma once

// Known, well-formed directive documents for tests: a base directive and six endpoint variants,
// shared inject documents (built once, on first use), editors that change one part of a document
// and hand it back, and sample texts. Editors stop the process when the document lacks the part
// they edit, as a test helper may.

#include <optional>
#include <string>
#include <string_view>

#include "nlohmann/json.hpp"

namespace kestro::testing::directive {

using nlohmann::json;

inline constexpr std::string_view kDirectiveId = "3f0c8e2a-5a7b-4c1d-9e2f-6b8a1c3d5e7f";
inline constexpr std::string_view kClientWorkloadId = "8d2b6f4e-1c3a-4e5b-8f7d-2a9c0b1e3d4f";
inline constexpr std::string_view kServerWorkloadId = "c7e1a9b3-2d4f-4a6c-b8e0-1f3d5a7c9e2b";

inline constexpr std::string_view kPostgresHost = "orders-db.internal.example.com";
inline constexpr std::string_view kRedisHost = "sessions.abc123.0001.use1.cache.amazonaws.com";
inline constexpr std::string_view kRedshiftHost =
    "analytics.c9akciq32.us-east-1.redshift.amazonaws.com";
inline constexpr std::string_view kMysqlHost = "inventory-db.internal.example.com";
inline constexpr std::string_view kHttpHost = "api.example.com";
inline constexpr std::string_view kSnowflakeHost = "xy12345.us-east-1.snowflakecomputing.com";

// Builders.
json base_directive(json service_endpoint);
json postgres_directive();
json redis_directive();
json redshift_directive();
json mysql_directive();
json http_directive();
json snowflake_directive();

// Editors.
json with_target_action(json directive, std::string_view action);
json with_error(json directive, std::string_view message, std::string_view severity);
json with_client_workload(json directive, json client_workload);
json with_target_id_and_name(json directive, std::optional<std::string> id,
                             std::optional<std::string> name);
json with_service_endpoint(json directive, json service_endpoint);
json with_cusp_functions(json directive, json cusp_functions);
json with_client_workload_tls(json directive);
json with_bare_target_workload(json directive);
json with_null_client_workload(json directive);
json with_inject(json directive, const json& inject);
json with_agent(json directive, json agent);

// Shared inject documents, each the value of a target's "filters"."inject".
const json& POSTGRES_PASSWORD_INJECT();
const json& REDSHIFT_PASSWORD_INJECT();
const json& POSTGRES_USERNAME_PASSWORD_INJECT();
const json& REDSHIFT_USERNAME_PASSWORD_INJECT();
const json& MYSQL_USERNAME_PASSWORD_INJECT();
const json& REDIS_USERNAME_PASSWORD_INJECT();
const json& HTTP_HEADER_INJECT();
const json& HTTP_BODY_INJECT();
const json& HTTP_MATCHED_BODY_INJECT();
const json& HTTP_MATCHED_BODY_INJECT_2();
const json& SNOWFLAKE_LOGIN_INJECT();

// Sample texts.
inline constexpr std::string_view SNOWFLAKE_LOGIN_URL =
    "https://xy12345.us-east-1.snowflakecomputing.com:443/session/v1/login-request";
inline constexpr std::string_view SNOWFLAKE_LOGIN_PATH = "/session/v1/login-request";
inline constexpr std::string_view SNOWFLAKE_NEW_USER = "user_after";
inline constexpr std::string_view SNOWFLAKE_NEW_PASSWORD = "pwvalue_second";
inline constexpr std::string_view SNOWFLAKE_LOGIN_BODY =
    R"({"data": {"user": "qwerty", "password": "qwerty"}})";
inline constexpr std::string_view SNOWFLAKE_INJECTED_BODY =
    R"({"data":{"user":"user_after","password":"pwvalue_second"}})";
inline constexpr std::string_view SAMPLE_HTTP_BODY =
    R"({"data": {"message": "Hello!", "field3": null}, "field1": "field1value"})";
inline constexpr std::string_view HTTP_FILTER_PATH = "/test/path/http_filter";

}  // namespace kestro::testing::directive
