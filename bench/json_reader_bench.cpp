// The strict reader against nlohmann::json::parse over the same bytes: directive-shaped documents
// and a 1 MiB document of records. The typed read fills records in one pass; the buffered read
// builds a tree like nlohmann does.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestro/json/reader.hpp"
#include "nlohmann/json.hpp"

namespace {

using namespace kestro::json;

// Directive documents in the shapes the control plane sends (the sample directives).
const std::vector<std::string>& directive_texts() {
  static const std::vector<std::string> texts = {
      R"({"version":"1.0.0","id":"3f0c8e2a-5a7b-4c1d-9e2f-6b8a1c3d5e7f","issuedAt":"2021-12-17T18:08:56Z","expirationTime":"2021-12-17T18:18:56Z","clientWorkload":{"id":"8d2b6f4e-1c3a-4e5b-8f7d-2a9c0b1e3d4f","name":"my_client_workload"},"targetWorkload":{"id":"c7e1a9b3-2d4f-4a6c-b8e0-1f3d5a7c9e2b","name":"my_server_workload","serviceEndpoint":{"applicationProtocol":"Postgres","tls":true,"transportProtocol":"TCP","host":"orders-db.internal.example.com","port":5432},"filters":{"inject":{"postgres":{"username":"$USERNAME","password":"$PASSWORD"}}},"action":"forward"}})",
      R"({"version":"1.0.0","id":"3f0c8e2a-5a7b-4c1d-9e2f-6b8a1c3d5e7f","issuedAt":"2021-12-17T18:08:56Z","expirationTime":"2021-12-17T18:18:56Z","clientWorkload":{"id":"8d2b6f4e-1c3a-4e5b-8f7d-2a9c0b1e3d4f","name":"my_client_workload"},"targetWorkload":{"id":"c7e1a9b3-2d4f-4a6c-b8e0-1f3d5a7c9e2b","name":"my_server_workload","serviceEndpoint":{"applicationProtocol":"HTTP","tls":true,"transportProtocol":"TCP","host":"api.example.com","port":443},"filters":{"inject":{"http":{"headers":[{"Authorization":"Bearer $CREDENTIAL","action":"replace"}]}}},"action":"forward"}})",
      R"({"version":"1.0.0","id":"3f0c8e2a-5a7b-4c1d-9e2f-6b8a1c3d5e7f","issuedAt":"2021-12-17T18:08:56Z","expirationTime":"2021-12-17T18:18:56Z","clientWorkload":{"id":"8d2b6f4e-1c3a-4e5b-8f7d-2a9c0b1e3d4f","name":"my_client_workload"},"targetWorkload":{"id":"c7e1a9b3-2d4f-4a6c-b8e0-1f3d5a7c9e2b","name":"my_server_workload","serviceEndpoint":{"applicationProtocol":"HTTP","tls":true,"transportProtocol":"TCP","host":"api.example.com","port":443},"filters":{"inject":{"http":{"contentType":"application/json","match":{"type":"path","value":"/test/path/http_filter"},"body":[{"path":"data.LOGIN_NAME","value":"$USERNAME","action":"replace"},{"path":"data.PASSWORD","value":"$PASSWORD","action":"replace"}]}}},"action":"forward"}})",
      R"({"version":"1.0.0","id":"3f0c8e2a-5a7b-4c1d-9e2f-6b8a1c3d5e7f","issuedAt":"2021-12-17T18:08:56Z","expirationTime":"2021-12-17T18:18:56Z","clientWorkload":{"id":"8d2b6f4e-1c3a-4e5b-8f7d-2a9c0b1e3d4f","name":"my_client_workload"},"targetWorkload":{"id":"c7e1a9b3-2d4f-4a6c-b8e0-1f3d5a7c9e2b","name":"my_server_workload","serviceEndpoint":{"applicationProtocol":"Snowflake","tls":true,"transportProtocol":"TCP","host":"xy12345.us-east-1.snowflakecomputing.com","port":443},"filters":{"inject":{"snowflake":{"match":{"type":"path","value":"/session/v1/login-request"},"body":[{"path":"data.user","value":"user_after","action":"replace"},{"path":"data.password","value":"pwvalue_second","action":"replace"}]}}},"action":"forward"}})",
  };
  return texts;
}

// One record of the large document.
struct Row {
  std::string id;
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  std::optional<std::string> note;
  std::vector<std::string> tags;
};

constexpr Field kRowFields[] = {{"id", Presence::kRequired},   {"host", Presence::kRequired},
                                {"port", Presence::kRequired}, {"tls", Presence::kDefault},
                                {"note", Presence::kOptional}, {"tags", Presence::kRequired}};
constexpr RecordSpec kRow{"struct Row", "struct Row with 6 elements", kRowFields};

Result<Row> read_row(Reader& r) {
  Row row;
  auto ok = r.read_record(kRow, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: {
        KESTRO_ASSIGN_OR_RETURN(row.id, r.read_string());
        return {};
      }
      case 1: {
        KESTRO_ASSIGN_OR_RETURN(row.host, r.read_string());
        return {};
      }
      case 2: {
        KESTRO_ASSIGN_OR_RETURN(auto port, r.read_unsigned(65535, "u16"));
        row.port = static_cast<std::uint16_t>(port);
        return {};
      }
      case 3: {
        KESTRO_ASSIGN_OR_RETURN(row.tls, r.read_bool());
        return {};
      }
      case 4: {
        KESTRO_ASSIGN_OR_RETURN(auto null, r.read_null_if_next());
        if (null) return {};
        KESTRO_ASSIGN_OR_RETURN(row.note, r.read_string());
        return {};
      }
      default:
        return r.read_seq("a sequence", [&]() -> Result<void> {
          KESTRO_ASSIGN_OR_RETURN(auto tag, r.read_string());
          row.tags.push_back(std::move(tag));
          return {};
        });
    }
  });
  if (!ok) return kestro::core::unexpected(std::move(ok).error());
  return row;
}

