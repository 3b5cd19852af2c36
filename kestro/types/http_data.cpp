#include "kestro/types/http_data.hpp"

#include "fmt/format.h"
#include "kestro/json/content_reader.hpp"
#include "kestro/json/error.hpp"
#include "kestro/json/reader.hpp"
#include "kestro/json/typed.hpp"

namespace kestro::types {

namespace {

// Debug forms write NUL as \0.
std::string debug_quote(std::string_view text) {
  return json::quote_escaped(text, json::NulEscape::kZero);
}

std::string dump_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

core::Result<HttpPath> parse_http_path(std::string_view text) {
  HttpPath path;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    const auto piece = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (piece.empty()) {
      return core::fail(fmt::format(
          "HttpPaths must not contain empty segments, but the provided path is '{}'", text));
    }
    path.segments.emplace_back(piece);
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  return path;
}

std::string http_path_to_string(const HttpPath& path) {
  std::string out;
  for (std::size_t i = 0; i < path.segments.size(); ++i) {
    if (i != 0) {
      out += '.';
    }
    out += path.segments[i];
  }
  return out;
}

std::string_view display_text(DataFormat format) {
  return format == DataFormat::kText ? "text" : "json";
}
std::string_view display_text(HttpRequestType type) {
  return type == HttpRequestType::kHeader ? "header" : "body";
}
std::string_view json_text(DataFormat format) { return kDataFormatNames[static_cast<int>(format)]; }
std::string_view json_text(HttpRequestType type) {
  return kHttpRequestTypeNames[static_cast<int>(type)];
}

core::Result<HttpCollectRequest> validate_http_collect_request(
    HttpCollectRequestUnchecked request) {
  if (request.path.segments.empty()) {
    return core::fail("Non-empty path to data required for valid HTTP collect requests");
  }
  if (request.type == HttpRequestType::kBody) {
    if (request.format == DataFormat::kJson) {
      return BodyAsJson{std::move(request.path)};
    }
    return core::fail(
        fmt::format("Body collect requests must have a json format, but provided format was {}",
                    display_text(request.format)));
  }
  if (request.path.segments.size() > 1) {
    return core::fail(fmt::format(
        "Expected a single segment for HTTP {} collect request, but provided path was {}",
        display_text(request.type), http_path_to_string(request.path)));
  }
  if (request.format == DataFormat::kJson) {
    return core::fail(
        fmt::format("Header collect requests must have a text format, but provided format was {}",
                    display_text(request.format)));
  }
  return HeaderAsText{std::move(request.path.segments.front())};
}

HttpCollectRequestUnchecked http_collect_request_to_unchecked(HttpCollectRequest request) {
  if (auto* body = std::get_if<BodyAsJson>(&request)) {
    return {HttpRequestType::kBody, DataFormat::kJson, std::move(body->path)};
  }
  auto& header = std::get<HeaderAsText>(request);
  // A validated header name is one segment; a name that would not parse is kept as one segment
  // rather than dropped.
  auto path = parse_http_path(header.header_name);
  return {HttpRequestType::kHeader, DataFormat::kText,
          path ? std::move(*path) : HttpPath{{std::move(header.header_name)}}};
}

std::string http_collect_request_text(const HttpCollectRequest& request) {
  if (const auto* header = std::get_if<HeaderAsText>(&request)) {
    return "HeaderAsText(\n    " + debug_quote(header->header_name) + ",\n)";
  }
  const auto& body = std::get<BodyAsJson>(request);
  std::string out = "BodyAsJson(\n    HttpPath {\n        segments: [";
  if (body.path.segments.empty()) {
    out += "],\n";
  } else {
    out += "\n";
    for (const auto& segment : body.path.segments) {
      out += "            " + debug_quote(segment) + ",\n";
    }
    out += "        ],\n";
  }
  return out + "    },\n)";
}

CollectedHttpData collected_http_data_new(HttpCollectRequest request,
                                          std::optional<std::string> value) {
  auto unchecked = http_collect_request_to_unchecked(std::move(request));
  return {unchecked.type, std::move(unchecked.path), std::move(value)};
}

nlohmann::json serialize_collected_http_data(const CollectedHttpData& data) {
  nlohmann::json out = nlohmann::json::object();
  out["type"] = json_text(data.ty);
  out["path"] = http_path_to_string(data.path);
  out["value"] = data.value ? nlohmann::json(*data.value) : nlohmann::json(nullptr);
  return out;
}

std::optional<std::string> extract_json_at_path(const nlohmann::json& value, const HttpPath& path) {
  const nlohmann::json* current = &value;
  for (const auto& segment : path.segments) {
    if (!current->is_object()) {
      return std::nullopt;
    }
    const auto it = current->find(segment);
    if (it == current->end()) {
      return std::nullopt;
    }
    current = &*it;
  }
  if (current->is_null()) {
    return std::nullopt;
  }
  if (current->is_string()) {
    return current->get<std::string>();
  }
  return dump_compact(*current);
}

core::Result<std::pair<std::string, std::string>> header_pair_from_map(StringMap map) {
  if (map.size() != 1) {
    return core::fail(
        fmt::format("Header must have exactly one key-value pair, but it has {}", map.size()));
  }
  auto node = map.extract(map.begin());
  return std::pair<std::string, std::string>(std::move(node.key()), std::move(node.mapped()));
}

std::string_view http_method_text(HttpMethod method) {
  return kHttpMethodNames[static_cast<int>(method)];
}

std::string_view display_text(AwsSignatureVersion version) {
  return version == AwsSignatureVersion::kV4 ? "V4" : "V4a";
}

core::Result<std::vector<std::string>> variables_to_resolve(const SignatureKind& signature) {
  const auto& aws = std::get<AwsSignature>(signature);
  if (aws.access_key_id.is_resolved() || aws.secret_access_key.is_resolved() ||
      aws.session_token.is_resolved()) {
    return core::fail(
        "Variables to resolve was called, but this type already has resolved variables");
  }
  return std::vector<std::string>{*variable_name(aws.access_key_id),
                                  *variable_name(aws.secret_access_key),
                                  *variable_name(aws.session_token)};
}

core::Result<void> resolve_variable(Resolvable& value, std::vector<NamedCredential>& credentials) {
  if (value.is_resolved()) {
    return core::fail("Tried to resolve an already resolved variable");
  }
  const std::string name = *variable_name(value);
  for (std::size_t i = 0; i < credentials.size(); ++i) {
    if (credentials[i].name != name) {
      continue;
    }
    if (!credentials[i].value) {
      return core::fail("Credential to replace variable with is unresolved");
    }
    std::string text = std::move(*credentials[i].value);
    credentials[i] = std::move(credentials.back());
    credentials.pop_back();
    value = Resolvable::resolved(std::move(text));
    return {};
  }
  return core::fail("Missing credential when trying to resolve variable");
}

// ---- JSON forms ----

namespace {

constexpr json::Field kCollectFields[] = {{"type", json::Presence::kRequired},
                                          {"format", json::Presence::kRequired},
                                          {"path", json::Presence::kRequired}};
constexpr json::RecordSpec kCollectSpec{"struct HttpCollectRequestUnchecked",
                                        "struct HttpCollectRequestUnchecked with 3 elements",
                                        kCollectFields};

constexpr json::Field kAwsFields[] = {
    {"version", json::Presence::kRequired},         {"serviceName", json::Presence::kRequired},
    {"region", json::Presence::kRequired},          {"accessKeyId", json::Presence::kRequired},
    {"secretAccessKey", json::Presence::kRequired}, {"sessionToken", json::Presence::kRequired}};
constexpr json::RecordSpec kAwsSpec{"struct variant SignatureKind::Aws",
                                    "struct variant SignatureKind::Aws with 6 elements",
                                    kAwsFields};

}  // namespace

template <class Source>
json::Result<HttpPath> read_http_path(Source& src) {
  auto text = src.read_string();
  if (!text) {
    return core::unexpected(std::move(text).error());
  }
  auto path = parse_http_path(*text);
  if (!path) {
    return core::unexpected(src.error(path.error().message()));
  }
  return std::move(*path);
}

template <class Source>
json::Result<HttpCollectRequestUnchecked> read_http_collect_request_unchecked(Source& src) {
  HttpCollectRequestUnchecked out;
  auto r = src.read_record(kCollectSpec, [&](std::size_t field) -> json::Result<void> {
    switch (field) {
      case 0:
        KESTRO_JSON_SET(out.type, json::read_enum<HttpRequestType>(src, kHttpRequestTypeSpec));
        return {};
      case 1:
        KESTRO_JSON_SET(out.format, json::read_enum<DataFormat>(src, kDataFormatSpec));
        return {};
      default:
        KESTRO_JSON_SET(out.path, read_http_path(src));
        return {};
    }
  });
  if (!r) {
    return core::unexpected(std::move(r).error());
  }
  return out;
}

template <class Source>
json::Result<HttpCollectRequest> read_http_collect_request(Source& src) {
  auto unchecked = read_http_collect_request_unchecked(src);
  if (!unchecked) {
    return core::unexpected(std::move(unchecked).error());
  }
  auto request = validate_http_collect_request(std::move(*unchecked));
  if (!request) {
    return core::unexpected(src.error(request.error().message()));
  }
  return std::move(*request);
}

template <class Source>
json::Result<HttpMethod> read_http_method(Source& src) {
  return json::read_enum<HttpMethod>(src, kHttpMethodSpec);
}

template <class Source>
json::Result<Resolvable> read_resolvable(Source& src) {
  auto text = src.read_string();
  if (!text) {
    return core::unexpected(std::move(text).error());
  }
  return resolvable_from_string(std::move(*text));
}

template <class Source>
json::Result<SignatureKind> read_signature_kind(Source& src) {
  AwsSignature aws;
  auto kind = src.read_variant(
      kSignatureKindSpec, json::VariantContent::kStruct, [&](std::size_t) -> json::Result<void> {
        return src.read_record(kAwsSpec, [&](std::size_t field) -> json::Result<void> {
          switch (field) {
            case 0:
              KESTRO_JSON_SET(aws.version,
                              json::read_enum<AwsSignatureVersion>(src, kAwsSignatureVersionSpec));
              return {};
            case 1:
              KESTRO_JSON_SET(aws.service_name.name, src.read_string());
              return {};
            case 2:
              KESTRO_JSON_SET(aws.region, src.read_string());
              return {};
            case 3:
              KESTRO_JSON_SET(aws.access_key_id, read_resolvable(src));
              return {};
            case 4:
              KESTRO_JSON_SET(aws.secret_access_key, read_resolvable(src));
              return {};
            default:
              KESTRO_JSON_SET(aws.session_token, read_resolvable(src));
              return {};
          }
        });
      });
  if (!kind) {
    return core::unexpected(std::move(kind).error());
  }
  return SignatureKind(std::move(aws));
}

json::Result<HttpCollectRequestUnchecked> read_http_collect_request_unchecked_buffered(
    const json::Content& content) {
  json::ContentReader reader(content, /*empty_map_is_unit=*/false);
  return read_http_collect_request_unchecked(reader);
}

template json::Result<HttpPath> read_http_path(json::Reader&);
template json::Result<HttpCollectRequestUnchecked> read_http_collect_request_unchecked(
    json::Reader&);
template json::Result<HttpCollectRequest> read_http_collect_request(json::Reader&);
template json::Result<HttpMethod> read_http_method(json::Reader&);
template json::Result<SignatureKind> read_signature_kind(json::Reader&);
template json::Result<Resolvable> read_resolvable(json::Reader&);
template json::Result<HttpPath> read_http_path(json::ContentReader&);
template json::Result<HttpCollectRequestUnchecked> read_http_collect_request_unchecked(
    json::ContentReader&);
template json::Result<HttpCollectRequest> read_http_collect_request(json::ContentReader&);
template json::Result<HttpMethod> read_http_method(json::ContentReader&);
template json::Result<SignatureKind> read_signature_kind(json::ContentReader&);
template json::Result<Resolvable> read_resolvable(json::ContentReader&);

}  // namespace kestro::types
