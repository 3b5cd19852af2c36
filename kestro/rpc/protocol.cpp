#include "kestro/rpc/protocol.hpp"

#include <fmt/format.h>

#include <array>

namespace kestro::rpc {

namespace {

constexpr std::size_t kPrefixSize = 5;

std::uint32_t read_length(std::string_view prefix) {
  return (std::uint32_t{static_cast<unsigned char>(prefix[1])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(prefix[2])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(prefix[3])} << 8) |
         std::uint32_t{static_cast<unsigned char>(prefix[4])};
}

}  // namespace

void append_message_prefix(std::string& out, std::size_t size) {
  const auto n = static_cast<std::uint32_t>(size);
  out.push_back('\0');
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
}

std::string frame_message(std::string_view bytes) {
  std::string out;
  out.reserve(kPrefixSize + bytes.size());
  append_message_prefix(out, bytes.size());
  out.append(bytes);
  return out;
}

core::Result<void, Status> MessageReader::feed(std::string_view bytes) {
  if (failed_) {
    return {};
  }
  buffer_.append(bytes);
  std::size_t pos = 0;
  while (buffer_.size() - pos >= kPrefixSize) {
    const std::string_view prefix(buffer_.data() + pos, kPrefixSize);
    const auto flag = static_cast<unsigned char>(prefix[0]);
    const std::uint32_t length = read_length(prefix);
    if (flag != 0) {
      failed_ = true;
      buffer_.clear();
      if (flag == 1) {
        return core::unexpected(make_status(
            StatusCode::Internal, "Received a compressed message, but no compression is in use"));
      }
      return core::unexpected(
          make_status(StatusCode::Internal, fmt::format("Invalid message flag 0x{:02x}", flag)));
    }
    if (length > max_message_size_) {
      failed_ = true;
      buffer_.clear();
      return core::unexpected(make_status(
          StatusCode::OutOfRange,
          fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} "
                      "bytes",
                      length, max_message_size_)));
    }
    if (buffer_.size() - pos - kPrefixSize < length) {
      break;
    }
    complete_.emplace_back(buffer_, pos + kPrefixSize, length);
    pos += kPrefixSize + length;
  }
  buffer_.erase(0, pos);
  return {};
}

std::optional<std::string> MessageReader::next() {
  if (complete_.empty()) {
    return std::nullopt;
  }
  std::string out = std::move(complete_.front());
  complete_.pop_front();
  return out;
}

std::string MessageReader::progress_text() const {
  if (buffer_.size() < kPrefixSize) {
    return fmt::format("{} of the 5 bytes of a message prefix", buffer_.size());
  }
  return fmt::format("{} of {} bytes", buffer_.size(), kPrefixSize + read_length(buffer_));
}

std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value) {
  // At most eight digits, then the unit.
  if (value.size() < 2 || value.size() > 9) {
    return std::nullopt;
  }
  std::int64_t amount = 0;
  for (char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    amount = amount * 10 + (c - '0');
  }
  using namespace std::chrono;
  switch (value.back()) {
    case 'H':
      return duration_cast<nanoseconds>(hours(amount));
    case 'M':
      return duration_cast<nanoseconds>(minutes(amount));
    case 'S':
      return duration_cast<nanoseconds>(seconds(amount));
    case 'm':
      return duration_cast<nanoseconds>(milliseconds(amount));
    case 'u':
      return duration_cast<nanoseconds>(microseconds(amount));
    case 'n':
      return nanoseconds(amount);
    default:
      return std::nullopt;
  }
}

StatusCode status_code_from_http(int http_status) {
  switch (http_status) {
    case 400:
      return StatusCode::Internal;
    case 401:
      return StatusCode::Unauthenticated;
    case 403:
      return StatusCode::PermissionDenied;
    case 404:
      return StatusCode::Unimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return StatusCode::Unavailable;
    default:
      return StatusCode::Unknown;
  }
}

std::string percent_decode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string http2_error_name(std::uint32_t code) {
  static constexpr std::array<std::string_view, 14> kNames = {"NO_ERROR",
                                                              "PROTOCOL_ERROR",
                                                              "INTERNAL_ERROR",
                                                              "FLOW_CONTROL_ERROR",
                                                              "SETTINGS_TIMEOUT",
                                                              "STREAM_CLOSED",
                                                              "FRAME_SIZE_ERROR",
                                                              "REFUSED_STREAM",
                                                              "CANCEL",
                                                              "COMPRESSION_ERROR",
                                                              "CONNECT_ERROR",
                                                              "ENHANCE_YOUR_CALM",
                                                              "INADEQUATE_SECURITY",
                                                              "HTTP_1_1_REQUIRED"};
  if (code < kNames.size()) {
    return std::string(kNames[code]);
  }
  return fmt::format("0x{:x}", code);
}

StatusCode status_code_from_reset(std::uint32_t code) {
  switch (code) {
    case 7:  // REFUSED_STREAM: the server did not process the call, so it may be made again
      return StatusCode::Unavailable;
    case 8:  // CANCEL
      return StatusCode::Cancelled;
    case 11:  // ENHANCE_YOUR_CALM
      return StatusCode::ResourceExhausted;
    case 12:  // INADEQUATE_SECURITY
      return StatusCode::PermissionDenied;
    default:
      return StatusCode::Internal;
  }
}

}  // namespace kestro::rpc
