/*
 * Checks parseWire on both sides of its limits, the exact text of the outgoing lines, and the
 * hashing of real files. publish() and ranked() build lines that parse, and the cases then push
 * one value at a time out of bounds. Table cases are serialized by nlohmann::json, while lines
 * with trailing text or a fixed layout are written by hand. The writer tests compare whole lines
 * as strings, newline included.
 */
#include "textservice/service/wire.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace tovami::textservice {
namespace {

using nlohmann::json;

// Throws the message away, for cases that ask only whether a line is accepted.
bool parses(const std::string& s) {
  WireMessage m;
  return parseWire(s, m);
}

// Ids run t0, t1 and so on. All terms share the reading, so a case about its length needs only one
// term.
json publish(std::size_t terms, const std::string& reading = "ni") {
  json t = json::array();
  for (std::size_t i = 0; i < terms; ++i)
    t.push_back({{"id", std::string("t").append(std::to_string(i))}, {"text", "你"}, {"reading", reading}});
  return {{"op", "vocabulary_publish"}, {"activation", "A"}, {"request", 1}, {"vocabularyRevision", 2}, {"terms", t}};
}

// Only the first candidate takes the given id, so a refusal of a long id comes from that entry
// alone. The inner session_id and revision match the outer ones, and score is a key the parser
// does not read.
json ranked(std::size_t candidates, const std::string& id = "c0") {
  json c = json::array();
  for (std::size_t i = 0; i < candidates; ++i)
    c.push_back({{"id", i == 0 ? id : std::string("c").append(std::to_string(i))}, {"score", 1}});
  return {{"op", "keyboard_ranked"},
          {"activation", "A"},
          {"revision", 5},
          {"status", "ok"},
          {"rankResult", {{"session_id", "A"}, {"generation", 1}, {"revision", 5}, {"candidates", c}}}};
}

TEST(ParseWire, RefusesWhatTheBoundsExclude) {
  struct Case {
    std::string name;
    json line;
    bool ok;
  };
  // Has no rankResult and still parses, since the result is required only when status is "ok".
  json unavailable = {{"op", "keyboard_ranked"}, {"activation", "A"}, {"revision", 5}, {"status", "unavailable"}};
  // This and the next two each change one value that must match the request, leaving the rest of
  // the line valid.
  json wrongSession = ranked(2);
  wrongSession["rankResult"]["session_id"] = "B";
  json wrongGeneration = ranked(2);
  wrongGeneration["rankResult"]["generation"] = 2;
  json wrongRevision = ranked(2);
  wrongRevision["rankResult"]["revision"] = 4;
  // Limits come in pairs, the last accepted value beside the first refused one: 2000 and 2001
  // terms, 448 and 449 bytes, 27 and 28 candidates, 64 and 65 units. The reading with a zero is
  // built with an explicit length, because a plain literal would stop at "a".
  const Case cases[] = {
      {"plain begin", {{"op", "begin"}, {"activation", "A"}, {"session", "s"}}, true},
      {"no op", {{"activation", "A"}}, false},
      {"empty op", {{"op", ""}}, false},
      {"op not a string", {{"op", 1}}, false},
      {"unknown op", {{"op", "frobnicate"}, {"other", {1, 2}}}, true},
      {"revision as string", {{"op", "mark"}, {"revision", "3"}}, false},
      {"negative revision", {{"op", "mark"}, {"revision", -3}}, false},
      {"fractional revision", {{"op", "mark"}, {"revision", 1.5}}, false},
      {"session not a string", {{"op", "mark"}, {"session", 3}}, false},
      {"query without request", {{"op", "vocabulary_query"}, {"activation", "A"}}, false},
      {"query without activation", {{"op", "vocabulary_query"}, {"request", 1}}, false},
      {"query", {{"op", "vocabulary_query"}, {"activation", "A"}, {"request", 1}}, true},
      {"2000 terms", publish(2000), true},
      {"2001 terms", publish(2001), false},
      {"reading of 448 bytes", publish(1, std::string(448, 'a')), true},
      {"reading of 449 bytes", publish(1, std::string(449, 'a')), false},
      {"empty reading", publish(1, ""), false},
      {"zero in reading", publish(1, std::string("a\0b", 3)), false},
      {"one candidate", ranked(1), false},
      {"two candidates", ranked(2), true},
      {"27 candidates", ranked(27), true},
      {"28 candidates", ranked(28), false},
      {"id of 64 units", ranked(2, std::string(64, 'x')), true},
      {"id of 65 units", ranked(2, std::string(65, 'x')), false},
      {"unavailable", unavailable, true},
      {"other session", wrongSession, false},
      {"other generation", wrongGeneration, false},
      {"other revision", wrongRevision, false},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports each failing row by name.
  for (const Case& c : cases) EXPECT_EQ(parses(c.line.dump()), c.ok) << c.name;
  // A root that is not an object, then text after the object, then a lone carriage return, which
  // counts as space and is accepted.
  EXPECT_FALSE(parses("[1]"));
  EXPECT_FALSE(parses("{\"op\":\"a\"} x"));
  EXPECT_TRUE(parses("{\"op\":\"a\"}\r"));
}

TEST(ParseWire, FillsTheMessage) {
  WireMessage m;
  ASSERT_TRUE(parseWire(R"({"op":"mark","activation":"A","session":"s","text":"\u4f60","revision":7,"x":[]})", m));
  EXPECT_EQ(m.op, u"mark");
  EXPECT_EQ(m.activation, u"A");
  EXPECT_EQ(m.session, u"s");
  EXPECT_EQ(m.text, u"\u4f60");
  EXPECT_EQ(m.revision, 7u);
  // m is reused on purpose of the check below: parseWire replaces the whole message, so rankIds
  // holds just this line's three ids.
  ASSERT_TRUE(parseWire(ranked(3).dump(), m));
  EXPECT_TRUE(m.rankOk);
  EXPECT_EQ(m.rankIds, (std::vector<std::string>{"c0", "c1", "c2"}));
  ASSERT_TRUE(parseWire(publish(2).dump(), m));
  ASSERT_EQ(m.terms.size(), 2u);
  EXPECT_EQ(m.terms[1].id, "t1");
  EXPECT_EQ(m.terms[1].text, "你");
  WireMessage untouched;
  untouched.op = u"keep";
  // The op is read before the revision fails, so finding "keep" afterwards shows that nothing is
  // written on refusal.
  EXPECT_FALSE(parseWire(R"({"op":"mark","revision":"x"})", untouched));
  EXPECT_EQ(untouched.op, u"keep");
}

TEST(ParseWire, RefusesALineOverTheLimit) {
  // The JSON around the text takes 18 characters before it and 2 after, so the line comes to
  // exactly kMaxLine.
  std::string text(kMaxLine - 20, 'a');
  std::string line = R"({"op":"x","text":")" + text + "\"}";
  ASSERT_LE(line.size(), kMaxLine);
  EXPECT_TRUE(parses(line));
  // The padding adds one space, which would be accepted after the object on a shorter line, so
  // only the size can cause the refusal.
  EXPECT_FALSE(parses(line + std::string(kMaxLine - line.size() + 1, ' ')));
}

TEST(Quoted, EscapesControlsQuotesAndBackslashesOnly) {
  EXPECT_EQ(quoted(u"a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(quoted(std::u16string(u"\x01\n\x1f\x7f")), "\"\\u0001\\u000a\\u001f\x7f\"");
  EXPECT_EQ(quoted(u"/\u4f60"), "\"/\xe4\xbd\xa0\"");
  // A lone surrogate has no UTF-8 form, so the result is an empty literal rather than broken
  // bytes.
  EXPECT_EQ(quoted(std::u16string(1, char16_t(0xD800))), "\"\"");
}

// Compared as text, because comparing parsed objects would not notice a change in key order.
TEST(Lines, KeepTheProtocolsKeyOrder) {
  std::string b(64, 'b');
  EXPECT_EQ(envelopeLine(u"hello", u"{A}", u"", std::u16string(64, u'b'), false),
            R"({"protocol":2,"op":"hello","activation":"{A}","session":"","build":")" + b +
                R"(","client":"Windows editor","text":""})" "\n");
  EXPECT_EQ(envelopeLine(u"hello", u"{A}", u"", u"", true),
            R"({"protocol":2,"capabilities":["keyboard-vocabulary-v1","keyboard-ranking-v2"],"op":"hello",)"
            R"("activation":"{A}","session":"","build":"","client":"Windows editor","text":""})" "\n");
  // Capabilities are asked for but left out, since the op is not "hello"; the session shows a
  // quote being escaped.
  EXPECT_EQ(envelopeLine(u"escape", u"{A}", u"s\"1", u"x", true),
            R"({"op":"escape","activation":"{A}","session":"s\"1","build":"x","client":"Windows editor","text":""})" "\n");
  EXPECT_EQ(rankLine(u"{A}", 7, R"("input":"ni","before":"","candidates":[])"),
            R"({"op":"keyboard_rank","activation":"{A}","revision":7,"rankRequest":{"session_id":"{A}",)"
            R"("generation":1,"revision":7,"input":"ni","before":"","candidates":[]}})" "\n");
  EXPECT_EQ(freezeLine(u"{A}", 8), R"({"op":"keyboard_freeze","activation":"{A}","revision":8})" "\n");
  EXPECT_EQ(skippedLine(u"{A}", 9, 1, "navigation"),
            R"({"op":"keyboard_rank_skipped","activation":"{A}","revision":9,"eligibleCount":1,"rankingReason":"navigation"})" "\n");
  EXPECT_EQ(vocabularyLine("vocabulary_published", u"{A}", 3, 4, "ok"),
            R"({"op":"vocabulary_published","activation":"{A}","request":3,"vocabularyRevision":4,"status":"ok"})" "\n");
}

TEST(FileHash, HashesPlainFilesOnly) {
  namespace fs = std::filesystem;
  testsupport::TempDir temp("tovami-hash");
  fs::path dir = temp.Path();
  // The temporary stream closes at the end of this statement, so the bytes are written before the
  // file is hashed.
  std::ofstream(dir / "abc", std::ios::binary) << "abc";
  EXPECT_EQ(fileHash((dir / "abc").string()), u"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The target itself hashes well just above, so the empty result comes from the link.
  fs::create_symlink(dir / "abc", dir / "link");
  EXPECT_EQ(fileHash((dir / "link").string()), u"");
  EXPECT_EQ(fileHash(dir.string()), u"");
  EXPECT_EQ(fileHash((dir / "missing").string()), u"");
  // Only the length is checked, since the digest changes with each different build of the module.
  EXPECT_EQ(buildIdentity().size(), 64u);
}

}  // namespace
}  // namespace tovami::textservice
