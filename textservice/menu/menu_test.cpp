/*
 * Checks reordering and paging on menus filled by hand, without a running engine. Each menu is
 * marked exhausted, so loads return before using the API pointer and the paging test can pass
 * null. The reordering tests cover one successful promotion and a range of refusals that must
 * leave the slots untouched. The paging test walks a single menu forward, so its later
 * expectations depend on the page and selection left by earlier calls.
 */
#include "textservice/menu/menu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A menu record filled by hand: texts, engine indices and spans, with kind 1 for special slots.
TovamiMenu menuOf(const std::vector<std::string>& texts, const std::vector<int>& kinds, std::uint64_t pageSize) {
  TovamiMenu m{};
  std::size_t n = texts.size();
  // Allocated with calloc because disposal hands these arrays to free; the extra entry avoids a
  // zero-size request when there are no texts.
  m.texts = static_cast<char**>(std::calloc(n + 1, sizeof(char*)));
  m.engineIndices = static_cast<std::uint64_t*>(std::calloc(n + 1, sizeof(std::uint64_t)));
  m.metadata = static_cast<TovamiCandidateMetadata*>(std::calloc(n + 1, sizeof(TovamiCandidateMetadata)));
  for (std::size_t i = 0; i < n; ++i) {
    m.texts[i] = strdup(texts[i].c_str());
    // The offset of 10 keeps engine indices distinct from slot numbers, so returning one for the
    // other would show up.
    m.engineIndices[i] = 10 + i;
    // All slots share one non-empty span, leaving kind as the only difference that can bar a slot
    // from reordering.
    m.metadata[i].start = 0;
    m.metadata[i].end = 2;
    m.metadata[i].kind = static_cast<std::uint32_t>(kinds[i]);
  }
  m.count = n;
  m.nextIndex = n;
  m.pageSize = pageSize;
  m.exhausted = 1;
  return m;
}

TEST(MenuOrder, PromotionMovesOneComparableSlotToTheFront) {
  TovamiMenu m = menuOf({"a", "b", "c", "d", "e"}, {0, 0, 0, 0, 1}, 5);
  std::uint64_t slots[] = {0, 1, 2, 3};
  // Position 2 moves to the front and the rest close up, giving c, a, b, d.
  ASSERT_EQ(tovami_menu_promote_slots(&m, slots, 4, 2), 1);
  EXPECT_STREQ(m.texts[0], "c");
  EXPECT_STREQ(m.texts[1], "a");
  EXPECT_STREQ(m.texts[2], "b");
  EXPECT_STREQ(m.texts[3], "d");
  EXPECT_EQ(m.engineIndices[0], 12u) << "text, index and metadata move as one";
  tovami_menu_dispose(&m);
  EXPECT_EQ(m.count, 0u);
}

TEST(MenuOrder, ReorderingIsAllOrNothing) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> slots;
    std::uint64_t selection, page;
    std::uint32_t grid;
  };
  // Each case breaks one precondition of a reorder; slot 4 is the only special one.
  const Case cases[] = {
      {"selection moved", {0, 1}, 1, 0, 0},  {"second page", {0, 1}, 0, 1, 0},
      {"grid open", {0, 1}, 0, 0, 1},        {"slots not increasing", {0, 2, 1}, 0, 0, 0},
      {"a special slot", {0, 4}, 0, 0, 0},   {"first slot is not 0", {1, 2}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    TovamiMenu m = menuOf({"a", "b", "c", "d", "e"}, {0, 0, 0, 0, 1}, 5);
    m.selection = c.selection;
    m.page = c.page;
    m.grid = c.grid;
    std::vector<std::uint64_t> order(c.slots.size());
    // A reversed order is a valid permutation, so the refusal has to come from the condition under
    // test.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = order.size() - 1 - i;
    EXPECT_EQ(tovami_menu_order_slots(&m, c.slots.data(), c.slots.size(), order.data()), 0) << c.name;
    EXPECT_STREQ(m.texts[0], "a") << c.name;
    EXPECT_STREQ(m.texts[1], "b") << c.name;
    tovami_menu_dispose(&m);
  }
  TovamiMenu m = menuOf({"a", "b"}, {0, 0}, 5);
  std::uint64_t slots[] = {0, 1}, repeated[] = {0, 0};
  EXPECT_EQ(tovami_menu_order_slots(&m, slots, 2, repeated), 0) << "an index used twice";
  EXPECT_EQ(tovami_menu_promote_slots(&m, slots, 1, 0), 0) << "one slot cannot be promoted";
  tovami_menu_dispose(&m);
}

TEST(MenuPaging, VisibleRowsMovesAndEngineIndices) {
  // Seven slots at three a page give rows of 3, 3 and 1.
  TovamiMenu m = menuOf({"a", "b", "c", "d", "e", "f", "g"}, {0, 0, 0, 0, 0, 0, 0}, 3);
  EXPECT_EQ(tovami_menu_visible_count(&m), 3u);
  EXPECT_EQ(tovami_menu_row_count(&m), 3u);
  EXPECT_EQ(tovami_menu_move(&m, -1), 0);
  EXPECT_EQ(tovami_menu_move(&m, 1), 1);
  EXPECT_EQ(tovami_menu_move(&m, 1), 1);
  // The selection is at slot 2, and slot 3 already belongs to the next page.
  EXPECT_EQ(tovami_menu_move(&m, 1), 0) << "never past the page";
  EXPECT_EQ(tovami_menu_turn(&m, nullptr, 0, -1), 0) << "no page before the first";
  ASSERT_EQ(tovami_menu_turn(&m, nullptr, 0, 1), 1);
  EXPECT_EQ(m.selection, 3u);
  ASSERT_EQ(tovami_menu_turn(&m, nullptr, 0, 1), 1);
  EXPECT_EQ(tovami_menu_visible_count(&m), 1u);
  // Page 3 would start at slot 9 of 7. The load itself succeeds because the menu is exhausted, so
  // the count check is what refuses.
  EXPECT_EQ(tovami_menu_turn(&m, nullptr, 0, 1), 0) << "the next page's first slot does not exist";
  std::uint64_t index = 0;
  EXPECT_EQ(tovami_menu_engine_index(&m, 0, 0, 0, &index), 1);
  // Page 2, column 0 is slot 6, whose engine index is 10 + 6.
  EXPECT_EQ(index, 16u);
  EXPECT_EQ(tovami_menu_engine_index(&m, 3, 0, 0, &index), 0) << "column past the page size";
  EXPECT_EQ(tovami_menu_engine_index(&m, 0, 0, 1, &index), 0) << "grid position without the grid";
  tovami_menu_dispose(&m);
}

}  // namespace
