#include "textservice/pinyin/pinyin.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(PinyinUtf16, StrictDecodingAndPositions) {
  std::uint64_t n = 99;
  EXPECT_EQ(tovami_pinyin_utf16_position("ab", 2, &n), 1);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(tovami_pinyin_utf16_position("\xE4\xBD\xA0" "a", 3, &n), 1);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(tovami_pinyin_utf16_position("\xF0\x9F\x99\x82", 4, &n), 1);
  EXPECT_EQ(n, 2u) << "outside the basic plane counts two";
  EXPECT_EQ(tovami_pinyin_utf16_position("", 0, &n), 1);
  EXPECT_EQ(n, 0u);
  const char* bad[] = {"\xE4\xBD\xA0", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF",
                       "\x80", "\xC3\x28"};
  std::size_t lengths[] = {2, 2, 3, 3, 4, 1, 1, 2};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(tovami_pinyin_utf16_position(bad[i], lengths[i], &n), 0) << i;
  EXPECT_EQ(tovami_pinyin_utf16_position("ab", 3, &n), 0) << "n past the text";
  EXPECT_EQ(tovami_pinyin_utf16_position(nullptr, 0, &n), 0);
}

Bool fakeHighlight(RimeSessionId, size_t) { return True; }
Bool fakePage(RimeSessionId, Bool) { return True; }
Bool fakeFromIndex(RimeSessionId, RimeCandidateListIterator*, int) { return True; }

TEST(PinyinTable, OnlyATableWithTheAppendedMembersIsSupported) {
  TovamiRimeApi table;
  std::memset(&table, 0, sizeof table);
  table.rime.candidate_list_from_index = &fakeFromIndex;
  table.highlight_candidate = &fakeHighlight;
  table.highlight_candidate_on_current_page = &fakeHighlight;
  table.change_page = &fakePage;
  table.rime.data_size = static_cast<int>(sizeof(RimeApi) - sizeof(int));
  EXPECT_EQ(tovami_pinyin_api_supported(&table.rime), 0) << "librime 1.8.5's own size";
  table.rime.data_size = static_cast<int>(sizeof(TovamiRimeApi) - sizeof(int));
  EXPECT_EQ(tovami_pinyin_api_supported(&table.rime), 1);
  table.change_page = nullptr;
  EXPECT_EQ(tovami_pinyin_api_supported(&table.rime), 0);
  EXPECT_EQ(tovami_pinyin_api_supported(nullptr), 0);
  EXPECT_EQ(tovami_pinyin_create_session(nullptr), 0u);
  TovamiPinyinSnapshot snap;
  EXPECT_EQ(tovami_pinyin_snapshot(&table.rime, 0, &snap), 4);
  EXPECT_EQ(tovami_pinyin_process_key(&table.rime, 0, 'a', 0), 0);
}

}  // namespace
