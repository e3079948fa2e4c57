/*
 * Drives the UI controls headlessly and checks what a user or assistive technology would observe.
 * Each test builds an Offscreen with a size and a view callback that binds controls to local
 * variables by reference, then sends input and asserts on those variables and on the element info
 * looked up by key. State flows both ways: input reaches a bound value while a frame is built, and
 * the next lookup shows the result. Input sent straight to the Surface is therefore followed by
 * Step before anything is read, while Click, SendKey and Type are read back without one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "platform/ui/ui.h"

namespace tovami::platform::ui {
namespace {

// A reusable view with a select and a button beside it; it runs as the frame callback. The tests
// pass it by reference, so value and changed can be read after each input, and it has to outlive
// the Offscreen that calls it.
struct SelectView {
  std::string value = "b";
  std::vector<std::string> options{"a", "b", "c", "d"};
  bool changed = false;
  void operator()(Frame& f) {
    f.Root().Padding(10);
    f.Key("other").Button().Size(40, 20);
    f.Key("select");
    auto sel = f.SelectFor(value);
    sel.Trigger().Size(100, 24);
    sel.Popup([&](Element&) {
      for (const auto& o : options) {
        f.Key("item-" + o);
        // "d" is built disabled so that keyboard movement has an option to refuse at the end. The
        // accessible name is the bare option, which lets Highlighted return "b" rather than the
        // key "item-b".
        sel.Item(o, o != "d").Height(20).AccessibleName(o);
      }
    });
    // Latches: frames keep being built after the choice, so a plain assignment would overwrite the
    // one report of a change with a later false.
    changed = changed || sel.Changed();
  }
};

// Returns the name of the first selected menu item in the current element list, or an empty string
// when there is none.
std::string Highlighted(Offscreen& ui) {
  for (const auto& e : ui.Surface().Elements()) {
    if (e.role == Role::MenuItem && e.selected) return e.name;
  }
  return "";
}

TEST(Select, KeyboardRules) {
  SelectView v;
  Offscreen ui(300, 300, [&](Frame& f) { v(f); });
  ui.Focus("select");
  ui.SendKey(Key::Down);
  ASSERT_TRUE(ui.Get("select").expanded);
  EXPECT_EQ(Highlighted(ui), "b");  // starts on the current value
  ui.SendKey(Key::Down);
  ui.SendKey(Key::Down);  // "d" is disabled: no wrap, stays on the last enabled
  EXPECT_EQ(Highlighted(ui), "c");
  ui.SendKey(Key::Home);
  EXPECT_EQ(Highlighted(ui), "a");
  ui.SendKey(Key::End);
  EXPECT_EQ(Highlighted(ui), "c");
  // Three presses from "c" go to "b", then "a", then stay on "a": the upper end does not wrap
  // either.
  ui.SendKey(Key::Up);
  ui.SendKey(Key::Up);
  ui.SendKey(Key::Up);
  EXPECT_EQ(Highlighted(ui), "a");
  ui.SendKey(Key::Enter);
  EXPECT_EQ(v.value, "a");
  EXPECT_TRUE(v.changed);
  EXPECT_FALSE(ui.Get("select").expanded);
  ui.SendKey(Key::Space);
  ui.SendKey(Key::Escape);
  EXPECT_FALSE(ui.Get("select").expanded);
}

TEST(Select, ClicksChooseAndAPressOutsideCloses) {
  SelectView v;
  Offscreen ui(300, 300, [&](Frame& f) { v(f); });
  ui.Click("select");
  ui.Click("item-b");  // the current one: closes, no change
  EXPECT_FALSE(ui.Get("select").expanded);
  EXPECT_FALSE(v.changed);
  ui.Click("select");
  ui.Click("item-c");
  EXPECT_EQ(v.value, "c");
  EXPECT_TRUE(v.changed);
  ui.Click("select");
  // The popup's items are elements only while it is open, so finding "item-a" proves it is open,
  // and the null after the press on the other button proves it closed.
  ASSERT_NE(ui.Find("item-a"), nullptr);
  ui.Click("other");
  EXPECT_EQ(ui.Find("item-a"), nullptr);
}

TEST(Inputs, TypingEditingPasswordAndCopy) {
  std::string text, secret;
  bool submitted = false;
  Offscreen ui(300, 200, [&](Frame& f) {
    f.Key("field");
    if (f.TextInput(text).Width(200).Clicked()) submitted = true;
    f.Key("secret");
    f.TextInput(secret, {false, true, ""}).Width(200);
  });
  ui.Click("field");
  ui.Type("你好 world");
  // Backspace leaves "你好 worl", Left puts the caret before the "l", and "!" goes in there. Both
  // keys act on whole characters.
  ui.SendKey(Key::Backspace);
  ui.SendKey(Key::Left);
  ui.Type("!");
  EXPECT_EQ(text, "你好 wor!l");
  EXPECT_EQ(ui.Get("field").text, text);
  ui.SendKey(Key::Enter);
  EXPECT_TRUE(submitted);
  ui.SendKey(Key::Copy);  // nothing selected: nothing copied
  EXPECT_FALSE(ui.Surface().TakeCopied().has_value());
  ui.SendKey(Key::SelectAll);
  // Positions count characters, not bytes: the text has 8 characters but takes 12 bytes in UTF-8.
  EXPECT_EQ(ui.Get("field").selection_to, 8);
  ui.SendKey(Key::Copy);
  EXPECT_EQ(ui.Surface().TakeCopied(), text);
  // The caret's place after the last character lies at the input's right end of text.
  const auto first = ui.Surface().CharacterBounds(ui.Get("field").id, 0);
  const auto end = ui.Surface().CharacterBounds(ui.Get("field").id, 8);
  ASSERT_TRUE(first && end);
  EXPECT_EQ(first->x, ui.Get("field").bounds.x);
  EXPECT_GT(end->x, first->x + 20);
  // A press just right of the first character puts the caret after it.
  const auto second = ui.Surface().CharacterBounds(ui.Get("field").id, 1);
  ASSERT_TRUE(second.has_value());
  // One pixel inside the left edge of character 1 is nearest to the boundary between characters 0
  // and 1, so the caret becomes 1.
  ui.Surface().PointerDown({second->x + 1, second->y + second->h / 2});
  ui.Surface().PointerUp({second->x + 1, second->y + second->h / 2});
  ui.Step();
  EXPECT_EQ(ui.Get("field").caret, 1);
  ui.SendKey(Key::SelectAll);
  ui.Type("new");  // typing replaces the selection
  EXPECT_EQ(text, "new");
  ui.SendKey(Key::SelectAll);
  ui.SendKey(Key::Cut);
  EXPECT_EQ(ui.Surface().TakeCopied(), "new");
  EXPECT_EQ(text, "");
  ui.Type("你好 wor!l");

  ui.Click("secret");
  ui.Type("hunter2");
  EXPECT_EQ(secret, "hunter2");
  ui.SendKey(Key::SelectAll);
  const ElementInfo& info = ui.Get("secret");
  EXPECT_EQ(info.role, Role::Password);
  // The element info is what assistive technology reads, so it must not carry the typed password
  // even though the bound string does.
  EXPECT_EQ(info.text.find("hunter"), std::string::npos);
  ui.SendKey(Key::Copy);
  // Nothing may be copied out of a password input, even with all of it selected. This also relies
  // on TakeCopied having emptied the earlier "new"; otherwise that would turn up here.
  EXPECT_FALSE(ui.Surface().TakeCopied().has_value());
  // Assistive technology replaces the text of an input.
  ASSERT_TRUE(ui.Surface().SetInputText(ui.Get("field").id, "replaced"));
  ui.Step();
  EXPECT_EQ(text, "replaced");
}

TEST(Inputs, SelectingWithShiftAndThePointer) {
  std::string text = "hello world";
  Offscreen ui(300, 100, [&](Frame& f) {
    f.Key("field");
    f.TextInput(text).Width(200);
  });
  ui.Click("field");
  ui.SendKey(Key::Home);
  for (int i = 0; i < 5; ++i) ui.SendKey(Key::SelectRight);
  EXPECT_EQ(ui.Get("field").selection_from, 0);
  EXPECT_EQ(ui.Get("field").selection_to, 5);
  ui.SendKey(Key::Copy);
  EXPECT_EQ(ui.Surface().TakeCopied(), "hello");
  // Extending keeps the anchor at 0 and moves only the far end: 5 goes to 11, and SelectLeft then
  // brings it back to 10, which drops the "d".
  ui.SendKey(Key::SelectEnd);
  EXPECT_EQ(ui.Get("field").selection_to, 11);
  ui.SendKey(Key::SelectLeft);
  ui.SendKey(Key::Copy);
  EXPECT_EQ(ui.Surface().TakeCopied(), "hello worl");
  ui.SendKey(Key::Right);  // a plain move ends the selection
  EXPECT_EQ(ui.Get("field").selection_to, ui.Get("field").selection_from);
  ui.SendKey(Key::SelectHome);
  EXPECT_EQ(ui.Get("field").selection_from, 0);
  EXPECT_EQ(ui.Get("field").caret, 0);

  // Press before "world" and drag past the end of the text: "world" is selected.
  const std::uint64_t id = ui.Get("field").id;
  const auto w = ui.Surface().CharacterBounds(id, 6), end = ui.Surface().CharacterBounds(id, 11);
  ASSERT_TRUE(w && end);
  // The start is just inside the "w" at position 6; the end is 20 pixels beyond the last
  // character, so the drag also checks that positions past the text stop at 11.
  const Point from{w->x + 1, w->y + w->h / 2}, to{end->x + 20, end->y + end->h / 2};
  ui.Surface().PointerMove(from);
  ui.Surface().PointerDown(from);
  ui.Step();
  EXPECT_EQ(ui.Get("field").caret, 6);
  EXPECT_EQ(ui.Get("field").selection_to, ui.Get("field").selection_from);
  // Stopping halfway with a Step shows that the selection follows the pointer during the drag and
  // not only on release.
  ui.Surface().PointerMove({(from.x + to.x) / 2, from.y});
  ui.Step();
  EXPECT_EQ(ui.Get("field").selection_from, 6);
  EXPECT_GT(ui.Get("field").selection_to, 6);
  ui.Surface().PointerMove(to);
  ui.Step();
  ui.Surface().PointerUp(to);
  ui.Step();
  EXPECT_EQ(ui.Get("field").selection_from, 6);
  EXPECT_EQ(ui.Get("field").selection_to, 11);
  ui.SendKey(Key::Copy);
  EXPECT_EQ(ui.Surface().TakeCopied(), "world");
  // Dragging back left of the anchor selects the other way.
  const auto h = ui.Surface().CharacterBounds(id, 0);
  ui.Surface().PointerDown(from);
  ui.Step();
  ui.Surface().PointerMove({h->x + 1, from.y});
  ui.Step();
  ui.Surface().PointerUp({h->x + 1, from.y});
  ui.Step();
  // The selection's ends are reported in ascending order whichever way the drag went; the caret,
  // at 0 here and not 6, tells which end moves.
  EXPECT_EQ(ui.Get("field").selection_from, 0);
  EXPECT_EQ(ui.Get("field").selection_to, 6);
  EXPECT_EQ(ui.Get("field").caret, 0);

  // A click leaves no selection behind, and an assistive insertion ends one: typing after
  // either replaces nothing.
  ui.Surface().PointerDown(from);
  ui.Surface().PointerUp(from);
  ui.Step();
  EXPECT_EQ(ui.Get("field").selection_to, ui.Get("field").selection_from);
  // The press left the caret at 6. Inserting one character at 0 moves it to 1, just after the ">",
  // so the "!" typed next lands between ">" and "hello".
  ASSERT_TRUE(ui.Surface().InsertInputText(id, 0, ">"));
  ui.Step();
  ui.Type("!");
  EXPECT_EQ(text, ">!hello world");
  ui.SendKey(Key::SelectAll);
  // The same with everything selected: the insertion gives "<>!hello world" with the caret at 1.
  // Had the selection survived, "?" would have replaced text instead of being added.
  ASSERT_TRUE(ui.Surface().InsertInputText(id, 0, "<"));
  ui.Step();
  EXPECT_EQ(ui.Get("field").selection_to, ui.Get("field").selection_from);
  ui.Type("?");
  EXPECT_EQ(text, "<?>!hello world");
}

TEST(Inputs, PreeditIsUnderlined) {
  std::string text = "ab";
  Offscreen ui(200, 60, [&](Frame& f) {
    // Black text on a white ground makes the pixel test simple: a red channel below 128 counts as
    // ink.
    f.Root().Background(Color::Rgb(0xFFFFFF)).Padding(10);
    f.Key("field");
    f.TextInput(text).Width(150).TextColor(Color::Rgb(0x000000)).FontSize(20);
  });
  ui.Click("field");
  ui.SendKey(Key::End);
  ui.Surface().SetPreedit("mmm");
  ui.Step();
  const ElementInfo& info = ui.Get("field");
  EXPECT_EQ(info.text, "abmmm");
  EXPECT_EQ(info.preedit_from, 2);
  EXPECT_EQ(info.preedit_to, 5);
  // A composition appears in the element's text but not in the bound string until it is committed;
  // positions 2 to 5 mark "mmm" after "ab".
  EXPECT_EQ(text, "ab");
  const auto a = ui.Surface().CharacterBounds(info.id, 2), b = ui.Surface().CharacterBounds(info.id, 5);
  ASSERT_TRUE(a && b);
  // The bottom row of the composition's boxes is ink all along; without a composition the
  // same letters leave gaps there.
  auto ink_share = [&](const RgbaImage& img) {
    const int y = static_cast<int>(a->y + a->h) - 1;
    int ink = 0, all = 0;
    for (int x = static_cast<int>(a->x) + 1; x < static_cast<int>(b->x) - 1; ++x, ++all) ink += img.At(x, y).r < 128;
    return double(ink) / std::max(all, 1);
  };
  const RgbaImage composing = ui.Render();
  EXPECT_GT(ink_share(composing), 0.95);
  ui.Surface().SetPreedit("");
  // Commits the same letters at the same place, so the boxes measured during the composition still
  // fit and the underline accounts for the drop in ink.
  ui.Type("mmm");
  EXPECT_EQ(text, "abmmm");
  EXPECT_EQ(ui.Get("field").preedit_to, 0);
  EXPECT_LT(ink_share(ui.Render()), 0.7);
}

TEST(Controls, SliderTakesAValueFromAssistiveTechnology) {
  int step = 1;
  Offscreen ui(300, 100, [&](Frame& f) {
    f.Key("slider").StepSlider(step, 0, 4, "Level").Width(100);
    f.Key("off");
    int fixed = 2;
    f.StepSlider(fixed, 0, 4, "Fixed").Disabled();
    f.Key("label").Text("plain");
  });
  // 3.4 lands on the whole step 3. The call reports acceptance, not an exact match: 99 is accepted
  // too and becomes 4.
  EXPECT_TRUE(ui.Surface().SetElementValue(ui.Get("slider").id, 3.4));
  ui.Step();
  EXPECT_EQ(step, 3);
  EXPECT_EQ(ui.Get("slider").value, 3);
  EXPECT_TRUE(ui.Surface().SetElementValue(ui.Get("slider").id, 99));
  ui.Step();
  EXPECT_EQ(step, 4);  // clamped to the range
  // A disabled slider and an element that has no value both refuse, which the return value tells
  // the caller.
  EXPECT_FALSE(ui.Surface().SetElementValue(ui.Get("off").id, 1));
  EXPECT_FALSE(ui.Surface().SetElementValue(ui.Get("label").id, 1));
}

TEST(Drops, ATargetTakesWhatIsDroppedOnItOnce) {
  std::vector<Drop> got;
  bool hovered = false;
  Offscreen ui(300, 200, [&](Frame& f) {
    f.Root().Padding(10).Gap(10);
    Element zone = f.Key("zone").Box().Size(100, 60);
    f.Key("inner").Text("drop here");
    // Assigned afresh on each build, so a change made by DragOver or DragLeave shows only after a
    // Step.
    hovered = zone.DropHovered();
    if (auto d = f.DropTarget(zone)) got.push_back(*d);
    f.Key("elsewhere").Box().Size(100, 60);
  });
  ui.Step();
  const Rect zone = ui.Get("zone").bounds, other = ui.Get("elsewhere").bounds;
  EXPECT_TRUE(ui.Get("zone").drop_target);
  // DragOver returns the id of the drop target under the point, or 0 where there is none.
  EXPECT_EQ(ui.Surface().DragOver({other.x + 5, other.y + 5}), 0u);
  EXPECT_EQ(ui.Surface().DragOver({zone.x + 5, zone.y + 5}), ui.Get("zone").id);
  ui.Step();
  EXPECT_TRUE(hovered);
  ui.Surface().DragLeave();
  ui.Step();
  EXPECT_FALSE(hovered);
  EXPECT_FALSE(ui.Surface().DropAt({other.x + 5, other.y + 5}, {{"file:///tmp/a"}, ""}));
  EXPECT_TRUE(ui.Surface().DropAt({zone.x + 5, zone.y + 5}, {{"file:///tmp/a", "file:///tmp/b"}, ""}));
  ui.Step();
  // The second Step builds another frame after delivery; the size of 1 shows that the drop is
  // handed out once and that the refused one outside the zone left nothing behind.
  ui.Step();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].uris, (std::vector<std::string>{"file:///tmp/a", "file:///tmp/b"}));
  EXPECT_TRUE(ui.Surface().DropAt({zone.x + 5, zone.y + 5}, {{}, "plain text"}));
  ui.Step();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].text, "plain text");
}

TEST(Controls, TogglesGroupsSliderModalAndList) {
  bool on = false, checked = false, open = true;
  int radio = 0, segment = 0, step = 2, selected = 0;
  Offscreen ui(400, 600, [&](Frame& f) {
    f.Key("switch").Switch(on, "Wi-Fi");
    f.Key("check").Checkbox(checked, "Agree");
    f.Key("radio").RadioGroup(radio, {"one", "two"});
    f.Key("seg").Segments(segment, {"left", "right"});
    f.Key("slider").StepSlider(step, 0, 4, "Level").Width(100);
    // 30 rows of 20 pixels make 600, while the list shows at most 100, so the last row can be seen
    // only after scrolling.
    f.Key("list").List(selected, 30, [&](int i, Element& row) {
      row.Height(20);
      f.Key("row" + std::to_string(i)).Text("row " + std::to_string(i));
    }).MaxHeight(100);
    // The dialog starts open, so it has to be dismissed before the controls behind it are used.
    f.Modal(open, [&](Element& panel) { panel.Size(100, 50); f.Key("inside").Button().Size(20, 20); });
  });
  ASSERT_NE(ui.Find("inside"), nullptr);
  // Tab stays inside the open dialog.
  for (int i = 0; i < 3; ++i) {
    // "inside" is the only control built in the dialog, so each Tab must come back to it.
    ui.SendKey(Key::Tab);
    EXPECT_EQ(ui.Surface().Focused(), ui.Get("inside").id);
  }
  ui.Click("inside");
  EXPECT_TRUE(open);
  ui.Surface().PointerDown({5, 5});
  ui.Surface().PointerUp({5, 5});
  ui.Step();
  EXPECT_FALSE(open);
  ASSERT_NE(ui.Named("Wi-Fi"), nullptr);
  EXPECT_EQ(ui.Named("Wi-Fi")->key, "switch");
  ui.Click("switch");
  ui.Click("check");
  // on began as false and is true after one click, so the press that closed the dialog did not
  // toggle the switch as well.
  EXPECT_TRUE(on);
  EXPECT_TRUE(ui.Get("switch").checked);
  EXPECT_TRUE(checked);
  // The options of a radio group get no key in this view, so the button is found by role and name.
  // The pointer refers into the current element list, so it is used before the next Step.
  const ElementInfo* two = nullptr;
  for (const auto& e : ui.Surface().Elements()) {
    if (e.role == Role::RadioButton && e.name == "two") two = &e;
  }
  ASSERT_NE(two, nullptr);
  ui.Surface().PointerDown({two->bounds.x + 2, two->bounds.y + 2});
  ui.Surface().PointerUp({two->bounds.x + 2, two->bounds.y + 2});
  ui.Step();
  EXPECT_EQ(radio, 1);
  ui.Focus("slider");
  ui.SendKey(Key::Right);
  ui.SendKey(Key::Right);
  ui.SendKey(Key::Right);
  // From 2, three presses give 3, 4 and 4 again: the keyboard stops at the upper bound.
  EXPECT_EQ(step, 4);
  EXPECT_EQ(ui.Get("slider").value, 4);
  // Moving the selection to the end scrolls the row into the list's view.
  ui.Focus("list");
  ui.SendKey(Key::End);
  ui.Step();
  const Rect list = ui.Get("list").bounds, last = ui.Get("row29").bounds;
  EXPECT_EQ(selected, 29);
  // Half a pixel of slack allows for rounding in the scroll offset.
  EXPECT_LE(last.y + last.h, list.y + list.h + 0.5f);
  EXPECT_GE(last.y, list.y);
}

// Turns an 8-bit sRGB channel into linear light from 0 to 1. The straight segment covers values up
// to 10 (10 / 255 is about 0.039); 11 and above use the power curve.
double Channel(std::uint8_t v) {
  const double x = v / 255.0;
  return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
}
// WCAG contrast ratio, the same whichever colour comes first. It runs from 1 for equal colours to
// 21 for black and white: 1.05 / 0.05.
double Ratio(Color a, Color b) {
  const double la = 0.2126 * Channel(a.r) + 0.7152 * Channel(a.g) + 0.0722 * Channel(a.b);
  const double lb = 0.2126 * Channel(b.r) + 0.7152 * Channel(b.g) + 0.0722 * Channel(b.b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A link reads as text on the theme's grounds (WCAG AA, 4.5 : 1) whatever its accent: a bright
// accent on a light ground is darkened, a dark one on a dark ground lightened, one that already
// reads is kept as it is; hovered or not.
TEST(Controls, ALinkMeetsTextContrastOnItsGrounds) {
  struct Case {
    const char* name;
    bool dark;
    std::uint32_t accent;
    bool kept;
  };
  // The yellow has a luminance of about 0.50, so it reaches only about 1.9 : 1 against pure white
  // but about 11 : 1 against pure black. That is why the same accent must change in one case and
  // be kept in the other.
  for (const Case& c : {Case{"yellow on white", false, 0xE3B602, false}, Case{"blue on white", false, 0x1D4ED8, true},
                        Case{"navy on black", true, 0x1E2A5A, false}, Case{"yellow on black", true, 0xE3B602, true}}) {
    SCOPED_TRACE(c.name);
    Theme t = Theme::Default(c.dark);
    // Both accents are set to the same colour so that the check for a kept accent holds in the
    // hovered pass too.
    t.accent = t.accent_hovered = Color::Rgb(c.accent);
    Offscreen ui(300, 100, [&](Frame& f) {
      f.Key("link").Link("Source code");
    });
    ui.Surface().SetTheme(t);
    // The pass without hover has to come first, since the pointer stays over the link once it has
    // been moved there.
    for (bool hover : {false, true}) {
      if (hover) ui.Hover("link");
      ui.Step();
      const Color ink = ui.Get("link").look.text_color;
      EXPECT_GE(Ratio(ink, t.background), 4.5) << hover;
      EXPECT_GE(Ratio(ink, t.surface), 4.5) << hover;
      if (c.kept) {
        EXPECT_EQ(ink, t.accent);
      }
    }
  }
}

TEST(Controls, ProgressIndeterminateAndTooltipAfterDelay) {
  Offscreen ui(300, 200, [&](Frame& f) {
    f.Key("bar").Progress(-1).Width(100);
    f.Key("done").Progress(0.5f).Width(100);
    Element target = f.Key("target").Button().Size(30, 30);
    f.Tooltip(target, [&](Element& e) { f.Key("tip").Text("Help"); e.Padding(4); });
  });
  // A negative progress is indeterminate and reports no value at all, rather than 0 or -1.
  EXPECT_FALSE(ui.Get("bar").value.has_value());
  EXPECT_EQ(ui.Get("done").value, 0.5);
  ui.Hover("target");
  EXPECT_EQ(ui.Find("tip"), nullptr);
  // Lets 0.6 seconds pass with the pointer resting on the target; the tooltip's content is looked
  // for after one more frame.
  ui.Step(0.6);
  ui.Step();
  ASSERT_NE(ui.Find("tip"), nullptr);
  EXPECT_EQ(ui.Get("tip").text, "Help");
}

}  // namespace
}  // namespace tovami::platform::ui
