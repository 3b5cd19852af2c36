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

namespace kestro::controlplane {

// The standard gRPC status codes.
enum class StatusCode : std::int32_t {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// "Ok", "Cancelled", ... "Unauthenticated"; a number outside 0..16 is written in decimal.
std::string status_code_name(StatusCode code);

// Call metadata: entries in arrival order; names are kept in lower case and compared without
// regard to case.
class Metadata {
 public:
  using Entry = std::pair<std::string, std::string>;

  Metadata() = default;
  Metadata(std::initializer_list<Entry> entries);

  // Replaces every entry of that name with this one.
  void insert(const std::string& name, std::string value);
  // Adds an entry, keeping those of the same name.
  void append(const std::string& name, std::string value);
  void remove(std::string_view name);
  // The first value of that name.
  const std::string* get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  // Takes every entry of `later`; a name present in `later` replaces the entries of that name.
  void merge(const Metadata& later);

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  friend bool operator==(const Metadata&, const Metadata&) = default;

 private:
  std::vector<Entry> entries_;
};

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
struct GrpcStatus {
  StatusCode code = StatusCode::Unknown;
  std::string message;
  std::string details;  // bytes
  Metadata metadata;

  friend bool operator==(const GrpcStatus&, const GrpcStatus&) = default;
};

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
