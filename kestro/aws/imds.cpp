#include "kestro/aws/imds.hpp"

#include "kestro/net/headers.hpp"
#include "kestro/net/url.hpp"

namespace kestro::aws {

boost::asio::awaitable<core::Result<Secret>> fetch_imds_token(MetadataReading& reader,
                                                              std::string host) {
  net::HttpRequest request;
  request.method = "PUT";
  KESTRO_CO_ASSIGN_OR_RETURN(request.url, net::Url::parse("http://" + host + "/latest/api/token"));
  request.headers.set("x-aws-ec2-metadata-token-ttl-seconds", kImdsTokenTtlSeconds);
  KESTRO_CO_ASSIGN_OR_RETURN(
      auto token, co_await reader.get_metadata_text(std::move(request), kMetadataTimeout));
  co_return Secret(std::move(token));
}

boost::asio::awaitable<core::Result<std::string>> get_imds_metadata(MetadataReading& reader,
                                                                    std::string host,
                                                                    std::string path,
                                                                    Secret token) {
  net::HttpRequest request;
  request.method = "GET";
  KESTRO_CO_ASSIGN_OR_RETURN(request.url, net::Url::parse("http://" + host + path));
  KESTRO_CO_RETURN_IF_ERROR(net::check_header_value(token.expose()));
  request.headers.set("x-aws-ec2-metadata-token", token.expose());
  co_return co_await reader.get_metadata_text(std::move(request), kMetadataTimeout);
}

}  // namespace kestro::aws
