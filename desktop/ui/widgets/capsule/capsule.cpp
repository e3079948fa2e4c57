/*
 * Draws the dictation pill at the bottom of the overlay, along with two notices that use the same
 * place: the polish note and the learned word. Render works out the phase and the key of what to
 * show, asks for a frame at the moment a timed state ends, and lets a leaving pill fade before
 * another enters. Inside the dictation pill, Content swaps rows by phase and Draft lays out the
 * running text, which slides left once it outgrows its slot. What has to last between frames, such
 * as the slot width, the typing state and the keys last shown, lives in the caller's State.
 */
#include "desktop/ui/widgets/capsule/capsule.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>

#include "core/domain/usage.h"
#include "core/support/text.h"
#include "desktop/ui/entities/holdkey/holdkey.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/icons/icons.h"
#include "desktop/ui/shared/kit/kit.h"
#include "desktop/ui/shared/kit/marks.h"
#include "desktop/ui/shared/typography/typography.h"

namespace tovami::ui::capsule {

namespace tk = platform::ui;
namespace keys = copy::keys;
using tk::Color;
using tk::Element;

// Adds 16 and rounds up to a multiple of 24, so the pill widens in steps and not with every
// letter: 100 gives 116 and then 120, 105 gives 121 and then 144.
float WantedSlot(float width) { return std::ceil((width + 16) / 24) * 24; }

// Within a session the slot only grows, up to kMaxSlot, so a draft that gets shorter doesn't make
// the pill shrink. A new session starts again from 0.
void RaiseSlot(State& page, std::string_view session, float wanted) {
  if (page.session != session) {
    page.session = std::string(session);
    page.slot = 0;
  }
  page.slot = std::max(page.slot, std::min(wanted, kMaxSlot));
}

// Cuts after decoding, so it counts code points and can't split a UTF-8 sequence. The cut also
// bounds the measuring and layout work in Draft for long dictations.
std::u32string LastCharacters(std::string_view text) {
  std::u32string all = support::DecodeUtf8(text);
  if (all.size() > kKeptCharacters) all.erase(0, all.size() - kKeptCharacters);
  return all;
}

namespace {

// Rounds to the nearest step, so 0.5 gives 128. The ends are handled first, which keeps the cast
// within a byte.
std::uint8_t AlphaByte(float product) {
  if (product <= 0) return 0;
  if (product >= 1) return 255;
  return static_cast<std::uint8_t>(product * 255 + 0.5f);
}

}  // namespace

// o holds the left edge of each character plus the end of the last, so n characters need n + 1
// entries; k is how far the text has slid left. The result has up to three parts: single
// characters fading at the left edge, one long run in the plain colour, and single characters at
// the end still fading in. Splitting only where alpha differs keeps the span count small.
Spans LaySpans(std::span<const float> o, float k, std::span<const float> fades, std::uint8_t alpha) {
  Spans out;
  if (o.empty()) return out;
  const std::size_t n = o.size() - 1;
  std::size_t i = 0;
  while (i < n && o[i + 1] <= k) ++i;
  // i is the first character that reaches past k; two more before it are kept. With edges 0, 10,
  // 20, 30, 40, 50, 60 and k = 45, i is 4 and the spans begin at character 2.
  const std::size_t b = i >= 2 ? i - 2 : 0;
  // Without a shift f stays at b, so there is no left fade. Otherwise it moves past every
  // character that starts before k + kFadeZone.
  std::size_t f = b;
  if (k > 0) {
    while (f < n && o[f] < k + kFadeZone) ++f;
  }
  // The tail takes only what the left zone leaves, so no character lands in two spans. One that
  // belongs to both is drawn in the left loop, which multiplies the two fades.
  const std::size_t t = std::min(n - f, fades.size());
  const std::size_t h = n - t;
  const float a = alpha / 255.0f;
  auto fade = [&](std::size_t j) {
    // fades belongs to the end of the text: with n = 5 and two fades, characters 3 and 4 get
    // entries 0 and 1, and earlier ones stay at 1. The arithmetic is signed because the index goes
    // below zero for those.
    const std::ptrdiff_t idx = std::ptrdiff_t(j) - (std::ptrdiff_t(n) - std::ptrdiff_t(fades.size()));
    return idx < 0 ? 1.0f : fades[std::size_t(idx)];
  };
  // Brings the left fade in gradually as the text begins to slide. At half of kFadeZone a
  // character on the edge is at 1 - 1 × 0.5 = 0.5, and from a full zone on it falls to the floor
  // of 0.01.
  const float m = std::min(k / kFadeZone, 1.0f);
  for (std::size_t j = b; j < f; ++j) {
    const float x = std::max(0.0f, o[j] - k);
    const float left = std::max(0.01f, 1 - (1 - x / kFadeZone) * m);
    out.spans.push_back({j, j + 1, AlphaByte(a * left * fade(j))});
  }
  // No alpha of its own means the run takes the row's colour, whose alpha already is the one
  // passed in.
  if (h > f) out.spans.push_back({f, h, std::nullopt});
  for (std::size_t j = h; j < n; ++j) out.spans.push_back({j, j + 1, AlphaByte(a * fade(j))});
  // The caller needs this to find the offset at which the drawn text begins.
  out.first = b;
  return out;
}

// FNV-1a over the session ID. It gives the check mark and the warning's shake a number that stays
// the same through a session and differs for the next, to tell one run of the animation from
// another.
std::uint64_t RunOf(std::string_view session) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : session) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The reported outcome decides first; for any other outcome the label depends on whether the text
// was pasted or typed.
std::string_view OutcomeKey(const runtime::Dictation& d) {
  if (d.Outcome == contracts::CommitOutcome::kCopied) return keys::PillCopied;
  if (d.Outcome == contracts::CommitOutcome::kApplied) return keys::PillInserted;
  return d.Pasted ? keys::PillPasted : keys::PillTyped;
}

