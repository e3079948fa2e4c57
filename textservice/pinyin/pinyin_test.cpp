/*
 * Checks the strict UTF-8 decoder, the UTF-16 count built on it and the test for a usable function
 * table. No engine runs: the table is zero-filled apart from a few fakes, so the calls made with
 * it must return before they reach a librime member.
 */
#include "textservice/pinyin/pinyin.h"
#include "textservice/pinyin/utf8.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(PinyinUtf16, StrictDecodingAndPositions) {
  std::uint64_t n = 99;
  EXPECT_EQ(tovami_pinyin_utf16_position("ab", 2, &n), 1);
  EXPECT_EQ(n, 2u);
  // Three bytes take in the first character but not the "a" after it, so the count is 1.
  EXPECT_EQ(tovami_pinyin_utf16_position("\xE4\xBD\xA0" "a", 3, &n), 1);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(tovami_pinyin_utf16_position("\xF0\x9F\x99\x82", 4, &n), 1);
  EXPECT_EQ(n, 2u) << "outside the basic plane counts two";
  EXPECT_EQ(tovami_pinyin_utf16_position("", 0, &n), 1);
  EXPECT_EQ(n, 0u);
  const char* bad[] = {"\xE4\xBD\xA0", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF",
                       "\x80", "\xC3\x28"};
  // Paired with bad by index. The first entry is a sound character cut after two of its three
  // bytes; the others are ill-formed at full length.
  std::size_t lengths[] = {2, 2, 3, 3, 4, 1, 1, 2};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(tovami_pinyin_utf16_position(bad[i], lengths[i], &n), 0) << i;
  EXPECT_EQ(tovami_pinyin_utf16_position("ab", 3, &n), 0) << "n past the text";
  EXPECT_EQ(tovami_pinyin_utf16_position(nullptr, 0, &n), 0);
}

// The one decoder of the keyboard runtime and the pinyin layer, on the edges of each form.
TEST(KeyboardUtf8, DecodesStrictlyAndRefusesEveryIllFormedSequence) {
  struct Case {
    std::string bytes;
    std::vector<char32_t> code_points;  // empty: refused
  };
  // The text with a NUL inside needs its explicit length, or the literal would end at "a". Decode
  // accepts that NUL as a code point, whereas tovami_pinyin_utf16_position refuses it.
  const std::vector<Case> cases = {
      {"", {}},
      {"a\x7F", {U'a', 0x7F}},
      {"\xC2\x80\xDF\xBF", {0x80, 0x7FF}},
      {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", {0x800, 0xD7FF, 0xE000, 0xFFFF}},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", {0x10000, 0x10FFFF}},
      {std::string("a\0b", 3), {U'a', 0, U'b'}},
      // Refused: stray and missing continuation bytes, cut-off ends, overlong forms, surrogates,
      // values past U+10FFFF and bytes that never start a sequence.
      {"\x80", {}}, {"\xBF", {}}, {"a\xC3\x28", {}}, {"\xE4\x41\xA0", {}},
      {"\xC3", {}}, {"\xE4\xBD", {}}, {"\xF0\x9F\x99", {}}, {"ab\xF0", {}},
      {"\xC0\x80", {}}, {"\xC1\xBF", {}}, {"\xE0\x80\x80", {}}, {"\xE0\x9F\xBF", {}},
      {"\xF0\x80\x80\x80", {}}, {"\xF0\x8F\xBF\xBF", {}},
      {"\xED\xA0\x80", {}}, {"\xED\xBF\xBF", {}},
      {"\xF4\x90\x80\x80", {}}, {"\xF5\x80\x80\x80", {}}, {"\xF8\x88\x80\x80\x80", {}}, {"\xFF", {}},
  };
  for (const auto& c : cases) {
    std::vector<char32_t> got;
    const bool ok = tovami::keyboard_utf8::Decode(c.bytes.data(), c.bytes.size(), got);
    // An empty list stands for refusal, except for the empty text, which decodes successfully to
    // nothing.
    const bool want = !c.code_points.empty() || c.bytes.empty();
    EXPECT_EQ(ok, want) << testing::PrintToString(c.bytes);
    // A refused text is not compared, because Decode has already appended what came before the
    // fault: "ab\xF0" leaves a and b in got.
    if (want) {
      EXPECT_EQ(got, c.code_points) << testing::PrintToString(c.bytes);
    }
  }
  // A refused sequence leaves the reading place where it was.
  const std::string text = "a\xE4\xBD";
  // The sequence at 1 needs two more bytes and the text has one, so Next must refuse it.
  std::size_t at = 1;
  char32_t c = 0;
  EXPECT_FALSE(tovami::keyboard_utf8::Next(text.data(), text.size(), at, c));
  EXPECT_EQ(at, 1u);
  EXPECT_FALSE(tovami::keyboard_utf8::Next(text.data(), text.size(), at = 3, c)) << "at the end";
}

// Only the addresses of these fakes matter; the table check tests them for null and doesn't call
// them.
Bool fakeHighlight(RimeSessionId, size_t) { return True; }
Bool fakePage(RimeSessionId, Bool) { return True; }
Bool fakeFromIndex(RimeSessionId, RimeCandidateListIterator*, int) { return True; }

TEST(PinyinTable, OnlyATableWithTheAppendedMembersIsSupported) {
  TovamiRimeApi table;
  // Members not set below must be null, since the check reads the pointers themselves.
  std::memset(&table, 0, sizeof table);
  table.rime.candidate_list_from_index = &fakeFromIndex;
  table.highlight_candidate = &fakeHighlight;
  table.highlight_candidate_on_current_page = &fakeHighlight;
  table.change_page = &fakePage;
  // At this size the table ends before the appended members, so they count as absent although
  // their pointers are set.
  table.rime.data_size = static_cast<int>(sizeof(RimeApi) - sizeof(int));
  EXPECT_EQ(tovami_pinyin_api_supported(&table.rime), 0) << "librime 1.8.5's own size";
  table.rime.data_size = static_cast<int>(sizeof(TovamiRimeApi) - sizeof(int));
  EXPECT_EQ(tovami_pinyin_api_supported(&table.rime), 1);
  // The declared size still covers the member, so this shows that a null pointer alone is enough
  // for refusal.
  table.change_page = nullptr;
  EXPECT_EQ(tovami_pinyin_api_supported(&table.rime), 0);
  EXPECT_EQ(tovami_pinyin_api_supported(nullptr), 0);
  EXPECT_EQ(tovami_pinyin_create_session(nullptr), 0u);
  TovamiPinyinSnapshot snap;
  // Session 0 returns before the table is used, which matters because get_context and process_key
  // are null in it.
  EXPECT_EQ(tovami_pinyin_snapshot(&table.rime, 0, &snap), 4);
  EXPECT_EQ(tovami_pinyin_process_key(&table.rime, 0, 'a', 0), 0);
}

}  // namespace
