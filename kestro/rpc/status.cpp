#include "kestro/rpc/status.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace kestro::rpc {

std::string status_code_name(StatusCode code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const auto n = static_cast<std::int32_t>(code);
  if (n >= 0 && n < static_cast<std::int32_t>(kNames.size())) {
    return std::string(kNames[n]);
  }
  return std::to_string(n);
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Metadata::Metadata(std::initializer_list<Entry> entries) {
  for (const auto& [name, value] : entries) {
    append(name, value);
  }
}

void Metadata::insert(const std::string& name, std::string value) {
  remove(name);
  append(name, std::move(value));
}

void Metadata::append(const std::string& name, std::string value) {
  entries_.emplace_back(lower(name), std::move(value));
}

void Metadata::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return same_name(e.first, name); });
}

const std::string* Metadata::get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (same_name(e.first, name)) {
      return &e.second;
    }
  }
  return nullptr;
}

std::vector<std::string_view> Metadata::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_) {
    if (same_name(e.first, name)) {
      out.push_back(e.second);
    }
  }
  return out;
}

void Metadata::merge(const Metadata& later) {
  for (const auto& e : later.entries_) {
    remove(e.first);
  }
  entries_.insert(entries_.end(), later.entries_.begin(), later.entries_.end());
}

std::string short_text(const Status& status) {
  return status_code_name(status.code) + ": " + status.message;
}

}  // namespace kestro::rpc
