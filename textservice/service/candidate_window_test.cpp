// The candidate window in this process: layout, placement and flip, refusals, the drawn
// highlight and the hit test, on the real fonts.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "textservice/service/candidate_ui.h"

namespace tovami::textservice {
namespace {

// Draws a real popup for a test owner window and checks what it reports and paints. The fixture's
// show() goes through CandidateWindow::show with candidate ids counting up from 40, index 1
// selected and revision 77, which gives the expected ids and revisions their values. Each draw
// replaces the placement, cells and arrows that the expectations then read, so a check belongs to
// the latest show(). Clicks go straight to click() and come back through onAction into actions_,
// which grows over a test and is never cleared in between.
class CandidateWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSEXW wc{&DefWindowProcW, nullptr, u"Tovami.Test.Owner"};
    RegisterClassExW(&wc);
    owner_ = CreateWindowExW(0, u"Tovami.Test.Owner", u"", 0, nullptr, nullptr);
    ASSERT_TRUE(owner_);
    window_.onAction = [this](const CandidateAction& a) { actions_.push_back(a); };
  }
  void TearDown() override { DestroyWindow(owner_); }
  std::vector<NativeCandidate> items(int n) {
    std::vector<NativeCandidate> out;
    const char16_t* texts[] = {u"你好", u"你", u"拟", u"尼", u"呢", u"泥", u"妳", u"妮", u"腻"};
    for (int i = 0; i < n; ++i) out.push_back({texts[i % 9], u"", static_cast<std::uint64_t>(40 + i), false});
    return out;
  }
  bool show(const CaretRect& caret, int n, std::uint64_t page, bool grid, bool previous, bool next) {
    return window_.show(owner_, caret, items(n), 1, previous, next, 77, palette_, page, grid, 16, true);
  }
  HWND owner_ = nullptr;
  CandidateWindow window_;
  CandidatePalette palette_;
  std::vector<CandidateAction> actions_;
};

TEST_F(CandidateWindowTest, PlacementFlipsAboveAndStaysInsideTheWorkArea) {
  // The caret's bottom is 220, so the popup starts at 224, and its 32 pixels are the font size of
  // 16 plus 16.
  ASSERT_TRUE(show({100, 200, 101, 220}, 5, 5, false, false, true));
  EXPECT_EQ(window_.placed.left, 100);
  EXPECT_EQ(window_.placed.top, 224) << "4 pixels under the caret";
  LONG height = window_.placed.bottom - window_.placed.top;
  EXPECT_EQ(height, 32) << "one row of font size + 16";
  // Below the caret the popup would span 1042 to 1074; flipped, it ends at 1016 and starts at 984.
  ASSERT_TRUE(show({100, 1020, 101, 1038}, 5, 5, false, false, true));
  EXPECT_EQ(window_.placed.bottom, 1020 - 4) << "flipped above the caret";
  ASSERT_TRUE(show({1915, 200, 1916, 220}, 5, 5, false, false, true));
  EXPECT_EQ(window_.placed.right, 1920) << "pushed left to the work area's edge";
  LONG withoutArrow = 0;
  ASSERT_TRUE(show({100, 200, 101, 220}, 5, 5, false, false, false));
  withoutArrow = window_.placed.right - window_.placed.left;
  // Caret and items match the draw before, so the two widths can differ only by the arrow's 20
  // pixels.
  ASSERT_TRUE(show({100, 200, 101, 220}, 5, 5, false, false, true));
  EXPECT_EQ(window_.placed.right - window_.placed.left, withoutArrow + 20) << "one arrow after the last column";
  // Nine items at three to a row make three rows: 3 * 32 + 24 = 120 pixels. Without the grid, more
  // items than the page size are refused.
  ASSERT_TRUE(show({100, 200, 101, 220}, 9, 3, true, true, true));
  EXPECT_EQ(window_.placed.bottom - window_.placed.top, 3 * 32 + 24) << "the grid's arrows get a bar";
}

