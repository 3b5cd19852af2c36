#pragma once

// The values a gRPC call ends with: status codes, call metadata and the status itself. They have
// the shapes the control-plane client already hands to its callers, so that it can sit on this
// channel without changing its interface.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::rpc {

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

// How a call failed (or, with code Ok, that it did not).
struct Status {
  StatusCode code = StatusCode::Unknown;
  std::string message;
  std::string details;  // bytes of "grpc-status-details-bin"
  Metadata metadata;

  friend bool operator==(const Status&, const Status&) = default;
};

inline Status make_status(StatusCode code, std::string message, Metadata metadata = {}) {
  return Status{code, std::move(message), {}, std::move(metadata)};
}

// "Unavailable: connection closed by the server" (metadata and details left out), for logs and
// test failures.
std::string short_text(const Status& status);

}  // namespace kestro::rpc
