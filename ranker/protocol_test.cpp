/*
 * Tests the request reader, the validator and the reply formatting. Reader and validator are
 * tested apart: one list of lines must fail to read, while the validation cases must all read and
 * differ only in whether their bounds hold. Most validation cases are made by editing one of two
 * valid requests, so that each shows the effect of a small change. Score formatting is compared
 * with fixed texts and then, for random values, with the digits that a Python script prints, which
 * needs a working interpreter and a shell.
 */
#include "ranker/protocol.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace tovami::ranker {
namespace {

// A valid pick request that other cases edit by text replacement, so its exact spelling and
// spacing matter to them.
const std::string kPick =
    R"({"session":"s","input":"ni","before":"","candidates":[{"id":"1","text":"你","source":"","start":0,"end":2}]})";

std::string as_line(std::string body) { return body + "\n"; }

// Changes the first match only. A pattern that is not found fails the test, so a case cannot
// silently run on the unedited text.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

// Covers faults of syntax, encoding, keys and types. Among them are lone surrogates, written as
// escapes and as raw bytes, a raw tab inside a string, and offsets written as 1.0 or 1e0, which
// have a whole value but are not unsigned integers.
TEST(RequestReader, UnreadableLines) {
  const std::string cand = R"({"id":"1","text":"你","source":"","start":0,"end":2})";
  const char* unreadable[] = {
      "",
      "\n",
      "{}\n",  // no before
      R"({"session":"s","input":"ni","candidates":[]})",
      R"({"before":"","revision":1})",
      R"({"before":"","before":""})",
      R"({"before":"","score":null})",
      R"({"before":"","score":1})",
      R"({"before":null})",
      R"({"before":"","session":null})",
      R"({"before":""} {"before":""})",
      R"({"before":""},)",
      "\xEF\xBB\xBF{\"before\":\"\"}",
      R"({"before":"\ud800"})",
      R"({"before":"\udc00\ud800"})",
      "{\"before\":\"\xC3\"}",
      "{\"before\":\"\xED\xA0\x80\"}",
      "{\"before\":\"a\tb\"}",
      R"({"before":"",/*c*/"score":true})",
      R"({"before":"","texts":[1]})",
      R"({"before":"","candidates":[{"id":"1","text":"a","start":0,"end":2}]})",
      R"({"before":"","candidates":[{"id":"1","text":"a","source":"","start":1.0,"end":2}]})",
      R"({"before":"","candidates":[{"id":"1","text":"a","source":"","start":-1,"end":2}]})",
      R"({"before":"","candidates":[{"id":"1","text":"a","source":"","start":1e0,"end":2}]})",
      R"({"before":"","candidates":[{"id":"1","text":"a","source":"","start":18446744073709551616,"end":2}]})",
      R"({"before":"","candidates":[{"id":"1","text":"a","source":"","start":0,"end":2,"revision":3}]})",
      R"({"before":"","candidates":[{"id":"1","id":"1","text":"a","source":"","start":0,"end":2}]})",
      R"(["",""])",
  };
  for (const char* line : unreadable) {
    EXPECT_FALSE(read_request(as_line(line))) << line;
  }
  // Blanks before the value and a CR LF after it are allowed, and a pair of surrogate escapes
  // joins into one character.
  auto r = read_request(" \t{\"before\":\"\\u4f60\\ud83d\\ude00\",\"score\":false}\r\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->before, "你😀");
  // The largest 64-bit value still reads, while the list above refuses the number one higher. This
  // start lies far beyond the end, which is left for validate_request to refuse.
  auto c = read_request(as_line(replace(kPick, "\"start\":0", "\"start\":18446744073709551615")));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->candidates[0].start, 18446744073709551615u);
}

// Limits are tested in pairs where possible, the last accepted size next to the first refused one,
// such as 27 and 28 candidates or 2048 and 2049 bytes of after.
TEST(RequestReader, Validation) {
  const std::string score = R"({"score":true,"before":"","texts":["a"]})";
  // A case that cannot be read fails the test even if it is listed as invalid, so a typing mistake
  // in a body cannot pass for a refusal by the validator.
  auto valid = [](const std::string& body) {
    auto r = read_request(as_line(body));
    EXPECT_TRUE(r) << body << ": " << (r ? "" : r.error());
    return r && validate_request(*r);
  };
  auto repeat = [](const std::string& unit, std::size_t n, const std::string& sep = "") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? sep : "") + unit;
    return out;
  };
  // All copies share the id "1", so the accepted case of 27 also shows that equal ids are not
  // refused.
  auto cands = [&](std::size_t n) {
    const std::string list = repeat(R"({"id":"1","text":"你","source":"","start":0,"end":2})", n, ",");
    return replace(kPick, R"([{"id":"1","text":"你","source":"","start":0,"end":2}])",
                   std::string("[").append(list).append("]"));
  };
  auto texts = [&](std::size_t n) {
    return replace(score, R"(["a"])", std::string("[").append(repeat("\"a\"", n, ",")).append("]"));
  };
  // The cases on character boundaries rest on byte positions: "你" takes three bytes, so end 3 is
  // accepted and end 2 cuts it. In "a你" it begins at byte 1, so start 1 is accepted and start 2 is
  // not.
  struct Case {
    std::string body;
    bool valid;
  } cases[] = {
      {kPick, true},
      {score, true},
      {replace(kPick, "\"before\":\"\"", "\"before\":\"\",\"after\":\"\",\"texts\":[]"), true},
      {replace(kPick, "\"before\":\"\"", "\"after\":\"x\",\"before\":\"\""), false},
      {replace(kPick, "\"before\":\"\"", "\"texts\":[\"a\"],\"before\":\"\""), false},
      {replace(score, "\"before\"", "\"session\":\"\",\"input\":\"\",\"candidates\":[],\"before\""), true},
      {replace(score, "\"before\"", "\"session\":\"s\",\"before\""), false},
      {replace(score, "\"before\"", "\"after\":\"" + std::string(2048, 'a') + "\",\"before\""), true},
      {replace(score, "\"before\"", "\"after\":\"" + std::string(2049, 'a') + "\",\"before\""), false},
      {cands(27), true},
      {cands(28), false},
      {replace(kPick, "\"candidates\":[{\"id\":\"1\",\"text\":\"你\",\"source\":\"\",\"start\":0,\"end\":2}]", "\"candidates\":[]"), false},
      {texts(28), true},
      {texts(29), false},
      {replace(score, "[\"a\"]", "[\"\"]"), false},
      {replace(score, "[\"a\"]", "[\"" + std::string(256, 'a') + "\"]"), true},
      {replace(score, "[\"a\"]", "[\"" + std::string(257, 'a') + "\"]"), false},
      {replace(kPick, "\"s\"", "\"" + std::string(128, 's') + "\""), true},
      {replace(kPick, "\"s\"", "\"" + std::string(129, 's') + "\""), false},
      {replace(kPick, "\"session\":\"s\",", ""), false},
      {replace(kPick, "\"ni\"", "\"" + std::string(257, 'n') + "\""), false},
      // 682 escaped CJK characters are 2046 bytes; two more ASCII bytes make 2048.
      {replace(kPick, "\"before\":\"\"", "\"before\":\"" + repeat("\\u4f60", 682) + "ab\""), true},
      {replace(kPick, "\"before\":\"\"", "\"before\":\"" + repeat("\\u4f60", 682) + "abc\""), false},
      {replace(kPick, "\"id\":\"1\"", "\"id\":\"\""), false},
      {replace(kPick, "\"id\":\"1\"", "\"id\":\"" + std::string(64, 'i') + "\""), true},
      {replace(kPick, "\"id\":\"1\"", "\"id\":\"" + std::string(65, 'i') + "\""), false},
      {replace(kPick, "\"source\":\"\"", "\"source\":\"" + std::string(65, 'x') + "\""), false},
      {replace(kPick, "\"start\":0", "\"start\":2"), false},
      {replace(kPick, "\"end\":2", "\"end\":3"), false},
      // Offsets inside a multi-byte character of the input.
      {replace(replace(kPick, "\"ni\"", "\"你\""), "\"end\":2", "\"end\":3"), true},
      {replace(replace(kPick, "\"ni\"", "\"你\""), "\"end\":2", "\"end\":2"), false},
      {replace(replace(replace(kPick, "\"ni\"", "\"a你\""), "\"end\":2", "\"end\":4"), "\"start\":0", "\"start\":2"), false},
      {replace(replace(replace(kPick, "\"ni\"", "\"a你\""), "\"end\":2", "\"end\":4"), "\"start\":0", "\"start\":1"), true},
  };
  // Bodies can run to thousands of bytes, so the failure message shows only the beginning.
  for (const auto& c : cases) EXPECT_EQ(valid(c.body), c.valid) << c.body.substr(0, 200);
}

