#include "kestro/controlplane/events.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kestro::controlplane {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

AccessEvent bare_event() {
  AccessEvent e;
  e.timestamp = "2024-01-02T03:04:05.678Z";
  e.event_type = "http.request";
  e.connection_id = "c1";
  e.event_id = "e1";
  e.client_addr = tcp::endpoint(make_address("10.0.0.1"), 40000);
  e.proxy_port = 8080;
  return e;
}

TEST(AccessEventJson, BareEventHasNullsAndNoOptionalMembers) {
  EXPECT_EQ(
      event_to_json(bare_event()).dump(),
      R"({"meta":{"action":"forward","connectionId":"c1","eventId":"e1","eventType":"http.request",)"
      R"("policyId":null,"severity":"Info","timestamp":"2024-01-02T03:04:05.678Z"},)"
      R"("network":{"clientWorkloadIP":"10.0.0.1","clientWorkloadPort":40000,"proxyPort":8080,)"
      R"("serverWorkloadHost":null,"serverWorkloadIP":null,"serverWorkloadPort":null,)"
      R"("transportProtocol":"TCP"},"outcome":{"result":"Passthrough"},"version":"1.0.0",)"
      R"("workload":{"client":null,"server":null}})");
}

TEST(AccessEventJson, EveryFieldSet) {
  auto e = bare_event();
  e.policy_id = "p1";
  e.server_workload_host = "db.example";
  e.reason = "why";
  e.identified_protocol = "postgres";
  e.resource_set_id = "rs";
  e.client = EventWorkload{"cid", "cname"};
  e.server = EventWorkload{};  // present, both values absent
  e.client_addr = tcp::endpoint(make_address("2001:db8::1"), 443);
  e.server_addr = tcp::endpoint(make_address("192.0.2.7"), 5432);
  e.severity = directive::EventSeverity::kError;
  e.result = EventResult::Error;
  const auto doc = event_to_json(std::move(e));
  EXPECT_EQ(doc["meta"].dump(),
            R"({"action":"forward","connectionId":"c1","eventId":"e1","eventType":"http.request",)"
            R"("identifiedProtocol":"postgres","policyId":"p1","resourceSetId":"rs",)"
            R"("severity":"Error","timestamp":"2024-01-02T03:04:05.678Z"})");
  EXPECT_EQ(doc["network"].dump(),
            R"({"clientWorkloadIP":"2001:db8::1","clientWorkloadPort":443,"proxyPort":8080,)"
            R"("serverWorkloadHost":"db.example","serverWorkloadIP":"192.0.2.7",)"
            R"("serverWorkloadPort":5432,"transportProtocol":"TCP"})");
  EXPECT_EQ(doc["outcome"].dump(), R"({"reason":"why","result":"Error"})");
  EXPECT_EQ(doc["workload"].dump(),
            R"({"client":{"id":"cid","name":"cname"},"server":{"id":null,"name":null}})");
}

TEST(AccessEventJson, AddressesWithoutZoneAndMappedInDottedForm) {
  auto e = bare_event();
  auto link_local = make_address("fe80::1").to_v6();
  link_local.scope_id(1);  // "fe80::1%lo" in the socket's own text
  e.client_addr = tcp::endpoint(link_local, 50000);
  e.server_addr = tcp::endpoint(make_address("::ffff:192.0.2.7"), 5432);
  const auto doc = event_to_json(std::move(e));
  EXPECT_EQ(doc["network"]["clientWorkloadIP"], "fe80::1");
  EXPECT_EQ(doc["network"]["serverWorkloadIP"], "::ffff:192.0.2.7");
}

TEST(AccessEventJson, ExtraMembersReplaceWholeMembers) {
  auto e = bare_event();
  e.extra = {nlohmann::json{{"meta", {{"only", 1}}}, {"version", "2"}},
             nlohmann::json("a string"),
             nlohmann::json::array({1, 2}),
             nullptr,
             nlohmann::json{{"application", {{"http", 1}}}},
             nlohmann::json{{"application", {{"http", 2}}}}};
  const auto doc = event_to_json(std::move(e));
  EXPECT_EQ(doc["meta"].dump(), R"({"only":1})");
  EXPECT_EQ(doc["version"], "2");
  EXPECT_EQ(doc["application"].dump(), R"({"http":2})");
  EXPECT_EQ(doc.size(), 6u);
}

