#include "kestro/net/charset.hpp"

#include <gtest/gtest.h>

namespace kestro::net {
namespace {

TEST(Charset, ReadsTheCharsetOfMediaTypes) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"text/plain; charset=ISO-8859-1", "ISO-8859-1"},
      {"text/html;charset=\"utf-8\"", "utf-8"},
      {"application/json; q=1; CHARSET=koi8-r ", "koi8-r"},
      {"text/plain", std::nullopt},
      {"text/plain; charset=", std::nullopt},
      {"not a media type; charset=latin1", std::nullopt},
      {"text/plain; charset=\"unterminated", std::nullopt},
      {"text/plain; charset=caf\xC3\xA9", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [value, charset] : cases) {
    EXPECT_EQ(content_type_charset(value), charset) << value;
  }
}

TEST(Charset, MapsLabelsAndDecodes) {
  EXPECT_EQ(encoding_for_label(" Latin1 "), "windows-1252");
  EXPECT_EQ(encoding_for_label("UTF8"), "utf-8");
  EXPECT_EQ(encoding_for_label("utf-16"), "utf-16le");
  EXPECT_EQ(encoding_for_label("utf-7"), std::nullopt);
  // Surrogate pairs, a lone surrogate and an odd trailing byte.
  EXPECT_EQ(decode_with_bom_sniffing(std::string("\x3D\xD8\x00\xDE\x00\xD8"
                                                 "a\0z",
                                                 9),
                                     "utf-16le"),
            "\xF0\x9F\x98\x80\xEF\xBF\xBD"
            "a\xEF\xBF\xBD");
  EXPECT_EQ(decode_with_bom_sniffing("\xA4", "iso-8859-15"), "\xE2\x82\xAC");
  EXPECT_EQ(decode_with_bom_sniffing("\x82\xA0", "shift_jis"), "\xE3\x81\x82");
  EXPECT_EQ(decode_with_bom_sniffing("a\x80"
                                     "b",
                                     "euc-kr"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(decode_body_text("text/plain; charset=utf-16be", std::string("\0h\0i", 4)), "hi");
  EXPECT_EQ(decode_body_text(std::nullopt, "\xEF\xBB"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kestro::net
