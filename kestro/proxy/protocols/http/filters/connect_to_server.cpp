#include "kestro/proxy/protocols/http/filters/connect_to_server.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestro/core/log.hpp"
#include "kestro/net/ip_address.hpp"
#include "kestro/net/name_resolution.hpp"
#include "kestro/proxy/protocols/http/body_parser.hpp"
#include "kestro/proxy/protocols/http/http_headers/hop_by_hop.hpp"
#include "kestro/proxy/protocols/http/message_io.hpp"
#include "kestro/proxy/protocols/http/response_head.hpp"
#include "kestro/proxy/protocols/http/trust_anchors.hpp"
#include "kestro/proxy/protocols/shared/connect_to_server.hpp"
#include "kestro/proxy/protocols/shared/request_target.hpp"
#include "kestro/proxy/protocols/shared/server_workload_connection.hpp"

namespace kestro::proxy::protocols::http::filters {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using asio::ip::tcp;
using shared::ProxyStream;
using shared::ServerWorkloadConnection;

namespace {

constexpr std::string_view kTarget = ConnectToServer::kLogTarget;
constexpr auto kAsTuple = asio::as_tuple(asio::deferred);
// Interim (1xx) answers read before the final one; a usual exchange has one at most.
constexpr std::size_t kInterimResponseLimit = 16;
// A body held whole in memory up to this size leaves with its head in one write.
constexpr std::size_t kOneWriteBodyLimit = 64 * 1024;

core::Unexpected<core::Error> connect_failure(std::string_view what) {
  return core::fail("error trying to connect: " + std::string(what));
}

// The connection was not established within the connect limit.
core::Unexpected<core::Error> connect_timed_out(const ForwardingLimits& limits) {
  return connect_failure("operation timed out after " + duration_text(limits.connect));
}

// What a response head that did not come within `limit` is called: the request is out, and the
// wait is the server workload's.
core::Unexpected<core::Error> head_timed_out(std::chrono::steady_clock::duration limit) {
  return core::fail("error waiting for the response head: " + progress_timed_out_text(limit));
}

// Why a server certificate cannot be checked against the destination.
constexpr std::string_view kNameNotSetText =
    "certificate verify failed: the server workload's name cannot be checked";

std::string tls_failure_text(SSL* ssl, const boost::system::error_code& ec) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  }
  return ec.message();
}

// A new connection carries each request, so the server workload is asked to close it after its
// answer: the side that closes a TCP connection first keeps it in TIME-WAIT, and that is then
// the server workload's side, not the proxy's, which would otherwise gather one per request. The
// client workload's own "Connection" field went when the request was received, and any other with
// the hop-by-hop fields just before: the field is added, not looked for.
void ask_to_close(MessageHead& head) { head.insert(beast_http::field::connection, "close"); }

// The body of a response whose head has been read and consumed from the connection's buffer.
class UpstreamBody final : public BodySource {
 public:
  UpstreamBody(std::unique_ptr<ServerWorkloadConnection> upstream, ProgressLimit limit,
               BodyFraming framing, std::uint64_t length)
      : upstream_(std::move(upstream)), limit_(limit), parser_(framing, length) {}

  asio::awaitable<core::Result<std::size_t>> read_some(asio::mutable_buffer out) override {
    auto& parser = parser_;
    // A body that passes through the parser (chunked) is read up to 64 KiB at a time, once the
    // bytes read with the head are used up.
    if (upstream_->buffer.size() == 0 && upstream_->buffer.capacity() < kReadAheadLimit) {
      upstream_->buffer.reserve(kReadAheadLimit);
    }
    while (!parser.is_done()) {
      parser.lend(out);
      arm_read();
      auto [ec, n] =
          co_await read_body_some(upstream_->stream, upstream_->buffer, parser, kAsTuple);
      if (upstream_->deadline.active()) {
        upstream_->deadline.settle(ec);
        upstream_->deadline.expires_never();
      }
      if (ec == beast_http::error::need_buffer) ec = {};
      const std::size_t got = parser.written();
      if (ec) co_return core::unexpected(failed(ec));
      if (got > 0) co_return got;
    }
    // The body is complete: the connection's part is over.
    upstream_->stream.close();
    co_return std::size_t{0};
  }

