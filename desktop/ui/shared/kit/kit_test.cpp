/*
 * Builds small frames of kit widgets in an Offscreen, drives them with pointer calls and time
 * steps, and checks the look, bounds and channels that come out. A key set just before a widget
 * call names the element it makes, so that Get can find it afterwards. The frame builders capture
 * locals by reference: a test changes a local, steps the surface, and looks its elements up again.
 * Expected colours are worked out from the resolved tokens or the palette, so a changed token does
 * not need a changed test.
 */
#include "desktop/ui/shared/kit/kit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/ui/shared/icons/icons.h"
#include "platform/ui/node.h"

namespace tovami::ui::kit {
namespace {

namespace tk = platform::ui;

// The function-local static makes the load run once per process however many tests call this. A
// failed load is therefore reported in the first test that asks for the icons, and not again in
// later ones.
void LoadIcons() {
  static const bool loaded = [] {
    EXPECT_EQ(icons::Load(), nullptr);
    return true;
  }();
  (void)loaded;
}

// Animations advance at most 1/20 s a frame, so time passes in display frames.
void Advance(tk::Offscreen& ui, double seconds) {
  // The tolerance keeps rounding in the summed t from adding a frame: 0.05 s gives 3 steps and 0.2
  // s gives 12. A duration between two frames is rounded up.
  for (double t = 0; t < seconds - 1e-9; t += 1.0 / 60) ui.Step(1.0 / 60);
}

// Reads the current value of a channel straight from the toolkit's state for the keyed element. A
// channel that was never started gives -1, so an expected 0 also proves that the channel exists.
float ChannelOf(tk::Offscreen& ui, std::string_view key, std::string_view name) {
  const auto& st = ui.Surface().Internals().states.at(ui.Get(key).id);
  auto it = st.channels.find(name);
  return it == st.channels.end() ? -1 : it->second.value;
}

// Finds the first overlay that hangs on the target and is not a tooltip, or null. The result
// points into the surface's current elements, so fetch it again after a step.
const tk::ElementInfo* OverlayOf(tk::Offscreen& ui, std::uint64_t target) {
  for (const auto& e : ui.Surface().Elements()) {
    // The count comes before the at() below, so an element without a node is passed over instead
    // of failing the lookup.
    if (e.parent == target && e.role != tk::Role::Tooltip && ui.Surface().Internals().node_map.count(e.id) &&
        ui.Surface().Internals().node_map.at(e.id)->is_overlay) {
      return &e;
    }
  }
  return nullptr;
}

const quelmira::Palette& Light() { return quelmira::Colors(false); }

TEST(KitStyle, KindsDisabledOpacityAndFeedback) {
  LoadIcons();
  const Tokens t = theme::Resolve(false);
  tk::Offscreen ui(600, 300, [&](Frame& f) {
    const Tokens tokens = theme::Apply(f);
    f.Root().Padding(10).Gap(4);
    // Runs one past KindLive, so that kind 4 covers a value for which no face is defined. The keys
    // read "k2e" for kind 2 enabled and "k2d" for kind 2 disabled.
    for (int kind = 0; kind <= 4; ++kind) {
      for (bool enabled : {true, false}) {
        f.Key(std::string("k").append(std::to_string(kind)).append(enabled ? "e" : "d"));
        Button(f, kind, "Save", enabled, tokens);
      }
    }
  });
  struct Case {
    int kind;
    Color text;
  };
  for (const Case& c : std::vector<Case>{{0, t.AccentText}, {1, t.Text}, {2, t.Text}, {3, t.OnFill}}) {
    SCOPED_TRACE(c.kind);
    const std::string k = "k" + std::to_string(c.kind);
    EXPECT_EQ(ui.Get(k + "e").look.opacity, 1);
    EXPECT_FLOAT_EQ(ui.Get(k + "d").look.opacity, 0.64f);
    EXPECT_EQ(ui.Get(k + "e").look.text_color, c.text);
    EXPECT_FALSE(ui.Get(k + "d").enabled);
  }
  EXPECT_FLOAT_EQ(ui.Get("k4d").look.opacity, 0.64f);  // no face, still dimmed
  EXPECT_FALSE(ui.Get("k4e").look.background.has_value());
  EXPECT_FALSE(ui.Get("k2e").look.background.has_value());  // flat at rest

  // The flat kind has no background at rest, so its hover and pressed faces show up as a
  // background that appears. The disabled one must stay bare under the pointer.
  ui.Hover("k2e");
  EXPECT_EQ(ui.Get("k2e").look.background, Light().FlatFaceHover);
  ui.Press("k2e");
  EXPECT_EQ(ui.Get("k2e").look.background, Light().FlatFacePressed);
  ui.Release();
  ui.Hover("k2d");
  EXPECT_FALSE(ui.Get("k2d").look.background.has_value());
  // A live face answers hover even when disabled.
  ui.Hover("k3d");
  // The live face is the Live token moved 12 % towards the foreground on hover, and 18 % when
  // pressed.
  EXPECT_EQ(ui.Get("k3d").look.background, tk::Mix(t.Live, Light().Foreground, 0.12f));
  ui.Press("k3e");
  EXPECT_EQ(ui.Get("k3e").look.background, tk::Mix(t.Live, Light().Foreground, 0.18f));
  ui.Release();
  // A disabled button does not shrink when pressed.
  ui.Press("k1d");
  // 0.2 s is more than twice the press motion, so a scale of 1 means that no shrink took place,
  // not that it is still on its way.
  Advance(ui, 0.2);
  EXPECT_EQ(ui.Get("k1d").look.pose.scale, 1);
  ui.Release();
}

TEST(KitStyle, PressScalesWithinNinetyMilliseconds) {
  LoadIcons();
  tk::Offscreen ui(200, 100, [&](Frame& f) {
    const Tokens tokens = theme::Apply(f);
    f.Key("b");
    Button(f, KindPrimary, "Go", true, tokens);
  });
  ui.Press("b");
  // 50 ms into a 90 ms cubic ease-out the motion has covered 1 − (4/9)³, about 0.91 of its way.
  // The scale is then near 0.9635, strictly between 1 and 0.96; the next 50 ms take it past the
  // end.
  Advance(ui, 0.05);
  const float mid = ui.Get("b").look.pose.scale;
  EXPECT_LT(mid, 1);
  EXPECT_GT(mid, 0.96f);
  Advance(ui, 0.05);
  EXPECT_FLOAT_EQ(ui.Get("b").look.pose.scale, 0.96f);
  ui.Release();
  Advance(ui, 0.1);
  EXPECT_FLOAT_EQ(ui.Get("b").look.pose.scale, 1);
}

// The counter shows whether the content builder ran at all, which an absent body alone would not
// prove. The body is 40 high, so the disclosure's height can be read as its progress from 0 to 40.
TEST(KitDisclosure, RevealsAndStopsBuildingWhenClosed) {
  LoadIcons();
  bool open = false;
  int built = 0;
  auto view = [&](Frame& f) {
    theme::Apply(f);
    f.Key("disc");
    Disclosure(f, open, [&] {
      ++built;
      f.Key("body").Button().Size(50, 40);
    });
  };
  tk::Offscreen ui(200, 200, view);
  EXPECT_EQ(ui.Find("body"), nullptr);
  EXPECT_EQ(ui.Get("disc").bounds.h, 0);
  EXPECT_EQ(built, 0);

  open = true;
  ui.Step();
  ASSERT_NE(ui.Find("body"), nullptr);
  // Partway through, both height and opacity must lie strictly between their ends, which shows
  // that they move together instead of jumping.
  Advance(ui, 0.1);
  const float h = ui.Get("disc").bounds.h;
  EXPECT_GT(h, 0);
  EXPECT_LT(h, 40);
  EXPECT_GT(ui.Get("disc").look.opacity, 0);
  EXPECT_LT(ui.Get("disc").look.opacity, 1);
  Advance(ui, 0.2);
  EXPECT_EQ(ui.Get("disc").bounds.h, 40);
  EXPECT_EQ(ui.Get("disc").look.opacity, 1);
  EXPECT_TRUE(ui.Get("body").enabled);

  // On closing, the content is still built while it fades, but disabled, so that a control on its
  // way out takes no input. Only when the motion is over is it left out.
  open = false;
  ui.Step();
  ASSERT_NE(ui.Find("body"), nullptr);  // still fading out, but no longer usable
  EXPECT_FALSE(ui.Get("body").enabled);
  Advance(ui, 0.25);
  EXPECT_EQ(ui.Find("body"), nullptr);
  EXPECT_EQ(ui.Get("disc").bounds.h, 0);

  // A disclosure that starts open starts at its target.
  open = true;
  // A second surface has no channels from the first one, so this is a true first frame: there is
  // no earlier value to animate from.
  tk::Offscreen fresh(200, 200, view);
  EXPECT_EQ(fresh.Get("disc").bounds.h, 40);
  EXPECT_EQ(fresh.Get("disc").look.opacity, 1);
}

// The callout's number becomes its element key, and the close button sits under it as "8/close".
// The "enter" channel belongs to that keyed element, which is why a new number starts again from
// 0.
TEST(KitCallout, EntryPlaysOncePerKey) {
  LoadIcons();
  std::int64_t key = 7;
  int closed = 0;
  tk::Offscreen ui(320, 120, [&](Frame& f) {
    const Tokens tokens = theme::Apply(f);
    Callout(f, key, "info", "Drag the tile", "Close", [&] { ++closed; }, nullptr, tokens);
  });
  EXPECT_EQ(ChannelOf(ui, "7", "enter"), 0);
  ui.Settle();
  EXPECT_EQ(ChannelOf(ui, "7", "enter"), 1);
  ui.Step();
  EXPECT_EQ(ChannelOf(ui, "7", "enter"), 1);  // same key: left in place

  // Changing the key drops the old element in the very next frame, with no exit motion, and the
  // new one begins near 0.
  key = 8;
  ui.Step();
  EXPECT_EQ(ui.Find("7"), nullptr);
  EXPECT_LT(ChannelOf(ui, "8", "enter"), 0.1f);
  ui.Settle();
  EXPECT_EQ(ChannelOf(ui, "8", "enter"), 1);
  EXPECT_EQ(ui.Get("8/close").name, "Close");
  ui.Click("8/close");
  EXPECT_EQ(closed, 1);
}

// The same field is shown without a message, then with the bubble at its start edge, then at its
// end edge. An empty message must leave neither an error text nor an overlay.
TEST(KitFieldError, AnchorsUnderTheField) {
  LoadIcons();
  std::string message;
  bool end = false;
  tk::Offscreen ui(400, 200, [&](Frame& f) {
    const Tokens tokens = theme::Apply(f);
    f.Root().Padding(20);
    Element field = f.Key("field").Box().Size(300, 30);
    FieldError(f, field, message, end, tokens);
  });
  const tk::ElementInfo& field = ui.Get("field");
  EXPECT_EQ(field.error, "");
  EXPECT_EQ(OverlayOf(ui, field.id), nullptr);

  message = "Too long";
  ui.Step();
  EXPECT_EQ(ui.Get("field").error, "Too long");
  const tk::ElementInfo* bubble = OverlayOf(ui, ui.Get("field").id);
  ASSERT_NE(bubble, nullptr);
  // The rectangle is a copy, so it stays usable after the next step, while the bubble pointer has
  // to be looked up anew. Below, the bubble's top is 6 under the field, 36 below the top of a
  // field 30 high.
  const tk::Rect f = ui.Get("field").bounds;
  EXPECT_FLOAT_EQ(bubble->bounds.x, f.x);
  EXPECT_FLOAT_EQ(bubble->bounds.y, f.y + f.h + 6);

  end = true;
  ui.Step();
  bubble = OverlayOf(ui, ui.Get("field").id);
  ASSERT_NE(bubble, nullptr);
  // With align_end the right edges meet, so the bubble's own width decides where it begins.
  EXPECT_FLOAT_EQ(bubble->bounds.x + bubble->bounds.w, f.x + f.w);
  EXPECT_FLOAT_EQ(bubble->bounds.y, f.y + f.h + 6);
}

// Levels 1 to 3 have their own shadow sets; anything else, here 0, 4 and 5, gets Shadow4.
TEST(KitTables, RaiseLevels) {
  const Tokens t = theme::Resolve(true);
  const auto& p = quelmira::Colors(true);
  const std::vector<std::pair<int, const quelmira::ShadowSet*>> cases{
      {0, &p.Shadow4}, {1, &p.Shadow1}, {2, &p.Shadow2}, {3, &p.Shadow3}, {4, &p.Shadow4}, {5, &p.Shadow4}};
  for (const auto& c : cases) {
    const int level = c.first;
    const quelmira::ShadowSet* set = c.second;
    tk::Offscreen ui(100, 100, [&](Frame& f) { Raise(f.Key("e").Box(), level, t); });
    const auto& got = ui.Get("e").look.shadows;
    // The sizes must match before the loop, which indexes both lists with one counter.
    ASSERT_EQ(got.size(), set->size()) << level;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].y, (*set)[i].y) << level;
      EXPECT_EQ(got[i].blur, (*set)[i].blur) << level;
      EXPECT_EQ(got[i].color, (*set)[i].color) << level;
      EXPECT_EQ(got[i].inset, (*set)[i].inset) << level;
    }
  }
}