const std::string& large_document() {
  static const std::string text = [] {
    std::string out = "[";
    for (int i = 0; out.size() < (1u << 20); ++i) {
      if (i != 0) out += ",\n";
      out +=
          R"({"id": "row-)" + std::to_string(i) + R"(", "host": "service-)" +
          std::to_string(i % 97) + R"(.internal.example.com", "port": )" +
          std::to_string(1024 + i % 60000) + R"(, "tls": )" + (i % 2 ? "true" : "false") +
          R"(, "note": )" + (i % 3 ? R"("caf\u00e9 \"quoted\" text")" : "null") +
          R"(, "tags": ["alpha", "beta", "gamma"], "extra": {"weight": 1.5, "list": [1, 2, 3]}})";
    }
    out += "]";
    return out;
  }();
  return text;
}

void BM_Directives_Nlohmann(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& text : directive_texts())
      benchmark::DoNotOptimize(nlohmann::json::parse(text));
  }
}
BENCHMARK(BM_Directives_Nlohmann);

void BM_Directives_Buffered(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& text : directive_texts()) {
      auto c = parse_content(text);
      if (!c) state.SkipWithError(c.error().message().c_str());
      benchmark::DoNotOptimize(c);
    }
  }
}
BENCHMARK(BM_Directives_Buffered);

void BM_Large_Nlohmann(benchmark::State& state) {
  const auto& text = large_document();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Large_Nlohmann);

void BM_Large_Typed(benchmark::State& state) {
  const auto& text = large_document();
  for (auto _ : state) {
    std::vector<Row> rows;
    auto r = read_document(text, [&](Reader& reader) {
      return reader.read_seq("a sequence", [&]() -> Result<void> {
        KESTRO_ASSIGN_OR_RETURN(auto row, read_row(reader));
        rows.push_back(std::move(row));
        return {};
      });
    });
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Large_Typed);

void BM_Large_Buffered(benchmark::State& state) {
  const auto& text = large_document();
  for (auto _ : state) {
    auto c = parse_content(text);
    if (!c) state.SkipWithError(c.error().message().c_str());
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Large_Buffered);

}  // namespace

BENCHMARK_MAIN();
