#include "kestro/types/cusp_function.hpp"

#include <limits>

#include "fmt/format.h"
#include "kestro/json/content_reader.hpp"
#include "kestro/json/reader.hpp"
#include "kestro/json/typed.hpp"

namespace kestro::types {

std::string cusp_function_text(const CredentialFunction& function) {
  return fmt::format("credential function to {}:{}", function.http_request_parts.host,
                     function.http_request_parts.port);
}

std::string cusp_function_text(const CuspFunction& function) {
  return cusp_function_text(std::get<CredentialFunction>(function));
}

namespace {

using json::Presence;

constexpr std::string_view kCuspKinds[] = {"credential"};
constexpr json::EnumSpec kCuspKindSpec{"adjacently tagged enum CuspFunction", kCuspKinds};
constexpr std::string_view kCuspExpected = "adjacently tagged enum CuspFunction";

constexpr json::Field kCredentialFields[] = {{"httpRequest", Presence::kRequired},
                                             {"responseQuery", Presence::kRequired}};
constexpr json::RecordSpec kCredentialSpec{
    "struct CredentialFunction", "struct CredentialFunction with 2 elements", kCredentialFields};

constexpr json::Field kPartsFields[] = {{"method", Presence::kRequired},
                                        {"host", Presence::kRequired},
                                        {"port", Presence::kRequired},
                                        {"path", Presence::kOptional},
                                        {"tls", Presence::kRequired},
                                        {"timeoutConnect", Presence::kRequired},
                                        {"timeout", Presence::kRequired},
                                        {"headers", Presence::kRequired},
                                        {"queryParams", Presence::kOptional},
                                        {"template", Presence::kRequired},
                                        {"httpInjectFilters", Presence::kOptional}};
constexpr json::RecordSpec kPartsSpec{"struct HttpRequestFunctionParts",
                                      "struct HttpRequestFunctionParts with 11 elements",
                                      kPartsFields};

constexpr json::Field kQueryFields[] = {{"fieldTemplate", Presence::kRequired},
                                        {"valueCollect", Presence::kRequired},
                                        {"cacheWith", Presence::kRequired}};
constexpr json::RecordSpec kQuerySpec{"struct ResponseQuery",
                                      "struct ResponseQuery with 3 elements", kQueryFields};

constexpr std::string_view kTemplateKinds[] = {"json"};
constexpr std::string_view kTemplateExpected = "internally tagged enum HttpBodyTemplate";
constexpr json::Field kJsonFields[] = {{"data", Presence::kRequired}};
constexpr json::RecordSpec kJsonSpec{"struct variant HttpBodyTemplate::Json",
                                     "struct variant HttpBodyTemplate::Json with 1 element",
                                     kJsonFields};

// The kind's members, held in buffered content until the tag was known.
json::Result<HttpBodyTemplate> read_json_kind(const json::Content& rest, bool empty_map_is_unit) {
  json::ContentReader reader(rest, empty_map_is_unit);
  HttpBodyTemplate out;
  auto r = reader.read_record(kJsonSpec, [&](std::size_t) -> json::Result<void> {
    out.data = json::json_value_from_buffered(reader.current());
    return {};
  });
  if (!r) {
    return core::unexpected(std::move(r).error());
  }
  return out;
}

// A tag read straight from the text: a string naming the kind.
json::Result<void> read_template_tag(json::Reader& src) {
  if (src.peek() != json::Kind::kString) {
    return core::unexpected(src.invalid_type_here("variant identifier"));
  }
  const std::size_t start = src.offset();
  auto name = src.read_string();
  if (!name) {
    return core::unexpected(std::move(name).error());
  }
  if (*name != kTemplateKinds[0]) {
    return core::unexpected(src.error_at(start, json::unknown_variant(*name, kTemplateKinds)));
  }
  return {};
}

template <class Source>
json::Result<StringMap> read_text_map(Source& src) {
  StringMap map;
  auto r = src.read_string_map("a map", [&](std::string key, std::string value) {
    map.insert_or_assign(std::move(key), std::move(value));
  });
  if (!r) {
    return core::unexpected(std::move(r).error());
  }
  return map;
}

template <class Source>
json::Result<std::pair<std::string, std::string>> read_header(Source& src) {
  auto map = read_text_map(src);
  if (!map) {
    return core::unexpected(std::move(map).error());
  }
  auto pair = header_pair_from_map(std::move(*map));
  if (!pair) {
    return core::unexpected(src.error(pair.error().message()));
  }
  return std::move(*pair);
}

}  // namespace

json::Result<HttpBodyTemplate> read_http_body_template(json::Reader& src) {
  const json::Kind kind = src.peek();
  if (kind == json::Kind::kObject) {
    bool tagged = false;
    json::Content rest{json::Content::Object{}};
    auto close = src.read_members([&](const json::Reader::MemberKey& key) -> json::Result<void> {
      if (key.text == "type") {
        if (tagged) {
          return core::unexpected(src.error_at(key.offset, json::duplicate_field("type")));
        }
        tagged = true;
        return read_template_tag(src);
      }
      auto value = src.buffer_value();
      if (!value) {
        return core::unexpected(std::move(value).error());
      }
      std::get<json::Content::Object>(rest.value).push_back({key.text, std::move(*value)});
      return {};
    });
    if (!close) {
      return core::unexpected(std::move(close).error());
    }
    if (!tagged) {
      return core::unexpected(src.error_at(*close, json::missing_field("type")));
    }
    auto out = read_json_kind(rest, true);
    if (!out) {
      return core::unexpected(src.error_at(*close, out.error().problem()));
    }
    return out;
  }
  if (kind == json::Kind::kArray) {
    json::Content rest{json::Content::Array{}};
    auto count = src.read_elements(
        std::numeric_limits<std::size_t>::max(), [&](std::size_t i) -> json::Result<void> {
          if (i == 0) {
            return read_template_tag(src);
          }
          auto value = src.buffer_value();
          if (!value) {
            return core::unexpected(std::move(value).error());
          }
          std::get<json::Content::Array>(rest.value).push_back(std::move(*value));
          return {};
        });
    if (!count) {
      return core::unexpected(std::move(count).error());
    }
    if (*count == 0) {
      return core::unexpected(src.error_at(src.last_close(), json::missing_field("type")));
    }
    auto out = read_json_kind(rest, true);
    if (!out) {
      return core::unexpected(src.error_at(src.last_close(), out.error().problem()));
    }
    return out;
  }
  return core::unexpected(src.invalid_type_here(kTemplateExpected));
}

json::Result<HttpBodyTemplate> read_http_body_template(json::ContentReader& src) {
  auto split = json::read_internally_tagged(src.current(), "type", kTemplateExpected);
  if (!split) {
    return core::unexpected(std::move(split).error());
  }
  auto kind = json::identify_variant(split->tag, kTemplateKinds);
  if (!kind) {
    return core::unexpected(std::move(kind).error());
  }
  return read_json_kind(split->rest, true);
}

template <class Source>
json::Result<ResponseQuery> read_response_query(Source& src) {
  ResponseQuery out;
  auto r = src.read_record(kQuerySpec, [&](std::size_t field) -> json::Result<void> {
    switch (field) {
      case 0:
        KESTRO_JSON_SET(out.field_template, src.read_string());
        return {};
      case 1:
        KESTRO_JSON_SET(out.value_collect, read_http_collect_request(src));
        return {};
      default:
        KESTRO_JSON_SET(out.cache_with, read_http_collect_request(src));
        return {};
    }
  });
  if (!r) {
    return core::unexpected(std::move(r).error());
  }
  return out;
}

template <class Source>
json::Result<HttpRequestFunctionParts> read_http_request_function_parts(Source& src) {
  HttpRequestFunctionParts out;
  auto r = src.read_record(kPartsSpec, [&](std::size_t field) -> json::Result<void> {
    switch (field) {
      case 0:
        KESTRO_JSON_SET(out.method, read_http_method(src));
        return {};
      case 1:
        KESTRO_JSON_SET(out.host, src.read_string());
        return {};
      case 2: {
        auto port = src.read_unsigned(65535, "u16");
        if (!port) {
          return core::unexpected(std::move(port).error());
        }
        out.port = static_cast<std::uint16_t>(*port);
        return {};
      }
      case 3:
        KESTRO_JSON_SET(out.path, json::read_optional_string(src));
        return {};
      case 4:
        KESTRO_JSON_SET(out.tls, src.read_bool());
        return {};
      case 5:
        KESTRO_JSON_SET(out.timeout_connect,
                        src.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64"));
        return {};
      case 6:
        KESTRO_JSON_SET(out.timeout,
                        src.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64"));
        return {};
      case 7:
        KESTRO_JSON_SET(out.headers, json::read_list(src, [&] { return read_header(src); }));
        return {};
      case 8:
        KESTRO_JSON_SET(out.query_params, json::read_optional(src, [&] {
                          return json::read_list(src, [&] { return read_text_map(src); });
                        }));
        return {};
      case 9:
        KESTRO_JSON_SET(out.template_, read_http_body_template(src));
        return {};
      default:
        KESTRO_JSON_SET(out.http_inject_filters,
                        json::read_optional(src, [&] { return read_inject_http(src); }));
        return {};
    }
  });
  if (!r) {
    return core::unexpected(std::move(r).error());
  }
  return out;
}

template <class Source>
json::Result<CredentialFunction> read_credential_function(Source& src) {
  CredentialFunction out;
  auto r = src.read_record(kCredentialSpec, [&](std::size_t field) -> json::Result<void> {
    if (field == 0) {
      KESTRO_JSON_SET(out.http_request_parts, read_http_request_function_parts(src));
      return {};
    }
    KESTRO_JSON_SET(out.response_query,
                    json::read_list(src, [&] { return read_response_query(src); }));
    return {};
  });
  if (!r) {
    return core::unexpected(std::move(r).error());
  }
  return out;
}

json::Result<CuspFunction> read_cusp_function(json::Reader& src) {
  const json::Kind kind = src.peek();
  if (kind == json::Kind::kObject) {
    bool tagged = false;
    std::optional<CredentialFunction> data;
    std::optional<json::Content> held;
    auto close = src.read_members([&](const json::Reader::MemberKey& key) -> json::Result<void> {
      if (key.text == "type") {
        if (tagged) {
          return core::unexpected(src.error_at(key.offset, json::duplicate_field("type")));
        }
        auto k = src.read_unit_enum(kCuspKindSpec);
        if (!k) {
          return core::unexpected(std::move(k).error());
        }
        tagged = true;
        if (held) {
          // "data" came first: it is read now that its kind is known.
          json::ContentReader reader(*held);
          auto function = read_credential_function(reader);
          if (!function) {
            return core::unexpected(src.located(std::move(function).error()));
          }
          data = std::move(*function);
          held.reset();
        }
        return {};
      }
      if (key.text == "data") {
        if (data || held) {
          return core::unexpected(src.error_at(key.offset, json::duplicate_field("data")));
        }
        if (tagged) {
          auto function = read_credential_function(src);
          if (!function) {
            return core::unexpected(std::move(function).error());
          }
          data = std::move(*function);
          return {};
        }
        auto value = src.buffer_value();
        if (!value) {
          return core::unexpected(std::move(value).error());
        }
        held = std::move(*value);
        return {};
      }
      return src.skip_value();
    });
    if (!close) {
      return core::unexpected(std::move(close).error());
    }
    if (!tagged) {
      return core::unexpected(src.error_at(*close, json::missing_field("type")));
    }
    if (!data) {
      return core::unexpected(src.error_at(*close, json::missing_field("data")));
    }
    return CuspFunction(std::move(*data));
  }
  if (kind == json::Kind::kArray) {
    std::optional<CredentialFunction> data;
    auto count = src.read_elements(2, [&](std::size_t i) -> json::Result<void> {
      if (i == 0) {
        auto k = src.read_unit_enum(kCuspKindSpec);
        if (!k) {
          return core::unexpected(std::move(k).error());
        }
        return {};
      }
      auto function = read_credential_function(src);
      if (!function) {
        return core::unexpected(std::move(function).error());
      }
      data = std::move(*function);
      return {};
    });
    if (!count) {
      return core::unexpected(std::move(count).error());
    }
    if (*count < 2) {
      return core::unexpected(
          src.error_at(src.last_close(), json::invalid_length(*count, kCuspExpected)));
    }
    return CuspFunction(std::move(*data));
  }
  return core::unexpected(src.invalid_type_here(kCuspExpected));
}

template json::Result<CredentialFunction> read_credential_function(json::Reader&);
template json::Result<HttpRequestFunctionParts> read_http_request_function_parts(json::Reader&);
template json::Result<ResponseQuery> read_response_query(json::Reader&);
template json::Result<CredentialFunction> read_credential_function(json::ContentReader&);
template json::Result<HttpRequestFunctionParts> read_http_request_function_parts(
    json::ContentReader&);
template json::Result<ResponseQuery> read_response_query(json::ContentReader&);

}  // namespace kestro::types
