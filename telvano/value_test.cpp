/*
 * Pins down the JSON layer: how values are merged, written, decoded and read when members are
 * missing or mistyped. Most tests compare literal inputs with literal results, so a change in
 * escaping or number form shows up as a text difference. The number test takes its expected text
 * from a `node` process started through the shell, so it needs that program on the path.
 */
#include "telvano/value.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>

namespace tovami::telvano {
namespace {

TEST(Value, DeepMergeMergesObjectsAndReplacesTheRest) {
  Json base = Json::parse(R"({"a":{"x":1,"y":2},"c":1,"s":"str","n":5})");
  Json overlay = Json::parse(R"({"a":{"y":3},"b":4,"s":{"k":1},"n":null})");
  // Copies taken before the merge, so the checks below can show that neither input was changed.
  Json kept_base = base, kept_overlay = overlay;
  Json merged = DeepMerge(base, overlay);
  EXPECT_EQ(JsonText(merged), R"({"a":{"x":1,"y":3},"b":4,"c":1,"n":null,"s":{"k":1}})");
  // Writes into a nested object of the result; if the merge shared it with `base`, the comparison
  // with `kept_base` would fail.
  merged["a"]["x"] = 9;
  EXPECT_EQ(base, kept_base);
  EXPECT_EQ(overlay, kept_overlay);
  // Two null inputs still give an object, so callers can add members to the result.
  EXPECT_EQ(JsonText(DeepMerge(Json(), Json())), "{}");
}

TEST(Value, JsonTextIsCompactSortedAndEscaped) {
  struct Case {
    Json value;
    std::string want;
  };
  // The number rows sit on both sides of the exponent limits: 1e20 is written out in full and 1e21
  // is not, 1e-6 is a plain fraction and 1e-7 is not. Infinity has no JSON form and gives an empty
  // text.
  std::vector<Case> cases = {
      {Json::parse(R"({"b":1,"a":[true,null,"x"]})"), R"({"a":[true,null,"x"],"b":1})"},
      {Json("<a & b>"), R"("\u003ca \u0026 b\u003e")"},
      {Json("line\u2028para\u2029"), R"("line\u2028para\u2029")"},
      {Json(std::string("bad \xff byte")), "\"bad \xEF\xBF\xBD byte\""},
      {Json("tab\tnl\n\x01"), R"("tab\tnl\n\u0001")"},
      {Json(7.0), "7"},
      {Json(0.1), "0.1"},
      {Json(1e21), "1e+21"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e-6), "0.000001"},
      {Json(1e-7), "1e-7"},
      {Json(-1.5e-9), "-1.5e-9"},
      {Json(std::numeric_limits<double>::infinity()), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonText(c.value), c.want) << c.want;
}

TEST(Value, NumberTextMatchesNodeJsonStringify) {
  // A fixed seed, so the generator yields the same sequence on each run.
  std::mt19937_64 gen(7);
  std::vector<double> values = {0.5, 1, 123456789, 1e21, 1e20, 9.999999999999999e20, 1e-6, 9.99e-7, 1e-7, 5e-324,
                                1.7976931348623157e308, 0.1 + 0.2, 100, 1.25e15, 123.456, -42.5, 2.5e-5};
  for (int i = 0; i < 300; ++i) {
    uint64_t bits = gen();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Infinities and NaN are left out because printf writes them as words that are not JavaScript
    // number literals.
    if (std::isfinite(d) && d != 0) values.push_back(d);
    // An integer below 1000000 scaled by a power of two from -60 to 59, which adds values of
    // everyday size to the random bit patterns.
    values.push_back(std::ldexp(static_cast<double>(gen() % 1000000), static_cast<int>(gen() % 120) - 60));
  }
  std::ostringstream js;
  js << "const v=[";
  for (double d : values) {
    // Seventeen significant digits identify a double exactly, so node reads back the same value
    // that JsonText is given.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    js << buf << ",";
  }
  js << "];for(const x of v)console.log(JSON.stringify(x));";
  std::string cmd = "node -e '" + js.str() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // A non-zero status means that node could not be started or failed; its output would then prove
  // nothing.
  ASSERT_EQ(pclose(p), 0);
  std::istringstream lines(out);
  std::string line;
  std::size_t i = 0;
  for (; std::getline(lines, line) && i < values.size(); ++i) EXPECT_EQ(JsonText(Json(values[i])), line) << values[i];
  // Catches output that ends early, which the loop alone would accept.
  EXPECT_EQ(i, values.size());
}

TEST(Value, LenientDecoderKeepsLastKeyReplacesBadUtf8AndReadsDoubles) {
  auto v = DecodeJson("{\"a\":1,\"a\":2,\"s\":\"x\xC3\",\"big\":12345678901234567890}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["a"], 2);
  EXPECT_TRUE((*v)["a"].is_number_float());
  EXPECT_EQ((*v)["s"], "x\xEF\xBF\xBD");
  // 12345678901234567890 fits an unsigned 64-bit integer, which the library's own parser would
  // keep as an integer; here it must be a double.
  EXPECT_TRUE((*v)["big"].is_number_float());
  EXPECT_FALSE(DecodeJson("{\"a\":").has_value());
  EXPECT_FALSE(DecodeJson("{} x").has_value());
}

TEST(Value, DecoderRefusesNestingTooDeep) {
  // Alternates lists and objects inside one outer object, so `depth` 2 gives
  // {"choices":[{"a":1}]}, three levels in all. Closing runs backwards to pair each bracket with
  // its opener.
  auto nested = [](int depth) {
    std::string s = "{\"choices\":";
    for (int i = 0; i < depth; ++i) s += i % 2 ? "{\"a\":" : "[";
    s += "1";
    for (int i = depth - 1; i >= 0; --i) s += i % 2 ? "}" : "]";
    return s + "}";
  };
  auto fine = DecodeJson(nested(60));
  ASSERT_TRUE(fine);
  EXPECT_TRUE((*fine)["choices"][0]["a"][0]["a"].is_array());
  for (int depth : {100, 128000}) {
    auto deep = DecodeJson(nested(depth));
    ASSERT_FALSE(deep) << depth;
    EXPECT_EQ(support::MessageOf(deep.error()), "json nests too deep: more than 64 levels");
  }
}

TEST(Value, NumTruncatesNumbersAndIgnoresTheRest) {
  struct Case {
    Json v;
    int64_t want;
  };
  for (const auto& c : std::vector<Case>{{Json(7.0), 7},
                                         {Json(3.9), 3},
                                         {Json(-3.9), -3},
                                         {Json("7"), 0},
                                         {Json(true), 0},
                                         {Json(), 0},
                                         {Json(1e30), std::numeric_limits<int64_t>::max()},
                                         {Json(-1e30), std::numeric_limits<int64_t>::min()},
                                         {Json::array(), 0}}) {
    EXPECT_EQ(Num(c.v), c.want) << c.v.dump();
  }
}

TEST(Value, NonEmptyAndMemberReaders) {
  // Zero and a list holding only zero count as set; emptiness is about the value's kind and size,
  // not its meaning.
  for (const char* empty : {"null", "false", "\"\"", "[]", "{}"}) EXPECT_FALSE(NonEmpty(Json::parse(empty))) << empty;
  for (const char* full : {"0", "true", "\"x\"", "[0]", "{\"a\":null}"}) EXPECT_TRUE(NonEmpty(Json::parse(full))) << full;
  EXPECT_FALSE(NonEmpty(nullptr));
  // Each member has the wrong type for the reader applied to it below.
  Json o = Json::parse(R"({"s":1,"o":[],"a":{}})");
  EXPECT_EQ(Str(o, "s"), "");
  EXPECT_TRUE(Obj(o, "o").is_object());
  EXPECT_TRUE(Arr(o, "a").is_array());
}

}  // namespace
}  // namespace tovami::telvano
