#pragma once

// The pieces of one call to the agent service: metadata, extensions, requests, responses and
// statuses, as values with debug forms.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestro/controlplane/cusp_commander_messages.hpp"
#include "kestro/core/result.hpp"
#include "kestro/rpc/status.hpp"

namespace kestro::controlplane {

// Codes, metadata and statuses are those of the channel under the client.
using StatusCode = rpc::StatusCode;
using Metadata = rpc::Metadata;
using rpc::status_code_name;

// {"name": "value", ...}; values of "-bin" entries are written as their byte count.
std::string debug_string(const Metadata& metadata);

// The method a call is for, for the layers of the channel.
struct GrpcMethod {
  std::string service;  // "kestro.CuspCommander"
  std::string method;   // "GetPolicy"
  friend bool operator==(const GrpcMethod&, const GrpcMethod&) = default;
};

// Call-local values that travel with a request or response but never reach the wire.
struct Extensions {
  std::optional<GrpcMethod> method;
  friend bool operator==(const Extensions&, const Extensions&) = default;
};

std::string debug_string(const Extensions& extensions);

// How a call failed.
using GrpcStatus = rpc::Status;

// GrpcStatus { code: Unknown, message: "...", details: [..], metadata: {..} }
std::string debug_string(const GrpcStatus& status);
// The fields both written forms of a status share: "message: <quoted>, details: [1, 2],
// metadata: {..}" (details as decimal byte values).
std::string status_fields_text(const GrpcStatus& status);

template <class M>
struct GrpcRequest {
  M message;
  Metadata metadata;  // callers put their deadline here as "grpc-timeout"
  Extensions extensions;

  friend bool operator==(const GrpcRequest&, const GrpcRequest&) = default;
};

template <class M>
struct GrpcResponse {
  Metadata metadata;
  M message;
  Extensions extensions;
};

template <class M>
using GrpcResult = core::Result<GrpcResponse<M>, GrpcStatus>;

template <class M>
std::string debug_string(const GrpcRequest<M>& r) {
  return "GrpcRequest { metadata: " + debug_string(r.metadata) +
         ", message: " + debug_string(r.message) + ", extensions: " + debug_string(r.extensions) +
         " }";
}

template <class M>
std::string debug_string(const GrpcResponse<M>& r) {
  return "GrpcResponse { metadata: " + debug_string(r.metadata) +
         ", message: " + debug_string(r.message) + ", extensions: " + debug_string(r.extensions) +
         " }";
}

// Ok(GrpcResponse { .. }) or Err(GrpcStatus { .. }).
template <class M>
std::string debug_string(const GrpcResult<M>& r) {
  return r ? "Ok(" + debug_string(*r) + ")" : "Err(" + debug_string(r.error()) + ")";
}

}  // namespace kestro::controlplane
