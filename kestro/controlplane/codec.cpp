#include "kestro/controlplane/codec.hpp"

#include <array>

#include "kestro/core/encoding.hpp"
#include "kestro/rpc/protocol.hpp"

namespace kestro::controlplane {

std::string DecodeError::to_string() const {
  std::string out = "failed to decode Protobuf message: ";
  if (!message_name.empty()) {
    out += message_name;
    out += '.';
    out += field_name;
    out += ": ";
  }
  out += description;
  return out;
}

void append_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

namespace {

std::size_t varint_len(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

std::size_t text_len(std::string_view text) {
  return text.empty() ? 0 : 1 + varint_len(text.size()) + text.size();
}

void put_text(std::string& out, std::uint32_t field, std::string_view text) {
  if (text.empty()) {
    return;
  }
  out.push_back(static_cast<char>(field << 3 | 2));
  append_varint(out, text.size());
  out += text;
}

// --- decoding -------------------------------------------------------------------------------

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5
};

constexpr std::array<std::string_view, 6> kWireTypeNames = {
    "Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit"};

// How deep unknown groups may nest before the decoder gives up.
constexpr int kRecursionLimit = 100;

struct Failure {
  std::string description;
};

template <class T>
using Step = core::Result<T, Failure>;

Failure failure(std::string text) { return Failure{std::move(text)}; }

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool empty() const { return pos_ == bytes_.size(); }
  std::size_t remaining() const { return bytes_.size() - pos_; }

  // At most 10 bytes; the value must fit 64 bits.
  Step<std::uint64_t> varint() {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (empty()) {
        return core::unexpected(failure("invalid varint"));
      }
      const auto byte = static_cast<std::uint8_t>(bytes_[pos_++]);
      if (i == 9 && byte > 1) {
        return core::unexpected(failure("invalid varint"));
      }
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) {
        return value;
      }
    }
    return core::unexpected(failure("invalid varint"));
  }

  Step<std::string_view> take(std::uint64_t count) {
    if (count > remaining()) {
      return core::unexpected(failure("buffer underflow"));
    }
    auto out = bytes_.substr(pos_, count);
    pos_ += count;
    return out;
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

struct Key {
  std::uint32_t field;
  WireType wire_type;
};

Step<Key> read_key(Reader& r) {
  auto key = r.varint();
  if (!key) {
    return core::unexpected(std::move(key).error());
  }
  if (*key > 0xFFFFFFFFull) {
    return core::unexpected(failure("invalid key value: " + std::to_string(*key)));
  }
  const auto wire = static_cast<std::uint32_t>(*key & 7);
  if (wire > 5) {
    return core::unexpected(failure("invalid wire type value: " + std::to_string(wire)));
  }
  const auto field = static_cast<std::uint32_t>(*key >> 3);
  if (field == 0) {
    return core::unexpected(failure("invalid tag value: 0"));
  }
  return Key{field, static_cast<WireType>(wire)};
}

Step<void> skip_field(Reader& r, Key key, int budget) {
  if (budget == 0) {
    return core::unexpected(failure("recursion limit reached"));
  }
  switch (key.wire_type) {
    case WireType::Varint: {
      auto v = r.varint();
      if (!v) {
        return core::unexpected(std::move(v).error());
      }
      return {};
    }
    case WireType::SixtyFourBit: {
      auto b = r.take(8);
      if (!b) {
        return core::unexpected(std::move(b).error());
      }
      return {};
    }
    case WireType::ThirtyTwoBit: {
      auto b = r.take(4);
      if (!b) {
        return core::unexpected(std::move(b).error());
      }
      return {};
    }
    case WireType::LengthDelimited: {
      auto len = r.varint();
      if (!len) {
        return core::unexpected(std::move(len).error());
      }
      auto b = r.take(*len);
      if (!b) {
        return core::unexpected(std::move(b).error());
      }
      return {};
    }
    case WireType::StartGroup:
      for (;;) {
        auto inner = read_key(r);
        if (!inner) {
          return core::unexpected(std::move(inner).error());
        }
        if (inner->wire_type == WireType::EndGroup) {
          if (inner->field != key.field) {
            return core::unexpected(failure("unexpected end group tag"));
          }
          return {};
        }
        auto skipped = skip_field(r, *inner, budget - 1);
        if (!skipped) {
          return skipped;
        }
      }
    case WireType::EndGroup:
      break;
  }
  return core::unexpected(failure("unexpected end group tag"));
}

Failure wrong_wire_type(WireType found, WireType expected) {
  return failure(std::string("invalid wire type: ") +
                 std::string(kWireTypeNames[static_cast<int>(found)]) + " (expected " +
                 std::string(kWireTypeNames[static_cast<int>(expected)]) + ")");
}

Step<void> merge_text(Reader& r, WireType wire, std::string& field) {
  if (wire != WireType::LengthDelimited) {
    return core::unexpected(wrong_wire_type(wire, WireType::LengthDelimited));
  }
  auto len = r.varint();
  if (!len) {
    return core::unexpected(std::move(len).error());
  }
  auto bytes = r.take(*len);
  if (!bytes) {
    return core::unexpected(std::move(bytes).error());
  }
  field.assign(*bytes);
  if (!core::is_valid_utf8(field)) {
    return core::unexpected(failure("invalid string value: data is not UTF-8 encoded"));
  }
  return {};
}

Step<void> merge_int32(Reader& r, WireType wire, std::int32_t& field) {
  if (wire != WireType::Varint) {
    return core::unexpected(wrong_wire_type(wire, WireType::Varint));
  }
  auto v = r.varint();
  if (!v) {
    return core::unexpected(std::move(v).error());
  }
  field = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
  return {};
}

// Decodes a message whose only known field is number 1 (`merge` reads it); every other field is
// skipped. `merge` is null for a message without fields.
template <class T, class Merge>
Decoded<T> decode_with(std::string_view bytes, std::string_view message_name,
                       std::string_view field_name, Merge merge) {
  T message{};
  Reader r(bytes);
  while (!r.empty()) {
    auto key = read_key(r);
    if (!key) {
      return core::unexpected(DecodeError{std::move(key).error().description, {}, {}});
    }
    if (key->field == 1 && !field_name.empty()) {
      auto merged = merge(r, key->wire_type, message);
      if (!merged) {
        return core::unexpected(
            DecodeError{std::move(merged).error().description, message_name, field_name});
      }
    } else {
      auto skipped = skip_field(r, *key, kRecursionLimit);
      if (!skipped) {
        return core::unexpected(DecodeError{std::move(skipped).error().description, {}, {}});
      }
    }
  }
  return message;
}

}  // namespace

