#pragma once
// The log target of HTTP serving: connections, their requests and the engine's own answers.
#include <string_view>

namespace kestro::proxy::protocols::http {

inline constexpr std::string_view kServingLogTarget = "kestro_proxy::protocols::http";

}  // namespace kestro::proxy::protocols::http
