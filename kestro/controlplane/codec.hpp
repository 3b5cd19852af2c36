#pragma once

// The protobuf wire codec of the agent service's messages, written by hand so that the order of
// fields on output, the handling of unknown and malformed input and the failure texts are exactly
// ours. Requests are encoded, responses decoded.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kestro/controlplane/cusp_commander_messages.hpp"
#include "kestro/core/result.hpp"

namespace kestro::controlplane {

// Why a response could not be decoded; failures inside a known field name the message and field.
struct DecodeError {
  std::string description;
  std::string_view message_name;  // empty when the failure is not inside a known field
  std::string_view field_name;

  // "failed to decode Protobuf message: " + ["Message.field: "] + description.
  std::string to_string() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

template <class T>
using Decoded = core::Result<T, DecodeError>;

// Bytes the message takes on the wire; an empty text takes none.
std::size_t encoded_len(const CommandRequest& m);
std::size_t encoded_len(const ConfigurationRequest& m);
std::size_t encoded_len(const PolicyRequest& m);
std::size_t encoded_len(const CredentialsRequest& m);
std::size_t encoded_len(const CertificateRequest& m);
std::size_t encoded_len(const EventRequests& m);

// Appends the fields in ascending field number; empty texts are left out.
void encode(const CommandRequest& m, std::string& out);
void encode(const ConfigurationRequest& m, std::string& out);
void encode(const PolicyRequest& m, std::string& out);
void encode(const CredentialsRequest& m, std::string& out);
void encode(const CertificateRequest& m, std::string& out);
void encode(const EventRequests& m, std::string& out);

template <class M>
std::string encode_to_string(const M& m) {
  std::string out;
  out.reserve(encoded_len(m));
  encode(m, out);
  return out;
}

// Decodes the bytes of one gRPC message. Defined for CommandResponse, ConfigurationResponse,
// PolicyResponse, CredentialsResponse, CertificateResponse and EventResponse.
template <class T>
Decoded<T> decode(std::string_view bytes);
template <>
Decoded<CommandResponse> decode<CommandResponse>(std::string_view bytes);
template <>
Decoded<ConfigurationResponse> decode<ConfigurationResponse>(std::string_view bytes);
template <>
Decoded<PolicyResponse> decode<PolicyResponse>(std::string_view bytes);
template <>
Decoded<CredentialsResponse> decode<CredentialsResponse>(std::string_view bytes);
template <>
Decoded<CertificateResponse> decode<CertificateResponse>(std::string_view bytes);
template <>
Decoded<EventResponse> decode<EventResponse>(std::string_view bytes);

// EventRequests written straight into its gRPC wire form, for the events report: the head before a
// text of `text_size` bytes (the message prefix, the field's tag and length) takes
// events_wire_head_size bytes; the text follows it. The result is byte for byte
// rpc::frame_message(encode_to_string(EventRequests{text})).
std::size_t events_wire_head_size(std::size_t text_size);
void append_events_wire_head(std::string& out, std::size_t text_size);
// Takes such bytes (the head, then `text_size` bytes of text) as the message.
EventRequests events_request_in_wire_form(std::string wire, std::size_t text_size);

// Appends the base-128 varint form of `value`.
void append_varint(std::string& out, std::uint64_t value);

}  // namespace kestro::controlplane
