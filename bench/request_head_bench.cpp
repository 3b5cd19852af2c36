// Reading one typical forward-proxy request head (absolute-form GET, eight fields) with the
// served connection's RequestHeadReader and with the reference reading it replaced (Beast's own
// request parser, which stores the head): time and heap allocations per head.
//
//   ReferenceHeadReading/Parse   Beast's request parser fed the head in one piece, then the
//                                checks the serving made (framing, Host, hop-by-hop fields, the
//                                absolute-form authority as Host)
//   ReferenceHeadReading/Stream  the same through read_message_head over an in-memory stream, as
//                                the serving drove it (its read buffer and coroutine included)
//   RequestHeadReader/Reused   one reader per connection, reset between heads
//   RequestHeadReader/Fresh    a reader per head
//
// The "allocs" counter is heap allocations per head.

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "fuzz/served_head_reading.hpp"
#include "kestro/proxy/protocols/http/request_head.hpp"

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace http = boost::beast::http;
namespace engine = kestro::proxy::protocols::http;
namespace served = kestro::fuzz::served_head;

const std::string kHead =
    "GET http://api.example.test:8080/v1/items?limit=10&page=2 HTTP/1.1\r\n"
    "Host: api.example.test:8080\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) example-client/1.4\r\n"
    "Accept: application/json, text/plain, */*\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "Proxy-Connection: keep-alive\r\n"
    "X-Request-Id: 6f1c2a9e-5b0d-4b8e-9a77-2d1f3c4b5a69\r\n"
    "Cookie: session=abc123; theme=dark\r\n"
    "\r\n";

// Allocations per head over the timed loop.
class AllocationCount {
 public:
  AllocationCount() : start_(g_allocations.load(std::memory_order_relaxed)) {}
  void report(benchmark::State& state) const {
    const auto made = g_allocations.load(std::memory_order_relaxed) - start_;
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(made), benchmark::Counter::kAvgIterations);
  }

 private:
  std::size_t start_;
};

void ReferenceHeadReadingParse(benchmark::State& state) {
  const AllocationCount count;
  for (auto _ : state) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(engine::kHeaderLimit);
    parser.body_limit(boost::none);
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(kHead), ec);
    if (ec || used != kHead.size() || served::framing_refusal(parser.get()) ||
        served::take_received_head(parser.get().base(), parser)) {
      state.SkipWithError("the head was not accepted");
      break;
    }
    // The serving moves the head on to the request it serves.
    http::request_header<> head(std::move(parser.get().base()));
    benchmark::DoNotOptimize(head);
  }
  count.report(state);
}
BENCHMARK(ReferenceHeadReadingParse)->Name("ReferenceHeadReading/Parse");

void ReferenceHeadReadingStream(benchmark::State& state) {
  const AllocationCount count;
  for (auto _ : state) {
    served::Reading reading;
    served::read(kHead, reading, false);
    if (reading.kind != served::Reading::Kind::kComplete) {
      state.SkipWithError("the head was not accepted");
      break;
    }
    benchmark::DoNotOptimize(reading);
  }
  count.report(state);
}
BENCHMARK(ReferenceHeadReadingStream)->Name("ReferenceHeadReading/Stream");

void RequestHeadReaderReused(benchmark::State& state) {
  engine::RequestHeadReader reader;
  const AllocationCount count;
  for (auto _ : state) {
    reader.reset();
    if (reader.read(kHead) != engine::RequestHeadReader::Progress::kComplete) {
      state.SkipWithError("the head was not accepted");
      break;
    }
    benchmark::DoNotOptimize(reader.head());
  }
  count.report(state);
}
BENCHMARK(RequestHeadReaderReused)->Name("RequestHeadReader/Reused");

void RequestHeadReaderFresh(benchmark::State& state) {
  const AllocationCount count;
  for (auto _ : state) {
    engine::RequestHeadReader reader;
    if (reader.read(kHead) != engine::RequestHeadReader::Progress::kComplete) {
      state.SkipWithError("the head was not accepted");
      break;
    }
    benchmark::DoNotOptimize(reader.head());
  }
  count.report(state);
}
BENCHMARK(RequestHeadReaderFresh)->Name("RequestHeadReader/Fresh");

}  // namespace

BENCHMARK_MAIN();
