#include "desktop/ui/widgets/capsule/capsule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/support/text.h"
#include "desktop/ui/entities/holdkey/holdkey.h"
#include "desktop/ui/shared/icons/icons.h"
#include "desktop/ui/shared/typography/typography.h"
#include "desktop/ui/shared/runtime/testing/idle_actions.h"
#include "platform/ui/node.h"

namespace tovami::ui::capsule {
namespace {

namespace tk = platform::ui;
using namespace std::chrono_literals;

void Prepare() {
  static const bool ready = [] {
    EXPECT_EQ(icons::Load(), nullptr);
    EXPECT_EQ(typography::Register(), nullptr);
    return true;
  }();
  (void)ready;
}

struct Undo : runtime::testing::IdleActions {
  std::vector<std::string> undone;
  void UndoLearned(const std::string& id) override { undone.push_back(id); }
};

// The overlay at scripted times: frame second t is wall time epoch + t.
struct Overlay {
  runtime::State state;
  Undo actions;
  overlay::Page page;
  tk::Offscreen ui;
  static runtime::Time At(double s) {
    return runtime::Time{} + std::chrono::duration_cast<runtime::Time::duration>(std::chrono::duration<double>(s));
  }
  Overlay()
      : ui(800, 120, [this](tk::Frame& f) { overlay::Render(f, runtime::Store{&state, &actions}, page); }) {
    Prepare();
    page.clock = [](double t) { return At(t); };
  }
  void Dictate(std::string session, std::string state_name, std::string draft) {
    state.Dictation.SessionID = std::move(session);
    state.Dictation.State = domain::SessionState(state_name);
    state.Dictation.Draft = std::move(draft);
    state.Dictation.Changed = At(ui.Time());
  }
  float Measure(std::string_view text) {
    float w = 0;
    tk::Offscreen probe(100, 100, [&](tk::Frame& f) { w = f.MeasureText(text, {typography::kFamily, 13, 400, {}}).w; });
    probe.Step();
    return w;
  }
  void Run(double seconds) {
    for (double t = 0; t < seconds - 1e-9; t += 1.0 / 60) ui.Step(1.0 / 60);
  }
};

TEST(CapsuleTicker, SlotArithmetic) {
  EXPECT_EQ(WantedSlot(100 + 1), 120);  // a 100 px text: 17 added, rounded up to 24s
  EXPECT_EQ(WantedSlot(7), 24);
  EXPECT_EQ(WantedSlot(8.5f), 48);
  State page;
  RaiseSlot(page, "a", 120);
  RaiseSlot(page, "a", 48);
  EXPECT_EQ(page.slot, 120);  // never narrows within a session
  RaiseSlot(page, "a", 600);
  EXPECT_EQ(page.slot, kMaxSlot);
  RaiseSlot(page, "b", 48);
  EXPECT_EQ(page.slot, 48);  // a new session starts again
  EXPECT_EQ(LastCharacters(std::string(700, 'x') + "\xe4\xb8\xad").size(), 600u);
  EXPECT_EQ(LastCharacters("\xe4\xb8\xad").front(), U'\u4e2d');
  EXPECT_EQ(RunOf(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(RunOf("a"), 0xaf63dc4c8601ec8cull);
}

TEST(CapsuleTicker, SpansFadeAtTheLeftAndForTheNewest) {
  const std::vector<float> o{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
  // Not scrolled, nothing fading: one plain run.
  Spans plain = LaySpans(o, 0, {}, 255);
  ASSERT_EQ(plain.spans.size(), 1u);
  EXPECT_EQ(plain.spans[0], (Span{0, 10, std::nullopt}));
  // Two newest characters fading in.
  const std::vector<float> fades{0.5f, 0};
  Spans fresh = LaySpans(o, 0, fades, 255);
  ASSERT_EQ(fresh.spans.size(), 3u);
  EXPECT_EQ(fresh.spans[0], (Span{0, 8, std::nullopt}));
  EXPECT_EQ(fresh.spans[1], (Span{8, 9, std::uint8_t(128)}));
  EXPECT_EQ(fresh.spans[2], (Span{9, 10, std::uint8_t(0)}));
  // Scrolled by 35: characters 0..2 end at or before 35, so two hidden ones stay laid out from 1.
  Spans scrolled = LaySpans(o, 35, {}, 255);
  EXPECT_EQ(scrolled.first, 1u);
  // The fade zone runs to the first left edge at or beyond 63: characters 1..6 alone.
  ASSERT_EQ(scrolled.spans.size(), 7u);
  for (std::size_t j = 0; j < 6; ++j) EXPECT_EQ(scrolled.spans[j].from, j + 1);
  EXPECT_EQ(scrolled.spans[0].alpha, std::uint8_t(3));   // 0.01 at the edge
  EXPECT_EQ(scrolled.spans[3].alpha, std::uint8_t(46));  // x = 5: 5/28
  EXPECT_EQ(scrolled.spans[5].alpha, std::uint8_t(228));  // x = 25
  EXPECT_EQ(scrolled.spans[6], (Span{7, 10, std::nullopt}));
  // The colour's own alpha scales every span.
  EXPECT_EQ(LaySpans(o, 0, fades, 128).spans[1].alpha, std::uint8_t(64));
}

TEST(CapsuleTicker, ShortTextGetsItsSlotLongTextScrollsAndFades) {
  Overlay o;
  o.Dictate("s1", "capturing", "hello there");
  o.ui.Step();
  o.Run(1.5);
  const float w = o.Measure("hello there") + 1;
  EXPECT_FLOAT_EQ(o.page.pill.slot, WantedSlot(w));
  EXPECT_NEAR(o.ui.Get("pill/live/draft").bounds.w, WantedSlot(w), 0.5);
  const float narrow = o.page.pill.slot;

  // A long text: the slot stops at 248, the newest character is at the right edge, the left fades.
  std::string longer;
  for (int i = 0; i < 40; ++i) longer += "word ";
  o.state.Dictation.Draft = longer + "end";
  o.Run(6);
  EXPECT_EQ(o.page.pill.slot, kMaxSlot);
  const tk::ElementInfo& row = o.ui.Get("pill/live/draft");
  const tk::ElementInfo& text = o.ui.Get("pill/live/draft/text");
  EXPECT_NEAR(row.bounds.w, kMaxSlot, 0.5);
  EXPECT_LT(text.bounds.x, row.bounds.x);
  EXPECT_NEAR(text.bounds.x + text.bounds.w - kFadeZone, row.bounds.x + row.bounds.w - 1, 2.0);
  EXPECT_GT(o.page.pill.slot, narrow);

  // A shorter revision in the same session keeps the width.
  o.state.Dictation.Draft = "hi";
  o.Run(1);
  EXPECT_NEAR(o.ui.Get("pill/live/draft").bounds.w, kMaxSlot, 0.5);
  // A new session starts from its own width.
  o.Dictate("s2", "capturing", "hi");
  o.Run(1.5);
  EXPECT_FLOAT_EQ(o.page.pill.slot, WantedSlot(o.Measure("hi") + 1));
}

TEST(CapsuleTicker, OnlyTheLast600CharactersAreLaidOut) {
  Overlay o;
  o.state.Dictation.Final = std::string(50, 'a') + std::string(600, 'b');
  o.Dictate("s", "capturing", "");
  o.Run(9);
  const tk::ElementInfo& text = o.ui.Get("pill/live/draft/text");
  EXPECT_EQ(text.text.find('a'), std::string::npos);
  EXPECT_LT(text.text.size(), 600u);  // the scrolled-away part is not laid out
}

TEST(Capsule, DictatedTextIsShownAsItsCharacters) {
  // Text that looks like markup is laid out, measured and named as the characters it holds.
  const std::string said = "<b>x</b> &amp;";
  Overlay o;
  o.Dictate("s", "capturing", said);
  o.Run(3);
  EXPECT_EQ(o.ui.Get("pill/live/draft/text").text, said);
  EXPECT_FLOAT_EQ(o.page.pill.slot, WantedSlot(o.Measure(said) + 1));
  EXPECT_GT(o.page.pill.slot, WantedSlot(o.Measure("x &") + 1));

  Overlay l;
  l.state.Learned = {"l1", "<i>teh</i>", "<span foreground='red'>the</span>", Overlay::At(l.ui.Time())};
  l.ui.Step();
  EXPECT_EQ(l.ui.Get("learned/from").text, "<i>teh</i>");
  EXPECT_EQ(l.ui.Get("learned/to").text, "<span foreground='red'>the</span>");
  EXPECT_GT(l.ui.Get("learned/to").bounds.w, 2 * l.Measure("the"));
}

TEST(Capsule, WordCountHintAndTranscribing) {
  Overlay o;
  o.state.Preferences.HoldKey = "right-alt";
  o.state.Preferences.SecondHoldKey = "off";
  o.state.Hold.PressedKey = "off";
  o.Dictate("s", "capturing", "");
  o.Run(0.5);
  ASSERT_NE(o.ui.Find("pill/live/hint"), nullptr);
  EXPECT_NE(o.ui.Named("Press again to finish"), nullptr);
  EXPECT_EQ(o.ui.Get("pill/live/mark").name, "Listening…");
  EXPECT_GT(o.page.pill.slot, 0);

  o.state.Preferences.ShowDraft = false;
  o.state.Dictation.Draft = "one two three";
  o.Run(0.5);
  EXPECT_EQ(o.ui.Get("pill/live/words").text, "3 words");
  EXPECT_EQ(o.ui.Find("pill/live/draft"), nullptr);

  o.state.Dictation.State = domain::SessionState("finalizing");
  o.Run(0.5);
  EXPECT_EQ(o.ui.Get("pill/live/draft/text").text, "Transcribing…");
  EXPECT_EQ(o.ui.Get("pill/live/mark").name, "");
}

// Every text the last frame draws, leaving ones included.
void DrawnTexts(const tk::Node& n, std::vector<std::string>& out) {
  if (!n.text.empty()) out.push_back(n.text);
  for (const auto& c : n.children) DrawnTexts(*c, out);
}

// Once the key is released the "Release to insert" hint goes at once: no fading copy of it is
// drawn beside the transcription or the result.
TEST(Capsule, TheReleaseHintLeavesWithTheRelease) {
  Overlay o;
  o.state.Preferences.HoldKey = "right_alt";
  o.state.Hold.Holding = true;
  o.Dictate("s", "capturing", "");
  o.Run(0.5);
  ASSERT_NE(o.ui.Named("Release to insert"), nullptr);
  o.state.Hold.Holding = false;
  o.Dictate("s", "finalizing", "");
  for (const char* phase : {"finalizing", "completed"}) {
    SCOPED_TRACE(phase);
    o.state.Dictation.State = domain::SessionState(phase);
    o.state.Dictation.Outcome = contracts::CommitOutcome::kApplied;
    for (int i = 0; i < 6; ++i) {
      o.ui.Step(1.0 / 60);
      std::vector<std::string> drawn;
      DrawnTexts(*o.ui.Surface().Internals().tree, drawn);
      for (const auto& overlay : o.ui.Surface().Internals().overlays) DrawnTexts(*overlay, drawn);
      for (const std::string& t : drawn) EXPECT_NE(t, "Release to insert") << i;
    }
  }
}

TEST(Capsule, OutcomeLabels) {
  struct Case {
    std::string outcome;
    bool pasted;
    std::string label;
  } cases[] = {
      {"copied", true, "Copied"},  {"applied", false, "Inserted"}, {"applied", true, "Inserted"},
      {"typed", true, "Pasted"},   {"typed", false, "Typed"},      {"", false, "Typed"},
  };
  for (const Case& c : cases) {
    Overlay o;
    o.Dictate("s", "completed", "");
    o.state.Dictation.Outcome = contracts::CommitOutcome(c.outcome);
    o.state.Dictation.Pasted = c.pasted;
    o.ui.Step();
    EXPECT_EQ(o.ui.Get("pill/7/label").text, c.label) << c.outcome << " " << c.pasted;
  }
}

// A polish that did not run for want of its model is told after the outcome, as a translation
// that did not happen is.
TEST(Capsule, APolishWithoutItsModelIsToldAfterTheOutcome) {
  Overlay o;
  o.Dictate("s", "completed", "");
  o.state.Dictation.Outcome = contracts::CommitOutcome::kApplied;
  o.state.Dictation.PolishNote = "polish model missing";
  o.ui.Step();
  EXPECT_EQ(o.ui.Get("pill/7/label").text, "Inserted");
  EXPECT_EQ(o.ui.Find("polish-note"), nullptr);
  o.Run(1.5);
  ASSERT_NE(o.ui.Find("polish-note"), nullptr);
  EXPECT_EQ(o.ui.Get("polish-note/title").text, "Polish model not ready");
  EXPECT_EQ(o.ui.Get("polish-note/hint").text, "Set up Polish in Settings › Speech & Polish");
  o.ui.Settle(8);
  EXPECT_EQ(o.ui.Find("polish-note"), nullptr);
}

TEST(Capsule, PillLeavesOnTimeAndTheLearnedNoticeUndoes) {
  Overlay o;
  o.Dictate("s", "cancelled", "");
  o.ui.Step();
  ASSERT_NE(o.ui.Find("pill/9"), nullptr);
  // The redraw after the display time plus 10 ms is asked for by the capsule itself.
  const auto wanted = o.ui.Surface().FrameWanted();
  ASSERT_TRUE(wanted.has_value());
  o.ui.Settle(3);
  EXPECT_EQ(o.ui.Find("pill"), nullptr);

  o.state.Learned = {"l1", "teh", "the", Overlay::At(o.ui.Time())};
  o.ui.Step();
  ASSERT_NE(o.ui.Find("learned"), nullptr);
  EXPECT_EQ(o.ui.Get("learned/to").text, "the");
  o.ui.Click("learned/undo");
  EXPECT_EQ(o.actions.undone, std::vector<std::string>{"l1"});
  o.ui.Settle(8);
  EXPECT_EQ(o.ui.Find("learned"), nullptr);
}

TEST(Capsule, HintKeyChoice) {
  struct Case {
    bool translating;
    std::string translate, pressed, second, shown;
  } cases[] = {
      {true, "right_ctrl", "right_alt", "left_alt", "right_ctrl"},
      {true, "off", "left_alt", "left_alt", "left_alt"},
      {false, "right_ctrl", "left_alt", "left_alt", "left_alt"},
      {false, "right_ctrl", "off", "off", "right_alt"},
      {false, "", "left_shift", "left_alt", "right_alt"},
  };
  for (const Case& c : cases) {
    Overlay o;
    o.state.Preferences.HoldKey = "right_alt";
    o.state.Preferences.TranslateKey = c.translate;
    o.state.Preferences.SecondHoldKey = c.second;
    o.state.Hold.PressedKey = c.pressed;
    o.state.Hold.Holding = true;
    o.Dictate("s", "capturing", "");
    o.state.Dictation.Translating = c.translating;
    o.ui.Step();
    EXPECT_NE(o.ui.Named(holdkey::Legend(c.shown, "windows")), nullptr) << c.shown;
    EXPECT_NE(o.ui.Named("Release to insert"), nullptr);
  }
}

// Where a point of an element's box is drawn: each pose, from the element up, scales about the
// centre of its own box and then moves.
tk::Point Drawn(const tk::Node& n, tk::Point p) {
  for (const tk::Node* a = &n; a; a = a->parent) {
    const float s = a->pose.scale * a->tpose.scale;
    const float cx = a->box.x + a->box.w / 2, cy = a->box.y + a->box.h / 2;
    p = {cx + a->pose.dx + a->tpose.dx + s * (p.x - cx), cy + a->pose.dy + a->tpose.dy + s * (p.y - cy)};
  }
  return p;
}

bool InStadium(tk::Point a, tk::Point b, tk::Point p) {
  const float r = (b.y - a.y) / 2;
  const float cx = std::clamp(p.x, a.x + r, b.x - r), dx = p.x - cx, dy = p.y - (a.y + r);
  return dx * dx + dy * dy <= (r + 0.5f) * (r + 0.5f);
}

// What the last frame draws wrong: more than one pill that shows (at least 5 % opaque), or a
// character that shows laid out outside the drawn shape of its pill. Clips are left out on
// purpose: a text placed past the pill is a fault even where a clip cuts it off.
std::vector<std::string> Misdrawn(tk::Offscreen& ui) {
  tk::Surface& surface = ui.Surface();
  surface.Appearance(1);  // marks what is drawn at all (`ink`)
  std::vector<std::string> faults;
  int pills = 0;
  auto opacity = [](const tk::Node& n) {
    float o = 1;
    for (const tk::Node* p = &n; p; p = p->parent) o *= p->opacity * p->pose.opacity * p->tpose.opacity;
    return o;
  };
  for (const auto& pill : surface.Internals().tree->children) {
    if (pill->ink.w <= 0 || opacity(*pill) < 0.05f) continue;
    ++pills;
    const tk::Point a = Drawn(*pill, {pill->box.x, pill->box.y});
    const tk::Point b = Drawn(*pill, {pill->box.x + pill->box.w, pill->box.y + pill->box.h});
    std::function<void(const tk::Node&)> visit = [&](const tk::Node& n) {
      for (const auto& c : n.children) visit(*c);
      if (n.kind != tk::kText || n.ink.w <= 0) return;
      const float shown = opacity(n);
      std::size_t byte = 0, span = 0, span_end = n.spans.empty() ? n.text.size() : n.spans[0].text.size();
      const std::u32string chars = support::DecodeUtf8(n.text);
      for (std::size_t i = 0; i < chars.size(); byte += support::EncodeUtf8(chars.substr(i, 1)).size(), ++i) {
        while (span + 1 < n.spans.size() && byte >= span_end) span_end += n.spans[++span].text.size();
        const tk::Color c = span < n.spans.size() && n.spans[span].color ? *n.spans[span].color : n.style.color;
        if (shown * c.a / 255 < 0.05f) continue;
        const std::optional<tk::Rect> r = surface.CharacterBounds(n.id, static_cast<int>(i));
        if (!r) continue;
        const tk::Point p = Drawn(n, {r->x, r->y}), q = Drawn(n, {r->x + r->w, r->y + r->h});
        const bool inside = InStadium(a, b, p) && InStadium(a, b, q) && InStadium(a, b, {p.x, q.y}) &&
                            InStadium(a, b, {q.x, p.y});
        if (inside) continue;
        faults.push_back("'" + support::EncodeUtf8(chars.substr(i, 1)) + "' of \"" + n.text + "\" at x " +
                         std::to_string(p.x) + ".." + std::to_string(q.x) + " outside " + pill->key + " " +
                         std::to_string(a.x) + ".." + std::to_string(b.x));
        return;
      }
    };
    visit(*pill);
  }
  if (pills > 1) faults.push_back(std::to_string(pills) + " pills");
  return faults;
}

// Through every change of the pill's shape, frame by frame: the text shows only inside the pill
// it belongs to, and a pill that follows another waits until the first has gone.
TEST(Capsule, TextStaysInsideThePillWhileItsShapeChanges) {
  std::string longer;
  for (int i = 0; i < 30; ++i) longer += "word ";
  struct Case {
    std::string name;
    std::function<void(runtime::State&)> start, change;
    std::string shown;  // a key path or a text some frame after the change holds
  } cases[] = {
      {"listening to a failure", [](runtime::State&) {},
       [](runtime::State& s) {
         s.Dictation.State = domain::SessionState("failed");
         s.Dictation.Failure = domain::ErrorCode("MODEL_MISSING");
       },
       "Speech model not ready"},
      {"short to long text", [](runtime::State& s) { s.Dictation.Draft = "hi"; },
       [&](runtime::State& s) { s.Dictation.Draft = "hi " + longer + "end"; }, "pill/live/draft"},
      {"long to short text", [&](runtime::State& s) { s.Dictation.Draft = longer + "end"; },
       [](runtime::State& s) { s.Dictation.Draft = "hi"; }, "pill/live/draft"},
      {"long text to its outcome", [&](runtime::State& s) { s.Dictation.Draft = longer + "end"; },
       [](runtime::State& s) {
         s.Dictation.State = domain::SessionState("completed");
         s.Dictation.Outcome = contracts::CommitOutcome::kApplied;
       },
       "Inserted"},
      {"long text to a failure with a long hint", [&](runtime::State& s) { s.Dictation.Draft = longer + "end"; },
       [](runtime::State& s) {
         s.Dictation.State = domain::SessionState("failed");
         s.Dictation.Failure = domain::ErrorCode("CLIPBOARD_UNAVAILABLE");
       },
       "pill/8/title"},
      {"outcome to the polish note", [](runtime::State&) {},
       [](runtime::State& s) {
         s.Dictation.State = domain::SessionState("completed");
         s.Dictation.PolishNote = "polish model missing";
       },
       "polish-note/title"},
      {"outcome to the learned notice", [](runtime::State&) {},
       [](runtime::State& s) {
         s.Dictation.State = domain::SessionState("completed");
         s.Learned = {"l1", "teh", "the", s.Dictation.Changed + 500ms};
       },
       "learned/undo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Overlay o;
    o.state.Preferences.HoldKey = "right_alt";
    o.Dictate("s", "capturing", "");
    c.start(o.state);
    std::vector<std::string> faults;
    bool shown = false;
    auto run = [&](double seconds) {
      for (double t = 0; t < seconds && faults.empty(); t += 1.0 / 60) {
        o.ui.Step(1.0 / 60);
        faults = Misdrawn(o.ui);
        shown = shown || o.ui.Find(c.shown) || o.ui.Named(c.shown);
      }
    };
    run(1.5);
    o.state.Dictation.Changed = Overlay::At(o.ui.Time());
    c.change(o.state);
    shown = false;
    run(2.5);
    for (const std::string& f : faults) ADD_FAILURE() << f << " at " << o.ui.Time();
    EXPECT_TRUE(shown) << c.shown;
  }
}

// The key's answer comes first: a dictation started while a notice fades out shows its pill on
// the next frame, not once the notice has gone.
TEST(Capsule, ADictationsPillDoesNotWaitForANoticeToLeave) {
  Overlay o;
  o.state.Preferences.HoldKey = "right_alt";
  o.Dictate("s", "completed", "");
  o.state.Dictation.PolishNote = "polish model missing";
  o.ui.Step();
  o.Run(1.5);
  ASSERT_NE(o.ui.Find("polish-note"), nullptr);
  o.Dictate("t", "capturing", "");
  o.state.Dictation.PolishNote.clear();
  o.ui.Step(1.0 / 60);
  EXPECT_NE(o.ui.Find("pill"), nullptr);
}

TEST(Capsule, CheckStrokeDrawsAfterItsDelayAndTheFailureShakes) {
  Overlay o;
  auto channel = [&](std::string_view key, std::string_view name) {
    return o.ui.Surface().Internals().states.at(o.ui.Get(key).id).channels.at(std::string(name)).value;
  };
  o.Dictate("s", "completed", "");
  o.ui.Step();
  o.Run(0.05);
  EXPECT_EQ(channel("pill/7/check", "draw"), 0);
  o.Run(0.15);
  const float half = channel("pill/7/check", "draw");
  EXPECT_GT(half, 0);
  EXPECT_LT(half, 1);
  o.Run(0.3);
  EXPECT_EQ(channel("pill/7/check", "draw"), 1);

  Overlay f;
  f.Dictate("t", "failed", "");
  f.ui.Step();
  f.Run(0.06);
  const float left = f.ui.Surface().Internals().states.at(f.ui.Get("pill/8/warning").id).channels.at("shake").value;
  EXPECT_LT(left, -2);
  f.Run(0.5);
  EXPECT_EQ(f.ui.Surface().Internals().states.at(f.ui.Get("pill/8/warning").id).channels.at("shake").value, 0);
}

}  // namespace
}  // namespace tovami::ui::capsule
