// What the logs may show: one masking rule for every client and the token manager.
#include <gtest/gtest.h>

#include "api/log_mask.h"

namespace tidewell::test {
namespace {

using nlohmann::json;

TEST(LogMask, SecretNamesAndMaskedForms) {
  // Names match without regard to case: share_link_pw and SHARE_LINK_PW are both secret, while
  // pwd_hint and raw_response are not.
  const std::pair<const char*, bool> keys[] = {
      {"Auth-Token", true}, {"upload_token", true}, {"PASSWORD", true},      {"Set-Cookie", true},
      {"share-link-verification-code", true},       {"authorization", true}, {"name", false},
      {"upload_id", false}, {"raw_response", false},  {"share_link_pw", true},   {"SHARE_LINK_PW", true},
      {"pwd_hint", false},
  };
  for (const auto& [key, secret] : keys) EXPECT_EQ(is_secret_key(key), secret) << key;
  // The first and last characters stay around two stars whatever the length, so "x" comes out as
  // "x**x" and the mask does not tell how long the value was.
  EXPECT_EQ(mask_secret("abcdef"), "a**f");
  EXPECT_EQ(mask_secret("x"), "x**x");
  EXPECT_EQ(mask_secret(""), "empty");
}

TEST(LogMask, AddressesLoseQueryAndFragment) {
  // The cut comes at the first "?" or "#": in the second case a "?" inside the fragment must not
  // leave "#frag" behind.
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/p/x?signature=abc#f", "https://h/p/x"},
      {"https://h/p/x#frag?not-a-query", "https://h/p/x"},
      {"http://h/p", "http://h/p"},
      {"", ""},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(strip_url_query(url), expected) << url;
}

TEST(LogMask, JsonIsMaskedAtAnyDepth) {
  // Expected texts list keys in alphabetical order, as nlohmann::json stores them. Below a secret
  // key, strings are masked through nested objects and arrays; a number is masked as text, so
  // 12345 becomes the string "1**5", while null stays null.
  struct Case {
    const char* label;
    json input;
    bool raw_response_secret;
    const char* expected;
  } cases[] = {
      {"nested secrets and addresses",
       json{{"secure_token", "0123"},
            {"nested", {{"Auth-Token", "zzzz"}, {"upload_url", "http://u/x?sig=1"}}},
            {"name", "plain"}},
       false,
       R"({"name":"plain","nested":{"Auth-Token":"z**z","upload_url":"http://u/x"},"secure_token":"0**3"})"},
      {"everything under a secret key", json{{"tokens", {{"a", "1234"}, {"b", json::array({"xy"})}}}}, {},
       R"({"tokens":{"a":"1**4","b":["x**y"]}})"},
      {"non-string secret", json{{"auth", 12345}, {"cookie", nullptr}}, false, R"({"auth":"1**5","cookie":null})"},
      {"arrays of objects", json::array({json{{"password", "pw"}}, "https://h/p?q"}), false,
       R"([{"password":"p**w"},"https://h/p"])"},
      {"one caller's extra key", json{{"raw_response", "auth_token=abcd"}, {"size", 3}}, true,
       R"({"raw_response":"a**d","size":3})"},
  };
  for (const auto& c : cases) {
    // The extra key makes raw_response secret for the call that names it; the text and the masked
    // value's dump must agree.
    if (c.raw_response_secret) {
      EXPECT_EQ(json_for_log(c.input, {"raw_response"}), c.expected) << c.label;
      EXPECT_EQ(mask_json_for_log(c.input, {"raw_response"}).dump(), c.expected) << c.label;
    } else {
      EXPECT_EQ(json_for_log(c.input), c.expected) << c.label;
      EXPECT_EQ(mask_json_for_log(c.input).dump(), c.expected) << c.label;
    }
  }
}

TEST(LogMask, BodiesForTheLog) {
  // A JSON body is shown with its secrets masked even though the flag is false. For text that is
  // not JSON, the flag decides between the text and its size, 10 bytes for "plain text".
  EXPECT_EQ(body_for_log(R"({"auth_token":"abcd","n":1})", false), R"({"auth_token":"a**d","n":1})");
  EXPECT_EQ(body_for_log("plain text", true), "plain text");
  EXPECT_EQ(body_for_log("plain text", false), "<10 bytes not shown>");
  EXPECT_EQ(body_for_log("", false), "");
}

}  // namespace
}  // namespace tidewell::test