TEST(KitTables, PillKbdSwatchAndFrames) {
  LoadIcons();
  const Tokens t = theme::Resolve(false);
  float spacing = 0;
  tk::Offscreen ui(600, 300, [&](Frame& f) {
    const Tokens tokens = theme::Apply(f);
    tk::Theme th = f.Theme();
    // Set after theme::Apply, so that ControlFrame meets a theme with no usable spacing and has to
    // fall back.
    th.spacing = spacing;
    f.SetTheme(th);
    f.Key("pill");
    Pill(f, tokens);
    f.Key("kbd");
    Kbd(f, "Ctrl", false, tokens);
    f.Key("kbd-pill");
    Kbd(f, "Ctrl", true, tokens);
    f.Key("frame");
    ControlFrame(f, f.Row());
    f.Key("dot");
    AttentionDot(f, tokens);
  });
  const auto& pill = ui.Get("pill").look;
  // Order matters here: the inset edge comes first, then the tight shadow, then the wide one. The
  // size is asserted first because the checks index into the list.
  ASSERT_EQ(pill.shadows.size(), 3u);
  EXPECT_TRUE(pill.shadows[0].inset);
  EXPECT_EQ(pill.shadows[0].color, tk::AlphaScale(t.PillText, 0.06f));
  EXPECT_FALSE(pill.shadows[1].inset);
  EXPECT_EQ(pill.shadows[1].blur, 4);
  EXPECT_EQ(pill.shadows[1].color, tk::AlphaScale(t.Shade, 0.22f));
  EXPECT_EQ(pill.shadows[2].blur, 24);
  EXPECT_EQ(pill.shadows[2].spread, -6);
  EXPECT_EQ(pill.shadows[2].color, tk::AlphaScale(t.Shade, 0.36f));
  EXPECT_EQ(pill.background, t.PillSurface);
  EXPECT_EQ(pill.border_color, t.PillBorder);
  EXPECT_GE(ui.Get("pill").bounds.h, 44);

  EXPECT_EQ(ui.Get("kbd").look.background, t.Subtle);
  EXPECT_EQ(ui.Get("kbd").look.text_color, t.Muted);
  EXPECT_EQ(ui.Get("kbd-pill").look.background, t.PillBorder);
  EXPECT_EQ(ui.Get("kbd-pill").look.text_color, t.PillMuted);
  EXPECT_EQ(ui.Get("kbd").bounds.h, 20);

  // A spacing of 0 counts as 4.
  const auto& frame = ui.Get("frame");
  EXPECT_EQ(frame.look.padding.top, 6);
  EXPECT_EQ(frame.look.padding.left, 14);
  EXPECT_EQ(frame.look.gap, 6);
  EXPECT_GE(frame.bounds.w, 140);
  EXPECT_EQ(frame.look.radii.top_left, 10);
  EXPECT_EQ(ui.Get("dot").look.border_color, tk::Mix(t.Accent, t.Shade, 0.2f));
}

