/*
 * Exercises parsing, key lookup, field reading in both modes, markup escaping, the depth limit and
 * the salvaging of text with invalid bytes. Many cases run through Decode, which parses a text and
 * reads it into a Prefs whose defaults show whether a field was touched. Others drive ObjectReader
 * directly to see the list of mistyped paths, or build values in memory that no parse would let
 * through.
 */
#include "core/support/json.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace tovami::support {
namespace {

// The defaults differ from the values in the texts, so an untouched field can be told from a
// filled one.
struct Prefs {
  bool polish = false;
  std::string language = "en";
  int page = 5;
  double volume = 0.5;
  std::vector<std::string> terms;
  std::string nested_mode;
};

Err Decode(std::string_view text, Decoding mode, Prefs& p) {
  auto parsed = ParseJson(text);
  if (!parsed) return parsed.error();
  // The reader refers to the parsed value, which lives until Decode returns.
  ObjectReader r(*parsed, mode);
  r.Field("polish", p.polish);
  r.Field("language", p.language);
  r.Field("pageSize", p.page);
  // The lenient test gives "volume" as null and expects the 0.5 already there.
  r.Field("volume", p.volume);
  r.Field("terms", p.terms);
  // Strict mode applies inside "keyboard" too, since the nested reader takes over the mode.
  r.Object("keyboard", [&](ObjectReader& k) { k.Field("mode", p.nested_mode); });
  return r.Finish();
}

TEST(Json, LenientDecodingIgnoresUnknownKeysAndMatchesCaseInsensitively) {
  Prefs p;
  Err err = Decode(R"({"POLISH":true,"Language":"zh","pagesize":9,"extra":{"x":1},
                      "terms":["a","b"],"Keyboard":{"MODE":"fast","other":1},"volume":null})",
                   Decoding::kLenient, p);
  ASSERT_EQ(err, nullptr) << MessageOf(err);
  EXPECT_TRUE(p.polish);
  EXPECT_EQ(p.language, "zh");
  EXPECT_EQ(p.page, 9);
  EXPECT_EQ(p.volume, 0.5);  // null leaves the field alone
  EXPECT_EQ(p.terms, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.nested_mode, "fast");
}

TEST(Json, ExactKeyWinsOverCaseVariant) {
  auto parsed = ParseJson(R"({"Mode":"a","mode":"b"})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(FindKey(*parsed, "mode")->get<std::string>(), "b");
  // No key is exactly "MODE", so the folded scan decides; "Mode" comes first because 'M' sorts
  // before 'm'.
  EXPECT_EQ(FindKey(*parsed, "MODE")->get<std::string>(), "a");
  EXPECT_EQ(FindKey(*parsed, "none"), nullptr);
  // Folding covers letters beyond ASCII, here capital and small Greek.
  auto greek = ParseJson(R"({"ΣΟΦΙΑ":1})");
  EXPECT_NE(FindKey(*greek, "σοφια"), nullptr);
}

TEST(Json, WrongTypesAreReportedButOtherFieldsStillFill) {
  Prefs p;
  Err err = Decode(R"({"polish":"yes","language":"de","pageSize":2.5})", Decoding::kLenient, p);
  ASSERT_NE(err, nullptr);
  // The fractional pageSize is wrong as well, but the message names the field read first.
  EXPECT_EQ(MessageOf(err), "json field polish must be a boolean");
  EXPECT_EQ(p.language, "de");
  EXPECT_EQ(p.page, 5);
  Prefs q;
  // 4294967296 is 2^32: it fits the 64-bit read and is then refused by the narrowing to int.
  EXPECT_EQ(MessageOf(Decode(R"({"pageSize":4294967296})", Decoding::kLenient, q)),
            "json field pageSize must be a 32-bit integer");

  // 1e3 is a whole number by value, yet the parser stores it as floating point, so it counts as
  // mistyped for an int.
  auto parsed = ParseJson(R"({"polish":"yes","pageSize":1e3,"terms":[1],"keyboard":{"mode":7},"language":"fr"})");
  ASSERT_TRUE(parsed);
  Prefs r;
  ObjectReader reader(*parsed, Decoding::kLenient);
  reader.Field("polish", r.polish);
  reader.Field("pageSize", r.page);
  reader.Field("terms", r.terms);
  reader.Field("language", r.language);
  reader.Object("keyboard", [&](ObjectReader& k) { k.Field("mode", r.nested_mode); });
  // The paths follow the order of the Field calls, not that of the text, and the nested one
  // carries its parent's name.
  EXPECT_EQ(reader.Mistyped(), (std::vector<std::string>{"polish", "pageSize", "terms", "keyboard.mode"}));
  EXPECT_EQ(r.language, "fr");
}

TEST(Json, SafeDumpEscapesMarkupAndTheLineSeparators) {
  // The final \xC3 starts a two-byte sequence that never ends, so the dump has to replace it with
  // U+FFFD.
  nlohmann::ordered_json v = {{"b", "<a href=\"x\">&\xE2\x80\xA8\xE2\x80\xA9\xC3"}, {"a", 1}};
  const std::string text = SafeDump(v);
  EXPECT_EQ(text, R"({"b":"\u003ca href=\"x\"\u003e\u0026\u2028\u2029)" "\xEF\xBF\xBD" R"(","a":1})");
  // Parsing the escaped text gives the same string back, apart from the replaced byte.
  EXPECT_EQ(ParseJson(text)->at("b"), "<a href=\"x\">&\xE2\x80\xA8\xE2\x80\xA9\xEF\xBF\xBD");
  EXPECT_EQ(EscapeMarkup("{}"), "{}");
}

