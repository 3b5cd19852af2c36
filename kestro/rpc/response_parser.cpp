#include "kestro/rpc/response_parser.hpp"

#include <fmt/format.h>

#include <charconv>

#include "kestro/core/encoding.hpp"

namespace kestro::rpc {

namespace {

std::optional<int> parse_number(std::string_view text) {
  int value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < 0) {
    return std::nullopt;
  }
  return value;
}

// "grpc-status-details-bin" is base64, usually without its padding.
std::string decode_details(std::string_view text) {
  std::string padded(text);
  while (padded.size() % 4 != 0) {
    padded.push_back('=');
  }
  return core::base64_decode(padded).value_or(std::string());
}

}  // namespace

void ResponseParser::header_field(std::string_view name, std::string_view value) {
  if (name.starts_with(':')) {
    if (name == ":status") {
      block_http_status_ = parse_number(value).value_or(0);
    }
    return;
  }
  if (name == "grpc-status") {
    block_status_.emplace(value);
  } else if (name == "grpc-message") {
    block_message_.emplace(value);
  } else if (name == "grpc-status-details-bin") {
    block_details_.emplace(value);
  } else if (name == "content-type" || name == "grpc-encoding" || name == "grpc-accept-encoding") {
    // The protocol's own headers, not the call's metadata; grpc-encoding is checked below.
    if (name == "grpc-encoding") block_encoding_.emplace(value);
  } else {
    block_.append(std::string(name), std::string(value));
  }
}

void ResponseParser::header_block_end(bool end_stream) {
  if (!ended_) {
    if (!head_accepted_) {
      const int status = block_http_status_.value_or(0);
      // An informational head (100 Continue) comes before the real one.
      if (status >= 100 && status < 200 && !end_stream) {
        block_ = Metadata();
        block_status_.reset();
        block_message_.reset();
        block_details_.reset();
        block_encoding_.reset();
        block_http_status_.reset();
        return;
      }
      accept_head(end_stream);
    } else {
      finish_body(block_, block_status_, block_message_, block_details_);
    }
  }
  block_ = Metadata();
  block_status_.reset();
  block_message_.reset();
  block_details_.reset();
  block_encoding_.reset();
  block_http_status_.reset();
}

void ResponseParser::accept_head(bool end_stream) {
  head_accepted_ = true;
  http_status_ = block_http_status_.value_or(0);
  head_ = std::move(block_);
  block_ = Metadata();
  if (block_encoding_ && *block_encoding_ != "identity") {
    end(make_status(StatusCode::Unimplemented,
                    fmt::format("The response uses grpc-encoding \"{}\", which this client does "
                                "not accept (only identity)",
                                *block_encoding_),
                    head_));
    return;
  }
  if (block_status_ || end_stream) {
    // A trailers-only answer, or a head that ends the stream: the call ends here.
    finish_body(Metadata(), block_status_, block_message_, block_details_);
    return;
  }
  if (http_status_ == 200) {
    head_notified_ = true;
    observer_.on_head(head_);
  }
  // Under another HTTP status the body is not gRPC; its end decides the call.
}

void ResponseParser::data(std::string_view bytes) {
  if (ended_ || !head_accepted_ || http_status_ != 200) {
    return;
  }
  if (auto fed = reader_.feed(bytes); !fed) {
    Status status = std::move(fed).error();
    status.metadata = head_;
    end(std::move(status));
    return;
  }
  while (auto message = reader_.next()) {
    observer_.on_message(std::move(*message));
  }
}

void ResponseParser::data_end() {
  if (!ended_) {
    finish_body(Metadata(), std::nullopt, std::nullopt, std::nullopt);
  }
}

void ResponseParser::finish_body(const Metadata& trailers, std::optional<std::string> grpc_status,
                                 std::optional<std::string> grpc_message,
                                 std::optional<std::string> details) {
  Metadata metadata = merged(trailers);
  if (reader_.mid_message()) {
    end(make_status(
        StatusCode::Internal,
        "The response body ended in the middle of a message (" + reader_.progress_text() + ")",
        std::move(metadata)));
    return;
  }
  if (grpc_status) {
    const auto code = parse_number(*grpc_status);
    if (!code) {
      end(make_status(
          StatusCode::Unknown,
          fmt::format("The response carries an invalid grpc-status \"{}\"", *grpc_status),
          std::move(metadata)));
      return;
    }
    end(Status{static_cast<StatusCode>(*code), percent_decode(grpc_message.value_or("")),
               details ? decode_details(*details) : std::string(), std::move(metadata)});
    return;
  }
  if (http_status_ == 200) {
    end(make_status(StatusCode::Ok, "", std::move(metadata)));
    return;
  }
  end(make_status(
      status_code_from_http(http_status_),
      "grpc-status header missing, mapped from HTTP status code " + std::to_string(http_status_),
      std::move(metadata)));
}

void ResponseParser::reset(std::uint32_t http2_code, bool by_server) {
  if (ended_) {
    return;
  }
  const std::string text =
      by_server ? fmt::format("The server reset the stream with HTTP/2 error code {} ({})",
                              http2_code, http2_error_name(http2_code))
                : fmt::format(
                      "The stream was closed with HTTP/2 error code {} ({}) after the "
                      "server broke the protocol",
                      http2_code, http2_error_name(http2_code));
  end(make_status(status_code_from_reset(http2_code), text, head_));
}

void ResponseParser::refused_by_goaway(std::uint32_t goaway_code) {
  if (ended_) {
    return;
  }
  end(make_status(StatusCode::Unavailable,
                  fmt::format("The server is closing the connection (GOAWAY with HTTP/2 error "
                              "code {} ({})) and did not process the call",
                              goaway_code, http2_error_name(goaway_code)),
                  head_));
}

void ResponseParser::transport_failed(const std::string& text) {
  if (ended_) {
    return;
  }
  std::string message = text;
  if (reader_.mid_message()) {
    message += " in the middle of a message (" + reader_.progress_text() + ")";
  }
  end(make_status(StatusCode::Unavailable, std::move(message), head_));
}

void ResponseParser::header_list_too_large(std::size_t limit) {
  if (ended_) {
    return;
  }
  end(make_status(StatusCode::ResourceExhausted,
                  fmt::format("The response's header block passes the limit of {} bytes", limit),
                  head_));
}

void ResponseParser::end(Status status) {
  if (ended_) {
    return;
  }
  ended_ = true;
  if (status.code == StatusCode::Ok && !head_notified_) {
    head_notified_ = true;
    observer_.on_head(head_);
  }
  observer_.on_end(std::move(status));
}

Metadata ResponseParser::merged(const Metadata& trailers) const {
  Metadata out = head_;
  out.merge(trailers);
  return out;
}

}  // namespace kestro::rpc
