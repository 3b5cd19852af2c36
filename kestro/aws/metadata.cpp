#include "kestro/aws/metadata.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "kestro/core/encoding.hpp"

namespace kestro::aws {

namespace {

enum class Charset { Utf8, Utf16Le, Utf16Be, Latin1 };

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

Charset charset_of(std::optional<std::string_view> content_type) {
  if (!content_type) {
    return Charset::Utf8;
  }
  std::string_view rest = *content_type;
  while (true) {
    const auto semicolon = rest.find(';');
    if (semicolon == std::string_view::npos) {
      return Charset::Utf8;
    }
    rest.remove_prefix(semicolon + 1);
    const std::string_view param = trim(rest.substr(0, rest.find(';')));
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || lower(trim(param.substr(0, eq))) != "charset") {
      continue;
    }
    std::string_view value = trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    const std::string label = lower(value);
    if (label == "utf-16le" || label == "utf-16") {
      return Charset::Utf16Le;
    }
    if (label == "utf-16be") {
      return Charset::Utf16Be;
    }
    if (label == "iso-8859-1" || label == "latin1" || label == "us-ascii" || label == "ascii" ||
        label == "windows-1252") {
      return Charset::Latin1;
    }
    return Charset::Utf8;
  }
}

std::string decode_utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  const auto unit_at = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return little_endian ? (b << 8 | a) : (a << 8 | b);
  };
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const char32_t unit = unit_at(i);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
      const char32_t next = unit_at(i + 2);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        core::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        i += 2;
        continue;
      }
    }
    core::append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? char32_t{0xFFFD} : unit);
  }
  if (i < bytes.size()) {
    core::append_utf8(out, 0xFFFD);  // an odd trailing byte
  }
  return out;
}

}  // namespace

std::string decode_metadata_body(std::string_view body,
                                 std::optional<std::string_view> content_type) {
  if (body.starts_with("\xEF\xBB\xBF")) {
    return core::utf8_lossy(body.substr(3));
  }
  if (body.starts_with("\xFF\xFE")) {
    return decode_utf16(body.substr(2), true);
  }
  if (body.starts_with("\xFE\xFF")) {
    return decode_utf16(body.substr(2), false);
  }
  switch (charset_of(content_type)) {
    case Charset::Utf16Le:
      return decode_utf16(body, true);
    case Charset::Utf16Be:
      return decode_utf16(body, false);
    case Charset::Latin1: {
      std::string out;
      for (char c : body) {
        core::append_utf8(out, static_cast<unsigned char>(c));
      }
      return out;
    }
    case Charset::Utf8:
      break;
  }
  return core::utf8_lossy(body);
}

boost::asio::awaitable<core::Result<std::string>> HttpMetadataReader::get_metadata_text(
    net::HttpRequest request, std::chrono::milliseconds timeout) {
  request.timeout = timeout;
  const std::string url = request.url.href();
  auto response = co_await client_->send(std::move(request));
  if (!response) {
    co_return core::unexpected(response.error().error());
  }
  if (response->status() < 200 || response->status() > 299) {
    co_return core::fail(fmt::format(
        "Non-success status code ({}) while accessing metadata URL: {}", response->status(), url));
  }
  auto body = co_await response->bytes();
  if (!body) {
    co_return core::unexpected(body.error().error());
  }
  co_return decode_metadata_body(*body, response->headers().get("content-type"));
}

}  // namespace kestro::aws
