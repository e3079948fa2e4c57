/*
 * Builds the usage page for each frame: either a first-use card with the microphone, or a
 * dashboard of four figures, an activity heatmap, the share of words per scene and the latest
 * vocabulary. Overview picks the variant from the total usage and hands the same catalogue, tokens
 * and animate flag to the cards, which enter one after another by index. The page State carries
 * what must last between frames: whether the entrance has played, when the page was shown, the
 * rolling figures and the chosen range. Microphone draws through one shared picture and bitmap and
 * asks for new frames while the loop plays.
 */
#include "desktop/ui/widgets/usage/overview.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "desktop/ui/entities/holdkey/holdkey.h"
#include "desktop/ui/features/scene/scene.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/icons/icons.h"
#include "desktop/ui/shared/kit/kit.h"
#include "desktop/ui/shared/kit/select.h"
#include "platform/ui/node.h"

namespace tovami::ui::usage {

namespace k = copy::keys;

namespace {

using std::chrono::days;

// c laid over the opaque b.
tk::Color Over(tk::Color c, tk::Color b) {
  // Mixes from b toward an opaque copy of c by c's alpha, so an alpha of 30% gives three tenths c
  // and seven tenths b. The result is opaque and can be used without knowing what lies beneath.
  tk::Color m = tk::Mix(b, {c.r, c.g, c.b, 255}, static_cast<float>(c.a) / 255.0f);
  m.a = 255;
  return m;
}

tk::Element Icon(tk::Frame& frame, std::string_view name, float size, tk::Color color) {
  return frame.Icon(icons::Get(name), size).Size(size, size).Shrink(0).TextColor(color);
}

// The entrance pose: from 8 below and faded, on a 520 ms spring, 45 ms later per card.
tk::Element Arrive(tk::Frame& frame, tk::Element e, bool animate, int index) {
  const bool reduced = frame.Preferences().reduced_motion;
  // The start values are set on the page's first build alone. On later builds they must be left
  // out, or the card would jump back and fade in again on each frame.
  if (animate) {
    e.SetValue("pose.dy", 8);
    e.SetValue("pose.opacity", 0);
  }
  const tk::Motion spring =
      tk::Motion::Springy(tk::Spring::FromDuration(0.52f, 0)).Delayed(static_cast<float>(ArriveDelayMs(index, reduced)) / 1000);
  return e.AnimatePose({0, 0, 1, 1}, spring);
}

using Build = std::function<tk::Element()>;

// Two children side by side, each half the width, stretched to the same height.
void Pair(tk::Frame& frame, const Build& left, const Build& right) {
  frame.Row().Gap(12).AlignItems(tk::Align::Stretch).Children([&] {
    // A basis of 0 with equal growth shares the width evenly whatever the contents measure. The
    // minimum width of 0 lets a child shrink below its content, so a long text cannot push the
    // other half aside.
    left().Basis(0).Grow(1).Shrink(1).MinWidth(0);
    right().Basis(0).Grow(1).Shrink(1).MinWidth(0);
  });
}

struct FigureRow {
  std::string_view key, icon, label, unit;
};
// The order is tied to the switch in Tile and to the indexes Overview passes; moving a row here
// without the others would put a value under the wrong label. The speech row has no unit because
// the formatted duration brings its own.
constexpr FigureRow kFigures[] = {
    {"speech", "clock", k::UsageSpeechTime, ""},
    {"words", "type", k::UsageWords, k::UnitWords},
    {"polished", "sparkles", k::UsagePolished, k::UnitWords},
    {"speed", "gauge", k::UsageSpeed, k::UnitWordsPerMinute},
};

// Picks the value by index, labels it from kFigures and lets the figure roll in shortly after its
// tile: tile 3 starts its roll after 0.09 + 0.045 * 3 = 0.225 s. The last figure is the default
// case, so i has to be 0 to 3.
tk::Element Tile(tk::Frame& frame, const copy::Catalog& catalog, State& page, const domain::UsageDay& total, int i,
                 bool animate, const theme::Tokens& tokens) {
  const FigureRow& row = kFigures[i];
  std::string value, unit = row.unit.empty() ? "" : catalog.Text(row.unit);
  switch (i) {
    case 0: {
      const copy::DurationText d = catalog.Duration(total.SpeechMs);
      value = d.number;
      unit = d.unit;
      break;
    }
    case 1:
      value = copy::Catalog::Count(total.Words);
      break;
    case 2:
      value = copy::Catalog::Count(total.PolishedWords());
      break;
    default:
      value = copy::Catalog::Count(total.WordsPerMinute());
      break;
  }
  frame.Key(std::string(row.key) + "-tile");
  tk::Element e = kit::Stat(
      frame, row.icon, catalog.Text(row.label), unit,
      [&] { kit::Figure(frame, page.rolls, row.key, value, animate, 0.09 + 0.045 * i, {28, 600, tokens.Text}); },
      tokens);
  return Arrive(frame, e, animate, i);
}

std::string DateOf(const std::string& ymd, const copy::Catalog& catalog, int words) {
  // The record's own date, read as a calendar day.
  int y = 0;
  unsigned m = 0, d = 0;
  // A date that does not parse as three numbers gives an empty string, not an error.
  if (std::sscanf(ymd.c_str(), "%d-%u-%u", &y, &m, &d) != 3) return {};
  const std::chrono::sys_days day{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}};
  // Midnight with a zero offset keeps the date as recorded; applying the viewer's offset could
  // move it to a neighbouring day.
  return catalog.DayWords({day, std::chrono::seconds{0}}, words);
}

// One square ready to paint: base is the empty shade, and fill goes over it at the size reached so
// far in the reveal.
struct PaintedCell {
  CellRect r;
  tk::Color base, fill;
  float size = 0;  // of the revealed square, 0 for none
};
struct PaintedLabel {
  std::string text;
  float x = 0, y = 0;
};

// Lays out the grid for the current width, works out each label and square while the frame is
// built, and leaves a plain list for the paint callback. The bounds come from an earlier layout,
// so the first build uses an assumed width and asks for another frame.
void Heatmap(tk::Frame& frame, const copy::Catalog& catalog, const HeatDays& h, bool animate,
             const theme::Tokens& tokens) {
  tk::Element box = frame.Key("heatmap").Box();
  box.Margin({4, 16, 16, 16});
  const tk::Rect bounds = box.Bounds();
  const float width = bounds.w > 0 ? bounds.w : 470;  // before the first layout
  if (bounds.w <= 0) frame.RequestFrame();             // then again at the laid-out width
  const Grid g = GridFor(width);
  box.Height(g.Height());
  // The value runs linearly from -0.18 to 1 in 1.2 s, so it crosses zero about 0.18 s after the
  // start.
  if (animate) box.SetValue("reveal", -0.18f);
  const float t = box.Animate("reveal", 1, tk::Motion::Tween(1.2f, tk::Linear()));
  // The active days' word counts are the scale by which Level ranks each day, so they are gathered
  // once before the loop over the cells.
  const std::vector<int> sorted = ActiveWords(h, g);
  const std::array<tk::Color, 5> shade = Shades(tokens);

  // Hover: the cell under the pointer, read from the toolkit's pointer.
  std::optional<std::pair<int, int>> hovered;
  if (box.Hovered()) {
    const tk::Point p = frame.Surface().Internals().pointer;
    // The pointer is in surface coordinates and is made relative to the box first. A hit needs
    // both a cell under the pointer and a day in it; without the second test an empty place in the
    // grid would lead to a null day in the tooltip.
    if (auto c = g.At(p.x - bounds.x, p.y - bounds.y); c && DayAt(h, g.weeks, c->first, c->second) != nullptr) {
      hovered = c;
      const domain::UsageDay* d = DayAt(h, g.weeks, c->first, c->second);
      kit::Tooltip(frame, box, DateOf(d->Date, catalog, d->Words), tokens);
    }
  }

  const tk::TextStyle label{"", 11.5f, 400, {}};
  const float digit = frame.MeasureText("0", label).h;
  std::vector<PaintedLabel> labels;
  const int weekdays[] = {1, 3, 5, 0};  // Mon, Wed, Fri, Sun in the catalogue's order
  for (int i = 0; i < 4; ++i) {
    // Labels go on rows 0, 2, 4 and 6, every other weekday.
    const int row = 2 * i;
    // Half the difference between cell and digit height centres the text on its row. The rows
    // count from y 18, below the month names at y 0.
    labels.push_back({catalog.Weekday(weekdays[i]), 0, 18 + float(row) * g.pitch + (g.cell - digit) / 2});
  }
  for (const MonthLabel& m : MonthLabels(h, g, width, [&](int month) { return frame.MeasureText(catalog.Month(month), label).w; })) {
    labels.push_back({catalog.Month(m.month), m.x, 0});
  }
  std::vector<PaintedCell> cells;
  for (int c = 0; c < g.weeks; ++c) {
    for (int r = 0; r < 7; ++r) {
      const domain::UsageDay* d = DayAt(h, g.weeks, c, r);
      // Places in the grid without a day are left blank and do not get the empty shade.
      if (d == nullptr) continue;
      PaintedCell cell{g.Rect(c, r), shade[0], {}, 0};
      const int l = Level(d->Words, sorted);
      // Level 0 keeps the base square alone. Higher levels index into shade, and the fill grows in
      // both size and opacity with the same progress.
      if (l > 0) {
        const float p = CellProgress(t, c, r, g.weeks);
        if (p > 0) {
          cell.size = RevealedSize(p, g.cell);
          cell.fill = tk::AlphaScale(shade[static_cast<std::size_t>(l)], p);
        }
      }
      cells.push_back(cell);
    }
  }
  std::optional<CellRect> outline;
  if (hovered) outline = g.Rect(hovered->first, hovered->second);
  const tk::Color muted = tokens.Muted, ring = tk::AlphaScale(tokens.Text, 0.55f);
  // The callback owns copies of all it paints. It runs after this function has returned, and the
  // HeatDays passed in is a temporary of Overview, so a reference to it would dangle.
  box.Paint([cells = std::move(cells), labels = std::move(labels), outline, muted, ring, label](tk::Painter& p, tk::Size) {
    for (const PaintedLabel& l : labels) p.DrawText(l.text, {l.x, l.y}, label, muted);
    for (const PaintedCell& c : cells) {
      // A quarter of the width, up to 3: a cell 8 wide gets 2, one of 12 or more gets 3.
      const float radius = std::min(3.0f, c.r.w / 4);
      p.FillRoundedRect({c.r.x, c.r.y, c.r.w, c.r.h}, radius, c.base);
      if (c.size > 0) {
        // Centres the growing square: at size 6 in a cell of 12 the inset is 3 on each side.
        const float inset = (c.r.w - c.size) / 2;
        p.FillRoundedRect({c.r.x + inset, c.r.y + inset, c.size, c.size}, radius, c.fill);
      }
    }
    // Painted after the cells so that no neighbouring square covers the outline.
    if (outline) {
      const CellRect& r = *outline;
      p.StrokePath({{r.x, r.y}, {r.x + r.w, r.y}, {r.x + r.w, r.y + r.h}, {r.x, r.y + r.h}}, true, 1, ring);
    }
  });
}

void Legend(tk::Frame& frame, const copy::Catalog& catalog, const theme::Tokens& tokens) {
  // The same five colours the heatmap uses, from no activity to the highest level, so the key
  // cannot drift from the cells.
  const std::array<tk::Color, 5> shade = Shades(tokens);
  frame.Key("legend").Row().Gap(3).AlignItems(tk::Align::Center).Children([&] {
    frame.Text(catalog.Text(k::UsageLess)).FontSize(11.5f).TextColor(tokens.Muted).Margin({0, 3, 0, 0}).SingleLine();
    for (std::size_t i = 0; i < shade.size(); ++i) {
      frame.Key(static_cast<std::int64_t>(i)).Box().Size(10, 10).Radius(2).Shrink(0).Background(shade[i]);
    }
    frame.Text(catalog.Text(k::UsageMore)).FontSize(11.5f).TextColor(tokens.Muted).Margin({0, 0, 0, 3}).SingleLine();
  });
}

tk::Element Activity(tk::Frame& frame, const copy::Catalog& catalog, const HeatDays& h, bool animate,
                     const theme::Tokens& tokens) {
  tk::Element card = kit::Card(frame.Key("activity"), tokens);
  card.Children([&] {
    kit::CardHeader(frame, catalog.Text(k::UsageActivity), tokens, [&] { Legend(frame, catalog, tokens); });
    Heatmap(frame, catalog, h, animate, tokens);
  });
  // Index 4 follows the four tiles, which take 0 to 3.
  return Arrive(frame, card, animate, 4);
}

void RangeSelect(tk::Frame& frame, const copy::Catalog& catalog, State& page, const theme::Tokens& tokens) {
  frame.Key("range");
  auto parts = frame.SelectFor(page.Scenes);
  kit::SelectTrigger(parts, frame, catalog.Text(Label(page.Scenes)), tokens).AccessibleName(catalog.Text(k::UsageRange));
  kit::SelectPopup(frame, parts, [&] {
    for (const Range r : {Range::Today, Range::Week, Range::All}) {
      kit::SelectItem(parts, frame, r, catalog.Text(Label(r)), r == page.Scenes, tokens);
    }
  });
  // The shares above were made for the old period: the next frame shows the new one.
  if (parts.Changed()) frame.RequestFrame();
}

void ShareRow(tk::Frame& frame, const copy::Catalog& catalog, const Share& s, float fraction, double delay, bool animate,
              const theme::Tokens& tokens) {
  std::string_view iconName = "type", labelKey = k::UsageUnpolished;
  // "plain" stands for words that were not polished and is not a scene, so it keeps the defaults
  // above; other keys are looked up as scenes for their icon and name.
  if (s.key != "plain") {
    const scene::Look look = scene::LookOf(domain::Scene(s.key));
    iconName = look.icon;
    labelKey = look.key;
  }
  // Keyed by the share and not by its position, so a row keeps its identity, and its bar its
  // current length, when another range changes the order.
  frame.Key(s.key).Column().Gap(6).EnterExit({{0, 0, 1, 0}, {0, 0, 1, 0}, theme::StandardMotion(), true}).Children([&] {
    frame.Row().Gap(6).AlignItems(tk::Align::Center).Children([&] {
      Icon(frame, iconName, 13, tokens.Muted);
      frame.Text(catalog.Text(labelKey)).FontSize(13).SingleLine().Grow(1).Shrink(1);
      const std::string count = copy::Catalog::Count(s.words);
      // Tabular digits keep the count's width steady while its digits change.
      frame.Key("count")
          .Text(count)
          .FontSize(11.5f)
          .FontWeight(500)
          .Features({"tnum"})
          .TextColor(tokens.Muted)
          .SingleLine()
          .ContentTransition(count);
    });
    tk::Element bar = frame.Key("bar").Box().Height(6);
    // The bar grows from zero on the first build. Later, for example after a change of range, it
    // moves from where it stands to the new fraction.
    if (animate) bar.SetValue("part", 0);
    const float v = bar.Animate("part", fraction, tk::Motion::Springy(tk::Spring{}).Delayed(static_cast<float>(delay)));
    const tk::Color track = tokens.Hairline, fill = tokens.Accent;
    bar.Paint([v, track, fill](tk::Painter& p, tk::Size size) {
      p.FillRoundedRect({0, 0, size.w, size.h}, size.h / 2, track);
      // With no share yet, the track is left bare.
      if (v > 0) p.FillRoundedRect({0, 0, BarFill(v, size.w, size.h), size.h}, size.h / 2, fill);
    });
  });
}

tk::Element Scenes(tk::Frame& frame, const copy::Catalog& catalog, const runtime::State& state, State& page,
                   const domain::LocalTime& now, bool animate, int index, const theme::Tokens& tokens) {
  // Read before the header is built, so a range picked in this frame's select takes effect in the
  // next one.
  const domain::UsageDay totals = state.Usage.Since(Start(page.Scenes, now));
  tk::Element card = kit::Card(frame.Key("scenes"), tokens);
  card.Children([&] {
    kit::CardHeader(frame, catalog.Text(k::UsageScenes), tokens, [&] { RangeSelect(frame, catalog, page, tokens); });
    // Also guards the division below: with no words there is no fraction to compute.
    if (totals.Words == 0) {
      kit::Empty(frame, catalog.Text(k::UsageScenesEmpty), tokens);
      return;
    }
    const std::vector<Share> shares = SharesOf(totals);
    frame.Key("shares").Column().Gap(14).Padding({4, 16, 16, 16}).Children([&] {
      for (std::size_t i = 0; i < shares.size(); ++i) {
        // 30 words of 120 give 0.25, and that part of the track is filled.
        const float fraction = static_cast<float>(shares[i].words) / static_cast<float>(totals.Words);
        // 5 * 0.045 repeats the step for this card's index in Overview, so it has to follow if the
        // card moves. The first bar starts after 0.315 s, the third after 0.415 s.
        ShareRow(frame, catalog, shares[i], fraction, 5 * 0.045 + 0.09 + 0.05 * static_cast<double>(i), animate, tokens);
      }
    });
  });
  return Arrive(frame, card, animate, index);
}

tk::Element Vocabulary(tk::Frame& frame, const copy::Catalog& catalog, const runtime::State& state,
                       const std::function<void()>& edit, bool animate, int index, const theme::Tokens& tokens) {
  tk::Element card = kit::Card(frame.Key("vocabulary"), tokens);
  card.Children([&] {
    kit::CardHeader(frame, catalog.Text(k::NavVocabulary), tokens, [&] {
      const tk::Element b = kit::Button(frame.Key("edit"), kit::KindFlat, catalog.Text(k::UsageVocabEdit), true, tokens);
      // b is const, so the height is set through a copy of the element handle.
      tk::Element(b).Height(28);
      // The callback may be empty; the button is then shown but does nothing.
      if (b.Clicked() && edit) edit();
    });
    if (state.Vocabulary.empty()) {
      kit::EmptyNote(frame, catalog.Text(k::VocabEmptyTitle), catalog.Text(k::VocabEmpty), tokens);
      return;
    }
    frame.Key("terms").Column().Gap(10).Padding({4, 16, 16, 16}).Children([&] {
      for (const runtime::Replacement& r : LastFive(state.Vocabulary)) {
        // Keyed by the replacement's ID, so rows keep their identity when a newer entry pushes the
        // oldest out of the list.
        frame.Key(r.ID).Row().Gap(6).AlignItems(tk::Align::Center).Children([&] {
          frame.Text(r.From).FontSize(13).TextColor(tokens.Muted).SingleLine().Shrink(1);
          Icon(frame, "arrow-right", 12, tokens.Faint);
          frame.Text(r.To).FontSize(13).FontWeight(500).TextColor(tokens.Text).SingleLine().Shrink(1);
        });
      }
    });
  });
  return Arrive(frame, card, animate, index);
}

// shown is the time the page first appeared, passed on unchanged so that the microphone's loop
// counts from there and not from the current frame.
tk::Element First(tk::Frame& frame, const copy::Catalog& catalog, const runtime::State& state, bool animate,
                  double shown, const theme::Tokens& tokens) {
  tk::Element card = kit::Card(frame.Key("first"), tokens).Padding(24);
  card.Children([&] {
    frame.Column().Gap(2).Children([&] {
      frame.Text(catalog.Text(k::UsageFirstTitle)).FontSize(20).FontWeight(500).TextColor(tokens.Text);
      frame.Text(catalog.Text(k::UsageFirstPrompt)).FontSize(20).FontWeight(500).TextColor(tokens.Muted);
    });
    frame.Key("microphone");
    Microphone(frame, catalog.Text(k::UsageFirstFigureLabel), tokens, shown).Size(160, 172).Margin({20, 0, 20, 0});
    frame.Text(catalog.Text(k::UsageFirstBody)).FontSize(13).TextColor(tokens.Muted).MaxWidth(340);
    const std::string hold = holdkey::Legend(state.Preferences.HoldKey, "windows");
    // A hold key without a legend leaves the hint out, since the sentence makes no sense without
    // the key.
    if (!hold.empty()) {
      frame.Key("hint").Row().Gap(8).AlignItems(tk::Align::Center).Margin({12, 0, 0, 0}).Children([&] {
        kit::Kbd(frame, hold, false, tokens);
        frame.Text(catalog.Text(k::UsageFirstHold)).FontSize(13).TextColor(tokens.Text);
      });
    }
  });
  return Arrive(frame, card, animate, 0);
}

// The program's one microphone picture: the bitmap element's pixels are the renderer's
// premultiplied image, converted once to the toolkit's own layout on each new pose.
class BitmapSink final : public iso::BitmapSink {
 public:
  void Create(const iso::Image& img) override { bitmap = tk::Bitmap::FromPremultiplied(img.width, img.height, Bytes(img)); }
  void Update(const iso::Image& img) override { bitmap.UpdatePremultiplied(img.width, img.height, Bytes(img)); }
  tk::Bitmap bitmap;