// The builder records LinkRow's return value for every frame built, so the test sees in how many
// frames a click is reported.
TEST(KitRows, LinkRowHoverAndClickFrame) {
  LoadIcons();
  const Tokens t = theme::Resolve(false);
  std::vector<bool> clicks;
  tk::Offscreen ui(400, 200, [&](Frame& f) {
    const Tokens tokens = theme::Apply(f);
    f.Key("row");
    clicks.push_back(LinkRow(f, "Account", "", nullptr, tokens));
  });
  EXPECT_FALSE(ui.Get("row").look.background.has_value());
  EXPECT_EQ(ui.Get("row").name, "Account");
  EXPECT_GE(ui.Get("row").bounds.h, 52);
  ui.Hover("row");
  // The hover face is half-transparent AccentSoft laid over the card colour, so the expected value
  // goes through Over.
  EXPECT_EQ(ui.Get("row").look.background, Over(tk::AlphaScale(t.AccentSoft, 0.5f), t.Card));
  // Earlier frames are discarded. Click then builds the frame that reports true, and the step
  // after it must report false, so one click cannot act twice.
  clicks.clear();
  ui.Click("row");
  ui.Step();
  EXPECT_EQ(clicks, (std::vector<bool>{true, false}));
}

TEST(KitHelp, HintTooltipAfterTheDelay) {
  LoadIcons();
  const Tokens t = theme::Resolve(false);
  tk::Offscreen ui(400, 200, [&](Frame& f) {
    const Tokens tokens = theme::Apply(f);
    f.Root().Padding(20);
    f.Key("tip");
    TipTitle(f, "Hold key", "Hold it while you speak", tokens);
    f.Key("plain");
    TipTitle(f, "Plain", "", tokens);
  });
  auto tooltip = [&]() -> const tk::ElementInfo* {
    for (const auto& e : ui.Surface().Elements()) {
      if (e.role == tk::Role::Tooltip) return &e;
    }
    return nullptr;
  };
  // The hint has no key of its own, so it is found by its description, which carries the tip text.
  std::uint64_t hint = 0;
  int plain_children = 0;
  for (const auto& e : ui.Surface().Elements()) {
    if (e.description == "Hold it while you speak") hint = e.id;
    if (e.parent == ui.Get("plain").id) ++plain_children;
  }
  ASSERT_NE(hint, 0u);
  EXPECT_EQ(plain_children, 1);  // no hint for an empty tip
  const tk::ElementInfo* icon = nullptr;
  for (const auto& e : ui.Surface().Elements()) {
    if (e.parent == hint) icon = &e;
  }
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->look.text_color, t.Faint);
  // Copied, because the steps below rebuild the elements. The pointer is moved by coordinates
  // since Hover takes a key.
  const tk::Rect b = ui.Surface().Find(hint)->bounds;
  ui.Surface().PointerMove({b.x + b.w / 2, b.y + b.h / 2});
  ui.Step();
  // One frame after the pointer arrives the delay is still running. Settle lets it run out, and
  // the bubble appears.
  EXPECT_EQ(tooltip(), nullptr);
  ui.Settle();
  const tk::ElementInfo* bubble = tooltip();
  ASSERT_NE(bubble, nullptr);
  EXPECT_EQ(bubble->look.padding.top, 5);
  EXPECT_EQ(bubble->look.padding.left, 8);
  EXPECT_EQ(bubble->look.radii.top_left, 6);
  // The open tooltip is a child of the hint too, so its role is checked to leave only the icon,
  // which turns from Faint to Muted under the pointer.
  for (const auto& e : ui.Surface().Elements()) {
    if (e.parent == hint && e.role != tk::Role::Tooltip) {
      EXPECT_EQ(e.look.text_color, t.Muted);
    }
  }
}

