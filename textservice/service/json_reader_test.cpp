/*
 * Checks the strict reader through whole documents, through real files and through its UTF-8 and
 * UTF-16 conversions. The limits on depth, value count and size are each tried at the last
 * accepted input and at the first refused one, so moving a limit by one breaks a test.
 */
#include "textservice/service/json_reader.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tovami::textservice {
namespace {

bool parses(const std::string& s) {
  Json j;
  return JsonReader(s).read(j);
}

// nested(2) is "[[0]]": the number lies one level deeper than the innermost array, and that level
// is what the depth limit meets.
std::string nested(int depth) { return std::string(depth, '[') + "0" + std::string(depth, ']'); }

TEST(JsonReader, AcceptsAndRefusesTheEdgeCases) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"{}", true},
      {"[]", true},
      {"{ \t\r\n}", true},
      {"[ ]", true},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"{\"a\":1,\"a\":2}", false},
      {"-1", false},
      {"1.5", false},
      {"1e3", false},
      {"01", false},
      {"0", true},
      {"18446744073709551615", true},
      {"18446744073709551616", false},
      {"\"a\tb\"", false},
      {"\"a\\tb\"", true},
      {"\"\\ud83d\\ude00\"", true},
      {"\"\\ude00\"", false},
      {"\"\\ud83d\"", false},
      {"\"\\ud83dx\"", false},
      {"\"\xff\"", false},
      {"\"\xc3\xa9\"", true},
      {"\xef\xbb\xbf{}", false},
      {nested(16), true},
      {nested(17), false},
      {"{} \n", true},
      {"{}x", false},
      {"tru", false},
      {"null", true},
      {"\"\\x\"", false},
      {"\"\\u12g4\"", false},
      {"\"\\u0000\"", true},
      {"", false},
  };
  // The text is printed with a failure, as the loop gives every case the same source position.
  for (const Case& c : cases) EXPECT_EQ(parses(c.text), c.ok) << c.text;
}

TEST(JsonReader, BuildsTheTreeAndLeavesTheOutputAloneOnFailure) {
  Json j;
  ASSERT_TRUE(JsonReader(R"({"b":[true,null,7],"a":"\u00e9\ud83d\ude00"})").read(j));
  ASSERT_EQ(j.kind, Json::Kind::object);
  EXPECT_EQ(j.get(u"a")->string, u"\u00e9\U0001F600");
  const Json* b = j.get(u"b");
  ASSERT_EQ(b->items.size(), 3u);
  EXPECT_TRUE(b->items[0].boolean);
  EXPECT_EQ(b->items[1].kind, Json::Kind::null);
  EXPECT_EQ(b->items[2].number, 7u);
  EXPECT_EQ(j.get(u"missing"), nullptr);
  // The input breaks off after one item has been parsed, so a reader that filled `j` directly
  // would have turned it into an array.
  EXPECT_FALSE(JsonReader("[1,").read(j));
  EXPECT_EQ(j.kind, Json::Kind::object);
}

TEST(JsonReader, CountsValuesPerDocument) {
  std::string under = "[" + std::string(19999 * 2 - 1, ',') + "]";
  // The commas fill indexes 1 to 39,997; every odd one becomes a zero, which leaves 19,999 zeros
  // with single commas between them.
  for (std::size_t i = 1; i < under.size() - 1; i += 2) under[i] = '0';
  // 19,999 numbers and the array: 20,000 values.
  EXPECT_TRUE(parses(under));
  std::string over = under;
  // One more number makes 20,001 values, still well-formed, so only the count can refuse it.
  over.insert(1, "0,");
  EXPECT_FALSE(parses(over));
}

TEST(JsonReader, RefusesOversizeInput) {
  // The two quotes bring the string to exactly the size limit. The added space would be harmless
  // trailing whitespace in a shorter text.
  std::string big = "\"" + std::string(4194304 - 2, 'a') + "\"";
  EXPECT_TRUE(parses(big));
  EXPECT_FALSE(parses(big + " "));
}

TEST(JsonReader, ReadsOnlyPlainFiles) {
  testsupport::TempDir temp("tovami-json");
  std::filesystem::path dir = temp.Path();
  // The stream is a temporary, closed at the end of its statement, so the bytes are written out
  // before the path is returned.
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  Json j;
  EXPECT_TRUE(readJsonFile(write("ok.json", "{\"a\":1}"), j));
  EXPECT_FALSE(readJsonFile(write("empty.json", ""), j));
  EXPECT_FALSE(readJsonFile(dir.string(), j));
  // The link leads to the file accepted above, so its refusal is due to the link and not to the
  // content.
  std::filesystem::create_symlink(dir / "ok.json", dir / "link.json");
  EXPECT_FALSE(readJsonFile((dir / "link.json").string(), j));
  EXPECT_FALSE(readJsonFile(write("big.json", "\"" + std::string(4194304, 'a') + "\""), j));
  EXPECT_FALSE(readJsonFile((dir / "missing.json").string(), j));
}

TEST(Utf, ConversionsAreStrict) {
  EXPECT_EQ(utf8(u"a\u00e9\U0001F600"), "a\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(wide("a\xc3\xa9\xf0\x9f\x98\x80"), u"a\u00e9\U0001F600");
  EXPECT_EQ(utf8(std::u16string(1, char16_t(0xD800))), "");
  EXPECT_EQ(utf8(std::u16string(1, char16_t(0xDC00)) + u"a"), "");
  // In order: a cut-off sequence, an overlong zero, an encoded surrogate, a code point above
  // U+10FFFF, and a stray byte after good text, where the good part is not kept either.
  EXPECT_EQ(wide("\xc3"), u"");
  EXPECT_EQ(wide("\xc0\x80"), u"");
  EXPECT_EQ(wide("\xed\xa0\x80"), u"");
  EXPECT_EQ(wide("\xf4\x90\x80\x80"), u"");
  EXPECT_EQ(wide("ab\x80"), u"");
}

}  // namespace
}  // namespace tovami::textservice
