#pragma once

// Where the command's HTTP requests go. The identity service, its key set and the platform token
// endpoints have fixed addresses; production sends each request to the address as formed, and
// only in-process callers (tests) can hand in another mapping: no option or variable reaches it.

#include <functional>
#include <string>
#include <string_view>

namespace kestro::cli {

// Maps the URL a request is formed for to the URL it is sent to.
using UrlResolver = std::function<std::string(std::string_view url)>;

// Every URL as it is.
inline UrlResolver direct_urls() {
  return [](std::string_view url) { return std::string(url); };
}

}  // namespace kestro::cli