// The tree's compact dump, which the direct writer must reproduce byte for byte.
std::string tree_text(const AccessEvent& event) {
  return event_to_json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Strings that each take another path through the writers: plain, escaped ASCII, valid
// non-ASCII, and bytes that are not UTF-8 (lone lead, cut sequence, overlong, surrogate, 0xff).
const std::vector<std::string> kOddTexts = {
    "",
    "plain text",
    "q\"uote\\back/slash",
    std::string("\x00\x01\x08\x09\x0a\x0b\x0c\x0d\x1f\x7f", 10),
    "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
    "\xc3",
    "a\xe2\x82z",
    "\xc0\xaf",
    "\xed\xa0\x80",
    "\xff\xfe\"\n",
};

TEST(AccessEventText, SameBytesAsTheTree) {
  struct Case {
    std::string name;
    std::function<void(AccessEvent&)> change;
  };
  const std::vector<Case> cases = {
      {"bare", [](AccessEvent&) {}},
      {"every field, workloads with absent values",
       [](AccessEvent& e) {
         e.policy_id = "p1";
         e.server_workload_host = "db.example";
         e.reason = "why";
         e.identified_protocol = "postgres";
         e.resource_set_id = "rs";
         e.client = EventWorkload{"cid", std::nullopt};
         e.server = EventWorkload{};
         e.client_addr = tcp::endpoint(make_address("2001:db8::1"), 0);
         e.server_addr = tcp::endpoint(make_address("::ffff:192.0.2.7"), 65535);
         e.proxy_port = 0;
         e.severity = directive::EventSeverity::kWarning;
         e.result = EventResult::Modified;
       }},
      {"tree extras override members, non-objects add nothing",
       [](AccessEvent& e) {
         e.identified_protocol = "dropped with meta";
         e.extra = {nlohmann::json{{"meta", {{"only", 1}}}, {"version", 2.5}, {"Zeta", true}},
                    nlohmann::json("a string"),
                    nlohmann::json::array({1}),
                    nullptr,
                    nlohmann::json{{"application", {{"b", -1}, {"a", "caf\xc3\xa9"}}}},
                    nlohmann::json{{"", nullptr}, {"\xff", "\x01"}, {"workload", {}}}};
       }},
      {"text extras after tree extras, the last one of a name wins",
       [](AccessEvent& e) {
         e.extra = {nlohmann::json{{"application", 1}, {"outcome", 2}}};
         e.extra_text = {{"application", R"({"http":{"headers":[]}})"},
                         {"network", "null"},
                         {"outcome", R"("x")"},
                         {"zz", "[1,2]"},
                         {"network", R"({"a":"b"})"}};
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto e = bare_event();
    k.change(e);
    EXPECT_EQ(event_compact_text(e), tree_text(e));
  }
  // Every string member with every odd text.
  const std::vector<std::pair<std::string, std::function<void(AccessEvent&, const std::string&)>>>
      fields = {
          {"timestamp", [](AccessEvent& e, const std::string& t) { e.timestamp = t; }},
          {"event_type", [](AccessEvent& e, const std::string& t) { e.event_type = t; }},
          {"connection_id", [](AccessEvent& e, const std::string& t) { e.connection_id = t; }},
          {"event_id", [](AccessEvent& e, const std::string& t) { e.event_id = t; }},
          {"policy_id", [](AccessEvent& e, const std::string& t) { e.policy_id = t; }},
          {"host", [](AccessEvent& e, const std::string& t) { e.server_workload_host = t; }},
          {"reason", [](AccessEvent& e, const std::string& t) { e.reason = t; }},
          {"protocol", [](AccessEvent& e, const std::string& t) { e.identified_protocol = t; }},
          {"resource set", [](AccessEvent& e, const std::string& t) { e.resource_set_id = t; }},
          {"client",
           [](AccessEvent& e, const std::string& t) {
             e.client = EventWorkload{t, t};
           }},
          {"server",
           [](AccessEvent& e, const std::string& t) {
             e.server = EventWorkload{std::nullopt, t};
           }},
          {"extra name",
           [](AccessEvent& e, const std::string& t) {
             e.extra = {nlohmann::json::object({{t, t}})};
           }},
          {"text extra name",
           [](AccessEvent& e, const std::string& t) {
             e.extra_text = {{t, "true"}};
           }},
      };
  for (const auto& [field, set] : fields) {
    for (const auto& text : kOddTexts) {
      SCOPED_TRACE(
          field + ": " +
          nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
      auto e = bare_event();
      set(e, text);
      EXPECT_EQ(event_compact_text(e), tree_text(e));
    }
  }
}

TEST(AccessEventText, HttpApplicationTextIsTheTreesDump) {
  std::vector<std::pair<std::string, std::string>> odd_headers;
  for (const auto& text : kOddTexts) odd_headers.emplace_back(text, text);
  const std::vector<std::pair<std::string, std::string>> plain_headers = {
      {"host", "api.example.com"}, {"accept", "a/b"}, {"accept", "c/d"}, {"etag", R"("v1")"}};
  struct Case {
    std::string name;
    EventHttpFields fields;
  };
  const std::vector<Case> cases = {
      {"request", {"http", plain_headers, "GET", std::nullopt, "HTTP/1.1", "/v1/items"}},
      {"response", {"https", plain_headers, std::nullopt, 504U, "HTTP/1.0", std::nullopt}},
      {"no headers, nothing optional", {"unspecified", {}, std::nullopt, std::nullopt, "", {}}},
      {"odd headers and values", {"caf\xc3\xa9\xff", odd_headers, "\x01", 0U, "\xc3", "\xed\xa0"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto tree = event_http_application_json(k.fields);
    const auto text = event_http_application_text(k.fields);
    EXPECT_EQ(text, tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    // As the event's member, the text and the tree give the same document.
    auto as_text = bare_event();
    as_text.extra_text = {{"application", text}};
    auto as_tree = bare_event();
    as_tree.extra = {nlohmann::json{{"application", tree}}};
    EXPECT_EQ(event_compact_text(as_text), tree_text(as_tree));
  }
  EXPECT_EQ(
      event_http_application_text(cases[0].fields),
      R"({"http":{"headers":[{"host":"api.example.com"},{"accept":"a/b"},{"accept":"c/d"},)"
      R"({"etag":"\"v1\""}],"httpMethod":"GET","httpVersion":"HTTP/1.1","uri":"/v1/items"}})");
}

// What nlohmann's compact dump writes for `text` as a JSON string (the form the control plane has
// always received), after what `out` already held.
std::string dumped_after(std::string out, const std::string& text) {
  return out + nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string escaped_after(std::string out, std::string_view text) {
  append_event_json_string(out, text);
  return out;
}

TEST(EventJsonString, EscapesExactly) {
  const std::string a40(40, 'a');
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", R"("")"},
      {"plain", "GET /v1/items?x=1", R"("GET /v1/items?x=1")"},
      {"quote and backslash", R"(a"b\c/)", R"("a\"b\\c/")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls in lower-case hex, DEL as it is", std::string("\x00\x01\x0b\x1f\x7f", 5),
       "\"\\u0000\\u0001\\u000b\\u001f\x7f\""},
      {"UTF-8 of two, three and four bytes as they are",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"highest scalar values", "\xf4\x8f\xbf\xbf\xef\xbf\xbf\xed\x9f\xbf",
       "\"\xf4\x8f\xbf\xbf\xef\xbf\xbf\xed\x9f\xbf\""},
      {"a byte that starts nothing",
       "a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"a cut sequence at the end", "a\xe2\x82", "\"a\xef\xbf\xbd\""},
      {"a cut sequence before a quote", "\xc3\"", "\"\xef\xbf\xbd\\\"\""},
      {"overlong, surrogate and above U+10FFFF", "\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80",
       dumped_after("", "\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80")},
      {"long runs around escapes", a40 + "\"" + a40 + "\n" + a40 + "\xc3\xa9" + a40,
       "\"" + a40 + "\\\"" + a40 + "\\n" + a40 + "\xc3\xa9" + a40 + "\""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(escaped_after("", k.text), k.expected);
    EXPECT_EQ(escaped_after("", k.text), dumped_after("", k.text));
    // Text already in the buffer stays, whichever path the string takes.
    EXPECT_EQ(escaped_after("{\"k\":", k.text), "{\"k\":" + k.expected);
  }
}

// Every byte that needs care at every offset around the sixteen-byte scan blocks, and every short
// byte sequence of an alphabet of UTF-8 edge bytes across a block boundary, write what nlohmann
// writes.
TEST(EventJsonString, SameBytesAsNlohmannAtEveryOffset) {
  const std::vector<std::string> odd = {
      std::string(1, '\0'), "\x1f", "\"",   "\\",       "\x7f",         "\xc3\xa9", "\xe2\x82\xac",
      "\xf0\x9f\x98\x80",   "\xff", "\xc3", "\xe0\x80", "\xed\xa0\x80", "\xf4\x90"};
  std::size_t mismatches = 0;
  for (const auto& piece : odd) {
    for (std::size_t before = 0; before <= 40; ++before) {
      for (const std::size_t after : {0, 1, 15, 16, 17, 33}) {
        const std::string text = std::string(before, 'x') + piece + std::string(after, 'y');
        if (escaped_after("", text) != dumped_after("", text)) {
          ADD_FAILURE() << "piece "
                        << nlohmann::json(piece).dump(-1, ' ', true,
                                                      nlohmann::json::error_handler_t::replace)
                        << " after " << before << " bytes, " << after << " after it";
          ++mismatches;
        }
      }
    }
  }
  const std::string alphabet(
      "\x00\x1f\x22\x41\x5c\x7f\x80\x8f\x90\x9f\xa0\xbf\xc0\xc1\xc2\xdf"
      "\xe0\xe1\xed\xee\xef\xf0\xf1\xf4\xf5\xff",
      26);
  for (const std::size_t prefix : {0, 14}) {
    for (const char b0 : alphabet) {
      for (const char b1 : alphabet) {
        for (const char b2 : alphabet) {
          for (const char b3 : {'z', '\x80', '\xbf'}) {
            const std::string text = std::string(prefix, 'p') + b0 + b1 + b2 + b3;
            if (mismatches < 10 && escaped_after("", text) != dumped_after("", text)) {
              ADD_FAILURE() << "bytes "
                            << nlohmann::json(text).dump(-1, ' ', true,
                                                         nlohmann::json::error_handler_t::replace);
              ++mismatches;
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0U);
}

// The cursor sizes its string ahead and cuts it back: whatever the first guess, the text is what
// was put, after what the string held, including when escapes outgrow the guess many times.
TEST(EventTextCursor, WritesExactlyWhatWasPutWhateverTheExpectedSize) {
  const std::string controls(700, '\x01');
  std::string escaped_controls;
  for (std::size_t i = 0; i < controls.size(); ++i) escaped_controls += "\\u0001";
  for (const std::size_t expected : {0, 1, 17, 4096}) {
    SCOPED_TRACE(expected);
    std::string out = "head:";
    {
      EventTextCursor cursor(out, expected);
      cursor.put('[');
      for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{9}, std::uint64_t{10},
                                    std::uint64_t{65535}, std::uint64_t{18446744073709551615U}}) {
        cursor.put_unsigned(n);
        cursor.put(",");
      }
      cursor.put(std::string_view());
      cursor.put_json_string(controls);
      cursor.put(",");
      cursor.put_json_string("\xff");
      cursor.put(']');
    }  // the cursor finishes as it goes
    EXPECT_EQ(out, "head:[0,9,10,65535,18446744073709551615,\"" + escaped_controls +
                       "\",\"\xef\xbf\xbd\"]");
  }
}

TEST(AccessEventJson, TextsOfTheEnumerations) {
  EXPECT_EQ(event_direction_text(EventDirection::Request), "request");
  EXPECT_EQ(event_direction_text(EventDirection::Response), "response");
  EXPECT_EQ(event_result_text(EventResult::Modified), "Modified");
}

TEST(EventWorkloadJson, ReadsItsOwnForm) {
  const EventWorkload w{"i", std::nullopt};
  const auto text = event_workload_to_json(w).dump();
  EXPECT_EQ(text, R"({"id":"i","name":null})");
  auto back = json::read_document(text, [](json::Reader& r) { return read_event_workload(r); });
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, w);
  auto bad = json::read_document("3", [](json::Reader& r) { return read_event_workload(r); });
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("struct EventWorkload"), std::string::npos);
}

}  // namespace
}  // namespace kestro::controlplane