// Nested(2) gives [[1]]; with the object brackets it gives {"a":{"a":1}}.
std::string Nested(int depth, const char* open = "[", const char* close = "]") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += "1";
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(Json, NestingBeyondTheLimitIsRefused) {
  EXPECT_TRUE(ParseJson(Nested(kMaxJsonDepth)));
  EXPECT_TRUE(ParseOrderedJson(Nested(kMaxJsonDepth)));
  // The first depth is one past the limit; the large ones would overflow the call stack if any
  // step recursed before refusing.
  for (int depth : {kMaxJsonDepth + 1, 32000, 300000}) {
    for (auto* open : {"[", "{\"a\":"}) {
      std::string text = Nested(depth, open, std::string_view(open) == "[" ? "]" : "}");
      auto plain = ParseJson(text);
      ASSERT_FALSE(plain) << depth;
      EXPECT_TRUE(IsIn(plain.error(), *ErrJsonTooDeep()));
      EXPECT_EQ(MessageOf(plain.error()), "json nests too deep: more than 64 levels");
      EXPECT_FALSE(ParseOrderedJson(text));
    }
  }
  // A value built in memory is measured before it is copied.
  Json deep = 1;
  // Each round moves the value into a new array. A copy would recurse through all levels built so
  // far.
  for (int i = 0; i < 100000; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  EXPECT_FALSE(NestsWithin(deep));
  Json holder = Json::object();
  holder["v"] = std::move(deep);
  Json out;
  ObjectReader reader(holder, Decoding::kLenient);
  reader.Field("v", out);
  EXPECT_TRUE(IsIn(reader.Finish(), *ErrJsonTooDeep()));
  // The refused value was not copied, so out is still the null it began as.
  EXPECT_TRUE(out.is_null());
  EXPECT_TRUE(NestsWithin(*ParseJson(Nested(kMaxJsonDepth))));
}

TEST(Json, StrictDecodingRefusesUnknownKeysAndTrailingData) {
  Prefs p;
  EXPECT_EQ(MessageOf(Decode(R"({"polish":true,"surprise":1})", Decoding::kStrict, p)),
            "json object has unknown field surprise");
  EXPECT_EQ(MessageOf(Decode(R"({"keyboard":{"mode":"x","y":2}})", Decoding::kStrict, p)),
            "json keyboard has unknown field y");
  // A second value after the first is already a syntax error to the parser, whatever the mode;
  // trailing spaces are not.
  EXPECT_EQ(MessageOf(Decode(R"({"polish":true} {"polish":false})", Decoding::kStrict, p)), "invalid json");
  EXPECT_EQ(Decode(R"({"polish":true}  )", Decoding::kStrict, p), nullptr);
  // Five bytes against a limit of three: the size is refused before any parsing.
  EXPECT_FALSE(ParseJson("[1,2]", 3));
}

}  // namespace
}  // namespace tovami::support

namespace tovami::support {
namespace {

// Text that is not UTF-8 costs only the member or record that holds it.
TEST(Json, InvalidTextDropsOnlyTheMemberOrRecordHoldingIt) {
  // In the second case the array loses the bad string and the whole object around the bad "r",
  // while the object "o" loses only the member with the bad key. The last case holds valid
  // non-ASCII text and must lose nothing.
  struct Case {
    std::string text;
    std::string kept;  // the value left, compact
    std::vector<std::string> dropped;
  } cases[] = {
      {"{\"a\":\"x\xff\",\"b\":1}", R"({"b":1})", {"a"}},
      {"{\"o\":{\"k\xc3\":1,\"s\":\"ok\"},\"b\":[\"p\",\"q\xfe\",{\"r\":\"\xc0\"},3]}", R"({"b":["p",3],"o":{"s":"ok"}})",
       {"b[1]", "b[2]", "o.k\xEF\xBF\xBD"}},
      {"[{\"id\":1},{\"id\":2,\"t\":\"\xff\"},{\"id\":3}]", R"([{"id":1},{"id":3}])", {"[1]"}},
      {R"({"valid":"é"})", R"({"valid":"é"})", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> dropped;
    auto got = ParseJsonDroppingInvalidText(c.text, dropped);
    ASSERT_TRUE(got) << c.kept;
    EXPECT_EQ(got->dump(), c.kept);
    // Sorted so that the expectation does not depend on the order in which the value is walked.
    std::sort(dropped.begin(), dropped.end());
    EXPECT_EQ(dropped, c.dropped) << c.kept;
  }
  // Any other fault fails as it would anyway, and so does a text already holding the marker
  // the repair stands on.
  for (std::string bad : {std::string("{\"a\":\"\xff\""), std::string("{\"a\":\"\xff\"} x"),
                          std::string("{\"a\":\"\xef\xb7\x90\",\"b\":\"\xff\"}"),
                          std::string(100, '[') + "\"\xff\"" + std::string(100, ']')}) {
    // In turn: an unclosed object, trailing data, a text with the marker already in it, and 100
    // levels of arrays. The list stays empty because paths are added only after the marked text
    // has parsed.
    std::vector<std::string> dropped;
    EXPECT_FALSE(ParseJsonDroppingInvalidText(bad, dropped));
    EXPECT_TRUE(dropped.empty());
  }
  std::vector<std::string> dropped;
  // The text is five bytes long, one over the cap given.
  EXPECT_FALSE(ParseJsonDroppingInvalidText("[\"\xff\"]", dropped, 4));  // over the size cap
  auto ordered = ParseOrderedJsonDroppingInvalidText("{\"z\":1,\"y\":\"\xff\",\"a\":2}", dropped);
  ASSERT_TRUE(ordered);
  // "z" still stands before "a", so document order survives the removal of "y".
  EXPECT_EQ(ordered->dump(), R"({"z":1,"a":2})");
}

}  // namespace
}  // namespace tovami::support