namespace {

// Used for measuring only. It has to match the size and weight the texts are drawn with, or slot
// and shift would be computed for another width.
tk::TextStyle Style13() { return {typography::kFamily, 13, 400, {}}; }

// Advances of characters set alone, measured once for the life of the process (UI thread only).
float Advance(Frame& frame, char32_t c) {
  static std::unordered_map<char32_t, float> cache;
  auto it = cache.find(c);
  if (it != cache.end()) return it->second;
  std::string one;
  support::AppendUtf8(one, c);
  const float w = frame.MeasureText(one, Style13()).w;
  cache.emplace(c, w);
  return w;
}

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

tk::Motion Spring(float seconds, float bounce) {
  return tk::Motion::Springy(tk::Spring::FromDuration(seconds, bounce));
}

Element Icon(Frame& f, std::string_view name, float size) { return f.Icon(icons::Get(name), size).Shrink(0); }

// What one Render call passes down to its helpers. Most of it is references, so a Ctx must not
// outlive that call.
struct Ctx {
  Frame& f;
  const runtime::State& state;
  runtime::Actions& actions;
  State& page;
  Tokens t;
  copy::Catalog copy;
  runtime::Time now;
  int phase;
};

// Lays the text out by hand: character edges first, then the slot and the row's animated width,
// then the shift that keeps the end in view, and last the spans. Listening and Transcribing both
// come through here with the same key, so moving from one to the other keeps the row and only
// animates its colour.
void Draft(Ctx& c, std::string_view session, const dictation::Typewriter::Frame& tw, Color target) {
  Frame& f = c.f;
  // Characters are still to be revealed, so the next frame is needed even if no new text arrives.
  if (tw.pending) f.RequestFrame();
  const std::u32string chars = LastCharacters(tw.visible);
  const std::size_t n = chars.size();
  std::vector<float> o(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) o[i + 1] = o[i] + Advance(f, chars[i]);
  // Advances of single characters miss what shaping does between them, so the edges are scaled to
  // the width of the whole text: a sum of 200 against a measured 190 multiplies each by 0.95. The
  // checks on zero avoid a division by 0 for empty text or characters without width.
  const float measured = n ? f.MeasureText(support::EncodeUtf8(chars), Style13()).w : 0;
  if (n && o[n] > 0 && measured > 0) {
    const float scale = measured / o[n];
    for (float& x : o) x *= scale;
  }
  const float w = o[n] + 1;
  RaiseSlot(c.page, session, WantedSlot(w));

  Element row = f.Key("draft").Row().Height(22).Clip(true, false).AlignItems(tk::Align::Center).Shrink(1);
  const tk::Motion spring = Spring(0.18f, 0);
  // The width follows the slot on a spring, so current can lag behind page.slot for some frames.
  const float current = row.Animate("width", c.page.slot, spring);
  row.Width(current);
  // Shifted against the row as wide as it is in this frame: while it grows towards the slot, a
  // text placed for the slot would run past the end of the pill.
  const float s = std::max(0.0f, w - current);
  const Color colour = row.AnimateColor("color", target, spring);
  // The slide is animated but may trail its target by at most 16. With s = 40 and the spring still
  // at 10, k becomes 24, so a burst of text can't leave the newest words far beyond the edge.
  const float k = std::max(row.Animate("shift", s, spring), s - 16);

  const Spans laid = LaySpans(o, k, tw.fades, colour.a);
  std::vector<Frame::Span> spans;
  std::string shown;
  for (const Span& sp : laid.spans) {
    // Spans count characters, the toolkit takes UTF-8, so each piece is encoded again. shown
    // collects exactly what is drawn, for the measuring below.
    std::string text = support::EncodeUtf8(std::u32string_view(chars).substr(sp.from, sp.to - sp.from));
    shown += text;
    std::optional<Color> own;
    if (sp.alpha) own = Color{colour.r, colour.g, colour.b, *sp.alpha};
    spans.push_back({std::move(text), own});
  }
  // Measured on a fixed character, so the line's vertical place doesn't change with the script of
  // the text.
  const float line = f.MeasureText("中", Style13()).h;
  float left = 0, width = 0;
  // Unshifted text is placed by its left edge. Shifted text is placed by its right one, so that
  // the end stays put however the cut piece measures: with an end at 300, k = 80 and a piece 230
  // wide, left is -10 and the right edge 220.
  if (k <= 0) {
    left = o[laid.first] - k;
    width = o[n] - o[laid.first];
  } else {
    width = f.MeasureText(shown, Style13()).w;
    left = o[n] - k - width;
  }
  row.Children([&] {
    f.Key("text").RichText(std::move(spans)).FontSize(13).TextColor(colour).SingleLine().Absolute(left, (22 - line) / 2)
        .Width(width + kFadeZone);
  });
}

// Stands in for the draft when the user has it turned off. The slot is raised and used as the
// minimum width, so the pill doesn't narrow when the count gets shorter.
void WordCount(Ctx& c, std::string_view text) {
  const std::string words = c.copy.PillWords(domain::CountWords(text));
  const float w = c.f.MeasureText(words, Style13()).w + 1;
  RaiseSlot(c.page, c.state.Dictation.SessionID, std::min(w, kMaxSlot));
  c.f.Key("words").Text(words).FontSize(13).TextColor(c.t.PillMuted).SingleLine().MinWidth(c.page.slot);
}

// An empty setting and "off" both mean that no key is assigned.
bool Usable(std::string_view key) { return !key.empty() && key != "off"; }

// Shows the text if there is any, as a draft or a word count, and otherwise the key hint. A final
// text takes precedence over the draft, and Typing is told which of the two it got.
void Listening(Ctx& c) {
  const runtime::Dictation& d = c.state.Dictation;
  const auto& prefs = c.state.Preferences;
  const std::string& text = d.Final.empty() ? d.Draft : d.Final;
  if (!text.empty() && prefs.ShowDraft) {
    Draft(c, d.SessionID, c.page.Typing.Update(d.SessionID, text, !d.Final.empty(), c.now), c.t.PillText);
    return;
  }
  if (!text.empty()) {
    WordCount(c, text);
    return;
  }
  // The hint names the key in use: the translate key while translating, else the second hold key
  // if that is the one pressed, else the main one. Usable also covers the case where PressedKey
  // and SecondHoldKey are both empty and so compare equal.
  std::string_view key = prefs.HoldKey;
  if (d.Translating && Usable(prefs.TranslateKey)) {
    key = prefs.TranslateKey;
  } else if (c.state.Hold.PressedKey == prefs.SecondHoldKey && Usable(prefs.SecondHoldKey)) {
    key = prefs.SecondHoldKey;
  }
  Element hint = c.f.Key("hint").Row().Gap(6).AlignItems(tk::Align::Center);
  // No exit: once the key is released the hint is wrong, and a fading copy beside the result
  // would still tell the user to release.
  hint.EnterExit({tk::Pose{0, 4, 1, 0}, tk::Pose{0, 0, 1, 0}, tk::Motion{}, false});
  // The row's width from the last layout keeps the pill at least as wide once the draft shows.
  RaiseSlot(c.page, d.SessionID, std::min(hint.Bounds().w, kMaxSlot));
  hint.Children([&] {
    kit::Kbd(c.f, holdkey::Legend(key, "windows"), true, c.t);
    c.f.Text(c.copy.Text(c.state.Hold.Holding ? keys::PillReleaseHint : keys::PillFinishHint))
        .FontSize(11.5f)
        .TextColor(c.t.PillMuted)
        .SingleLine();
  });
}

// Goes on with the same text in the muted colour, now passed to Typing as final. Without text, or
// with the draft turned off, a fixed label takes its place with no fades and nothing pending.
void Transcribing(Ctx& c) {
  const runtime::Dictation& d = c.state.Dictation;
  const std::string& text = d.Final.empty() ? d.Draft : d.Final;
  dictation::Typewriter::Frame tw;
  if (!text.empty() && c.state.Preferences.ShowDraft) {
    tw = c.page.Typing.Update(d.SessionID, text, true, c.now);
  } else {
    tw.visible = c.copy.Text(keys::PillTranscribing);
  }
  Draft(c, d.SessionID, tw, c.t.PillMuted);
}

// The key stays "mark" in all live phases, so one element changes its shape instead of being
// replaced. Only the listening shape gets an accessible name.
void LiveMark(Ctx& c) {
  const int mode = c.phase == 2 ? kit::MarkListening
                   : c.phase == 4 ? kit::MarkOrbiting
                   : (c.phase == 5 || c.phase == 6) ? kit::MarkFull
                                                     : kit::MarkFolded;
  c.f.Key("mark");
  Element mark = kit::VoiceMark(c.f, c.state.Dictation.Levels, mode, 20, c.t.PillText, c.t.Live).Shrink(0);
  if (mode == kit::MarkListening) mark.AccessibleName(c.copy.Text(keys::PillListening));
}

void Outcome(Ctx& c) {
  const std::uint64_t run = RunOf(c.state.Dictation.SessionID);
  Element circle = c.f.Key("check").Box().Size(18, 18).Radius(9).Background(c.t.Success).Shrink(0);
  // Times, then values: the tick stays undrawn for the first 0.06 s and is complete at 0.38 s.
  const tk::Keyframes draw{{0, 0.06f, 0.38f}, {0, 0, 1}, tk::CubicBezier(0, 0, 0.58f, 1)};
  const float p = circle.Track("draw", draw, run);
  const Color ink = c.t.OnFill;
  // p and ink are captured by value, so painting doesn't depend on locals of this function.
  circle.Paint([p, ink](tk::Painter& painter, tk::Size) {
    if (p > 0) painter.StrokePath({{5, 9.5f}, {8, 12.5f}, {13.5f, 6}}, false, 2, ink, p);
  });
  c.f.Key("label").Text(c.copy.Text(OutcomeKey(c.state.Dictation))).FontSize(13).FontWeight(500).SingleLine();
}

void Titled(Ctx& c, std::string_view title, std::string_view hint) {
  c.f.Column().Gap(1).MaxWidth(420).Shrink(1).Children([&] {
    c.f.Key("title").Text(c.copy.Text(title)).FontSize(13).FontWeight(500).SingleLine();
    if (!hint.empty()) c.f.Key("hint").Text(c.copy.Text(hint)).FontSize(11.5f).TextColor(c.t.PillMuted).SingleLine();
  });
}

// Permissions and the dictation together decide the notice. The icon shakes sideways by -3, 3 and
// -1.5 and is back at 0 after 0.30 s.
void Failure(Ctx& c) {
  const auto& p = c.state.Permissions;
  const dictation::Notice notice =
      dictation::NoticeOf(p.Microphone, p.Accessibility, p.InputMonitoring, p.ScreenRecording, c.state.Dictation);
  Element icon = c.f.Key("warning").Icon(icons::Get("triangle-alert"), 16).TextColor(c.t.Warning).Shrink(0);
  const tk::Keyframes shake{{0, 0.06f, 0.14f, 0.22f, 0.30f}, {0, -3, 3, -1.5f, 0}, tk::CubicBezier(0, 0, 0.58f, 1)};
  const float dx = icon.Track("shake", shake, RunOf(c.state.Dictation.SessionID));
  // The track already supplies the motion, so the pose is set with a tween of zero length; a
  // longer one would smooth the shake away.
  icon.AnimatePose({dx, 0, 1, 1}, tk::Motion::Tween(0, {}));
  Titled(c, notice.title, notice.hint);
}

void PolishNote(Ctx& c, const dictation::NoteKeys& note) {
  Icon(c.f, "info", 16).TextColor(c.t.PillMuted);
  Titled(c, note.title, note.hint);
}

// Only the pair of words may shrink, and it is clipped; the label, the icon and the undo button
// keep their size. Long words are cut before the button is pushed out.
void LearnedNotice(Ctx& c) {
  const runtime::Learned& l = c.state.Learned;
  Icon(c.f, "sparkles", 15).TextColor(c.t.PillMuted);
  c.f.Text(c.copy.Text(keys::PillLearned)).FontSize(13).TextColor(c.t.PillMuted).SingleLine().Shrink(0);
  c.f.Row().Gap(6).AlignItems(tk::Align::Center).Shrink(1).Clip(true, false).Children([&] {
    c.f.Key("from").Text(l.From).FontSize(13).SingleLine();
    Icon(c.f, "arrow-right", 12).TextColor(c.t.PillMuted);
    c.f.Key("to").Text(l.To).FontSize(13).FontWeight(500).SingleLine();
  });
  Element undo = c.f.Key("undo").Button().Height(28).Padding({0, 10}).Radius(10).Center().Shrink(0);
  undo.Background(tk::AlphaScale(c.t.PillText, undo.Hovered() ? 0.2f : 0.12f));
  kit::Press(undo);
  const std::string label = c.copy.Text(keys::Undo);
  undo.AccessibleName(label).Children([&] {
    c.f.Text(label).FontSize(11.5f).FontWeight(500).TextColor(c.t.PillText).SingleLine();
  });
  if (undo.Clicked()) c.actions.UndoLearned(l.ID);
}

// How far a leaving pill's exit has run (its opacity is 1 minus this) before the next one enters.
constexpr float kLeft = 0.95f;

// Enters from 14 below at 0.86 of its size and leaves towards 10 below at 0.92, fading both ways.
Element Pill(Ctx& c, std::string key, const tk::Motion& spring) {
  c.f.Key(std::move(key));
  // Clipped to its rounded shape: the last trace of a row fading out over a narrower one
  // included, nothing it holds draws past it.
  Element e = kit::Pill(c.f, c.t).MaxWidth(600).Clip();
  e.EnterExit({tk::Pose{0, 14, 0.86f, 0}, tk::Pose{0, 10, 0.92f, 0}, spring, true});
  return e;
}

// Phases up to 6 share the key "live", so going from listening to transcribing updates one row.
// Later phases have keys of their own, and each change to or from them swaps rows.
void Content(Ctx& c) {
  const std::string key = c.phase <= 6 ? std::string("live") : std::to_string(c.phase);
  Element row = c.f.Key(key).Row().Grow(1).Gap(10).AlignItems(tk::Align::Center);
  const tk::Motion spring = Spring(0.38f, 0.18f);
  // The row replaced leaves over the new one, not beside it, and keeps the pill as wide as it
  // was until it has faded out (its exit runs on this spring beside "gone"); then the pill
  // narrows to the new row. A wider new row widens the pill at once.
  tk::Transition swap{tk::Pose{0, 0, 0.94f, 0}, tk::Pose{0, 0, 0.97f, 0}, spring, true};
  swap.in_place = true;
  row.EnterExit(swap);
  // The old row's width has to be read before row_id is overwritten further down. If that row
  // can't be found, the room is 0 and nothing is held open.
  if (c.page.row != key) {
    const tk::ElementInfo* was = c.f.Surface().Find(c.page.row_id);
    c.page.room = was ? was->bounds.w : 0;
    c.page.row = key;
    row.SetValue("gone", 0);
  }
  const float gone = row.Animate("gone", 1, spring);
  // The minimum width aims at the old row's width until "gone" reaches kLeft, then at 0, so the
  // pill starts to narrow only after the old row has practically faded.
  row.MinWidth(row.Animate("room", gone < kLeft ? c.page.room : 0, Spring(0.42f, 0)));
  c.page.row_id = row.Id();
  row.Children([&] {
    if (c.phase <= 6) LiveMark(c);
    if (c.phase <= 2) {
      Listening(c);
    } else if (c.phase <= 6) {
      Transcribing(c);
    } else if (c.phase == 7) {
      Outcome(c);
    } else if (c.phase == 8) {
      Failure(c);
    } else {
      Icon(c.f, "x", 15).TextColor(c.t.PillMuted);
      c.f.Text(c.copy.Text(keys::PillCancelled)).FontSize(13).TextColor(c.t.PillMuted).SingleLine();
    }
  });
}

}  // namespace

