#include <gtest/gtest.h>

#include "platform/ui/ui.h"

namespace tovami::platform::ui {
namespace {

struct SelectView {
  std::string value = "b";
  std::vector<std::string> options{"a", "b", "c", "d"};
  bool changed = false;
  void operator()(Frame& f) {
    f.Root().Padding(10);
    f.Key("other").Button().Size(40, 20);
    f.Key("select");
    auto sel = f.SelectFor(value);
    sel.trigger().Size(100, 24);
    sel.Popup([&](Element&) {
      for (const auto& o : options) {
        f.Key("item-" + o);
        sel.Item(o, o != "d").Height(20).AccessibleName(o);
      }
    });
    changed = changed || sel.changed();
  }
};

std::string Highlighted(Offscreen& ui) {
  for (const auto& e : ui.surface().Elements()) {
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
  ui.SendKey(Key::Backspace);
  ui.SendKey(Key::Left);
  ui.Type("!");
  EXPECT_EQ(text, "你好 wor!l");
  EXPECT_EQ(ui.Get("field").text, text);
  ui.SendKey(Key::Enter);
  EXPECT_TRUE(submitted);
  ui.SendKey(Key::Copy);  // nothing selected: nothing copied
  EXPECT_FALSE(ui.surface().TakeCopied().has_value());
  ui.SendKey(Key::SelectAll);
  EXPECT_EQ(ui.Get("field").selection_to, 8);
  ui.SendKey(Key::Copy);
  EXPECT_EQ(ui.surface().TakeCopied(), text);
  // The caret's place after the last character lies at the input's right end of text.
  const auto first = ui.surface().CharacterBounds(ui.Get("field").id, 0);
  const auto end = ui.surface().CharacterBounds(ui.Get("field").id, 8);
  ASSERT_TRUE(first && end);
  EXPECT_EQ(first->x, ui.Get("field").bounds.x);
  EXPECT_GT(end->x, first->x + 20);
  // A press just right of the first character puts the caret after it.
  const auto second = ui.surface().CharacterBounds(ui.Get("field").id, 1);
  ASSERT_TRUE(second.has_value());
  ui.surface().PointerDown({second->x + 1, second->y + second->h / 2});
  ui.surface().PointerUp({second->x + 1, second->y + second->h / 2});
  ui.Step();
  EXPECT_EQ(ui.Get("field").caret, 1);
  ui.SendKey(Key::SelectAll);
  ui.Type("new");  // typing replaces the selection
  EXPECT_EQ(text, "new");
  ui.SendKey(Key::SelectAll);
  ui.SendKey(Key::Cut);
  EXPECT_EQ(ui.surface().TakeCopied(), "new");
  EXPECT_EQ(text, "");
  ui.Type("你好 wor!l");

  ui.Click("secret");
  ui.Type("hunter2");
  EXPECT_EQ(secret, "hunter2");
  ui.SendKey(Key::SelectAll);
  const ElementInfo& info = ui.Get("secret");
  EXPECT_EQ(info.role, Role::Password);
  EXPECT_EQ(info.text.find("hunter"), std::string::npos);
  ui.SendKey(Key::Copy);
  EXPECT_FALSE(ui.surface().TakeCopied().has_value());
  // Assistive technology replaces the text of an input.
  ASSERT_TRUE(ui.surface().SetInputText(ui.Get("field").id, "replaced"));
  ui.Step();
  EXPECT_EQ(text, "replaced");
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
    f.Key("list").List(selected, 30, [&](int i, Element& row) {
      row.Height(20);
      f.Key("row" + std::to_string(i)).Text("row " + std::to_string(i));
    }).MaxHeight(100);
    f.Modal(open, [&](Element& panel) { panel.Size(100, 50); f.Key("inside").Button().Size(20, 20); });
  });
  ASSERT_NE(ui.Find("inside"), nullptr);
  // Tab stays inside the open dialog.
  for (int i = 0; i < 3; ++i) {
    ui.SendKey(Key::Tab);
    EXPECT_EQ(ui.surface().focused(), ui.Get("inside").id);
  }
  ui.Click("inside");
  EXPECT_TRUE(open);
  ui.surface().PointerDown({5, 5});
  ui.surface().PointerUp({5, 5});
  ui.Step();
  EXPECT_FALSE(open);
  ASSERT_NE(ui.Named("Wi-Fi"), nullptr);
  EXPECT_EQ(ui.Named("Wi-Fi")->key, "switch");
  ui.Click("switch");
  ui.Click("check");
  EXPECT_TRUE(on);
  EXPECT_TRUE(ui.Get("switch").checked);
  EXPECT_TRUE(checked);
  const ElementInfo* two = nullptr;
  for (const auto& e : ui.surface().Elements()) {
    if (e.role == Role::RadioButton && e.name == "two") two = &e;
  }
  ASSERT_NE(two, nullptr);
  ui.surface().PointerDown({two->bounds.x + 2, two->bounds.y + 2});
  ui.surface().PointerUp({two->bounds.x + 2, two->bounds.y + 2});
  ui.Step();
  EXPECT_EQ(radio, 1);
  ui.Focus("slider");
  ui.SendKey(Key::Right);
  ui.SendKey(Key::Right);
  ui.SendKey(Key::Right);
  EXPECT_EQ(step, 4);
  EXPECT_EQ(ui.Get("slider").value, 4);
  // Moving the selection to the end scrolls the row into the list's view.
  ui.Focus("list");
  ui.SendKey(Key::End);
  ui.Step();
  const Rect list = ui.Get("list").bounds, last = ui.Get("row29").bounds;
  EXPECT_EQ(selected, 29);
  EXPECT_LE(last.y + last.h, list.y + list.h + 0.5f);
  EXPECT_GE(last.y, list.y);
}

TEST(Controls, ProgressIndeterminateAndTooltipAfterDelay) {
  Offscreen ui(300, 200, [&](Frame& f) {
    f.Key("bar").Progress(-1).Width(100);
    f.Key("done").Progress(0.5f).Width(100);
    Element target = f.Key("target").Button().Size(30, 30);
    f.Tooltip(target, [&](Element& e) { f.Key("tip").Text("Help"); e.Padding(4); });
  });
  EXPECT_FALSE(ui.Get("bar").value.has_value());
  EXPECT_EQ(ui.Get("done").value, 0.5);
  ui.Hover("target");
  EXPECT_EQ(ui.Find("tip"), nullptr);
  ui.Step(0.6);
  ui.Step();
  ASSERT_NE(ui.Find("tip"), nullptr);
  EXPECT_EQ(ui.Get("tip").text, "Help");
}

}  // namespace
}  // namespace tovami::platform::ui
