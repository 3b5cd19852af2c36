#include "kestro/controlplane/commands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "kestro/controlplane/codec.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/rpc/protocol.hpp"
#include "kestro/testing/controlplane/mock_cusp_commanding.hpp"
#include "kestro/testing/log_capture.hpp"

namespace kestro::controlplane {
namespace {

using core::log::Level;
using ::testing::_;
using testing::LogCapture;
using testing::controlplane::MockCuspCommanding;
using testing::controlplane::ready_result;

constexpr std::string_view kTarget = "kestro_controlplane::commands";

template <class T>
asio::awaitable<void> store(asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  core::run_task(io, store(std::move(task), out));
  return std::move(*out);
}

template <class M>
GrpcResult<M> ok(M message, Metadata metadata = {}) {
  return GrpcResult<M>(GrpcResponse<M>{std::move(metadata), std::move(message), {}});
}

template <class M>
GrpcResult<M> failed(StatusCode code, std::string message) {
  return GrpcResult<M>(core::unexpected(GrpcStatus{code, std::move(message), {}, {}}));
}

TEST(ReportEvents, SendsTheReadableEventsSortedAndLogsTheOthers) {
  LogCapture logs;
  MockCuspCommanding mock;
  std::optional<GrpcRequest<EventRequests>> sent;
  EXPECT_CALL(mock, report_events(_)).WillOnce([&](GrpcRequest<EventRequests>&& r) {
    sent = r;
    return ready_result(ok(EventResponse{}));
  });
  auto result = run(run_report_events(mock, {R"({"b":1,"a":2})", "not json"}));
  ASSERT_TRUE(result);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->message.events, R"({"count":1,"events":[{"a":2,"b":1}]})");
  EXPECT_EQ(sent->metadata.get_all("grpc-timeout"), std::vector<std::string_view>{"30000000u"});
  const auto errors = logs.records_for(kTarget);
  std::size_t error_count = 0;
  for (const auto& r : errors) {
    if (r.level == Level::Error) {
      ++error_count;
      EXPECT_TRUE(r.message.starts_with("Could not deserialize some events: [Error(")) << r.message;
    }
  }
  EXPECT_EQ(error_count, 1u);
  EXPECT_TRUE(logs.contains(Level::Debug, kTarget, "Preparing events to send..."));
}

TEST(ReportEvents, QueuedEventsGoOutAsTheFramedEncodingOfTheirReport) {
  // The report of queued events is written straight into its wire form: its bytes must be those
  // of the plain report encoded and framed, at any size of the field's length.
  const auto events_of = [](std::size_t count, std::size_t size) {
    QueuedEvents events;
    for (std::size_t i = 0; i < count; ++i) {
      events.push_text(R"({"k":")" + std::string(size, 'v') + R"("})");
    }
    return events;
  };
  const auto texts = [](std::initializer_list<std::string_view> list) {
    QueuedEvents events;
    for (const auto text : list) events.push_text(text);
    return events;
  };
  std::vector<QueuedEvents> cases;
  cases.push_back(QueuedEvents{});
  cases.push_back(events_of(1, 1));
  cases.push_back(events_of(1, 100));
  cases.push_back(events_of(50, 300));
  cases.push_back(events_of(50, 3000));
  cases.push_back(texts({"not json", "[1, 2]"}));
  for (const auto& events : cases) {
    MockCuspCommanding mock;
    std::optional<GrpcRequest<EventRequests>> sent;
    EXPECT_CALL(mock, report_events(_)).WillOnce([&](GrpcRequest<EventRequests>&& r) {
      sent = std::move(r);
      return ready_result(ok(EventResponse{}));
    });
    ASSERT_TRUE(run(run_report_queued_events(mock, events)));
    ASSERT_TRUE(sent);
    const std::string text = build_queued_events_report(events).text;
    EXPECT_EQ(sent->message.text(), text);
    EXPECT_EQ(sent->message.wire, rpc::frame_message(encode_to_string(EventRequests{text})))
        << events.size();
    EXPECT_EQ(sent->metadata.get_all("grpc-timeout"), std::vector<std::string_view>{"30000000u"});
  }
}

TEST(ReportEvents, AFailedReportOfQueuedEventsGivesTheSizeOfItsTextAlone) {
  LogCapture logs;
  MockCuspCommanding mock;
  EXPECT_CALL(mock, report_events(_))
      .WillOnce(testing::controlplane::AnswerWith(
          failed<EventResponse>(StatusCode::Unavailable, "down")));
  QueuedEvents events;
  events.push_text(R"({"a":1})");
  events.push_text("[2]");
  EXPECT_FALSE(run(run_report_queued_events(mock, events)));
  const auto bytes = build_queued_events_report(events).text.size();
  EXPECT_TRUE(logs.contains(Level::Warn, kTarget,
                            R"(Failed to report events: "{\"count\":2,\"events\":[...]}" ()" +
                                std::to_string(bytes) + " bytes, events not written)"));
}

TEST(ReportEvents, NestingLimitIs128Levels) {
  const auto arrays = [](int levels) {
    return std::string(levels, '[') + "1" + std::string(levels, ']');
  };
  const auto objects = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += R"({"a":)";
    return text + "1" + std::string(levels, '}');
  };
  const struct {
    std::string text;
    std::size_t errors;
  } cases[] = {
      {arrays(128), 0},
      {arrays(129), 1},
      {objects(128), 0},
      {objects(129), 1},
      {"[" + objects(127) + "]", 0},
      {"[" + objects(128) + "]", 1},
  };
  for (const auto& c : cases) {
    const auto report = build_events_report({c.text});
    EXPECT_EQ(report.errors.size(), c.errors) << c.text;
    EXPECT_EQ(report.text.starts_with(R"({"count":1,)"), c.errors == 0) << c.text;
  }
}

// Texts already in the written form go into the report as they are; every other text must still
// come out exactly as reading and writing it again gives, or be dropped as unreadable (the reader
// refuses invalid UTF-8).
TEST(ReportEvents, EveryEventIsWrittenAsItsReadValue) {
  const std::vector<std::string> texts = {
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
      R"({"b":1,"a":2})",
      R"({"a":1,"a":2})",
      R"({ "a": 1 })",
      R"({"a":"\/ \u0041 \u00e9 \u001F \u000a \u0008"})",
      R"({"a":"\u001f \u0000 \" \\ \b \f \n \r \t"})",
      "{\"a\":\"\x7f \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}",
      "{\"a\":\"\xc3\x28 \xed\xa0\x80 \xf4\x90\x80\x80 \xc0\xaf\"}",
      "[-0,0,-1,10,1.5,1e3,1E3,2.50,123456789012345678,1234567890123456789]",
      "[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]",
      R"({"":1,"\"":2,"a\"b":3,"é":4,"z":5})",
      R"({"B":1,"a":2,"aa":3,"ab":{},"b":[]})",
      "\"text\"",
      "[]",
      "{}",
      "7",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto report = build_events_report({text, text});
    const auto read = nlohmann::json::parse(text, nullptr, false);
    if (read.is_discarded()) {
      EXPECT_EQ(report.errors.size(), 2u);
      EXPECT_EQ(report.text, R"({"count":0,"events":[]})");
      continue;
    }
    ASSERT_TRUE(report.errors.empty());
    const std::string value = read.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    EXPECT_EQ(report.text, R"({"count":2,"events":[)" + value + "," + value + "]}");
  }
}