  // Bytes of the body that came with the head, or after it, parsed from the buffer as they are.
  std::optional<core::Result<std::size_t>> read_now(asio::mutable_buffer out) override {
    auto& parser = parser_;
    if (parser.is_done()) {
      upstream_->stream.close();
      return std::size_t{0};
    }
    if (upstream_->buffer.size() == 0) return std::nullopt;
    boost::beast::error_code ec;
    const std::size_t got = put_buffered_body(parser, upstream_->buffer, out, ec);
    if (ec) return core::unexpected(failed(ec));
    if (got > 0) return got;
    if (parser.is_done()) {
      upstream_->stream.close();
      return std::size_t{0};
    }
    return std::nullopt;
  }

  bool at_end() const override {
    if (parser_.is_done()) return true;
    const auto left = parser_.content_length_remaining();
    return taken_unframed_ > 0 && left && taken_unframed_ == *left;
  }

  // The rest of a body of known length, once the parser holds none of it.
  std::optional<UnframedRest> unframed_rest() override {
    const auto& parser = parser_;
    if (parser.is_done() || parser.chunked() || upstream_->buffer.size() != 0) return std::nullopt;
    const auto left = parser.content_length_remaining();
    if (!left || *left <= taken_unframed_) return std::nullopt;
    return UnframedRest{&upstream_->stream, *left - taken_unframed_, limit_,
                        upstream_->deadline.active() ? &upstream_->deadline : nullptr};
  }

  void took_unframed(std::uint64_t n) override {
    taken_unframed_ += n;
    // The body is complete: the connection's part is over.
    if (at_end()) upstream_->stream.close();
  }

  core::Error unframed_failed(const boost::system::error_code& ec) override { return failed(ec); }

 private:
  void arm_read() {
    if (!limit_) return;
    if (upstream_->deadline.active()) {
      upstream_->deadline.expires_after(*limit_);
    } else {
      upstream_->stream.expires_after(*limit_);
    }
  }

  // A read of the body failed: the connection's part is over.
  core::Error failed(const boost::system::error_code& ec) {
    upstream_->stream.close();
    if (ec == boost::beast::error::timeout && limit_) {
      return core::Error("error reading a body from connection: " +
                         progress_timed_out_text(*limit_));
    }
    return core::Error("error reading a body from connection: " +
                       read_failure_text(ec, parser_.chunk_lines(), false));
  }

  std::unique_ptr<ServerWorkloadConnection> upstream_;
  ProgressLimit limit_;
  BodyParser parser_;
  // Body bytes that a writer moved from the connection itself, past the parser.
  std::uint64_t taken_unframed_ = 0;
};