 private:
  static std::vector<std::uint8_t> Bytes(const iso::Image& img) {
    // Four bytes per pixel with no padding between rows, matching the row length passed below. The
    // sizes are widened before they are multiplied, so the product is not computed in int.
    std::vector<std::uint8_t> out(std::size_t(img.width) * std::size_t(img.height) * 4);
    iso::ToCairoARGB32(img, out.data(), img.width * 4);
    return out;
  }
};

// The sink has to be declared before the picture: members are built in order and the picture keeps
// a reference to the sink. For the same reason a copy of this struct would still write to the
// first one's sink.
struct SharedPicture {
  BitmapSink sink;
  MicPicture picture{sink};
};
// Built on the first call and kept until the program ends, so returning to the page reuses the
// image already drawn.
SharedPicture& PictureOnce() {
  static SharedPicture shared;
  return shared;
}

// The toolkit gives a frame neither its pixel scale nor a paint-time frame request, so the
// picture is drawn while the frame is built, at twice the view size (sharp on 2× screens).
constexpr float kPictureScale = 2;

}  // namespace

// Finds the zone offset in force at this instant by reading the local clock fields as if they were
// UTC and subtracting the real instant. At 12:00 UTC a zone two hours ahead shows 14:00, so the
// offset is 7200 s. Daylight saving is included, since localtime applies it for that instant.
domain::LocalTime LocalAt(support::WallTime instant) {
  const std::time_t t = std::chrono::system_clock::to_time_t(instant);
  std::tm local{};
  if (const std::tm* l = std::localtime(&t); l != nullptr) local = *l;  // UI thread only
  // tm counts years from 1900 and months from 0, while the calendar types take the full year and
  // months from 1.
  const std::chrono::sys_days day{std::chrono::year{local.tm_year + 1900} / std::chrono::month{unsigned(local.tm_mon + 1)} /
                                  std::chrono::day{unsigned(local.tm_mday)}};
  const auto asUtc = day + std::chrono::hours{local.tm_hour} + std::chrono::minutes{local.tm_min} +
                     std::chrono::seconds{local.tm_sec};
  // The instant is cut to whole seconds first. With 0.7 s left in it, the difference would be
  // 7199.3 s and the cast would make that 7199.
  const auto offset = std::chrono::duration_cast<std::chrono::seconds>(asUtc - std::chrono::floor<std::chrono::seconds>(instant));
  return {instant, offset};
}

