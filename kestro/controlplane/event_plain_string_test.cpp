#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "kestro/controlplane/events.hpp"

namespace kestro::controlplane {
namespace {

std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Every byte value at the start, in the middle, at a block's edge and at the end of texts around
// the block size: put_plain_string either writes what put_json_string writes for the (lowered)
// text or writes nothing at all, and takes exactly the bytes the rule calls plain.
TEST(EventPlainString, WritesWhatTheEscaperWritesOrNothing) {
  const std::string prefix = "{\"x\":";
  for (const std::size_t size : {1U, 7U, 15U, 16U, 17U, 31U, 32U, 40U, 64U, 65U, 200U}) {
    for (const std::size_t at : {std::size_t{0}, size / 2, std::size_t{15}, size - 1}) {
      if (at >= size) continue;
      for (unsigned b = 0; b < 256; ++b) {
        std::string text(size, 'K');
        for (std::size_t i = 0; i < size; ++i) text[i] = "aZ-9 _/.;~q@`{|}"[i % 16];
        text[at] = static_cast<char>(b);
        for (const bool lower : {false, true}) {
          for (const bool delete_is_plain : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "size " << size << " at " << at << " byte " << b
                                              << " lower " << lower << " del " << delete_is_plain);
            const bool plain =
                b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && (b != 0x7F || delete_is_plain);
            std::string out = prefix;
            std::string expected = prefix;
            {
              EventTextCursor cursor(out, 8);
              const auto written = cursor.put_plain_string(
                  text, {.lower_case = lower, .delete_is_plain = delete_is_plain});
              ASSERT_EQ(written.has_value(), plain);
              if (written) {
                EXPECT_EQ(*written, lower ? lowered(text) : text);
                cursor.put('}');
              }
            }
            if (plain) {
              append_event_json_string(expected, lower ? lowered(text) : text);
              expected += '}';
            }
            EXPECT_EQ(out, expected);
          }
        }
      }
    }
  }
}

TEST(EventPlainString, EmptyTextIsTwoQuotes) {
  std::string out;
  {
    EventTextCursor cursor(out, 0);
    const auto written = cursor.put_plain_string("", {.lower_case = true});
    ASSERT_TRUE(written);
    EXPECT_TRUE(written->empty());
  }
  EXPECT_EQ(out, "\"\"");
}

}  // namespace
}  // namespace kestro::controlplane
