/*
 * Pins the exact sentences, offsets and output of the JSON reader and writer. Failure cases go
 * through parse_json as tables of input and expected message, compared whole because the text
 * reaches the peer unchanged. Success cases parse a text and write it back with json_text, or
 * build a JsonValue by hand for json_excerpt. No state passes between the tests.
 */
#include "speech/worker/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace speech::worker {
namespace {

// Gives the fault's message, or "read" when the text parses, so one comparison covers both
// outcomes. Only std::invalid_argument is caught; an exception of another type fails the test that
// called it.
std::string fault(std::string_view text) {
  try {
    parse_json(text);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "read";
}

TEST(JsonReader, FaultsAreFixedSentencesAtTheirByte) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "a value is missing at byte 0"},
      {"   ", "a value is missing at byte 3"},
      {"\xEF\xBB\xBF{}", "a value is not JSON at byte 0"},
      {" 1 2", "the JSON value ends and more follows at byte 3"},
      {"trueX", "the JSON value ends and more follows at byte 4"},
      {"[1,]", "a value is not JSON at byte 3"},
      {"[1 2]", "',' or ']' is missing at byte 3"},
      {R"({"a":1,"a":2})", "the member \"a\" appears twice at byte 10"},
      {R"({"a":1,"\u0061":2})", "the member \"a\" appears twice at byte 15"},
      {R"({"a" 1})", "':' is missing after a member's name at byte 5"},
      {R"({"a":1 "b":2})", "',' or '}' is missing at byte 7"},
      {R"({1:2})", "a member's name is missing at byte 1"},
      {"-", "a value is not JSON at byte 1"},
      {"1.", "a number's fraction has no digits at byte 2"},
      {"1e+", "a number's exponent has no digits at byte 3"},
      {"+1", "a value is not JSON at byte 0"},
      {"\"\\u00G0\"", "a \\u escape has a character that is not hexadecimal at byte 6"},
      {"\"\\u00\"", "a \\u escape is cut short at byte 3"},
      {"\"\\uDC00\"", "a \\u escape is the second half of a surrogate pair without the first at byte 7"},
      {"\"\\uD800x\"", "a \\u escape is the first half of a surrogate pair without the second at byte 7"},
      {"\"\\uD800\\u0041\"", "a surrogate pair's second half is not one at byte 13"},
      {"\"a\x1F\"", "a string holds a control character, which JSON writes as an escape at byte 2"},
      {"\"\\x\"", "a string has the escape \\x, which JSON does not have at byte 2"},
      {"\"abc", "a string is not closed at byte 4"},
      {"\"abc\\", "a string is not closed at byte 5"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(fault(text), message) << text;
}

TEST(JsonReader, NestingIsBoundedAt64) {
  EXPECT_EQ(fault(std::string(64, '[') + std::string(64, ']')), "read");
  // The brackets at bytes 0 to 63 are the 64 allowed levels, so the fault falls on the 65th, at
  // byte 64.
  EXPECT_EQ(fault(std::string(65, '[') + std::string(65, ']')), "the values nest more than 64 deep at byte 64");
}

TEST(JsonReader, BoundsStopTheParseAtTheFirstValuePastThem) {
  struct Case {
    std::string text;
    JsonBounds bounds;
    std::string outcome;
  };
  std::string bomb = "[0";
  for (int i = 1; i < 1000000; ++i) bomb += ",0";
  bomb += "]";
  // The values bound counts containers too: [0,0,0,0] is one array and four numbers, exactly 5. A
  // fifth zero, at byte 9, is the sixth value. The depth bound counts containers alone, so a
  // string inside two objects passes at depth 2 while an array there is refused at its bracket. A
  // text too long is reported at the byte bound itself.
  const Case cases[] = {
      {"[0,0,0,0]", {64, 5, 64}, "read"},
      {"[0,0,0,0,0]", {64, 5, 64}, "the text holds more than the 5 values it may at byte 9"},
      // A million values are refused at the sixth, before a tree of them is built.
      {bomb, {SIZE_MAX, 5, 64}, "the text holds more than the 5 values it may at byte 9"},
      {R"({"a":{"b":"c"}})", {64, 8, 2}, "read"},
      {R"({"a":{"b":[1]}})", {64, 8, 2}, "the values nest more than 2 deep at byte 10"},
      // The fixed nesting bound still holds when a caller asks for more.
      {std::string(65, '[') + std::string(65, ']'), {SIZE_MAX, SIZE_MAX, 100}, "the values nest more than 64 deep at byte 64"},
      {R"({"model":"x"})", {13, 8, 2}, "read"},
      {R"({"model":"xy"})", {13, 8, 2}, "the text is 14 bytes, more than the 13 it may be at byte 13"},
      {bomb, {4096, SIZE_MAX, 64}, "the text is " + std::to_string(bomb.size()) + " bytes, more than the 4096 it may be at byte 4096"},
  };
  for (const Case& c : cases) {
    std::string outcome = "read";
    try {
      parse_json(c.text, c.bounds);
    } catch (const std::invalid_argument& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome) << c.text.substr(0, 40);
  }
}

TEST(JsonReader, KeepsNumberTextsAndWritesCompactly) {
  EXPECT_EQ(json_text(parse_json(" { \"n\" : 1.50E+03 , \"z\":-0, \"s\":\"\\/\\b\\u00e9\\uD83D\\uDE00\xC3\xA9\", \"a\":[true,false,null] }\r")),
            "{\"n\":1.50E+03,\"z\":-0,\"s\":\"/\\u0008\xC3\xA9\xF0\x9F\x98\x80\xC3\xA9\",\"a\":[true,false,null]}");
  EXPECT_TRUE(parse_json("-0").is_integer());
  EXPECT_FALSE(parse_json("1e5").is_integer());
  // Digits inside a string do not make an integer; the kind counts as well as the text.
  EXPECT_FALSE(parse_json("\"7\"").is_integer());
  EXPECT_EQ(parse_json("[1]").find("a"), nullptr);
  // The text is a counted std::string, so a zero byte is content and does not end it.
  EXPECT_EQ(parse_json("\"\\u0000\"").text, std::string(1, '\0'));
}

TEST(JsonWriter, ExcerptsCutAtCharacterBoundaries) {
  JsonValue letters;
  letters.kind = JsonValue::string;
  letters.text = std::string(70, 'a');
  // The opening quote takes one of the 60 bytes, leaving 59 letters; the closing quote is lost to
  // the cut.
  EXPECT_EQ(json_excerpt(letters), "\"" + std::string(59, 'a') + "...");
  letters.text = std::string(58, 'a') + "\xC3\xA9" + "bbbb";  // byte 60 is the second byte of é
  EXPECT_EQ(json_excerpt(letters), "\"" + std::string(58, 'a') + "...");
  EXPECT_EQ(json_number(100.0), "100");
  EXPECT_EQ(json_number(0.1), "0.1");
  EXPECT_EQ(json_number(1e16), "10000000000000000");
  EXPECT_EQ(json_number(1e17), "1e+17");
  EXPECT_EQ(json_number(0.00001), "1e-05");
  EXPECT_EQ(json_number(std::nan("")), "null");
  // Only bytes below 0x20, the quote and the backslash are escaped; 0x7F and the UTF-8 bytes of é
  // pass through as they are.
  EXPECT_EQ(json_quote("a\t\"\\\x01\x7F\xC3\xA9"), "\"a\\t\\\"\\\\\\u0001\x7F\xC3\xA9\"");
}

}  // namespace
}  // namespace speech::worker