iso::Tokens IsoTokens(const theme::Tokens& t) {
  // Filled by position, so the order here has to match the order of the fields in iso::Tokens.
  return {t.Dark, t.Card, t.CardBorder, t.Text, t.Faint, t.Accent, t.AccentInk, t.Shade,
          t.PillSurface};
}

std::array<tk::Color, 5> Shades(const theme::Tokens& t) {
  // Index 0 is the shade of a day without activity. The two weaker accents are flattened onto the
  // card colour, so they look the same wherever they are painted on it.
  return {t.Hairline, Over(tk::AlphaScale(t.Accent, 0.30f), t.Card), Over(tk::AlphaScale(t.Accent, 0.62f), t.Card), t.Accent,
          t.AccentInk};
}

// Asks for the next frame only while the loop plays or the box has no size yet, so a page left
// open comes to rest. Under reduced motion the pose is the rest pose from the start and the loop
// requests nothing.
tk::Element Microphone(tk::Frame& frame, std::string_view label, const theme::Tokens& tokens, double shown) {
  tk::Element box = frame.Box().AccessibleRole(tk::Role::Image).AccessibleName(std::string(label));
  const bool reduced = frame.Preferences().reduced_motion;
  const auto ns = static_cast<std::int64_t>((frame.Time() - shown) * 1e9);
  if (MicPlays(ns, reduced)) frame.RequestFrame();
  const tk::Rect r = box.Bounds();
  if (r.w <= 0 || r.h <= 0) {
    frame.RequestFrame();  // sized by the first layout
    return box;
  }
  SharedPicture& shared = PictureOnce();
  // A 160 by 172 box becomes an image of 320 by 344 pixels. When size, ink and pose are unchanged
  // the cache skips the drawing, and the bitmap from before is painted again.
  shared.picture.Show(0, 0, r.w, r.h, kPictureScale, {MicInk(IsoTokens(tokens)), PlayedPose(ns, reduced)});
  const tk::Bitmap bitmap = shared.sink.bitmap;
  // Holds its own bitmap handle and scales the image back to the view size.
  box.Paint([bitmap](tk::Painter& p, tk::Size s) { p.DrawBitmap(bitmap, {0, 0, s.w, s.h}); });
  return box;
}

