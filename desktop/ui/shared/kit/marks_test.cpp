/*
 * Runs the kit's moving pieces through frames of an offscreen surface and compares box sizes,
 * channel values and pixels with worked-out numbers. The build lambdas capture their inputs by
 * reference, so a test changes a variable, steps the surface and reads what the rebuilt frame made
 * of it. Springs need time to pass, so settled values are read after `Advance` or `Settle`, and
 * the start of a movement right after a step. The pure functions are called directly; the mark's
 * geometry is also held against rows printed by a Python script.
 */
#include "desktop/ui/shared/kit/marks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/ui/shared/icons/icons.h"
#include "platform/ui/node.h"

namespace tovami::ui::kit {
namespace {

namespace tk = platform::ui;

// Steps in frames of 1/60 s, so springs pass through intermediate frames as they would on screen.
// The 1e-9 keeps rounding in the summed `t` from adding a frame: 1 second gives 60 steps.
void Advance(tk::Offscreen& ui, double seconds) {
  for (double t = 0; t < seconds - 1e-9; t += 1.0 / 60) ui.Step(1.0 / 60);
}

// Null means that the element has not created a channel of that name, which the mode tests rely
// on. The pointer leads into the surface's own state, so read it before the next step. An element
// without any state makes `at` throw.
const tk::Channel* ChannelOf(tk::Offscreen& ui, std::string_view key, std::string_view name) {
  const auto& st = ui.Surface().Internals().states.at(ui.Get(key).id);
  auto it = st.channels.find(name);
  return it == st.channels.end() ? nullptr : &it->second;
}

// The letters count in base 26 with the fast one first: 63 = 2 · 26 + 11, so the first letter is
// "l" (11) and the second "c" (2).
TEST(KitMarks, BarKeys) {
  const auto& keys = BarKeys();
  EXPECT_EQ(keys[0], "baraa");
  EXPECT_EQ(keys[1], "barba");
  EXPECT_EQ(keys[25], "barza");
  EXPECT_EQ(keys[26], "barab");
  EXPECT_EQ(keys[63], "barlc");
  // Two equal keys would make two bars of one element share a channel and move together.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 64u);
}

TEST(KitMarks, LevelSamplesPutTheNewestAtTheCentre) {
  const std::vector<float> ten{0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f};
  struct Case {
    std::vector<float> levels;
    int e, bars;
    float want;
  };
  // The index read is newest − e · stride, with stride = levels div bars but at least 1. For ten
  // levels and five bars, e = 2 reads 9 − 2 · 2 = 5, hence 0.5; for two levels and three bars the
  // stride is 1 and e = 1 reads index 0.
  const std::vector<Case> cases{
      {{}, 0, 5, 0},
      {ten, 0, 5, 0.9f},     // centre: the newest
      {ten, 1, 5, 0.7f},     // stride 10 div 5 = 2
      {ten, 2, 5, 0.5f},
      {ten, 1, 24, 0.8f},    // fewer levels than bars: stride 1
      {ten, 9, 24, 0.0f},    // index 0
      {ten, 10, 24, 0.0f},   // below 0: silent
      {{0.5f, 0.25f}, 1, 3, 0.5f},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(SampleLevel(c.levels, c.e, c.bars), c.want) << c.e << "/" << c.bars;
}

TEST(KitMarks, SilentLevelBarsAreDots) {
  const Color ink = Color::Rgb(0x202020);
  tk::Offscreen ui(200, 60, [&](Frame& f) {
    f.Root().Background(Color::Rgb(0xFFFFFF));
    f.Key("bars");
    LevelBars(f, {}, 24, 4, 36, 3, ink);
  });
  // 24 bars of 4 and 23 gaps of 3: 96 + 69 = 165. The box keeps its full height of 36 although the
  // bars are silent.
  const tk::Rect b = ui.Get("bars").bounds;
  EXPECT_EQ(b.w, 165);
  EXPECT_EQ(b.h, 36);
  const tk::RgbaImage img = ui.Render();
  const int cy = static_cast<int>(b.y + 18);
  for (int i = 0; i < 24; ++i) {
    // The pitch is 4 + 3 = 7, and 2 is half a bar; three further right, at 5 of 7, lies in the
    // gap.
    const int cx = static_cast<int>(b.x) + i * 7 + 2;
    EXPECT_EQ(img.At(cx, cy), ink) << i;            // the dot's middle
    EXPECT_EQ(img.At(cx, cy - 4).r, 255) << i;      // above its diameter of 4
    EXPECT_EQ(img.At(cx + 3, cy).r, 255) << i;      // between dots
  }
}

TEST(KitMarks, LevelBarsRiseToTheirTargets) {
  std::vector<float> levels;
  tk::Offscreen ui(100, 60, [&](Frame& f) {
    f.Key("bars");
    LevelBars(f, levels, 5, 3, 16, 2, Color::Rgb(0));
  });
  // A single level among five bars: "barca" is index 2, the centre, while its neighbours find no
  // sample and stay at 3, their own width.
  levels = {1.0f};
  Advance(ui, 1);
  // Only the centre bar has a sample: 3 + 1·1·(16 − 3).
  EXPECT_NEAR(ChannelOf(ui, "bars", "barca")->value, 16, 1e-3);
  EXPECT_NEAR(ChannelOf(ui, "bars", "barba")->value, 3, 1e-3);
  levels = {1.0f, 1.0f, 1.0f};
  Advance(ui, 1);
  // Equal levels still taper outwards: one place from the centre reaches 13.62 of 16, two places
  // 11.23. With three levels the stride is 1, so e = 2 still finds a sample.
  EXPECT_NEAR(ChannelOf(ui, "bars", "barba")->value, 3 + (1 - 0.55f / 3) * 13, 1e-3);
  EXPECT_NEAR(ChannelOf(ui, "bars", "baraa")->value, 3 + (1 - 1.1f / 3) * 13, 1e-3);
}

// Every case of the NumPy transcription against ours.
TEST(KitMarks, LayoutMatchesTheReference) {
  const std::string cmd = std::string(TOVAMI_PYTHON) + " " + TOVAMI_SOURCE_DIR +
                          "/desktop/ui/shared/kit/testdata/mark_reference.py";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  // The pipe is read to its end before `pclose`, so the script cannot block on a full pipe and its
  // exit status is the real outcome.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << out;
  std::istringstream lines(out);
  int cases = 0;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t bar = line.find('|');
    ASSERT_NE(bar, std::string::npos) << line;
    std::vector<float> in, want;
    std::istringstream a(line.substr(0, bar)), b(line.substr(bar + 1));
    for (std::string v; a >> v;) in.push_back(std::strtof(v.c_str(), nullptr));
    for (std::string v; b >> v;) want.push_back(std::strtof(v.c_str(), nullptr));
    // Size, five bars, live, fold, orbit, wave and three spins: 1 + 5 + 4 + 3 = 13.
    ASSERT_EQ(in.size(), 13u);
    // Width, dot rectangle and dot alpha make 6, five shapes of 5 values make 25, and a phase with
    // its three spins makes 4: 35 in all. `flat` below must be filled in this same order, and this
    // check keeps `want[i]` in range.
    ASSERT_EQ(want.size(), 35u);
    MarkState st;
    for (int i = 0; i < 5; ++i) st.bars[static_cast<std::size_t>(i)] = in[1 + static_cast<std::size_t>(i)];
    st.live = in[6];
    st.fold = in[7];
    st.orbit = in[8];
    st.wave = in[9];
    for (int i = 0; i < 3; ++i) st.spin[static_cast<std::size_t>(i)] = in[10 + static_cast<std::size_t>(i)];
    const MarkLayout got = MarkLayoutOf(in[0], st);
    std::vector<float> flat{got.width, got.dot.x, got.dot.y, got.dot.w, got.dot.h, got.dot_alpha};
    for (const auto& s : got.shapes) {
      flat.insert(flat.end(), {s.Rect.x, s.Rect.y, s.Rect.w, s.Rect.h, s.Alpha});
    }
    // Value 31 is the loop phase, an input carried in the expected half. It is copied into `flat`
    // unchanged to keep the positions aligned; the spins follow at 32 to 34.
    const auto spin = MarkSpinAt(want[31]);
    flat.insert(flat.end(), {want[31], spin[0], spin[1], spin[2]});
    for (std::size_t i = 0; i < flat.size(); ++i) {
      // The spin easing is sampled once by the toolkit; everything else is exact arithmetic.
      const float tol = i >= 32 ? 2e-3f : 1e-4f * std::max(1.0f, std::abs(want[i]));
      ASSERT_NEAR(flat[i], want[i], tol) << "value " << i << " of: " << line;
    }
    ++cases;
  }
  // A script that exits well but prints nothing would otherwise pass, as the loop would compare no
  // rows.
  EXPECT_GT(cases, 200);
}

TEST(KitMarks, NamedShapes) {
  MarkState rest;
  const MarkLayout at_rest = MarkLayoutOf(20, rest);
  // At size 20 a bar and a gap are both 3 wide: five bars and four gaps give 9 · 3 = 27.
  EXPECT_FLOAT_EQ(at_rest.width, 27);
  EXPECT_EQ(at_rest.dot_alpha, 0);
  MarkState full;
  full.bars = {1, 1, 1, 1, 1};
  const MarkLayout stretched = MarkLayoutOf(20, full);
  const float heights[5] = {8.21f, 15, 20, 12.86f, 8.93f};
  for (int i = 0; i < 5; ++i) {
    EXPECT_NEAR(stretched.shapes[static_cast<std::size_t>(i)].Rect.h, heights[i], 0.005f) << i;
    // Bar centres lie 6 apart, starting at 1.5: bar 1 is centred at 3 · 2.5 = 7.5.
    EXPECT_NEAR(stretched.shapes[static_cast<std::size_t>(i)].Rect.x + 1.5f, 3.0f * (2 * i + 0.5f), 1e-4f) << i;
  }
  MarkState listening;
  listening.live = 1;
  const MarkLayout live = MarkLayoutOf(20, listening);
  EXPECT_FLOAT_EQ(live.width, 45);
  EXPECT_FLOAT_EQ(live.dot.w, 8);
  // The dot is centred in the height: (20 − 8) / 2 = 6.
  EXPECT_FLOAT_EQ(live.dot.y, 6);
  EXPECT_EQ(live.dot_alpha, 1);
  // Spin: the second and third dots start 4.5 % and 9 % of a loop later.
  const auto spin = MarkSpinAt(0.045f);
  EXPECT_GT(spin[0], 0);
  EXPECT_EQ(spin[1], 0);
  EXPECT_EQ(spin[2], 0);
  EXPECT_FLOAT_EQ(MarkSpinAt(0.9f)[2], 1);
}

TEST(KitMarks, VoiceMarkModes) {
  // 9 is none of the named modes, so the mark rests: width 27 and no pulse.
  int mode = 9;
  std::vector<float> levels{0.2f, 0.8f};
  tk::Offscreen ui(200, 60, [&](Frame& f) {
    f.Key("mark");
    VoiceMark(f, levels, mode, 20, Color::Rgb(0xFAF8F5), Color::Rgb(0xFF3B30));
  });
  EXPECT_EQ(ui.Get("mark").bounds.w, 27);
  EXPECT_EQ(ui.Get("mark").bounds.h, 20);
  EXPECT_EQ(ChannelOf(ui, "mark", "pulse"), nullptr);
  mode = 0;
  ui.Step();
  // Still close to the resting 27 rather than at the listening 45.
  EXPECT_LT(ui.Get("mark").bounds.w, 30);  // a mode change moves with the spring
  ui.Step(1.0 / 60);
  Advance(ui, 1.5);
  EXPECT_NEAR(ui.Get("mark").bounds.w, 45, 0.01);
  EXPECT_NE(ChannelOf(ui, "mark", "pulse"), nullptr);
  // The spin channel must not exist before the mark has orbited; the next mode creates it.
  EXPECT_EQ(ChannelOf(ui, "mark", "spin"), nullptr);
  mode = 2;
  Advance(ui, 1.5);
  EXPECT_NE(ChannelOf(ui, "mark", "spin"), nullptr);
  EXPECT_NEAR(ChannelOf(ui, "mark", "orbit")->value, 1, 1e-3);
  mode = 3;
  Advance(ui, 1.5);
  // Full mode raises the bars to 1 whatever the levels are. These channels hold a share from 0 to
  // 1, unlike those of `LevelBars`, which hold a height in points.
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(ChannelOf(ui, "mark", BarKeys()[static_cast<std::size_t>(i)])->value, 1, 1e-3);

  // A new mark starts in its mode without a transition.
  tk::Offscreen fresh(200, 60, [&](Frame& f) {
    // Set inside the build, so that the very first frame already sees the listening mode and the
    // width is 45 with no step in between.
    mode = 0;
    f.Key("mark");
    VoiceMark(f, levels, mode, 20, Color::Rgb(0xFAF8F5), Color::Rgb(0xFF3B30));
  });
  EXPECT_EQ(fresh.Get("mark").bounds.w, 45);
}

// Digit keys count from the right, so "n/0" stays the ones digit when the number grows. `rolls`
// outlives the frames; its totals, not the digits shown, decide how far a digit turns.
TEST(KitFigure, RollsForwardWithStaggeredDigits) {
  Rolls rolls;
  std::string text = "9";
  bool restart = false;
  double delay = 0;
  tk::Offscreen ui(200, 60, [&](Frame& f) {
    Figure(f, rolls, "n", text, restart, delay, FigureStyle{24, 600, Color::Rgb(0x101010)});
  });
  EXPECT_EQ(rolls.turns.at("n/0"), 9);
  text = "12";
  ui.Step();
  EXPECT_EQ(rolls.turns.at("n/0"), 12);  // 9 → 0 → 1 → 2
  EXPECT_EQ(rolls.turns.at("n/1"), 1);   // new: from 0
  Advance(ui, 3);
  EXPECT_NEAR(ChannelOf(ui, "n", "n/0")->value, 12, 1e-3);
  text = "10";
  ui.Step();
  // The total 12 shows a 2; the next 0 ahead is 8 steps on, at 20.
  EXPECT_EQ(rolls.turns.at("n/0"), 20);  // never backwards
  // A restart drops the totals and sets them to the plain digits. The flag is cleared after one
  // frame, or later frames would restart again.
  restart = true;
  ui.Step();
  restart = false;
  EXPECT_EQ(rolls.turns.at("n/0"), 0);
  EXPECT_EQ(rolls.turns.at("n/1"), 1);

  // Three digits after a delay start at D, D + 35 ms and D + 70 ms, left to right.
  text = "1,234";
  delay = 0.25;
  ui.Step();
  // Read after the step, because starts are measured from the animation time of the frame that
  // launched them. "1,234" changes or adds a digit at all four places, so all four channels start
  // here; the comma takes neither a key nor a stagger step.
  const double now = ui.Surface().Internals().anim_time;
  EXPECT_NEAR(ChannelOf(ui, "n", "n/3")->start, now + 0.25, 1e-6);
  EXPECT_NEAR(ChannelOf(ui, "n", "n/2")->start, now + 0.285, 1e-6);
  EXPECT_NEAR(ChannelOf(ui, "n", "n/1")->start, now + 0.32, 1e-6);
  EXPECT_NEAR(ChannelOf(ui, "n", "n/0")->start, now + 0.355, 1e-6);

  // The text only sizes the box: transparent, tabular, on one line.
  const tk::ElementInfo* child = nullptr;
  for (const auto& e : ui.Surface().Elements()) {
    if (e.parent == ui.Get("n").id) child = &e;
  }
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->text, "1,234");
  EXPECT_EQ(child->look.text_color.a, 0);
  // Tabular digits share one width, so the box does not change size when only a digit's value
  // changes.
  EXPECT_EQ(ui.Surface().Internals().node_map.at(child->id)->style.features, std::vector<std::string>{"tnum"});
}

// The text child is transparent, so dark pixels can come only from the painted digits. The count
// shows that something is drawn, not that it reads as an 8.
TEST(KitFigure, SettledDigitsAreDrawn) {
  Rolls rolls;
  tk::Offscreen ui(200, 60, [&](Frame& f) {
    f.Root().Background(Color::Rgb(0xFFFFFF));
    Figure(f, rolls, "n", "8", false, 0, FigureStyle{30, 600, Color::Rgb(0x000000)});
  });
  ui.Settle();
  const tk::RgbaImage img = ui.Render();
  const tk::Rect b = ui.Get("n").bounds;
  int dark = 0;
  for (int y = static_cast<int>(b.y); y < static_cast<int>(b.y + b.h); ++y) {
    for (int x = static_cast<int>(b.x); x < static_cast<int>(b.x + b.w); ++x) dark += img.At(x, y).r < 128;
  }
  EXPECT_GT(dark, 20);
}

TEST(KitStat, TileRows) {
  // The icons are loaded before the tile is built, since it asks for "clock" by name.
  ASSERT_EQ(icons::Load(), nullptr);
  tk::Offscreen ui(300, 200, [&](Frame& f) {
    const Tokens tokens = theme::Apply(f);
    f.Key("stat");
    Stat(f, "clock", "Time saved", "min", [&] { f.Key("value").Box().Size(40, 30); }, tokens);
  });
  const auto& stat = ui.Get("stat");
  EXPECT_EQ(stat.look.padding.top, 14);
  EXPECT_EQ(stat.look.padding.left, 16);
  EXPECT_EQ(stat.look.gap, 10);
  EXPECT_EQ(stat.look.radii.top_left, 14);
  // The value content is built inside the tile, which is why its key is found under the tile's.
  ASSERT_NE(ui.Find("stat/value"), nullptr);
}

}  // namespace
}  // namespace tovami::ui::kit
