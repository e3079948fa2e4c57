/*
 * Computes the geometry, colours and texts of the mock elements from a scene's state, without
 * touching the toolkit. The numbers are tied to the cursor script: bar widths, menu rows and the
 * phrase position must agree with the points, desks and RowUnder of the scenes, or the pointer
 * misses what it seems to click. Positions derive from a few base values, and the colours come
 * from the tokens passed in.
 */
#include "desktop/ui/features/whatsnew/mock.h"

#include "core/domain/usage.h"
#include "desktop/ui/shared/copy/keys.h"

namespace tovami::ui::whatsnew {

namespace k = copy::keys;
using screencast::Motion;

DocumentView Document(const Desk& d, float progress) {
  DocumentView v;
  // Desk positions are on the stage and the window starts at 50, so X = 100 becomes 50 here.
  const float px = d.X - 50, w = d.W;
  const float right = px + w + 10;
  // The third and fourth lines leave a hole for the phrase. With px 50 and w 194 they cover 20 to
  // 42 and 254 to 400.
  v.lines = {Box{20, 44, 330, 6, 3}, Box{20, 60, 270, 6, 3}, Box{20, 82, px - 28, 6, 3},
             Box{right, 82, 400 - right, 6, 3}, Box{20, 104, 300, 6, 3}, Box{20, 120, 190, 6, 3}};
  v.phrase = {px, 76, 0, 18, 0};
  v.phraseKey = d.key;
  if (progress > 0) {
    HighlightBox h;
    h.Left = px - 2;
    // The box has 2 of padding on either side, so half way it is (194 + 4) / 2 = 99 wide. At 1 the
    // width stays unset and the text's real width decides.
    if (progress < 1) h.Width = (w + 4) * progress;
    v.highlight = h;
  }
  return v;
}

BarView Bar(std::string_view hot, const Tokens& tokens) {
  BarView v;
  v.transition = {screencast::kPop, Motion{-4, 0.94f}, Motion{0, 0.97f}};
  const Color hotBackground = iso::AlphaScale(tokens.PillText, 0.14f);
  auto button = [&](std::string_view id, std::optional<float> width, std::string_view icon,
                    std::string_view label, bool app) {
    BarButton b;
    b.id = id;
    b.width = width;
    b.icon = icon;
    b.label = label;
    b.chevron = app;
    if (!id.empty() && id == hot) b.background = hotBackground;
    b.iconColor = app ? tokens.PillText : tokens.PillMuted;
    return b;
  };
  const BarButton divider{};
  // Order and widths fix the cursor targets: 80 + 5 + 94 + 110 + 7 + 66 = 362, which is
  // vocabularyEdge.
  v.items = {button("claude", 94, "lobe-anthropic", k::SelectionClaude, true),
             button("chatgpt", 110, "lobe-openai", k::SelectionChatGPT, true),
             divider,
             button("copy", 66, "copy", k::Copy, false),
             button("vocabulary", std::nullopt, "book-open", k::SelectionVocabulary, false),
             divider,
             button("close", 27, "x", "", false)};
  return v;
}

MenuView Menu(int hover, const Tokens& tokens) {
  MenuView v;
  v.transition = {screencast::kPop, Motion{-4, 0.96f}, Motion{0, 0.97f}};
  const std::string_view labels[kMenuRows] = {k::SelectionTranslate, k::SelectionExplain,
                                              k::SelectionSummarize, k::SelectionRewrite};
  // Rows start below the padding of 4 and are 26 high with a gap of 1.
  for (int i = 0; i < kMenuRows; ++i) {
    MenuRow& row = v.rows[static_cast<std::size_t>(i)];
    row.label = labels[i];
    // The step of 27 must match the divisor in RowUnder. Row 1 starts at 165 + 4 + 27 = 196.
    row.box = {v.frame.X + 4, v.frame.Y + 4 + 27.0f * static_cast<float>(i), v.frame.W - 8, 26, 6};
    if (i == hover) {
      row.background = tokens.Accent;
      row.text = tokens.AccentText;
    } else {
      row.text = tokens.PillText;
    }
  }
  return v;
}

float BarLeft(const BarView& v, std::string_view id) {
  float x = v.frame.X + 1 + 4;  // border and padding
  for (const BarButton& b : v.items) {
    if (!b.id.empty() && b.id == id) return x;
    // A divider takes its 1 of width plus margins of 3 on both sides; a button of natural width
    // adds nothing.
    x += b.id.empty() ? 1 + 3 + 3 : b.width.value_or(0);
  }
  return x;
}

WindowView Assistant() {
  return {"assistant", {120, 38, 320, 224, 12}, {screencast::kSoft, Motion{10, 0.96f}, Motion{}}};
}

WindowView Vocabulary() {
  return {"vocabulary", {130, 40, 300, 214, 12}, {screencast::kSoft, Motion{10, 0.96f}, Motion{}}};
}

Transition TermRowTransition() { return {screencast::kPop, Motion{-6, 0.96f}, Motion{}}; }

Color TrackColor(const Tokens& tokens, float on) {
  const Color base = iso::Mix(tokens.CardBorder, tokens.Text, 0.15f);
  return on > 0 ? iso::Mix(base, tokens.Accent, on) : base;
}

DraftView Draft(const copy::Catalog& catalog, const DraftState& s, const Tokens& tokens) {
  DraftView v;
  v.trackColor = TrackColor(tokens, s.on);
  // The knob travels from 440 to 456, which leaves 2 to the track's edge at either end (438 and
  // 474).
  v.knob = {440 + 16 * s.on, 52, 16, 16, 8};
  v.knobColor = tokens.OnFill;
  const std::string phrase = catalog.Text(k::WhatsNewDraftPhrase);
  // Once the count shows, the typing progress no longer matters and the whole phrase is counted.
  if (s.count) {
    v.pillText = catalog.PillWords(domain::CountWords(phrase));
    v.pillTextColor = tokens.PillMuted;
  } else {
    v.pillText = screencast::Head(phrase, s.typed);
    v.pillTextColor = tokens.PillText;
  }
  return v;
}

}  // namespace tovami::ui::whatsnew
