#include "kestro/controlplane/cusp_commander_call.hpp"

#include <fmt/format.h>

#include "kestro/controlplane/cusp_commander_messages.hpp"

namespace kestro::controlplane {

std::string debug_string(const Metadata& metadata) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : metadata.entries()) {
    out += first ? "" : ", ";
    first = false;
    out += debug_quoted(name);
    out += ": ";
    if (name.ends_with("-bin")) {
      out += fmt::format("<{} bytes>", value.size());
    } else {
      out += debug_quoted(value);
    }
  }
  out += "}";
  return out;
}

std::string debug_string(const Extensions& extensions) {
  if (!extensions.method) {
    return "Extensions";
  }
  return "Extensions { method: " + extensions.method->service + "/" + extensions.method->method +
         " }";
}

std::string status_fields_text(const GrpcStatus& status) {
  std::string details = "[";
  for (std::size_t i = 0; i < status.details.size(); ++i) {
    if (i > 0) {
      details += ", ";
    }
    details += std::to_string(static_cast<unsigned char>(status.details[i]));
  }
  details += "]";
  return "message: " + debug_quoted(status.message) + ", details: " + details +
         ", metadata: " + debug_string(status.metadata);
}

std::string debug_string(const GrpcStatus& status) {
  return "GrpcStatus { code: " + status_code_name(status.code) + ", " + status_fields_text(status) +
         " }";
}

}  // namespace kestro::controlplane
