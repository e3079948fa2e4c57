/*
 * Draws one frame of the demo with the toolkit. The first Render picks the Frame for the current
 * time and hands it to the second, which sets up the zoomed stage and draws either the prompt card
 * or the agent window, then the paste cap and the pointer on top. Sizes, texts and transitions
 * that change with the flow come from the view structs of agentdemo.h, while colours mostly come
 * straight from the theme. Nothing is kept here between frames: elements are matched by their
 * keys, so changing a key also changes which transitions run.
 */
#include "desktop/ui/widgets/agentdemo/view.h"

#include <string>

#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/icons/icons.h"
#include "desktop/ui/shared/kit/kit.h"

namespace tovami::ui::agentdemo {

namespace k = copy::keys;
namespace sc = screencast;
using sc::Ui;

namespace {

// Shrink(0) keeps the icon at its full square when the row it stands in runs out of width.
tk::Element Icon(tk::Frame& frame, std::string_view name, float size, tk::Color color) {
  return frame.Icon(icons::Get(name), size).Size(size, size).Shrink(0).TextColor(color);
}

// A text of at most `lines` lines: the toolkit has no line limit, so its box holds that many.
tk::Element Lines(tk::Element text, float size, float lineHeight, int count) {
  // At size 10.5, line height 1.4 and 3 lines the box is 10.5 × 1.4 × 3 = 44.1 high and anything
  // below is cut. The height counts lines only, so a caller that adds vertical padding has to set
  // a larger MaxHeight afterwards.
  return text.FontSize(size).LineHeight(size * lineHeight).MaxHeight(size * lineHeight * static_cast<float>(count)).Clip();
}

}  // namespace

void Render(tk::Frame& frame, const copy::Catalog& catalog, std::string_view prompt, const theme::Tokens& tokens,
            const screencast::WallClock& clock) {
  const Shown s = FrameNow(sc::WallNow(frame, clock), frame.Preferences().reduced_motion);
  // Each live frame asks for the next one, which keeps the loop running. With reduced motion
  // nothing is requested, and the finished picture stands still.
  if (s.animating) frame.RequestFrame();
  Render(frame, catalog, prompt, tokens, s.f);
}

void Render(tk::Frame& frame, const copy::Catalog& catalog, std::string_view prompt, const theme::Tokens& tokens,
            const agentdemo::Frame& f) {
  tk::Element root = frame.Key("agentdemo").Column();
  // Clipping holds the zoomed stage inside the space the caller gave. The whole demo carries one
  // image role and one name that tells its story.
  root.Fill().Clip().Background(tokens.Scrim).AccessibleRole(tk::Role::Image);
  root.AccessibleName(catalog.Text(k::FeedbackDemoLabel)).Children([&] {
    sc::Stage(frame, kStageWidth, kStageHeight, f.lens, [&] {
      sc::Backdrop(frame, kStageWidth, kStageHeight, 0);
      sc::Shade(frame.Box().Absolute(0, 0).Size(kStageWidth, 96).PassThrough(), iso::AlphaScale(sc::FromTheme(tokens).Scrim, 0.4f),
                iso::AlphaScale(sc::FromTheme(tokens).Scrim, 0));
      // One of the two is built in a frame. When f.agent flips, the other is no longer built and
      // leaves through the transition it was given by EnterExit.
      if (f.agent) {
        Agent(frame, catalog, prompt, tokens, f);
      } else {
        PromptCard(frame, catalog, prompt, tokens, f);
      }
      if (const std::optional<PasteCap> cap = PasteCapOf(f)) {
        // The key applies to the next element built, here the cap that kit::Kbd makes, so it has
        // to come directly before that call.
        frame.Key("paste");
        kit::Kbd(frame, cap->legend, false, tokens).Absolute(cap->at.X, cap->at.Y).EnterExit(Ui(cap->transition));
      }
      // Drawn last, so the pointer lies over the windows and the cap.
      sc::Pointer(frame, f.cursor, tokens);
    });
  });
}

// The card's box places it on the stage and the button's box places the button inside the card.
// Their sum has to agree with points::copyButton, where the pointer clicks: 30 + 188 + 78 / 2 =
// 257 and 180 + 98 + 28 / 2 = 292.
void PromptCard(tk::Frame& frame, const copy::Catalog& catalog, std::string_view prompt, const theme::Tokens& tokens,
                const agentdemo::Frame& f) {
  const PromptCardView v = agentdemo::PromptCard(catalog, f);
  tk::Element card = frame.Key("prompt-card").Column();
  card.Absolute(v.card.X, v.card.Y)
      .Size(v.card.W, v.card.H)
      .Padding(14)
      .Gap(8)
      .Radius(v.card.Radius)
      .Background(tokens.Card)
      .Border(1, tokens.CardBorder)
      .EnterExit(Ui(v.transition));
  kit::Raise(card, 3, tokens);
  card.Children([&] {
    frame.Text(catalog.Text(k::FeedbackPromptLabel)).FontSize(11.5f).FontWeight(600).TextColor(tokens.Muted);
    Lines(frame.Text(prompt).FontFamily("monospace").TextColor(tokens.Text), 10.5f, 1.4f, 3);
    frame.Key("copy")
        .Row()
        .Absolute(v.button.X, v.button.Y)
        .Size(v.button.W, v.button.H)
        .Gap(5)
        .Radius(v.button.Radius)
        .Center()
        .Background(tokens.Accent)
        .TextColor(tokens.AccentText)
        .Clip()
        .Children([&] {
          // Each label fills the whole button, so the leaving one and the arriving one cross in
          // the same place instead of pushing each other out of the pill.
          frame.Key(v.label)
              .Row()
              .Absolute(0, 0)
              .Size(v.button.W, v.button.H)
              .JustifyContent(tk::Justify::Center)
              .Gap(5)
              .AlignItems(tk::Align::Center)
              .EnterExit(Ui(sc::Transition{sc::kPop, {0, 0.9f}, {}}))
              .Children([&] {
                Icon(frame, v.icon, 12, tokens.AccentText);
                frame.Text(v.label).FontSize(11.5f).FontWeight(600).SingleLine();
              });
        });
  });
}

// The layout function takes the screencast's own token type, so the theme's tokens are converted
// for it. The bubble, reply, issue card and field are placed absolutely inside the window: none
// pushes another, and a change in one height means checking the offsets of those below.
void Agent(tk::Frame& frame, const copy::Catalog& catalog, std::string_view prompt, const theme::Tokens& tokens,
           const agentdemo::Frame& f) {
  const AgentView v = agentdemo::Agent(catalog, f, sc::FromTheme(tokens));
  tk::Element win = frame.Key("agent").Column();
  win.Absolute(v.window.X, v.window.Y)
      .Size(v.window.W, v.window.H)
      .Radius(v.window.Radius)
      .Background(tokens.Card)
      .Border(1, tokens.CardBorder)
      .Clip()
      .EnterExit(Ui(v.transition));
  kit::Raise(win, 3, tokens);
  win.Children([&] {
    frame.Row().Height(30).Padding({0, 10}).Gap(6).AlignItems(tk::Align::Center).Shrink(0).Children([&] {
      // The index serves as the key, which tells the three equal dots apart.
      for (int i = 0; i < 3; ++i) frame.Key(i).Box().Size(7, 7).Radius(3.5f).Background(tokens.CardBorder);
      // The left margin brings the name near the middle of the 300 wide window: 10 padding, three
      // dots of 7, three gaps of 6 and 82 start it at about 131.
      frame.Text(kAgent).FontSize(11.5f).FontWeight(600).TextColor(tokens.Muted).Margin({0, 0, 0, 82}).SingleLine();
    });
    frame.Box().Height(1).Shrink(0).Background(tokens.Hairline);
    if (v.bubble) {
      // The left edge is 300 - 12 - 196 = 92, which leaves 12 on the right. The later MaxHeight
      // replaces the one from Lines to make room for the padding: 42.525 for three lines plus 8
      // above and 8 below.
      Lines(frame.Key("asked").Text(prompt), 10.5f, 1.35f, 3)
          .Absolute(v.window.W - 12 - 196, 44)
          .Width(196)
          .Padding({8, 10})
          .MaxHeight(10.5f * 1.35f * 3 + 16)
          .Radius(10)
          .Background(tokens.Subtle)
          .TextColor(tokens.Text)
          .EnterExit(Ui(v.bubbleTransition));
    }
    if (!v.reply.empty()) {
      // The bubble starts at 44 and is at most 58.525 high, so it ends just above this text at
      // 104.
      Lines(frame.Key("reply").Text(v.reply).TextColor(tokens.Text), 11.5f, 1.3f, 2).Absolute(12, 104).Width(260);
    }
    if (v.issue) Opened(frame, catalog, tokens, v.issueTransition);
    frame.Key("field")
        .Column()
        .Absolute(v.field.X, v.field.Y)
        .Size(v.field.W, v.field.H)
        .Padding({8, 10})
        .Radius(v.field.Radius)
        .Background(tokens.Canvas)
        .Border(1, v.fieldBorder)
        .Children([&] {
          if (v.fieldPrompt) {
            // The width of 224 stops short of the send button: the text runs from 10 to 234 and
            // the button starts at 276 - 10 - 24 = 242. The prompt only fades, without moving or
            // scaling, as pasted text appears in place.
            Lines(frame.Key("pasted").Text(prompt).TextColor(tokens.Text), 10.5f, 1.35f, 2)
                .Width(224)
                .EnterExit({{0, 0, 1, 0}, {0, 0, 1, 0}, tk::Motion::Tween(0.12f, tk::EaseOutCubic()), true});
          } else {
            frame.Key("placeholder").Text(v.placeholder).FontSize(11.5f).TextColor(v.placeholderColor).SingleLine();
          }
          // Its centre has to stay on points::sendButton, where the pointer clicks: across, 20 +
          // 12 + 242 + 12 = 286, and down, 110 + 208 + 26 + 12 = 356.
          frame.Key("send")
              .Row()
              .Absolute(v.field.W - 10 - 24, v.field.H - 10 - 24)
              .Size(24, 24)
              .Radius(12)
              .Center()
              .Background(v.sendBackground)
              .TextColor(tokens.Card)
              .Children([&] { Icon(frame, "arrow-up", 12, tokens.Card); });
        });
  });
}

// Called while the agent window's children are built, so its position counts from that window. The
// centre falls on points::issue: 20 + 12 + 276 / 2 = 170 and 110 + 132 + 64 / 2 = 274.
void Opened(tk::Frame& frame, const copy::Catalog& catalog, const theme::Tokens& tokens, const Transition& transition) {
  tk::Element card = frame.Key("issue").Row();
  card.Absolute(12, 132)
      .Size(276, 64)
      .Padding({10, 12})
      .Gap(10)
      .AlignItems(tk::Align::Center)
      .Radius(10)
      .Background(tokens.Card)
      .Border(1, tokens.CardBorder)
      .EnterExit(Ui(transition));
  kit::Raise(card, 2, tokens);
  card.Children([&] {
    Icon(frame, "github", 20, tokens.Text);
    // The column may shrink while the icon may not, so a long translation loses width here instead
    // of pushing the icon aside.
    frame.Column().Gap(5).Shrink(1).Children([&] {
      // AlignSelf(Start) lets the badge be as wide as its own content instead of stretching over
      // the column. The radius of 9 is half its height, which rounds the ends fully.
      frame.Row()
          .Height(18)
          .Padding({0, 7})
          .Gap(4)
          .Radius(9)
          .AlignItems(tk::Align::Center)
          .AlignSelf(tk::Align::Start)
          .Background(tokens.Success)
          .TextColor(tokens.OnFill)
          .Children([&] {
            Icon(frame, "circle-check", 10, tokens.OnFill);
            frame.Text(catalog.Text(k::FeedbackDemoOpened)).FontSize(10).FontWeight(600).SingleLine();
          });
      frame.Text(catalog.Text(k::FeedbackDemoIssue)).FontSize(11.5f).FontWeight(600).TextColor(tokens.Text).SingleLine().Shrink(1);
    });
  });
}

}  // namespace tovami::ui::agentdemo