// Reads response heads until the final one, which `reader` then holds (its bytes still at the
// start of the connection's buffer). Interim answers are not for the client workload, but for a
// "100 Continue" that `relay`, when given, passes to a client that waits for one. Without `limit`
// the reads have no time limit of their own; with `deadline` the limit is kept there rather than
// in the stream.
asio::awaitable<core::Result<void>> read_final_head(ServerWorkloadConnection& upstream,
                                                    ResponseHeadReader& reader,
                                                    beast_http::verb method, Body* relay,
                                                    ProgressLimit limit,
                                                    shared::ConnectionDeadline* deadline) {
  // Bytes read ahead of a head are bounded; so, through it, are a body's chunk-size lines and
  // trailer section.
  upstream.buffer.max_size(kReadAheadLimit);
  for (std::size_t interim = 0;; ++interim) {
    // A server workload that only ever sends interim answers is not waited on for ever.
    if (interim > kInterimResponseLimit) {
      co_return core::fail("error reading the response head: more than " +
                           std::to_string(kInterimResponseLimit) + " interim responses");
    }
    if (interim > 0) upstream.buffer.consume(reader.head().size);
    reader.reset();
    reader.answers_head(method == beast_http::verb::head);
    // A limit set for an earlier operation would otherwise still apply.
    if (!limit) upstream.stream.expires_never();
    const auto ec =
        co_await read_response_head(upstream.stream, upstream.buffer, reader, limit, deadline);
    if (ec == boost::beast::error::timeout && limit) co_return head_timed_out(*limit);
    if (ec) {
      co_return core::fail("error reading the response head: " +
                           (reader.refused()
                                ? std::string(reader.refusal().reason)
                                : read_failure_text(ec, shared::ChunkLineGuard{}, true)));
    }
    const unsigned status = reader.head().status;
    // The engine asks for no protocol switch (it never forwards Upgrade), so one is a server
    // workload speaking out of turn.
    if (status == 101) {
      co_return core::fail("error reading the response head: a protocol switch nobody asked for");
    }
    if (status >= 200) co_return core::Result<void>{};
    if (status == 100 && relay != nullptr) {
      if (auto relayed = co_await relay->relay_continue(); !relayed) {
        co_return core::unexpected(std::move(relayed).error());
      }
    }
  }
}

// The client's watch from the moment nothing more is to be read from the client until the
// forwarding has the response head, or has failed.
class Watching {
 public:
  explicit Watching(shared::ClientWatch* client) : client_(client) {}
  ~Watching() {
    if (watching_) client_->unwatch();
  }
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;
  void start() {
    if (watching_) return;
    watching_ = true;
    client_->watch();
  }

 private:
  shared::ClientWatch* client_;
  bool watching_ = false;
};

// What the two halves of an exchange whose body streams found.
struct Exchange {
  // The client workload's body broke: there is nothing to wait for.
  std::optional<core::Error> body_failure;
  // The server workload stopped taking the body; its answer may still come.
  std::optional<core::Error> send_failure;
  // No answer within the limit once the body was sent.
  bool timed_out = false;
  // What reading the answer came to, once it has come to anything.
  std::optional<core::Result<void>> answer;
};

// Sends the request and its body; once it is sent, or the server workload has stopped taking it,
// waits for the answer for as long as `limit` allows a read to make no progress. Ends by itself
// when the client's body breaks or that time has passed, else when the answer's arrival cancels
// it.
asio::awaitable<void> send_request_body(ServerWorkloadConnection& upstream, HttpRequest& request,
                                        ProgressLimit limit, Exchange& exchange,
                                        Watching& watching) {
  auto written =
      co_await write_request(upstream.stream, std::move(request.head), request.body, limit);
  if (!written) {
    if (request.body.source_failed()) {
      exchange.body_failure = std::move(written).error();
      co_return;
    }
    exchange.send_failure = std::move(written).error();
  } else {
    // The client's body is all read: from now on only the client's leaving can come from it.
    watching.start();
  }
  asio::steady_timer waiting(co_await asio::this_coro::executor,
                             limit ? asio::steady_timer::clock_type::now() + *limit
                                   : asio::steady_timer::time_point::max());
  auto [ec] = co_await waiting.async_wait(kAsTuple);
  if (!ec) exchange.timed_out = true;
}

// The answer's reads have no limit of their own: an upload may take longer than any such limit
// before the server workload answers, and sending the body keeps the wait bounded.
asio::awaitable<void> await_answer(ServerWorkloadConnection& upstream, ResponseHeadReader& reader,
                                   beast_http::verb method, Body& body, Exchange& exchange) {
  exchange.answer =
      co_await read_final_head(upstream, reader, method, &body, std::nullopt, nullptr);
}