void Overview(tk::Frame& frame, const runtime::State& state, runtime::Actions& actions, State& page,
              const std::function<void()>& edit, const theme::Tokens& tokens, const LocalClock& clock) {
  (void)actions;  // the overview sends nothing; its only way out is the edit callback
  const copy::Catalog catalog = copy::For(state.Preferences.UILanguage);
  // A supplied clock replaces the system one, which lets a caller fix the date that the ranges and
  // the heatmap count from.
  const domain::LocalTime now = clock ? clock(frame.Time()) : LocalAt(std::chrono::system_clock::now());
  const domain::UsageDay total = state.Usage.Since({});
  // True for the first build with this State alone. The flag is set at once, and the time is
  // stored before the cards are built because First passes it to the microphone.
  const bool animate = !page.played;
  page.played = true;
  if (animate) page.shown = frame.Time();

  frame.Key("overview").Column().Gap(12).Children([&] {
    // Without enough usage for a dashboard there are two cards, with the entrance indexes 0 and 1.
    if (!ShowsDashboard(total)) {
      First(frame, catalog, state, animate, page.shown, tokens);
      Vocabulary(frame, catalog, state, edit, animate, 1, tokens);
      return;
    }
    // The indexes select the figure in kFigures and also set the order of entrance, left to right
    // and then down; the cards below go on with 4, 5 and 6.
    Pair(frame, [&] { return Tile(frame, catalog, page, total, 0, animate, tokens); },
         [&] { return Tile(frame, catalog, page, total, 1, animate, tokens); });
    Pair(frame, [&] { return Tile(frame, catalog, page, total, 2, animate, tokens); },
         [&] { return Tile(frame, catalog, page, total, 3, animate, tokens); });
    Activity(frame, catalog, LastWeeks(state.Usage, now), animate, tokens);
    Pair(frame, [&] { return Scenes(frame, catalog, state, page, now, animate, 5, tokens); },
         [&] { return Vocabulary(frame, catalog, state, edit, animate, 6, tokens); });
  });
}

}  // namespace tovami::ui::usage