// Byte 0x7F and the Chinese character must come through unescaped, as only bytes below 0x20, the
// quote and the backslash are escaped.
TEST(Replies, EscapesAndScoreDigits) {
  EXPECT_EQ(pick_reply("a\"b\\c\x01\x1f\b\t\n\f\r\x7f你"),
            "{\"pick\":\"a\\\"b\\\\c\\u0001\\u001f\\b\\t\\n\\f\\r\x7f你\"}");
  // The values reach each layout: 100 needs added zeros, 123.456 a point among its digits, 0.0625
  // zeros after the point. The nearest float to 1e-5 lies just below it, at exponent -6, and so is
  // written in scientific form.
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {0.0f, "0.0"},          {-0.0f, "-0.0"},       {-12.5f, "-12.5"},
      {100.0f, "100.0"},      {3.0f, "3.0"},         {0.5f, "0.5"},
      {-3.2f, "-3.200000047683716"},                 {1e-6f, "9.999999974752427e-7"},
      {1e16f, "1.0000000272564224e+16"},             {0.0001234f, "0.00012339999375399202"},
      {123.456f, "123.45600128173828"},              {1e15f, "999999986991104.0"},
      {1e-5f, "9.999999747378752e-6"},               {0x1p-4f, "0.0625"},
      {0x1p-20f, "9.5367431640625e-7"},              {0x1p60f, "1.152921504606847e+18"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_score(c.value), c.text) << c.value;
  }
  EXPECT_EQ(scores_reply({-1.5f, 2.0f}), "{\"scores\":[-1.5,2.0]}");
}