// The head goes out at once and the body after it, while the answer is awaited: a server
// workload may answer before the body is complete (an upload refused at once, or a
// "100 Continue" request answered with a final status), and that answer is the client's. The
// client's "100 Continue" is the server workload's to give. `client_broke` is set when the
// failure is the client workload's body breaking off.
asio::awaitable<core::Result<void>> send_while_awaiting_answer(
    ServerWorkloadConnection& upstream, ResponseHeadReader& reader, HttpRequest request,
    beast_http::verb method, ProgressLimit limit, Watching& watching, bool& client_broke) {
  using namespace asio::experimental::awaitable_operators;
  request.body.leave_continue_to_peer();
  Exchange exchange;
  co_await (send_request_body(upstream, request, limit, exchange, watching) ||
            await_answer(upstream, reader, method, request.body, exchange));
  // An answer that came is the client's, even when the body broke off after it (its sending was
  // then cancelled, or the client's connection is the serving's business).
  if (exchange.answer && *exchange.answer) co_return core::Result<void>{};
  if (exchange.body_failure) {
    client_broke = true;
    co_return core::unexpected(
        std::move(*exchange.body_failure).context("error sending the request"));
  }
  if (exchange.timed_out) co_return head_timed_out(*limit);
  if (exchange.send_failure) {
    co_return core::unexpected(
        std::move(*exchange.send_failure).context("error sending the request"));
  }
  if (exchange.answer) co_return std::move(*exchange.answer);
  co_return core::fail("error reading the response head: no answer");
}

}  // namespace

