#include "kestro/controlplane/codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestro/rpc/protocol.hpp"

namespace kestro::controlplane {
namespace {

using namespace std::string_literals;

std::string varint(std::uint64_t v) {
  std::string out;
  append_varint(out, v);
  return out;
}

std::string key(std::uint32_t field, int wire) { return varint(std::uint64_t{field} << 3 | wire); }

std::string text_field(std::uint32_t field, const std::string& text) {
  return key(field, 2) + varint(text.size()) + text;
}

TEST(CodecEncode, FieldsInNumberOrderAndEmptyOnesLeftOut) {
  struct Case {
    const char* name;
    std::string encoded;
    std::string expected;
  };
  PolicyRequest only_workload;
  only_workload.workload_assessment = "w";
  CredentialsRequest gap;
  gap.credentials_request = "cr";  // set first, written last
  gap.client_request = "c";
  CertificateRequest all{"c", "a", "w", "csr"};
  const std::vector<Case> cases = {
      {"empty request", encode_to_string(PolicyRequest{}), ""},
      {"only field 3", encode_to_string(only_workload), "\x1a\x01w"},
      {"fields 1 and 4, 2 and 3 empty", encode_to_string(gap),
       "\x0a\x01"
       "c"
       "\x22\x02"
       "cr"},
      {"all four", encode_to_string(all),
       "\x0a\x01"
       "c"
       "\x12\x01"
       "a"
       "\x1a\x01"
       "w"
       "\x22\x03"
       "csr"},
      {"command request", encode_to_string(CommandRequest{"x"}), "\x0a\x01x"},
      {"configuration request", encode_to_string(ConfigurationRequest{""}), ""},
      {"event requests", encode_to_string(EventRequests{"[]"}), "\x0a\x02[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encoded, c.expected) << c.name;
}

TEST(CodecEncode, LengthIsAMultiByteVarintForLongTexts) {
  PolicyRequest m;
  m.agent_assessment = std::string(300, 'a');
  const auto bytes = encode_to_string(m);
  EXPECT_EQ(encoded_len(m), 1 + 2 + 300u);
  ASSERT_EQ(bytes.size(), encoded_len(m));
  EXPECT_EQ(bytes.substr(0, 3), "\x12\xac\x02");
}

TEST(CodecEncode, EventsWrittenInWireFormAreTheFramedEncoding) {
  // Sizes at the edges of the field length's varint (one to four bytes) and the empty text,
  // which is no field at all.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{127}, std::size_t{128}, std::size_t{16383},
        std::size_t{16384}, (std::size_t{1} << 21) - 1, std::size_t{1} << 21}) {
    const std::string text(size, 'e');
    std::string wire;
    append_events_wire_head(wire, size);
    EXPECT_EQ(wire.size(), events_wire_head_size(size)) << size;
    wire += text;
    const std::string expected = rpc::frame_message(encode_to_string(EventRequests{text}));
    EXPECT_EQ(wire, expected) << size;
    const auto message = events_request_in_wire_form(std::move(wire), size);
    EXPECT_EQ(message.text(), text) << size;
    EXPECT_EQ(message, EventRequests{text}) << size;
    EXPECT_EQ(encode_to_string(message), encode_to_string(EventRequests{text})) << size;
  }
}

TEST(CodecVarint, StandardForm) {
  EXPECT_EQ(varint(0), "\x00"s);
  EXPECT_EQ(varint(127), "\x7f");
  EXPECT_EQ(varint(128), "\x80\x01");
  EXPECT_EQ(varint(~0ull), "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01");
}

// Outcome of a decode in one text: the debug form on success, the failure text otherwise.
template <class T>
std::string outcome(const std::string& bytes) {
  auto decoded = decode<T>(bytes);
  return decoded ? debug_string(*decoded) : decoded.error().to_string();
}

std::string nested_groups(int depth, const std::string& innermost) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += key(2, 3);
  out += innermost;
  for (int i = 0; i < depth; ++i) out += key(2, 4);
  return out;
}

TEST(CodecDecode, CaseTable) {
  const std::string prefix = "failed to decode Protobuf message: ";
  const std::string ten_byte_one = "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01";
  const std::string ten_byte_two = "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02";
  struct Case {
    const char* name;
    std::string got;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Commands.
      {"empty command", outcome<CommandResponse>(""), "CommandResponse { command: Unknown }"},
      {"command 1", outcome<CommandResponse>("\x08\x01"),
       "CommandResponse { command: GetConfiguration }"},
      {"unnamed command kept", outcome<CommandResponse>("\x08\x07"),
       "CommandResponse { command: 7 }"},
      {"command 2^32+1 keeps low 32 bits",
       outcome<CommandResponse>(key(1, 0) + varint((1ull << 32) + 1)),
       "CommandResponse { command: GetConfiguration }"},
      {"negative command", outcome<CommandResponse>(key(1, 0) + varint(0xFFFFFFFFull)),
       "CommandResponse { command: -1 }"},
      {"command with wrong wire type", outcome<CommandResponse>(text_field(1, "x")),
       prefix + "CommandResponse.command: invalid wire type: LengthDelimited (expected Varint)"},
      {"10-byte varint ending in 1", outcome<CommandResponse>(ten_byte_one),
       "CommandResponse { command: -1 }"},
      {"10-byte varint ending in 2", outcome<CommandResponse>(ten_byte_two),
       prefix + "CommandResponse.command: invalid varint"},
      {"message ends inside a varint", outcome<CommandResponse>("\x08\x80"),
       prefix + "CommandResponse.command: invalid varint"},
      {"message ends inside a key", outcome<CommandResponse>("\x80"), prefix + "invalid varint"},
      // Texts.
      {"last occurrence wins", outcome<PolicyResponse>(text_field(1, "a") + text_field(1, "b")),
       "PolicyResponse { policy: \"b\" }"},
      {"unknown varint field",
       outcome<PolicyResponse>(key(2, 0) + varint(300) + text_field(1, "p")),
       "PolicyResponse { policy: \"p\" }"},
      {"unknown 64-bit field", outcome<PolicyResponse>(key(2, 1) + "12345678"),
       "PolicyResponse { policy: \"\" }"},
      {"unknown length-delimited field", outcome<PolicyResponse>(text_field(2, "zz")),
       "PolicyResponse { policy: \"\" }"},
      {"unknown 32-bit field", outcome<PolicyResponse>(key(2, 5) + "1234"),
       "PolicyResponse { policy: \"\" }"},
      {"unknown well-formed group",
       outcome<PolicyResponse>(key(2, 3) + key(3, 0) + "\x01" + key(4, 3) + key(4, 4) + key(2, 4)),
       "PolicyResponse { policy: \"\" }"},
      {"lone end group", outcome<PolicyResponse>(key(2, 4)), prefix + "unexpected end group tag"},
      {"end group of another field", outcome<PolicyResponse>(key(2, 3) + key(3, 4)),
       prefix + "unexpected end group tag"},
      {"group without its end", outcome<PolicyResponse>(key(2, 3)), prefix + "invalid varint"},
      {"policy as varint", outcome<PolicyResponse>("\x08\x01"),
       prefix + "PolicyResponse.policy: invalid wire type: Varint (expected LengthDelimited)"},
      {"policy as end group", outcome<PolicyResponse>(key(1, 4)),
       prefix + "PolicyResponse.policy: invalid wire type: EndGroup (expected LengthDelimited)"},
      {"policy not UTF-8", outcome<PolicyResponse>(text_field(1, "\xff")),
       prefix + "PolicyResponse.policy: invalid string value: data is not UTF-8 encoded"},
      {"field number 0", outcome<PolicyResponse>("\x02\x00"s), prefix + "invalid tag value: 0"},
      {"wire type 6", outcome<PolicyResponse>(key(2, 6)), prefix + "invalid wire type value: 6"},
      {"key of 2^32", outcome<PolicyResponse>(varint(1ull << 32)),
       prefix + "invalid key value: 4294967296"},
      {"count beyond the message", outcome<CredentialsResponse>(key(1, 2) + varint(5) + "abc"),
       prefix + "CredentialsResponse.credentials: buffer underflow"},
      {"unknown field beyond the message", outcome<CredentialsResponse>(key(3, 2) + varint(5)),
       prefix + "buffer underflow"},
      {"short 64-bit field", outcome<CredentialsResponse>(key(3, 1) + "1234"),
       prefix + "buffer underflow"},
      {"configuration", outcome<ConfigurationResponse>(text_field(1, "cfg")),
       "ConfigurationResponse { configuration: \"cfg\" }"},
      {"certificate chain", outcome<CertificateResponse>(text_field(1, "pem")),
       "CertificateResponse { certificate_chain: \"pem\" }"},
      // Event responses have no fields: everything well-formed is skipped.
      {"event response with fields",
       outcome<EventResponse>(text_field(1, "x") + key(7, 0) + "\x05"), "EventResponse"},
      {"empty event response", outcome<EventResponse>(""), "EventResponse"},
      {"event response, malformed", outcome<EventResponse>(key(1, 2) + "\x09"),
       prefix + "buffer underflow"},
      // Nesting: the unknown group itself counts as level 1.
      {"100 levels, innermost empty", outcome<PolicyResponse>(nested_groups(100, "")),
       "PolicyResponse { policy: \"\" }"},
      {"99 levels with a field inside",
       outcome<PolicyResponse>(nested_groups(99, key(5, 0) + "\x01")),
       "PolicyResponse { policy: \"\" }"},
      {"field inside the 100th level",
       outcome<PolicyResponse>(nested_groups(100, key(5, 0) + "\x01")),
       prefix + "recursion limit reached"},
      {"101 levels", outcome<PolicyResponse>(nested_groups(101, "")),
       prefix + "recursion limit reached"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(CodecDecode, DebugFormEscapes) {
  PolicyResponse m{std::string("q\"b\\\0\t\r\n\x01\xe2\x80\x8b\xc3\xa9", 14)};
  EXPECT_EQ(debug_string(m), R"(PolicyResponse { policy: "q\"b\\\0\t\r\n\u{1}\u{200b}é" })");
  EXPECT_EQ(
      debug_string(PolicyRequest{"a", "b", "c"}),
      R"(PolicyRequest { client_request: "a", agent_assessment: "b", workload_assessment: "c" })");
}

TEST(CodecCommand, ProtocolNames) {
  EXPECT_EQ(command_from_protocol_name("GET_CONFIGURATION"), Command::GetConfiguration);
  EXPECT_EQ(command_from_protocol_name("UNKNOWN"), Command::Unknown);
  EXPECT_EQ(command_from_protocol_name("get_configuration"), std::nullopt);
  EXPECT_EQ(command_from_protocol_name("GET_CONFIGURATION "), std::nullopt);
  EXPECT_EQ(command_display_name(2), std::nullopt);
}

}  // namespace
}  // namespace kestro::controlplane