// The window carries the frame the painter drew, a new serial a draw, and keeps to the work
// area the host says its screen has.
TEST_F(CandidateWindowTest, TheWindowCarriesItsFrameInsideTheHostsWorkArea) {
  ASSERT_TRUE(show({100, 200, 101, 220}, 5, 5, false, false, true));
  LONG w = 0, h = 0;
  std::uint64_t first = 0, second = 0;
  // A null buffer of size 0 asks for the dimensions and serial alone; the second call then passes
  // a buffer of exactly w * h pixels.
  ASSERT_TRUE(TovamiGetWindowFrame(window_.window, nullptr, 0, &w, &h, &first));
  EXPECT_EQ(w, window_.placed.right - window_.placed.left);
  EXPECT_EQ(h, window_.placed.bottom - window_.placed.top);
  std::vector<std::uint32_t> frame(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  ASSERT_TRUE(TovamiGetWindowFrame(window_.window, frame.data(), frame.size(), &w, &h, nullptr));
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), window_.painter->pixels()));
  std::vector<HWND> framed(TovamiFramedWindows(nullptr, 0));
  // The first call gives the count to allocate, and the second call's return value trims the list
  // to what it reports.
  framed.resize(TovamiFramedWindows(framed.data(), static_cast<UINT>(framed.size())));
  EXPECT_NE(std::find(framed.begin(), framed.end(), window_.window), framed.end());
  EXPECT_EQ(std::find(framed.begin(), framed.end(), owner_), framed.end());
  RECT small{0, 0, 800, 600};
  TovamiSetWorkArea(&small);
  // Below the caret the popup would start at 602, already past the area's 600, so it must flip and
  // end at 586.
  ASSERT_TRUE(show({780, 590, 781, 598}, 5, 5, false, false, true));
  // The expectations below read the placement stored by the draw, so the small area can be dropped
  // before them.
  TovamiSetWorkArea(nullptr);
  EXPECT_EQ(window_.placed.right, 800) << "pushed left to the screen's edge";
  EXPECT_EQ(window_.placed.bottom, 590 - 4) << "flipped above the caret";
  ASSERT_TRUE(TovamiGetWindowFrame(window_.window, nullptr, 0, &w, &h, &second));
  EXPECT_GT(second, first);
  EXPECT_FALSE(TovamiGetWindowFrame(owner_, nullptr, 0, &w, &h, nullptr)) << "a window never drawn has no frame";
}

// Other programs tell the popup's surface by its property: 1 with number labels, 2 without.
TEST_F(CandidateWindowTest, TheSurfacePropertySaysWhetherLabelsAreShown) {
  auto surface = [&] { return reinterpret_cast<std::intptr_t>(GetPropW(window_.window, u"Tovami.CandidateSurface")); };
  ASSERT_TRUE(show({100, 200, 101, 220}, 3, 5, false, false, false));
  EXPECT_EQ(surface(), 1);
  // Calls the window directly because the fixture's show() always asks for labels.
  ASSERT_TRUE(window_.show(owner_, {100, 200, 101, 220}, items(3), 0, false, false, 78, palette_, 5, false, 16, false));
  EXPECT_EQ(surface(), 2);
}

TEST_F(CandidateWindowTest, RefusalsHighlightPixelsAndClicks) {
  EXPECT_FALSE(show({100, 200, 101, 220}, 9, 5, false, false, false)) << "more than one row's worth";
  EXPECT_FALSE(window_.visible);
  EXPECT_FALSE(show({100, 220, 101, 220}, 3, 5, false, false, false)) << "an empty caret rectangle";
  ASSERT_TRUE(show({100, 200, 101, 220}, 3, 5, false, true, true));
  const auto* painter = window_.painter.get();
  const RECT& cell = window_.cells[1];
  std::uint32_t h = palette_.highlight;
  // Swaps the palette colour's lowest and third bytes and sets full alpha to match the painter's
  // pixels: 0x00D47800 becomes 0xFF0078D4.
  std::uint32_t expected = 0xFF000000u | ((h & 0xFF) << 16) | (h & 0xFF00) | ((h >> 16) & 0xFF);
  EXPECT_EQ(painter->pixels()[(cell.top + 2) * painter->width() + cell.right - 3], expected)
      << "the selected cell is filled with the highlight";
  const RECT& other = window_.cells[0];
  // The same offset in an unselected cell must differ, or a popup filled entirely with the
  // highlight would pass.
  EXPECT_NE(painter->pixels()[(other.top + 2) * painter->width() + other.right - 3], expected);
  // Cell 1 holds id 40 + 1 = 41, and the action carries the revision of the draw that was clicked.
  window_.click(cell.left + 2, (cell.top + cell.bottom) / 2);
  ASSERT_EQ(actions_.size(), 1u);
  EXPECT_EQ(actions_[0].kind, 0u);
  EXPECT_EQ(actions_[0].candidate, 41u);
  EXPECT_EQ(actions_[0].revision, 77u);
  window_.click(window_.cells[0].right + 2, (cell.top + cell.bottom) / 2);
  EXPECT_EQ(actions_.size(), 1u) << "the gap between cells";
  // The next arrow reports kind 2, where a cell reports kind 0.
  window_.click((window_.nextArrow.left + window_.nextArrow.right) / 2, 10);
  ASSERT_EQ(actions_.size(), 2u);
  EXPECT_EQ(actions_[1].kind, 2u);
  window_.hide();
  window_.click(cell.left + 2, (cell.top + cell.bottom) / 2);
  EXPECT_EQ(actions_.size(), 2u) << "a hidden window takes no clicks";
  // Hiding also resets the revision, so 77 no longer stands for anything on screen.
  EXPECT_EQ(window_.revision, 0u);
}

}  // namespace
}  // namespace tovami::textservice
