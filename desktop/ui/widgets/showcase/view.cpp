/*
 * Draws one moment of the dictation illustration and keeps no state of its own between frames.
 * Render turns the wall clock, the mode and the reduced motion preference into one showcase Frame,
 * then layers backdrop, shades and a centred column of editor and pill. Both drawings read that
 * same Frame, so the sentence reaches the editor in the very frame in which the pill turns to its
 * inserted form. Element keys carry identity from frame to frame, which the enter and exit
 * transitions and the tests' lookups rely on.
 */
#include "desktop/ui/widgets/showcase/view.h"

#include <chrono>
#include <string>

#include "desktop/ui/shared/assets/assets.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/icons/icons.h"
#include "desktop/ui/shared/kit/kit.h"
#include "desktop/ui/shared/kit/marks.h"

namespace tovami::ui::showcase {

namespace k = copy::keys;
namespace sc = screencast;

void Render(tk::Frame& frame, const copy::Catalog& catalog, int mode, std::string_view legend,
            std::span<const float> levels, const theme::Tokens& tokens, std::span<const float> radii,
            const screencast::WallClock& clock) {
  Render(frame, catalog, mode, legend, levels, tokens, radii, catalog.Text(k::ShowcaseSentence), clock);
}

void Render(tk::Frame& frame, const copy::Catalog& catalog, int mode, std::string_view legend,
            std::span<const float> levels, const theme::Tokens& tokens, std::span<const float> radii,
            std::string_view sentence, const screencast::WallClock& clock) {
  // Under reduced motion FrameAt answers a looping mode with the inserted still, while the
  // listening mode stays as it is.
  const showcase::Frame f = FrameAt(mode, sc::WallNow(frame, clock), frame.Preferences().reduced_motion, levels);
  // The loop moves only because each animating frame asks for the next; a still asks for none, so
  // the window can rest.
  if (f.animating) frame.RequestFrame();
  const Corners c = CornersOf(radii);
  const tk::Radii all{c.TopLeft, c.TopRight, c.BottomRight, c.BottomLeft};
  const std::array<Shade, 2> shading = Shades(sc::FromTheme(tokens));

  tk::Element root = frame.Key("showcase").Column();
  root.Fill().Clip().Radius(all).Background(tokens.Scrim);
  root.AccessibleRole(tk::Role::Image).AccessibleName(catalog.Text(k::ShowcaseLabel));
  // Absolute children take the area's size from the last layout.
  const tk::Rect area = root.Bounds();
  // Before the first layout the area is empty, and the bottom shade would sit at 0 - 240 = -240. A
  // still form asks for no frame above, so it needs this request to be built again with its real
  // size.
  if (area.w <= 0 || area.h <= 0) frame.RequestFrame();
  root.Children([&] {
    sc::Backdrop(frame, area.w, area.h, all);
    const Shade& top = shading[0];
    const Shade& bottom = shading[1];
    // Each shade rounds only the two corners it shares with the area; its other edge lies inside
    // the picture.
    sc::Shade(frame.Box().Absolute(0, 0).Size(area.w, top.height).Radius({c.TopLeft, c.TopRight, 0, 0}).PassThrough(),
              top.from, top.to);
    // Placed from the bottom edge: in an area 360 high, a shade of 240 starts at 120.
    sc::Shade(frame.Box()
                  .Absolute(0, area.h - bottom.height)
                  .Size(area.w, bottom.height)
                  .Radius({0, 0, c.BottomRight, c.BottomLeft})
                  .PassThrough(),
              bottom.from, bottom.to);
    frame.Key("stage").Column().Absolute(0, 0).Size(area.w, area.h).Center().Children([&] {
      DrawEditor(frame, sentence, f.inserted, tokens);
      DrawPill(frame, catalog, f, legend, tokens, sentence);
    });
  });
}

// Builds a mock window: three dots, a hairline, two placeholder bars, and a last row that holds
// either the sentence or the caret.
void DrawEditor(tk::Frame& frame, std::string_view sentence, bool inserted, const theme::Tokens& tokens) {
  tk::Element win = frame.Key("editor").Column();
  // Shrink(0) keeps the column from squeezing the window when the area is low.
  win.Width(editor::width).Radius(editor::radius).Background(tokens.Card).Border(1, tokens.CardBorder).Clip().Shrink(0);
  kit::Raise(win, 3, tokens);
  win.Children([&] {
    frame.Row().Height(editor::titleHeight).Padding({0, 10}).Gap(6).AlignItems(tk::Align::Center).Children([&] {
      for (int i = 0; i < 3; ++i) {
        // The dots are alike, so the index keys them apart; a radius of half the side makes them
        // round.
        frame.Key(i).Box().Size(editor::dot, editor::dot).Radius(editor::dot / 2).Background(tokens.CardBorder);
      }
    });
    frame.Box().Height(1).Background(tokens.Hairline);
    frame.Column()
        .Padding({editor::padTop, editor::padRight, editor::padBottom, editor::padLeft})
        .Gap(editor::gap)
        .Children([&] {
          frame.Box().Size(editor::line1, editor::lineHeight).Radius(3).Background(tokens.Hairline);
          frame.Box().Size(editor::line2, editor::lineHeight).Radius(3).Background(tokens.Hairline);
          frame.Row().MinHeight(editor::rowMinHeight).AlignItems(tk::Align::Start).Children([&] {
            // The text's box is at most 2 × 13 × 1.4 = 36.4 high, and a longer sentence is clipped
            // there.
            if (inserted) {
              // Two lines at most: the toolkit has no line limit, so the text's box holds two.
              frame.Key("sentence")
                  .Text(sentence)
                  .FontSize(13)
                  .Shrink(1)
                  .MaxHeight(2 * 13 * 1.4f)
                  .Clip()
                  .TextColor(tokens.Text)
                  .EnterExit({{0, 4, 1, 0}, {0, 4, 1, 0}, theme::StandardMotion(), true});
              // Leaves only this row's builder, so no caret is built beside the sentence.
              return;
            }
            tk::Element caret = frame.Key("caret").Box();
            // The phase is a fraction of one blink. Multiplied by editor::blink it becomes the
            // time CaretOpacity expects: 0.25 gives a quarter of the period.
            const float phase = caret.Loop("blink", std::chrono::duration<float>(editor::blink).count());
            caret.Size(editor::caretWidth, editor::caretHeight)
                .Margin({1, 0, 0, 0})
                .Background(tokens.Text)
                // A still picture keeps the caret shown rather than caught mid-blink.
                .Opacity(frame.Preferences().reduced_motion
                             ? 1
                             : CaretOpacity(std::chrono::duration_cast<Time>(editor::blink * phase)));
          });
        });
  });
}

// PillOf decides what to show and this only lays it out: a check with its label, or the voice mark
// followed by typed text, a key cap or nothing.
void DrawPill(tk::Frame& frame, const copy::Catalog& catalog, const showcase::Frame& f, std::string_view legend,
          const theme::Tokens& tokens, std::string_view sentence) {
  const PillContent content = PillOf(f, legend, sentence);
  tk::Element p = kit::Pill(frame.Key("pill"), tokens);
  // The top margin pulls the pill up over the editor's lower edge; the window test measures an
  // overlap of 22.
  p.Margin({pill::marginTop, 0, 0, 0}).MaxWidth(pill::maxWidth).Children([&] {
    // Keyed by the content, so going from "listening" to "inserted" replaces the row and plays the
    // transition. Newly typed text keeps the key, and the row stays in place.
    frame.Key(std::string(content.key))
        .Row()
        .Gap(10)
        .AlignItems(tk::Align::Center)
        .EnterExit({{0, 0, 0.94f, 0}, {0, 0, 0.97f, 0}, theme::StandardMotion(), true})
        .Children([&] {
          if (content.check) {
            // The badge has the voice mark's size of 18, and a radius of 9 makes it a circle.
            frame.Row().Size(18, 18).Radius(9).Center().Shrink(0).Background(tokens.Success).Children([&] {
              frame.Icon(icons::Get("check"), 11).Size(11, 11).TextColor(tokens.OnFill);
            });
            frame.Text(catalog.Text(k::PillInserted)).FontSize(13).FontWeight(500).SingleLine();
            return;
          }
          // The key goes to the element built next, here the one VoiceMark makes, so nothing may
          // be built between the two calls. The legend's key below works the same way.
          frame.Key("mark");
          kit::VoiceMark(frame, f.levels, kit::MarkListening, 18, tokens.PillText, tokens.Live);
          // Typed text takes precedence over the legend; with both empty the voice mark stands
          // alone.
          if (!content.typed.empty()) {
            frame.Key("typed").Text(content.typed).FontSize(13).SingleLine().MaxWidth(pill::typedMaxWidth);
          } else if (!content.legend.empty()) {
            frame.Key("legend");
            kit::Kbd(frame, content.legend, true, tokens);
          }
        });
  });
}

}  // namespace tovami::ui::showcase
