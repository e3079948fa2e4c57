/*
 * Drives both kinds of select with keys and pointer on an offscreen surface and reads back the
 * looks, the open flag and the chosen value. The bound value lives outside the build function, so
 * a choice made in one frame is what the next frame shows. Popup items exist only while the select
 * is open, so an empty item list also serves as proof that it closed.
 */
#include "desktop/ui/shared/kit/select.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/ui/shared/icons/icons.h"

namespace tovami::ui::kit {
namespace {

namespace tk = platform::ui;

// The static runs the load once per process, however many tests call this, and lets a test run
// alone. A failed load is reported in the first test that calls it.
void LoadIcons() {
  static const bool loaded = [] {
    EXPECT_EQ(icons::Load(), nullptr);
    return true;
  }();
  (void)loaded;
}

// Items come in surface order, which the tests match with the order of the options. The pointers
// refer to the surface's elements, so the tests fetch the list again after each key.
std::vector<const tk::ElementInfo*> Items(tk::Offscreen& ui) {
  std::vector<const tk::ElementInfo*> out;
  for (const auto& e : ui.Surface().Elements()) {
    if (e.role == tk::Role::MenuItem) out.push_back(&e);
  }
  return out;
}

const tk::ElementInfo* ByRole(tk::Offscreen& ui, tk::Role role) {
  for (const auto& e : ui.Surface().Elements()) {
    if (e.role == role) return &e;
  }
  return nullptr;
}

// Gives the first direct child, or null when there is none; the check-column test uses that null
// as its answer.
const tk::ElementInfo* ChildOf(tk::Offscreen& ui, std::uint64_t parent) {
  for (const auto& e : ui.Surface().Elements()) {
    if (e.parent == parent) return &e;
  }
  return nullptr;
}

// The members persist across frames: the select writes its choice into `value`, and a test may
// change any member before the next step.
struct FormSelect {
  std::string value = "b";
  std::vector<std::string> options{"a", "b", "c", "d"};
  float spacing = 4;
  void operator()(Frame& f) {
    theme::Apply(f);
    tk::Theme th = f.Theme();
    // Changed after `theme::Apply`, which would otherwise put its own theme over this spacing.
    th.spacing = spacing;
    f.SetTheme(th);
    f.Root().Padding(10);
    f.Key("sel");
    Select<std::string>(f, value, options, [](const std::string& o) { return "Option " + o; });
  }
};

TEST(KitSelect, KeyboardHighlightAndChoice) {
  LoadIcons();
  FormSelect v;
  tk::Offscreen ui(400, 400, [&](Frame& f) { v(f); });
  const tk::Theme th = quelmira::Theme(false);
  EXPECT_EQ(Items(ui).size(), 0u);
  ui.Focus("sel");
  // On a closed select, Down opens the popup and does not move on to the next option.
  ui.SendKey(tk::Key::Down);
  ASSERT_TRUE(ui.Get("sel").expanded);
  auto items = Items(ui);
  ASSERT_EQ(items.size(), 4u);
  // Opening highlights the current value.
  EXPECT_EQ(items[1]->name, "Option b");
  EXPECT_EQ(items[1]->look.background, th.accent);
  EXPECT_EQ(items[1]->look.text_color, th.text_on_accent);
  // An item that is neither highlighted nor current has no background at all, not a neutral one.
  EXPECT_FALSE(items[0]->look.background.has_value());

  ui.SendKey(tk::Key::Down);
  items = Items(ui);
  EXPECT_EQ(items[2]->look.background, th.accent);
  EXPECT_EQ(items[1]->look.background, th.surface);  // the current value, no longer highlighted
  ui.SendKey(tk::Key::End);
  ui.SendKey(tk::Key::Down);  // no wrap
  items = Items(ui);
  EXPECT_EQ(items[3]->look.background, th.accent);
  ui.SendKey(tk::Key::Home);
  EXPECT_EQ(Items(ui)[0]->look.background, th.accent);
  ui.SendKey(tk::Key::Enter);
  EXPECT_EQ(v.value, "a");
  EXPECT_FALSE(ui.Get("sel").expanded);
  ui.Step();
  EXPECT_EQ(Items(ui).size(), 0u);

  // Choosing the current option closes without a change; Escape closes without choosing.
  ui.SendKey(tk::Key::Up);
  // Up opened the popup on "a", the current value, so Enter picks the same option again.
  ui.SendKey(tk::Key::Enter);
  EXPECT_EQ(v.value, "a");
  EXPECT_FALSE(ui.Get("sel").expanded);
  ui.SendKey(tk::Key::Down);
  // The first Down opened the popup and this one moves to "b"; Escape must leave "a" chosen all
  // the same.
  ui.SendKey(tk::Key::Down);
  ui.SendKey(tk::Key::Escape);
  EXPECT_FALSE(ui.Get("sel").expanded);
  EXPECT_EQ(v.value, "a");
}

TEST(KitSelect, PopupLooksAndScrolls) {
  LoadIcons();
  FormSelect v;
  v.spacing = 0;  // counts as 4
  for (int i = 0; i < 40; ++i) v.options.push_back("extra " + std::to_string(i));
  tk::Offscreen ui(400, 800, [&](Frame& f) { v(f); });
  const auto& trigger = ui.Get("sel");
  // With spacing counted as 4, 1.5 · 4 = 6; the items below get 6 and 2.5 · 4 = 10 the same way.
  EXPECT_EQ(trigger.look.padding.top, 6);
  EXPECT_EQ(trigger.look.padding.left, 14);
  EXPECT_GE(trigger.bounds.w, 140);
  ui.Click("sel");
  const tk::ElementInfo* menu = ByRole(ui, tk::Role::Menu);
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->look.padding.top, 4);
  EXPECT_EQ(menu->look.margin.top, 4);
  EXPECT_EQ(menu->look.radii.top_left, 12);
  // The popup starts at the trigger's bottom edge plus its top margin of 4.
  EXPECT_FLOAT_EQ(menu->bounds.y, ui.Get("sel").bounds.y + ui.Get("sel").bounds.h + 4);
  EXPECT_GE(menu->bounds.w, ui.Get("sel").bounds.w);
  const tk::ElementInfo* scroll = ByRole(ui, tk::Role::ScrollPane);
  ASSERT_NE(scroll, nullptr);
  // 44 items do not fit into the 256 limit, so the pane must stop there and scroll.
  EXPECT_LE(scroll->bounds.h, 256);
  EXPECT_GT(scroll->bounds.h, 200);
  const auto items = Items(ui);
  ASSERT_EQ(items.size(), 44u);
  EXPECT_EQ(items[0]->look.padding.top, 6);
  EXPECT_EQ(items[0]->look.padding.left, 10);
  EXPECT_EQ(items[0]->look.gap, 6);
  EXPECT_EQ(items[0]->look.radii.top_left, 10);
  // A click on an item chooses it.
  ui.Click("sel");
  ui.Click("sel");
  // The items have no key to click by, so the test takes the third one, "c", by id and presses at
  // the middle of its bounds.
  const std::uint64_t c = Items(ui)[2]->id;
  const tk::Rect r = ui.Surface().Find(c)->bounds;
  ui.Surface().PointerDown({r.x + r.w / 2, r.y + r.h / 2});
  ui.Surface().PointerUp({r.x + r.w / 2, r.y + r.h / 2});
  ui.Step();
  EXPECT_EQ(v.value, "c");
}

TEST(KitSelect, PartsWithIntegerValues) {
  LoadIcons();
  const Tokens t = theme::Resolve(false);
  int value = 7;
  tk::Offscreen ui(400, 400, [&](Frame& f) {
    const Tokens tokens = theme::Apply(f);
    f.Root().Padding(10);
    f.Key("outside");
    Button(f, KindPlain, "Flat", true, tokens);
    f.Key("range");
    auto parts = f.SelectFor(value);
    SelectTrigger(parts, f, "Last " + std::to_string(value) + " days", tokens);
    SelectPopup(f, parts, [&] {
      for (int option : {7, 30, 90}) {
        SelectItem(parts, f, option, std::to_string(option), option == value, tokens);
        // The rule is not a menu item: the count below stays 3, and Down goes from 7 straight to
        // 30.
        if (option == 7) SelectSeparator(f, tokens);
      }
      f.Key("inside");
      Button(f, KindPlain, "Raised", true, tokens);
    });
  });
  const auto& trigger = ui.Get("range");
  EXPECT_EQ(trigger.name, "Last 7 days");
  EXPECT_EQ(trigger.bounds.h, 28);
  EXPECT_GE(trigger.bounds.w, 96);
  ui.Focus("range");
  ui.SendKey(tk::Key::Down);
  const tk::ElementInfo* menu = ByRole(ui, tk::Role::Menu);
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->look.padding.top, 4);
  EXPECT_EQ(menu->look.margin.top, 4);
  EXPECT_EQ(menu->look.radii.top_left, 10);
  auto items = Items(ui);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]->look.background, t.AccentSoft);
  // Every item keeps its 16-point check column, checked or not.
  for (const auto* item : items) {
    const tk::ElementInfo* column = ChildOf(ui, item->id);
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(column->bounds.w, 16);
    EXPECT_EQ(column->bounds.h, 16);
  }
  // The inner call finds the item's check column, the outer one what is inside it.
  EXPECT_NE(ChildOf(ui, ChildOf(ui, items[0]->id)->id), nullptr);   // the check
  EXPECT_EQ(ChildOf(ui, ChildOf(ui, items[1]->id)->id), nullptr);   // nothing
  // Faces inside the popup are raised; outside they are flat.
  EXPECT_FALSE(ui.Get("inside").look.gradient.empty());
  EXPECT_TRUE(ui.Get("outside").look.gradient.empty());
  ui.SendKey(tk::Key::Down);
  ui.SendKey(tk::Key::Space);
  EXPECT_EQ(value, 30);
  ui.Step();
  // The name is made from `value` while a frame is built, so it is read after a further step.
  EXPECT_EQ(ui.Get("range").name, "Last 30 days");
}

TEST(KitSelect, TriggerSurfaceFollowsThePointer) {
  LoadIcons();
  FormSelect v;
  tk::Offscreen ui(400, 400, [&](Frame& f) { v(f); });
  const tk::Theme th = quelmira::Theme(false);
  EXPECT_EQ(ui.Get("sel").look.background, th.surface);
  EXPECT_EQ(ui.Get("sel").look.border_color, th.border);
  ui.Hover("sel");
  EXPECT_EQ(ui.Get("sel").look.background, th.surface_hovered);
  // The pointer is still over the trigger, so this also shows that pressed wins over hovered.
  ui.Press("sel");
  EXPECT_EQ(ui.Get("sel").look.background, th.surface_pressed);
  ui.Release();
  // The current value shows in the trigger, even when it is not among the options.
  v.value = "z";
  ui.Step();
  bool shown = false;
  // No option is called "z", so this text can come only from the trigger.
  for (const auto& e : ui.Surface().Elements()) shown = shown || e.text == "Option z";
  EXPECT_TRUE(shown);
}

}  // namespace
}  // namespace tovami::ui::kit
