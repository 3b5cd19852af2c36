// URL, host and form parsing of outside text (configuration values, issuers, redirect targets,
// request URIs): no crash, and what parses serialises to a fixed point.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kestro/net/form.hpp"
#include "kestro/net/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace kestro::net;

  if (auto url = Url::parse(text)) {
    auto again = Url::parse(url->href());
    if (!again || again->href() != url->href()) std::abort();
    // Relative references against a parsed base.
    if (auto relative = Url::parse(text.substr(size / 2), &*url)) {
      auto reparsed = Url::parse(relative->href());
      if (!reparsed || reparsed->href() != relative->href()) std::abort();
    }
  }
  if (auto host = parse_host(text)) {
    if (host->kind() == Host::Kind::Empty) std::abort();
    auto again = parse_host(host->serialize());
    if (!again || !(*again == *host)) std::abort();
  }
  (void)parse_host(text, /*special=*/false);

  const auto pairs = form_urlencoded_parse(text);
  if (form_urlencoded_parse(form_urlencoded_serialize(pairs)) != pairs) std::abort();
  return 0;
}