// Called for every frame with the same State. Ctx is filled first, since phase and time decide
// everything below; then come the wake-up frames, the choice of what to show, and the hand-over
// between pills.
void Render(Frame& frame, const runtime::Store& store, State& page, Tokens tokens, const Clock& clock) {
  const runtime::State& st = store.State();
  const runtime::Time now = clock ? clock(frame.Time()) : std::chrono::system_clock::now();
  const runtime::Dictation& d = st.Dictation;
  Ctx c{frame, st, store.Actions(), page, tokens, runtime::Copy(store), now, dictation::PhaseOf(now, d)};

  // Asks for a frame 0.01 s after the phase runs out, so that the redraw finds it over and not
  // still a moment short.
  if (auto left = dictation::Remaining(now, d); left.count() > 0) frame.RequestFrame(Seconds(left) + 0.01);
  bool learned = false;
  if (c.phase == 0) {
    learned = dictation::LearnedShown(st.Learned, d, now);
    // Counted from when the word was learned: 2 s after that, the next frame is due in 3.01 s. A
    // negative wait is raised to 0.
    if (learned) frame.RequestFrame(std::max(0.0, 5.01 - Seconds(now - st.Learned.At)));
  }
  const dictation::NoteKeys note = dictation::PolishNoteOf(d.PolishNote, st.Cloud.Provider, st.Preferences.CloudReasoning);
  bool noteShown = false;
  if (note.ok) {
    noteShown = dictation::PolishNoteShown(now, d);
    if (auto left = dictation::PolishNoteRemaining(now, d); left.count() > 0) frame.RequestFrame(Seconds(left) + 0.01);
  }

  Element root = frame.Root()
                     .FontFamily(typography::kFamily)
                     .JustifyContent(tk::Justify::End)
                     .AlignItems(tk::Align::Center)
                     .Padding({0, 0, 22, 0});
  std::string_view key;
  // The polish note goes before a learned word when both are due, and both need phase 0. If none
  // of the cases applies, key stays empty and no pill is drawn.
  if (c.phase == 0 && noteShown) {
    key = "polish-note";
  } else if (learned) {
    key = "learned";
  } else if (c.phase != 0) {
    key = "pill";
  }
  // A pill that follows another enters once the other has faded out: the two would otherwise
  // stand one over the other. The channel runs on the pills' own spring beside the exit, so it
  // tells how far the leaving pill has gone; the same pill coming back takes its place at once.
  const tk::Motion spring = Spring(0.42f, 0);
  // shown is what the last call drew. A switch to an empty key counts as well, so a pill that
  // comes soon after another vanished still waits for its exit.
  if (!page.shown.empty() && page.shown != key) {
    page.leaving = page.shown;
    root.SetValue("left", 0);
  }
  const float left = root.Animate("left", 1, spring);
  // A dictation's pill never waits: it answers the key, and stands over a notice still fading.
  if (page.leaving == key || left >= kLeft || key == "pill") page.leaving.clear();
  // Cleared on each call and set again only if a pill is drawn. While one waits, shown is
  // therefore empty, and the test above doesn't restart the "left" channel.
  page.shown.clear();
  if (key.empty() || !page.leaving.empty()) return;
  Element pill = Pill(c, std::string(key), spring);
  if (key == "polish-note") {
    pill.Children([&] { PolishNote(c, note); });
  } else if (key == "learned") {
    pill.Children([&] { LearnedNotice(c); });
  } else {
    pill.Children([&] { Content(c); });
  }
  page.shown = std::string(key);
}

}  // namespace tovami::ui::capsule

namespace tovami::ui::overlay {

// Applies the theme and makes the root transparent, so that only the pill shows. page.pill carries
// the capsule's state from frame to frame and has to be the same object each time.
void Render(platform::ui::Frame& frame, const runtime::Store& store, Page& page) {
  const theme::Tokens tokens = theme::Apply(frame);
  frame.Root().Background(platform::ui::kTransparent);
  capsule::Render(frame, store, page.pill, tokens, page.clock);
}

}  // namespace tovami::ui::overlay