TEST(ReportEvents, EmptyListAndFailure) {
  EXPECT_EQ(build_events_report({}).text, R"({"count":0,"events":[]})");
  EXPECT_EQ(build_events_report({std::string(200, '[') + std::string(200, ']')}).errors.size(), 1u);

  LogCapture logs;
  MockCuspCommanding mock;
  EXPECT_CALL(mock, report_events(_))
      .WillOnce(testing::controlplane::AnswerWith(
          failed<EventResponse>(StatusCode::Unavailable, "down")));
  auto result = run(run_report_events(mock, {}));
  ASSERT_FALSE(result);
  const std::string text = R"(status: Unavailable, message: "down", details: [], metadata: {})";
  EXPECT_EQ(result.error(), ControlPlaneError::tonic_response_error(text));
  EXPECT_TRUE(logs.contains(Level::Warn, kTarget, text));
  EXPECT_TRUE(logs.contains(
      Level::Warn, kTarget,
      R"(Failed to report events: "{\"count\":0,\"events\":[...]}" (23 bytes, events not written))"));
}

// In an outage every report fails, several at once: the records of a failure are written at most
// once a second, name the report's count and size but none of its events (they carry request
// data), and the next pair counts the failures left out.
TEST(ReportEvents, FailureRecordsAreSummarisedAndWrittenAtMostOnceASecond) {
  LogCapture logs;
  MockCuspCommanding mock;
  EXPECT_CALL(mock, report_events(_))
      .WillRepeatedly(testing::controlplane::AnswerWith(
          failed<EventResponse>(StatusCode::Unavailable, "down")));
  std::vector<std::string> events;
  for (int i = 0; i < 50; ++i) {
    events.push_back(R"({"uri":"http://example.test/secret-path-)" + std::to_string(i) + R"("})");
  }
  const auto bytes = build_events_report(events).text.size();
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(run(run_report_events(mock, events)));
  const auto failed_records = [&] {
    std::vector<std::string> out;
    for (const auto& record : logs.records_for(kTarget)) {
      EXPECT_EQ(record.message.find("secret-path"), std::string::npos) << record.message;
      if (record.message.starts_with("Failed to report events: ")) out.push_back(record.message);
    }
    return out;
  };
  const std::string first = R"(Failed to report events: "{\"count\":50,\"events\":[...]}" ()" +
                            std::to_string(bytes) + " bytes, events not written)";
  if (std::chrono::steady_clock::now() - started < kReportFailureRecordInterval) {
    EXPECT_EQ(failed_records(), std::vector<std::string>{first});
    std::size_t warnings = 0;
    for (const auto& record : logs.records_for(kTarget)) warnings += record.level == Level::Warn;
    EXPECT_EQ(warnings, 2u);
  }
  std::this_thread::sleep_for(kReportFailureRecordInterval);
  EXPECT_FALSE(run(run_report_events(mock, events)));
  const auto records = failed_records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records.front(), first);
  EXPECT_THAT(records.back(), ::testing::EndsWith(" more failed reports not written since the "
                                                  "last record"));
  if (records.size() == 2) {
    EXPECT_EQ(records.back(), first.substr(0, first.size() - 1) +
                                  "); 19 more failed reports not written since the last record");
  }
}

TEST(Credentials, RequestText) {
  EXPECT_EQ(credentials_request_json("d1", {"A", "B"}, nullptr),
            R"({"credentials":["A","B"],"directiveId":"d1","version":"1.0.0"})");
  auto empty = std::make_shared<const std::vector<types::CollectedHttpData>>();
  EXPECT_EQ(credentials_request_json("d1", {"A"}, empty),
            R"({"collection":[],"credentials":["A"],"directiveId":"d1","version":"1.0.0"})");
}

struct CredentialsCase {
  const char* name;
  std::vector<std::string> names;
  std::string payload;
  std::string cache_control;
  std::string expected;  // the error's message, or "ok <lifetime> <names>"
};

TEST(Credentials, FailureTable) {
  const std::string doc2 =
      R"({"version":"1","credentials":[{"name":"B","value":"vb"},{"name":"A","value":"va"}]})";
  const std::vector<CredentialsCase> cases = {
      {"one name, payload []",
       {"A"},
       "[]",
       "max-age=60",
       "Either no Access Policy was matched or the Access Policy failed to provide the requested "
       "credential. Requested 1 credentials but received 0."},
      {"[ ] is no document", {"A"}, "[ ]", "max-age=60", "Failed to parse JSON: "},
      {"no version",
       {"A"},
       R"({"credentials":[{"name":"A","value":"v"}]})",
       "max-age=60",
       "Failed to parse JSON: "},
      {"three for two",
       {"A", "B"},
       R"({"version":"1","credentials":[{"name":"A","value":"1"},{"name":"B","value":"2"},{"name":"C","value":"3"}]})",
       "max-age=60",
       "Either no Access Policy was matched or the Access Policy failed to provide the requested "
       "credential. Requested 2 credentials but received 3."},
      {"no lifetime",
       {"A", "B"},
       doc2,
       "no-cache",
       "TTL missing from gRPC header of credentials response."},
      {"complete, order of the document", {"A", "B"}, doc2, "max-age=120", "ok 120 B A"},
  };
  for (const auto& c : cases) {
    MockCuspCommanding mock;
    std::optional<GrpcRequest<CredentialsRequest>> sent;
    EXPECT_CALL(mock, get_credentials(_)).WillOnce([&](GrpcRequest<CredentialsRequest>&& r) {
      sent = r;
      return ready_result(
          ok(CredentialsResponse{c.payload}, Metadata{{"cache-control", c.cache_control}}));
    });
    auto result =
        run(run_get_credentials(mock, "client", "workload", "agent", "d1", c.names, nullptr));
    std::string got;
    if (result) {
      got = "ok " + std::to_string(result->lifetime);
      for (const auto& credential : result->credentials) got += " " + credential.name;
    } else {
      got = result.error().message();
    }
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
    ASSERT_TRUE(sent) << c.name;
    EXPECT_EQ(sent->message.client_request, "client");
    EXPECT_EQ(sent->message.workload_assessment, "workload");
    EXPECT_EQ(sent->message.agent_assessment, "agent");
  }
}

TEST(Credentials, EmptyNamesMakeNoCallAndFailedCallsAreLogged) {
  MockCuspCommanding mock;
  EXPECT_CALL(mock, get_credentials(_)).Times(0);
  auto empty = run(run_get_credentials(mock, "", "", "", "d1", {}, nullptr));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), ControlPlaneError::empty_credentials_list());

  LogCapture logs;
  MockCuspCommanding failing;
  EXPECT_CALL(failing, get_credentials(_))
      .WillOnce(testing::controlplane::AnswerWith(
          failed<CredentialsResponse>(StatusCode::Unknown, "The agent is not registered.")));
  auto result = run(run_get_credentials(failing, "", "", "", "d1", {"A"}, nullptr));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ControlPlaneError::Kind::TonicResponseError);
  EXPECT_TRUE(logs.contains(
      Level::Error, kTarget,
      R"(Unable to get the server workload credential: status: Unknown, message: "The agent is not registered.", details: [], metadata: {})"));
}

