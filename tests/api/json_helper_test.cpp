/*
 * Checks typed reads from a JSON object and a parser that reports failure by its return value.
 * Each case opens a LogCapture before the call, so the log counts as much as the result: a missing
 * key or an empty text is silent, while a wrong type or a syntax error writes exactly one ERROR
 * line. Failed reads return the caller's default. Failed parses return false, and what they do to
 * the output depends on the kind of failure.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/json_helper.h"
#include "support/log_capture.h"

namespace {

using tidewell::get_json_value;
using tidewell::json;
using tidewell::json_safe_parse;
using tidewell::test::LogCapture;

// The numbers reach the edges of the conversions: 5368709120 needs more than 32 bits,
// 18446744073709551615 is the largest unsigned 64-bit value, and 3.9 and -3.9 become 3 and -3, so
// fractions are cut toward zero, not rounded.
TEST(GetJsonValue, ReadsMembersOfEachType) {
  LogCapture capture;
  const json object = json::parse(
      R"({"name":"a b.txt","size":5368709120,"neg":-7,"frac":3.9,"negfrac":-3.9,
          "expires":18446744073709551615,"flag":true})");
  EXPECT_EQ(get_json_value<std::string>(object, "name", "x"), "a b.txt");
  EXPECT_EQ(get_json_value<long long>(object, "size", 0), 5368709120LL);
  EXPECT_EQ(get_json_value<long long>(object, "neg", 0), -7);
  EXPECT_EQ(get_json_value<long long>(object, "frac", 0), 3);
  EXPECT_EQ(get_json_value<long long>(object, "negfrac", 0), -3);
  EXPECT_EQ(get_json_value<unsigned long long>(object, "expires", 0), 18446744073709551615ULL);
  EXPECT_EQ(get_json_value<unsigned long long>(object, "size", 0), 5368709120ULL);
  EXPECT_TRUE(get_json_value<bool>(object, "flag", false));
  // A missing key gives the default and no line.
  EXPECT_EQ(get_json_value<std::string>(object, "missing", "dflt"), "dflt");
  EXPECT_EQ(get_json_value<long long>(object, "missing", 42), 42);
  EXPECT_TRUE(capture.lines().empty()) << capture.dump();
}

TEST(GetJsonValue, NotAnObjectGivesTheDefaultAndOneLine) {
  struct Case {
    json value;
    std::string line;
  };
  // The message starts with the compact dump of the value itself, so the string "str" keeps its
  // quotes in the log line.
  for (const Case& c : {Case{json(), "null is not object"}, Case{json::array({1, "a"}), R"([1,"a"] is not object)"},
                        Case{json("str"), R"("str" is not object)"}}) {
    LogCapture capture;
    EXPECT_EQ(get_json_value<long long>(c.value, "any", 9), 9);
    ASSERT_EQ(capture.lines().size(), 1u) << capture.dump();
    EXPECT_EQ(capture.lines()[0].message, c.line);
    EXPECT_EQ(capture.lines()[0].level, "ERROR");
  }
}

TEST(GetJsonValue, MemberOfAnotherTypeLogsTheConversionErrorAndGivesTheDefault) {
  const json object = json::parse(R"({"null":null,"one":1,"yes":true,"text":"12","list":[]})");
  // The callable hides the type being read, so reads of strings, booleans and integers fit in one
  // table; nothing is read until the loop calls it.
  struct Case {
    std::function<bool()> read_gives_default;
    std::string line;
  };
  // Several defaults differ from what a loose conversion would give: true read as long long gives
  // 5, not 1, and the number 1 read as bool gives false, not true.
  const std::vector<Case> cases = {
      {[&] { return get_json_value<std::string>(object, "null", "d") == "d"; },
       "[json.exception.type_error.302] type must be string, but is null"},
      {[&] { return get_json_value<bool>(object, "one", false) == false; },
       "[json.exception.type_error.302] type must be boolean, but is number"},
      {[&] { return get_json_value<long long>(object, "yes", 5) == 5; },
       "[json.exception.type_error.302] type must be number, but is boolean"},
      {[&] { return get_json_value<unsigned long long>(object, "yes", 0) == 0; },
       "[json.exception.type_error.302] type must be number, but is boolean"},
      {[&] { return get_json_value<long long>(object, "text", 0) == 0; },
       "[json.exception.type_error.302] type must be number, but is string"},
      {[&] { return get_json_value<std::string>(object, "list", "") == ""; },
       "[json.exception.type_error.302] type must be string, but is array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture capture;
    EXPECT_TRUE(c.read_gives_default());
    ASSERT_EQ(capture.lines().size(), 1u) << capture.dump();
    EXPECT_EQ(capture.lines()[0].message, c.line);
    EXPECT_EQ(capture.lines()[0].level, "ERROR");
  }
}

TEST(JsonSafeParse, ParsesWholeTexts) {
  LogCapture capture;
  json out;
  EXPECT_TRUE(json_safe_parse(R"({"share_token":"t","list":[1,2]})", out));
  EXPECT_EQ(out, json({{"share_token", "t"}, {"list", {1, 2}}}));
  EXPECT_TRUE(json_safe_parse("17", out));
  EXPECT_EQ(out, json(17));
  EXPECT_TRUE(capture.lines().empty()) << capture.dump();
}

TEST(JsonSafeParse, EmptyOrNullTextFailsSilentlyAndLeavesTheValue) {
  LogCapture capture;
  json out = {{"kept", true}};
  EXPECT_FALSE(json_safe_parse(nullptr, out));
  EXPECT_FALSE(json_safe_parse("", out));
  EXPECT_EQ(out, json({{"kept", true}}));
  EXPECT_TRUE(capture.lines().empty()) << capture.dump();
}

TEST(JsonSafeParse, SyntaxErrorsLogTheWholeText) {
  for (const std::string text : {R"({"a":1} tail)", "{\"a\":", "// comment\n{}", "{'a':1}"}) {
    SCOPED_TRACE(text);
    LogCapture capture;
    // Starting from an empty object shows that a syntax error overwrites the output, whereas empty
    // or null text leaves it alone.
    json out = json::object();
    EXPECT_FALSE(json_safe_parse(text.c_str(), out));
    EXPECT_TRUE(out.is_discarded());
    ASSERT_EQ(capture.lines().size(), 1u) << capture.dump();
    EXPECT_EQ(capture.lines()[0].message, "illegal json string : " + text);
    EXPECT_EQ(capture.lines()[0].level, "ERROR");
  }
}

}  // namespace
