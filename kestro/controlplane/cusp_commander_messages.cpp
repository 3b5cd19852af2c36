#include "kestro/controlplane/cusp_commander_messages.hpp"

#include <fmt/format.h>

#include "kestro/core/encoding.hpp"

namespace kestro::controlplane {

std::optional<Command> command_from_protocol_name(std::string_view name) {
  if (name == "UNKNOWN") {
    return Command::Unknown;
  }
  if (name == "GET_CONFIGURATION") {
    return Command::GetConfiguration;
  }
  return std::nullopt;
}

std::optional<std::string_view> command_display_name(std::int32_t number) {
  switch (number) {
    case 0:
      return "Unknown";
    case 1:
      return "GetConfiguration";
    default:
      return std::nullopt;
  }
}

namespace {

// Formatting and invisible characters that would make a log line misleading if written raw.
bool is_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
    return false;
  }
  if (c == 0xAD || c == 0x61C || c == 0x180E) {
    return false;
  }
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x206F)) {
    return false;
  }
  if (c == 0xFEFF || (c >= 0xFFF0 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF) {
    return false;
  }
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xE0000) {
    return false;
  }
  return true;
}

// Decodes one UTF-8 sequence of valid text; `i` moves past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  const int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t c = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  i += len;
  return c;
}

}  // namespace

std::string debug_quoted(std::string_view raw) {
  // Texts of this system are valid UTF-8; anything else is shown with replacement characters.
  std::string lossy;
  std::string_view text = raw;
  if (!core::is_valid_utf8(raw)) {
    lossy = core::utf8_lossy(raw);
    text = lossy;
  }
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = next_code_point(text, i);
    switch (c) {
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      case 0:
        out += "\\0";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      default:
        if (is_printable(c)) {
          out.append(text.substr(start, i - start));
        } else {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
    }
  }
  out += '"';
  return out;
}

namespace {

std::string text_fields(std::string_view name,
                        std::initializer_list<std::pair<std::string_view, const std::string*>> f) {
  std::string out(name);
  out += " {";
  bool first = true;
  for (const auto& [field, value] : f) {
    out += first ? " " : ", ";
    first = false;
    out += field;
    out += ": ";
    out += debug_quoted(*value);
  }
  out += " }";
  return out;
}

}  // namespace

std::string debug_string(const CommandRequest& m) {
  return text_fields("CommandRequest", {{"agent_assessment", &m.agent_assessment}});
}
std::string debug_string(const CommandResponse& m) {
  const auto name = command_display_name(m.command);
  return fmt::format("CommandResponse {{ command: {} }}",
                     name ? std::string(*name) : std::to_string(m.command));
}
std::string debug_string(const ConfigurationRequest& m) {
  return text_fields("ConfigurationRequest", {{"agent_assessment", &m.agent_assessment}});
}
std::string debug_string(const ConfigurationResponse& m) {
  return text_fields("ConfigurationResponse", {{"configuration", &m.configuration}});
}
std::string debug_string(const PolicyRequest& m) {
  return text_fields("PolicyRequest", {{"client_request", &m.client_request},
                                       {"agent_assessment", &m.agent_assessment},
                                       {"workload_assessment", &m.workload_assessment}});
}
std::string debug_string(const PolicyResponse& m) {
  return text_fields("PolicyResponse", {{"policy", &m.policy}});
}
std::string debug_string(const CredentialRequest& m) {
  return text_fields("CredentialRequest", {{"client_request", &m.client_request},
                                           {"agent_assessment", &m.agent_assessment},
                                           {"workload_assessment", &m.workload_assessment},
                                           {"credential_name", &m.credential_name}});
}
std::string debug_string(const CredentialResponse& m) {
  return text_fields("CredentialResponse", {{"credential", &m.credential}});
}
std::string debug_string(const CredentialsRequest& m) {
  return text_fields("CredentialsRequest", {{"client_request", &m.client_request},
                                            {"agent_assessment", &m.agent_assessment},
                                            {"workload_assessment", &m.workload_assessment},
                                            {"credentials_request", &m.credentials_request}});
}
std::string debug_string(const CredentialsResponse& m) {
  return text_fields("CredentialsResponse", {{"credentials", &m.credentials}});
}
std::string debug_string(const CertificateRequest& m) {
  return text_fields("CertificateRequest",
                     {{"client_request", &m.client_request},
                      {"agent_assessment", &m.agent_assessment},
                      {"workload_assessment", &m.workload_assessment},
                      {"certificate_signing_request", &m.certificate_signing_request}});
}
std::string debug_string(const CertificateResponse& m) {
  return text_fields("CertificateResponse", {{"certificate_chain", &m.certificate_chain}});
}
std::string debug_string(const EventRequest& m) {
  return text_fields("EventRequest", {{"event", &m.event}});
}
std::string debug_string(const EventRequests& m) {
  if (!m.wire.empty()) {
    const std::string events(m.text());
    return text_fields("EventRequests", {{"events", &events}});
  }
  return text_fields("EventRequests", {{"events", &m.events}});
}
std::string debug_string(const EventResponse&) { return "EventResponse"; }
std::string debug_string(const AgentControllerRegistrationRequest& m) {
  return text_fields("AgentControllerRegistrationRequest", {{"assessment", &m.assessment}});
}
std::string debug_string(const AgentControllerRegistrationResponse& m) {
  return text_fields("AgentControllerRegistrationResponse", {{"external_id", &m.external_id}});
}

}  // namespace kestro::controlplane