TEST(Directive, ParsesThePolicyAndReadsItsLifetime) {
  const std::string policy =
      R"({"version":"1.0.0","id":"d1","issuedAt":"","expirationTime":"t","targetWorkload":{"action":"forward"}})";
  MockCuspCommanding mock;
  EXPECT_CALL(mock, get_policy(_))
      .WillOnce(testing::controlplane::AnswerWith(
          ok(PolicyResponse{policy}, Metadata{{"cache-control", "max-age=300"}})))
      .WillOnce(testing::controlplane::AnswerWith(ok(PolicyResponse{"{not a directive"})))
      .WillOnce(
          testing::controlplane::AnswerWith(failed<PolicyResponse>(StatusCode::NotFound, "no")));
  auto good = run(run_get_directive(mock, "c", "w", "a"));
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->directive.id, "d1");
  EXPECT_EQ(good->lifetime, 300u);
  auto bad = run(run_get_directive(mock, "c", "w", "a"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Failed to parse JSON: ")) << bad.error().message();
  LogCapture logs;
  auto refused = run(run_get_directive(mock, "c", "w", "a"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message(),
      R"(Kestro: Internal error occurred. gRPC status status: NotFound, message: "no", details: [], metadata: {}.)");
  EXPECT_TRUE(logs.contains(Level::Debug, kTarget, "GetPolicy start"));
}

TEST(Directive, TheLogShowsThePolicysSizeAndNotItsSecrets) {
  // A cusp function's request carries literal credentials for its token endpoint (the function
  // is cut short here: the log line comes before the parse).
  const std::string policy =
      R"({"version":"1.0.0","id":"d1","issuedAt":"","expirationTime":"t",)"
      R"("targetWorkload":{"action":"forward"},"cuspFunctions":[{"type":"credential","data":)"
      R"({"httpRequest":{"headers":[{"Authorization":"Basic c2VjcmV0LWJhc2lj"}],)"
      R"("template":{"type":"json","data":{"client_secret":"secret-in-template"}}}}}]})";
  MockCuspCommanding mock;
  EXPECT_CALL(mock, get_policy(_))
      .WillOnce(testing::controlplane::AnswerWith(
          ok(PolicyResponse{policy}, Metadata{{"cache-control", "max-age=300"}})));
  LogCapture logs;
  // Logged as it arrives, parsed or not.
  static_cast<void>(run(run_get_directive(mock, "c", "w", "a")));
  EXPECT_TRUE(logs.contains(Level::Debug, kTarget,
                            R"(GetPolicy response =Ok(GrpcResponse { metadata: {"cache-control": )"
                            R"("max-age=300"}, message: PolicyResponse { policy: <)" +
                                std::to_string(policy.size()) + " bytes> } })"));
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("c2VjcmV0LWJhc2lj"), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find("secret-in-template"), std::string::npos) << record.message;
  }
}

TEST(Certificate, ChainOrLoggedFailure) {
  LogCapture logs;
  MockCuspCommanding mock;
  EXPECT_CALL(mock, get_certificate(_))
      .WillOnce(testing::controlplane::AnswerWith(ok(CertificateResponse{"CHAIN"})))
      .WillOnce(testing::controlplane::AnswerWith(
          failed<CertificateResponse>(StatusCode::Internal, "x")));
  auto chain = run(run_get_certificate(mock, "c", "w", "a", "csr"));
  ASSERT_TRUE(chain);
  EXPECT_EQ(*chain, "CHAIN");
  auto failure = run(run_get_certificate(mock, "c", "w", "a", "csr"));
  ASSERT_FALSE(failure);
  EXPECT_TRUE(logs.contains(
      Level::Error, kTarget,
      R"(Unable to get the certificate chain: status: Internal, message: "x", details: [], metadata: {})"));
  EXPECT_TRUE(logs.contains(Level::Debug, kTarget, "GetCertificate end"));
}

}  // namespace
}  // namespace kestro::controlplane
