#include "kestro/proxy/protocols/http/http_headers/http_headers.hpp"

namespace kestro::proxy::protocols::http::http_headers {

boost::urls::url uri_without_query(const boost::urls::url_view_base& uri) {
  boost::urls::url out;
  assign_uri_without_query(out, uri);
  return out;
}

void assign_uri_without_query(boost::urls::url& out, const boost::urls::url_view_base& uri) {
  out = uri;
  out.remove_query();
  out.remove_fragment();
  // set_path_absolute, not set_path("/"): Boost.URL 1.81 writes the latter as "/./".
  if (out.encoded_path().empty()) out.set_path_absolute(true);
}

}  // namespace kestro::proxy::protocols::http::http_headers
