// A head written by the engine itself reads byte for byte as Beast's serializer writes it, which
// is what the engine's peers have always been sent.
#include "kestro/proxy/protocols/http/wire_head.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::proxy::protocols::http {
namespace {

namespace beast_http = boost::beast::http;
using Fields = std::vector<std::pair<std::string, std::string>>;

template <bool isRequest>
std::string beast_wire_head(const beast_http::header<isRequest>& head) {
  beast_http::message<isRequest, beast_http::empty_body> message(head);
  beast_http::serializer<isRequest, beast_http::empty_body> serializer(message);
  serializer.split(true);
  std::string out;
  boost::system::error_code ec;
  while (!serializer.is_header_done()) {
    std::size_t size = 0;
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      out += boost::beast::buffers_to_string(buffers);
      size = boost::asio::buffer_size(buffers);
    });
    EXPECT_FALSE(ec) << ec.message();
    if (ec) break;
    serializer.consume(size);
  }
  return out;
}

template <bool isRequest>
std::string own_wire_head(const beast_http::header<isRequest>& head) {
  std::string out(wire_head_size(head), '\0');
  const char* end = put_wire_head(head, out.data());
  EXPECT_EQ(end, out.data() + out.size());
  return out;
}

TEST(WireHeadTest, RequestHeadsAreWrittenAsBeastWritesThem) {
  struct Case {
    std::string_view method;
    std::string_view target;
    unsigned version;
    Fields fields;
  };
  const std::vector<Case> cases = {
      {"GET", "/a?b=c", 11, {{"Host", "example.com:8080"}, {"Connection", "close"}}},
      // A method Beast does not know is kept as text.
      {"BREW", "*", 11, {{"X-Mixed-Case", "v"}, {"host", "h"}}},
      {"POST", "/", 10, {{"Content-Length", "5"}, {"Empty", ""}, {"Obs", "caf\xe9 \x80"}}},
      // No target: no space for one.
      {"OPTIONS", "", 11, {}},
      // Fields of one name are kept together, as Beast orders them.
      {"GET", "http://a.example/p%20q", 11, {{"Host", "a"}, {"X", "1"}, {"host", "b"}}},
  };
  for (const auto& c : cases) {
    beast_http::request_header<> head;
    head.method_string(c.method);
    head.target(c.target);
    head.version(c.version);
    for (const auto& [name, value] : c.fields) head.insert(name, value);
    EXPECT_EQ(own_wire_head(head), beast_wire_head(head)) << c.method << " " << c.target;
  }
}

TEST(WireHeadTest, ResponseHeadsAreWrittenAsBeastWritesThem) {
  struct Case {
    unsigned status;
    std::string_view reason;
    unsigned version;
    Fields fields;
  };
  const std::vector<Case> cases = {
      {200, "", 11, {{"content-length", "3"}, {"server", "x"}}},
      {200, "Fine Thanks", 11, {}},
      // A code without a usual reason phrase, given none.
      {299, "", 11, {{"X-A", "1"}}},
      {504, "", 10, {{"Transfer-Encoding", "chunked"}}},
      {100, "Continue", 11, {}},
  };
  for (const auto& c : cases) {
    beast_http::response_header<> head;
    head.result(c.status);
    if (!c.reason.empty()) head.reason(c.reason);
    head.version(c.version);
    for (const auto& [name, value] : c.fields) head.insert(name, value);
    EXPECT_EQ(own_wire_head(head), beast_wire_head(head)) << c.status << " " << c.reason;
  }
}

}  // namespace
}  // namespace kestro::proxy::protocols::http