std::size_t encoded_len(const CommandRequest& m) { return text_len(m.agent_assessment); }
std::size_t encoded_len(const ConfigurationRequest& m) { return text_len(m.agent_assessment); }
std::size_t encoded_len(const PolicyRequest& m) {
  return text_len(m.client_request) + text_len(m.agent_assessment) +
         text_len(m.workload_assessment);
}
std::size_t encoded_len(const CredentialsRequest& m) {
  return text_len(m.client_request) + text_len(m.agent_assessment) +
         text_len(m.workload_assessment) + text_len(m.credentials_request);
}
std::size_t encoded_len(const CertificateRequest& m) {
  return text_len(m.client_request) + text_len(m.agent_assessment) +
         text_len(m.workload_assessment) + text_len(m.certificate_signing_request);
}
std::size_t encoded_len(const EventRequests& m) { return text_len(m.text()); }

void encode(const CommandRequest& m, std::string& out) { put_text(out, 1, m.agent_assessment); }
void encode(const ConfigurationRequest& m, std::string& out) {
  put_text(out, 1, m.agent_assessment);
}
void encode(const PolicyRequest& m, std::string& out) {
  put_text(out, 1, m.client_request);
  put_text(out, 2, m.agent_assessment);
  put_text(out, 3, m.workload_assessment);
}
void encode(const CredentialsRequest& m, std::string& out) {
  put_text(out, 1, m.client_request);
  put_text(out, 2, m.agent_assessment);
  put_text(out, 3, m.workload_assessment);
  put_text(out, 4, m.credentials_request);
}
void encode(const CertificateRequest& m, std::string& out) {
  put_text(out, 1, m.client_request);
  put_text(out, 2, m.agent_assessment);
  put_text(out, 3, m.workload_assessment);
  put_text(out, 4, m.certificate_signing_request);
}
void encode(const EventRequests& m, std::string& out) { put_text(out, 1, m.text()); }

std::size_t events_wire_head_size(std::size_t text_size) {
  return rpc::kMessagePrefixSize + (text_size == 0 ? 0 : 1 + varint_len(text_size));
}

void append_events_wire_head(std::string& out, std::size_t text_size) {
  // An empty text is no field at all, as encode leaves it out.
  if (text_size == 0) {
    rpc::append_message_prefix(out, 0);
    return;
  }
  rpc::append_message_prefix(out, 1 + varint_len(text_size) + text_size);
  out.push_back(static_cast<char>(1 << 3 | 2));
  append_varint(out, text_size);
}

EventRequests events_request_in_wire_form(std::string wire, std::size_t text_size) {
  EventRequests m;
  m.wire_text_at = wire.size() - text_size;
  m.wire = std::move(wire);
  return m;
}

template <>
Decoded<CommandResponse> decode<CommandResponse>(std::string_view bytes) {
  return decode_with<CommandResponse>(
      bytes, "CommandResponse", "command",
      [](Reader& r, WireType w, CommandResponse& m) { return merge_int32(r, w, m.command); });
}

template <>
Decoded<ConfigurationResponse> decode<ConfigurationResponse>(std::string_view bytes) {
  return decode_with<ConfigurationResponse>(bytes, "ConfigurationResponse", "configuration",
                                            [](Reader& r, WireType w, ConfigurationResponse& m) {
                                              return merge_text(r, w, m.configuration);
                                            });
}

template <>
Decoded<PolicyResponse> decode<PolicyResponse>(std::string_view bytes) {
  return decode_with<PolicyResponse>(
      bytes, "PolicyResponse", "policy",
      [](Reader& r, WireType w, PolicyResponse& m) { return merge_text(r, w, m.policy); });
}

template <>
Decoded<CredentialsResponse> decode<CredentialsResponse>(std::string_view bytes) {
  return decode_with<CredentialsResponse>(bytes, "CredentialsResponse", "credentials",
                                          [](Reader& r, WireType w, CredentialsResponse& m) {
                                            return merge_text(r, w, m.credentials);
                                          });
}

template <>
Decoded<CertificateResponse> decode<CertificateResponse>(std::string_view bytes) {
  return decode_with<CertificateResponse>(bytes, "CertificateResponse", "certificate_chain",
                                          [](Reader& r, WireType w, CertificateResponse& m) {
                                            return merge_text(r, w, m.certificate_chain);
                                          });
}

template <>
Decoded<EventResponse> decode<EventResponse>(std::string_view bytes) {
  return decode_with<EventResponse>(
      bytes, "EventResponse", {},
      [](Reader&, WireType, EventResponse&) -> Step<void> { return {}; });
}

}  // namespace kestro::controlplane
