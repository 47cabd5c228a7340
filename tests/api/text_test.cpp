// The small text rules both clients share: lower case, the header check and Base64.
#include <gtest/gtest.h>

#include "api/text.h"

namespace tidewell::test {
namespace {

TEST(TextRules, LowerCaseIsAsciiOnly) {
  EXPECT_EQ(to_lower("Content-TYPE"), "content-type");
  // The bytes C3 84 are "Ä" in UTF-8; they stay as they are while the ASCII Z next to them
  // changes.
  EXPECT_EQ(to_lower("\xc3\x84Z"), "\xc3\x84z");
}

TEST(TextRules, HeaderCharacters) {
  // CR, LF and NUL are refused while a tab passes; a CR LF pair in the name counts as well.
  struct Case {
    std::string name, value;
    bool forbidden;
  } cases[] = {
      {"Auth-Token", "abc", false},
      {"X", "", false},
      {"X", "a\rb", true},
      {"X", "a\nb", true},
      {"X", std::string("a\0b", 3), true},
      {"X\r\nInjected", "v", true},
      {"Tab", "a\tb", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_forbidden_header_char({c.name, c.value}), c.forbidden) << c.name << "=" << c.value;
  }
}

TEST(TextRules, Base64PadsToFourCharacters) {
  // Explicit lengths keep zero bytes in the input: FF 00 FE gives "/wD+", and the single byte 01
  // left over gives "AQ==".
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "YWJj"},
      {"ab", "YWI="},
      {"a", "YQ=="},
      {"", ""},
      {std::string("\xff\x00\xfe\x01", 4), "/wD+AQ=="},
      {std::string(32, '\0'), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(base64_encode(input), expected) << input;
}

}  // namespace
}  // namespace tidewell::test
