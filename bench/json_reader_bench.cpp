// The strict reader against nlohmann::json::parse over the same bytes: the sample directives and
// a 1 MiB document of records. The typed read fills records in one pass; the buffered read
// builds a tree like nlohmann does.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestro/directive/directive.hpp"
#include "kestro/json/reader.hpp"
#include "kestro/testing/directive/test_helpers.hpp"
#include "nlohmann/json.hpp"

namespace {

using namespace kestro::json;

// The sample directives, one per endpoint variant with an inject section of its kind.
const std::vector<std::string>& directive_texts() {
  namespace samples = kestro::testing::directive;
  static const std::vector<std::string> texts = {
      samples::with_inject(samples::postgres_directive(), samples::POSTGRES_PASSWORD_INJECT())
          .dump(),
      samples::with_inject(samples::redis_directive(), samples::REDIS_USERNAME_PASSWORD_INJECT())
          .dump(),
      samples::with_inject(samples::mysql_directive(), samples::MYSQL_USERNAME_PASSWORD_INJECT())
          .dump(),
      samples::with_inject(samples::redshift_directive(),
                           samples::REDSHIFT_USERNAME_PASSWORD_INJECT())
          .dump(),
      samples::with_inject(samples::http_directive(), samples::HTTP_HEADER_INJECT()).dump(),
      samples::with_inject(samples::http_directive(), samples::HTTP_MATCHED_BODY_INJECT()).dump(),
      samples::with_inject(samples::snowflake_directive(), samples::SNOWFLAKE_LOGIN_INJECT())
          .dump(),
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
        if (null) {
          return {};
        }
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
  if (!ok) {
    return kestro::core::unexpected(std::move(ok).error());
  }
  return row;
}

const std::string& large_document() {
  static const std::string text = [] {
    std::string out = "[";
    for (int i = 0; out.size() < (1u << 20); ++i) {
      if (i != 0) {
        out += ",\n";
      }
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
    for (const auto& text : directive_texts()) {
      benchmark::DoNotOptimize(nlohmann::json::parse(text));
    }
  }
}
BENCHMARK(BM_Directives_Nlohmann);

void BM_Directives_Typed(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& text : directive_texts()) {
      auto d = kestro::directive::parse_directive_json(text);
      if (!d) {
        state.SkipWithError(d.error().message().c_str());
      }
      benchmark::DoNotOptimize(d);
    }
  }
}
BENCHMARK(BM_Directives_Typed);

void BM_Directives_Buffered(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& text : directive_texts()) {
      auto c = parse_content(text);
      if (!c) {
        state.SkipWithError(c.error().message().c_str());
      }
      benchmark::DoNotOptimize(c);
    }
  }
}
BENCHMARK(BM_Directives_Buffered);

void BM_Large_Nlohmann(benchmark::State& state) {
  const auto& text = large_document();
  for (auto _ : state) {
    benchmark::DoNotOptimize(nlohmann::json::parse(text));
  }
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
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
    }
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Large_Typed);

void BM_Large_Buffered(benchmark::State& state) {
  const auto& text = large_document();
  for (auto _ : state) {
    auto c = parse_content(text);
    if (!c) {
      state.SkipWithError(c.error().message().c_str());
    }
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Large_Buffered);

}  // namespace

BENCHMARK_MAIN();