TEST(KitRows, EmptyTextsAreLeftOut) {
  LoadIcons();
  tk::Offscreen ui(400, 300, [&](Frame& f) {
    const Tokens tokens = theme::Apply(f);
    f.Key("group");
    Group(f, "", [&] { f.Key("card").Box().Size(10, 10); }, tokens);
    f.Key("row");
    Row(f, "Title", "", tokens, nullptr);
    f.Key("row-detail");
    Row(f, "Title", "Detail", tokens, [&] { f.Key("control").Box().Size(20, 20); });
  });
  auto children = [&](std::string_view key) {
    int n = 0;
    // Counts direct children only; each comparison adds 0 or 1.
    for (const auto& e : ui.Surface().Elements()) n += e.parent == ui.Get(key).id;
    return n;
  };
  // The group is exactly as high as its card, so an empty title leaves no gap behind either.
  EXPECT_EQ(ui.Get("group").bounds.h, 10);  // no caption
  EXPECT_EQ(children("row"), 1);
  // Title and detail share one child, and the trailing control is the second.
  EXPECT_EQ(children("row-detail"), 2);
  EXPECT_GE(ui.Get("row").bounds.h, 52);
  EXPECT_EQ(ui.Get("row").look.padding.left, 16);
}

// Lift and shrink are separate: 0.15 s outlasts the 120 ms motion, and a press changes the scale
// while the lift of hovering stays at -1.5. The label must reach the element's description.
TEST(KitStyle, AppButtonLiftsAndShrinks) {
  LoadIcons();
  tk::Offscreen ui(200, 100, [&](Frame& f) {
    const Tokens tokens = theme::Apply(f);
    f.Root().Padding(20);
    f.Key("app");
    AppButton(f, tk::Bitmap(), "Editor", tokens);
  });
  ui.Hover("app");
  Advance(ui, 0.15);
  EXPECT_FLOAT_EQ(ui.Get("app").look.pose.dy, -1.5f);
  EXPECT_FLOAT_EQ(ui.Get("app").look.pose.scale, 1);
  ui.Press("app");
  Advance(ui, 0.15);
  EXPECT_FLOAT_EQ(ui.Get("app").look.pose.dy, -1.5f);
  EXPECT_FLOAT_EQ(ui.Get("app").look.pose.scale, 0.96f);
  EXPECT_EQ(ui.Get("app").description, "Editor");
  ui.Release();
}

}  // namespace
}  // namespace tovami::ui::kit