namespace {

// Where forwarding leaves what it came to: the message and context of a chain, with the 504 of a
// failure.
struct Outcome {
  WorkloadMessage* message = nullptr;
  shared::BaseContext* context = nullptr;
  asio::cancellation_state cancellation;
};

// Whose doing a failure to get an answer is.
enum class Failed { kServerWorkload, kClientWorkload };

void settle(Outcome& outcome, core::Result<HttpResponse> response,
            Failed failed = Failed::kServerWorkload) {
  WorkloadMessage& message = *outcome.message;
  shared::BaseContext& context = *outcome.context;
  if (!response) {
    std::string text = response.error().failure_line();
    respond_with_status(504, "", context, message);
    // A cancelled task is a request its connection gave up on (the idle close, the end of
    // serving): the server workload did nothing wrong, and its failure is no error of its own.
    if (outcome.cancellation.cancelled() != asio::cancellation_type::none) {
      KESTRO_DEBUG(kTarget, "Request abandoned by its connection while forwarding: {}", text);
    } else if (failed == Failed::kClientWorkload) {
      // The client went, or broke its body off: the server workload did nothing wrong.
      KESTRO_DEBUG(kTarget, "The client workload's request body broke off while forwarding: {}",
                   text);
    } else {
      KESTRO_ERROR(kTarget, "Error occurred while attempting to connect to the server workload {}",
                   text);
    }
    context.error_message = std::move(text);
    context.event_severity = directive::EventSeverity::kError;
    return;
  }
  message.response = *std::move(response);
}

// The whole forwarding of a request in one coroutine: TCP connect (and name resolution) and, for
// https, the TLS handshake, all within the connect limit; the request; the response heads until
// the final one. The connection's record is made once the connect is done, around the stream it
// built, and is not moved again: the body of the response reads through it.
asio::awaitable<void> forward(std::optional<HttpRequest>* from, ForwardingLimits limits,
                              shared::ClientWatch* client, shared::ParsedTarget& target,
                              Outcome outcome) {
  if (!*from) co_return;
  HttpRequest request = std::move(**from);
  from->reset();
  outcome.cancellation = co_await asio::this_coro::cancellation_state;
  // The shared reading, which nothing changes while the request is forwarded: it gives the path
  // and query that go out.
  const auto& parsed = target.of(request.head.target());
  if (!parsed || parsed->form != shared::TargetForm::kAbsolute || parsed->authority.host.empty()) {
    // The target may carry credentials in its query: it stays out of the text.
    co_return settle(outcome, core::fail("the request URI is not an absolute URI with a host"));
  }
  // Where the request goes is the one destination decided for it; only a request made in place,
  // which no head reader read, is decided here, from its absolute URI.
  const shared::DestinationDecision& decision = target.destination();
  const shared::Destination* destination = decision.decided();
  shared::Destination made_in_place;
  if (decision.outcome == shared::DestinationDecision::Outcome::kUndecided) {
    if (!shared::destination_of_absolute_target(*parsed, false, made_in_place)) {
      co_return settle(outcome, core::fail("the request URI is not an absolute URI with a host"));
    }
    destination = &made_in_place;
  }
  if (destination == nullptr) {
    co_return settle(outcome, core::fail("the request has no destination"));
  }
  const std::string_view scheme = destination->scheme;
  const bool tls = destination->tls();
  if (!tls && scheme != "http") {
    co_return settle(outcome, core::fail("unsupported URI scheme: " + std::string(scheme)));
  }
  const std::uint16_t port = destination->port;
  const beast_http::verb method = request.head.method();

  // Nagle's algorithm holds a small write back only while an earlier one is unacknowledged, and
  // after the request the connection only reads: a request that leaves in one write (its head,
  // with a body already whole in memory) never meets it. A body that streams in takes further
  // writes, and so do TLS records after the handshake's.
  const bool no_delay =
      tls || request.body.is_streaming() || request.body.bytes().size() > kOneWriteBodyLimit;
  Watching watching(client);
  // A request without a body still to come from the client has been read whole.
  if (!request.body.is_streaming()) watching.start();

  std::unique_ptr<ServerWorkloadConnection> upstream;
  {
    const auto deadline =
        limits.connect_start.value_or(std::chrono::steady_clock::now()) + limits.connect;
    const bool is_ip = destination->is_ip();
    // The destination's host: a name in lower case, or an address in its standard text form.
    const std::string& host = destination->host;
    std::optional<tcp::endpoint> literal;
    std::vector<tcp::endpoint> resolved;
    if (is_ip) {
      // The destination holds an address the split has read already.
      const auto address = net::parse_ip_text(host);
      if (!address) co_return settle(outcome, connect_failure("invalid IP address: " + host));
      literal.emplace(*address, port);
    } else {
      // The deadline ends the lookup too.
      const std::string service = std::to_string(port);
      auto [ec, results] = co_await net::resolve_name(host, service, {}, deadline);
      if (ec == asio::error::timed_out && std::chrono::steady_clock::now() >= deadline) {
        co_return settle(outcome, connect_timed_out(limits));
      }
      if (ec) co_return settle(outcome, connect_failure("dns error: " + ec.message()));
      resolved.reserve(results.size());
      for (const auto& entry : results) resolved.push_back(entry.endpoint());
    }

    // One timer bounds the connect and, on a plain connection whose request is whole, each
    // read and write after it; a timed stream keeps its own limits instead.
    const auto executor = shared::worker_executor(co_await asio::this_coro::executor);
    shared::ConnectionDeadline limit(executor);
    limit.expires_at(deadline);
    shared::WorkerSocket socket(executor);
    tcp::endpoint peer;
    const boost::system::error_code connect_ec =
        co_await shared::connect_first_of(literal ? std::span<const tcp::endpoint>(&*literal, 1)
                                                  : std::span<const tcp::endpoint>(resolved),
                                          limit, socket, peer);
    if (connect_ec) {
      if (connect_ec == boost::beast::error::timeout) {
        co_return settle(outcome, connect_timed_out(limits));
      }
      co_return settle(outcome, connect_failure("tcp connect error: " + connect_ec.message()));
    }
    if (no_delay) {
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
    }
    if (!tls && !request.body.is_streaming()) {
      upstream = std::make_unique<ServerWorkloadConnection>(
          peer, std::in_place_type<ProxyStream::TcpSocket>, std::move(socket));
      limit.expires_never();
      upstream->deadline = std::move(limit);
      upstream->deadline.watch(upstream->stream);
    } else if (!tls) {
      // The request body streams in while the answer is awaited: the write and the read each
      // keep a limit of their own.
      upstream = std::make_unique<ServerWorkloadConnection>(
          peer, std::in_place_type<ProxyStream::TimedTcp>, std::move(socket));
    } else {
      // The anchors in force now; a later installation does not affect this connection.
      auto anchors = co_await server_trust_anchors();
      auto secure =
          std::make_unique<ProxyStream::TimedTls>(std::move(socket), anchors->client_context());
      secure->next_layer().expires_at(deadline);
      SSL* ssl = secure->native_handle();
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // A name the library could not take would leave the certificate's name unchecked: the
      // connection ends as a failed verification does.
      const bool name_set =
          is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
      if (!name_set) {
        co_return settle(outcome,
                         connect_failure("tls handshake failed: " + std::string(kNameNotSetText)));
      }
      auto [hec] = co_await secure->async_handshake(asio::ssl::stream_base::client, kAsTuple);
      if (hec == boost::beast::error::timeout) co_return settle(outcome, connect_timed_out(limits));
      if (hec) {
        co_return settle(outcome,
                         connect_failure("tls handshake failed: " + tls_failure_text(ssl, hec)));
      }
      secure->next_layer().expires_never();
      upstream = std::make_unique<ServerWorkloadConnection>(
          peer, std::in_place_type<std::unique_ptr<ProxyStream::TimedTls>>, std::move(secure));
    }
  }
  // Room for a usual response head and a small body in one read.
  upstream->buffer.reserve(16 * 1024);

  // The server gets the origin form, path and query byte for byte as the client wrote them; the
  // Host field stays as the client workload sent it.
  const std::string origin = shared::origin_form(*parsed);
  request.head.target(origin);
  request.head.version(11);
  http_headers::remove_hop_by_hop_fields(request.head);
  ask_to_close(request.head);
  // The response's head, read in place from the connection's buffer.
  ResponseHeadReader reader;
  if (request.body.is_streaming()) {
    bool client_broke = false;
    auto answered = co_await send_while_awaiting_answer(
        *upstream, reader, std::move(request), method, limits.progress, watching, client_broke);
    if (!answered) {
      co_return settle(outcome, core::unexpected(std::move(answered).error()),
                       client_broke ? Failed::kClientWorkload : Failed::kServerWorkload);
    }
  } else {
    auto written = co_await write_request(upstream->stream, std::move(request.head), request.body,
                                          limits.progress, &upstream->deadline);
    auto answered = co_await read_final_head(*upstream, reader, method, nullptr, limits.progress,
                                             &upstream->deadline);
    if (!answered && !written) {
      co_return settle(
          outcome,
          core::unexpected(std::move(written).error().context("error sending the request")));
    }
    // A server workload may answer and close before it has read the whole request: that answer
    // is the one the client gets.
    if (!answered) co_return settle(outcome, core::unexpected(std::move(answered).error()));
  }

  const ResponseHead& head = reader.head();
  if (!head.framing_fault.empty()) {
    co_return settle(
        outcome, core::fail("error reading the response head: " + std::string(head.framing_fault)));
  }
  HttpResponse response;
  // The fields of the hop it came over stay behind; the framing goes on in the engine's spelling.
  response.head.assign_response(
      head, std::string_view(static_cast<const char*>(upstream->buffer.data().data()), head.size));
  response.remote_addr = upstream->peer_address;
  upstream->buffer.consume(head.size);
  if (head.has_body) {
    response.body = Body(std::make_unique<UpstreamBody>(std::move(upstream), limits.progress,
                                                        head.framing, head.content_length));
  }
  co_return settle(outcome, std::move(response));
}

}  // namespace

asio::awaitable<void> ConnectToServer::send_out_request(WorkloadMessage& message,
                                                        shared::BaseContext& context) {
  // Not a coroutine of its own: the forwarding's frame is the one this costs.
  auto limits = limits_;
  // The limit starts now, less what the loop check's lookup of the name took.
  if (context.destination_lookup_time) {
    limits.connect_start = std::chrono::steady_clock::now() - *context.destination_lookup_time;
  }
  Outcome outcome;
  outcome.message = &message;
  outcome.context = &context;
  return forward(&message.request, limits, context.client_watch, context.target, outcome);
}

}  // namespace kestro::proxy::protocols::http::filters