// The digits and exponent of a decimal text, without layout.
std::pair<std::string, int> digits(std::string text) {
  // The sign is dropped here; the comparison through strtod in the test below covers it.
  if (!text.empty() && text[0] == '-') text.erase(0, 1);
  int exponent = 0;
  if (auto e = text.find_first_of("eE"); e != std::string::npos) {
    exponent = std::stoi(text.substr(e + 1));
    text.erase(e);
  }
  std::string digits;
  int point = -1;
  for (char c : text) {
    if (c == '.') point = static_cast<int>(digits.size());
    else digits.push_back(c);
  }
  if (point < 0) point = static_cast<int>(digits.size());
  // Each leading zero removed moves the point one place left. "0.0625" gives digits 00625 with the
  // point at 1, then 625 with the point at -1.
  std::size_t lead = 0;
  while (lead + 1 < digits.size() && digits[lead] == '0') ++lead;
  digits.erase(0, lead);
  point -= static_cast<int>(lead);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The exponent returned is that of the first remaining digit, so "0.0625" and "6.25e-2" both
  // give 625 and -2.
  return {digits, exponent + point - 1};
}

// Only digits and exponent are compared, because the layouts differ: Python writes e-07 where
// format_score writes e-7.
TEST(Replies, ScoreDigitsAgreeWithPythonRepr) {
  // The fixed seed makes the engine yield the same sequence on every run.
  std::mt19937 rng(5);
  // Besides values near the changes of layout, the list holds one close to the largest float and
  // one that rounds to the smallest subnormal.
  std::vector<float> values = {-3.2f, 1e-6f, 1e16f, 123.456f, 0.5f, 1e-5f, 1e15f, 3.4e38f, 1e-45f};
  std::uniform_real_distribution<float> mantissa(1.0f, 10.0f);
  // Exponents from -12 to 18 fall on both sides of the plain range, so random values reach both
  // notations.
  std::uniform_int_distribution<int> exponent(-12, 18);
  for (int i = 0; i < 300; ++i) {
    values.push_back(-mantissa(rng) * std::pow(10.0f, static_cast<float>(exponent(rng))));
  }
  testsupport::TempDir temp("ranker-repr");
  const std::filesystem::path dir = temp.Path();
  const auto in = (dir / "in.json").string();
  const auto out = (dir / "out.json").string();
  // format_score widens to double before choosing digits, and a Python float is a double, so both
  // sides must start from the same widened value.
  std::vector<double> widened(values.begin(), values.end());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(in) << nlohmann::json{{"repr", widened}}.dump();
  const std::string command = std::string(TOVAMI_PYTHON) + " '" + TOVAMI_SOURCE_DIR +
                              "/ranker/testing/reference.py' < '" + in + "' > '" + out + "'";
  // Stops the test here, as without a successful run there may be no output to parse.
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto repr = nlohmann::json::parse(testsupport::ReadFile(out))["repr"];
  ASSERT_EQ(repr.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string ours = format_score(values[i]);
    const std::string theirs = repr[i].get<std::string>();
    EXPECT_EQ(digits(ours), digits(theirs)) << ours << " vs " << theirs;
    // Exact equality is intended: the text must read back to the same double, sign included.
    EXPECT_EQ(std::strtod(ours.c_str(), nullptr), static_cast<double>(values[i])) << ours;
  }
}

}  // namespace
}  // namespace tovami::ranker
