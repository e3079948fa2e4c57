/*
 * Puts the scenes and the dialog around them on screen with the toolkit. DrawScene samples a
 * scene's state and calls the element functions inside the scaled stage; they take geometry and
 * animated colours from the mock builders and fixed colours from the theme. Dialog::Render asks
 * its model for a view, draws it as a modal, gathers the user's inputs while the widgets are built
 * and hands them to the model at the end. A frame therefore shows one consistent view, and an
 * input takes effect in the next.
 */
#include "desktop/ui/features/whatsnew/view.h"

#include <string>
#include <vector>

#include "desktop/ui/quelmira/quelmira.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/icons/icons.h"
#include "desktop/ui/shared/kit/kit.h"
#include "platform/ui/node.h"

namespace tovami::ui::whatsnew {

namespace k = copy::keys;
namespace sc = screencast;
using sc::Ui;

namespace {

// The icon is sized twice, as a glyph and as a box that must not shrink, so a tight row cannot
// squeeze it.
tk::Element Icon(tk::Frame& frame, std::string_view name, float size, tk::Color color) {
  return frame.Icon(icons::Get(name), size).Size(size, size).Shrink(0).TextColor(color);
}

// Three window dots keyed 0, 1, 2 of a title row.
void DotsRow(tk::Frame& frame, const theme::Tokens& tokens) {
  for (int i = 0; i < 3; ++i) frame.Key(i).Box().Size(7, 7).Radius(3.5f).Background(tokens.CardBorder).Shrink(0);
}

tk::Element Hairline(tk::Frame& frame, const theme::Tokens& tokens) {
  return frame.Box().Height(1).Shrink(0).Background(tokens.Hairline);
}

// Takes the element out of the flow and pins it to a mock box. The coordinates count from the
// parent, so a box given in stage coordinates has to be placed directly on the stage.
tk::Element Place(tk::Element e, const Box& b) { return e.Absolute(b.X, b.Y).Size(b.W, b.H).Radius(b.Radius); }

}  // namespace

// The phrase is drawn twice: plain first, then as a highlighted copy on top, inside a clipped row.
// Widening that row uncovers the copy from left to right, which looks like a selection being
// dragged.
void Document(tk::Frame& frame, const copy::Catalog& catalog, const Desk& d, float progress, const theme::Tokens& tokens) {
  const DocumentView v = Document(d, progress);
  tk::Element win = Place(frame.Column(), v.window).Background(tokens.Card).Border(1, tokens.CardBorder).Clip();
  kit::Raise(win, 3, tokens);
  win.Children([&] {
    frame.Row().Height(26).Padding({0, 10}).Gap(6).AlignItems(tk::Align::Center).Shrink(0).Children(
        [&] { DotsRow(frame, tokens); });
    Hairline(frame, tokens);
    // The lines are in the window's coordinates, so they must be children of the window.
    for (const Box& line : v.lines) Place(frame.Box(), line).Background(tokens.Hairline);
    const std::string phrase = catalog.Text(v.phraseKey);
    frame.Text(phrase).Absolute(v.phrase.X, v.phrase.Y).Height(v.phrase.H).FontSize(13).SingleLine();
    if (v.highlight) {
      const HighlightBox& h = *v.highlight;
      tk::Element row = frame.Row().Absolute(h.Left, h.Top).Height(h.Height).Radius(h.Radius).Clip();
      // Without a width the row fits its text, so a finished highlight covers the phrase whatever
      // its real width in the current language.
      if (h.Width) row.Width(*h.Width);
      row.Children([&] {
        // The copy needs the same font size as the plain text, and the 2 of side padding makes up
        // for the box starting 2 further left, so the letters cover each other. Shrink(0) keeps it
        // at full width, to be cut by the clip rather than squeezed by the row.
        frame.Text(phrase)
            .Padding({1, 2})
            .Height(20)
            .FontSize(13)
            .SingleLine()
            .Shrink(0)
            .Background(tokens.AccentSoft)
            .TextColor(tokens.Text);
      });
    }
  });
}

void Bar(tk::Frame& frame, const copy::Catalog& catalog, std::string_view hot, const theme::Tokens& tokens) {
  const BarView v = Bar(hot, sc::FromTheme(tokens));
  // The key gives the bar an identity from frame to frame, which its enter and exit animation
  // depends on.
  tk::Element b = frame.Key("bar").Row();
  b.Absolute(v.frame.X, v.frame.Y)
      .Height(v.frame.H)
      .Padding(4)
      .AlignItems(tk::Align::Center)
      .Radius(v.frame.Radius)
      .Background(tokens.PillSurface)
      .Border(1, tokens.PillBorder)
      .TextColor(tokens.PillText);
  // It pops from near its left end, where the selection starts (its size from the last layout).
  const tk::Rect barBox = b.Bounds();
  b.EnterExit(Ui(v.transition, barBox.w, barBox.h, 0.2f, 0));
  kit::Raise(b, 2, tokens);
  b.Children([&] {
    for (const BarButton& item : v.items) {
      if (item.id.empty()) {
        // These sizes, 1 wide with 3 on both sides, are the 7 that BarLeft counts for a divider.
        frame.Box().Size(1, 16).Margin({0, 3}).Shrink(0).Background(tokens.PillBorder);
        continue;
      }
      tk::Element button = frame.Key(std::string(item.id)).Row();
      button.Height(27).Padding({0, 8}).Gap(5).Radius(6).Center().Shrink(0);
      // The widths are fixed up to the vocabulary button, so that translated labels cannot push it
      // away from the cursor's target.
      if (item.width) button.Width(*item.width);
      if (item.background) button.Background(*item.background);
      button.Children([&] {
        const bool app = item.chevron;
        // The close button has no label and gets a slightly smaller icon.
        Icon(frame, item.icon, item.label.empty() ? 13 : 14, item.iconColor);
        if (!item.label.empty()) {
          frame.Text(catalog.Text(item.label)).FontSize(11.5f).FontWeight(500).TextColor(tokens.PillText).SingleLine();
        }
        if (app) Icon(frame, "chevron-down", 12, tokens.PillMuted);
      });
    }
  });
}

// Draws the rows in the normal column flow and takes just their label and colours from the mock,
// not their boxes. The padding of 4, the gap of 1 and the height of 26 must therefore stay equal
// to the numbers in the mock and in RowUnder, or the highlighted row is not the one under the
// cursor.
void Menu(tk::Frame& frame, const copy::Catalog& catalog, int hover, const theme::Tokens& tokens) {
  const MenuView v = Menu(hover, sc::FromTheme(tokens));
  tk::Element m = frame.Key("menu").Column();
  m.Absolute(v.frame.X, v.frame.Y)
      .Width(v.frame.W)
      .Padding(4)
      .Gap(1)
      .Radius(v.frame.Radius)
      .Background(tokens.PillSurface)
      .Border(1, tokens.PillBorder);
  // As with the bar, these bounds come from the last layout and serve to place the origin of the
  // animation.
  const tk::Rect menuBox = m.Bounds();
  m.EnterExit(Ui(v.transition, menuBox.w, menuBox.h, 0, 0));  // drops from its top-left corner
  kit::Raise(m, 2, tokens);
  m.Children([&] {
    for (int i = 0; i < kMenuRows; ++i) {
      const MenuRow& r = v.rows[static_cast<std::size_t>(i)];
      tk::Element row = frame.Key(i).Row().Height(26).Padding({0, 8}).Radius(6).AlignItems(tk::Align::Center);
      if (r.background) row.Background(*r.background);
      // The text colour is set on the row and not on the label, so a hovered row changes both
      // colours in one place.
      row.TextColor(r.text).Children([&] { frame.Text(catalog.Text(r.label)).FontSize(11.5f).SingleLine(); });
    }
  });
}

// The growing boxes on either side centre the icon and title in the space left over. An empty icon
// name leaves the icon out, as the vocabulary window does.
void TitleBar(tk::Frame& frame, std::string_view iconName, std::string_view title, const theme::Tokens& tokens) {
  frame.Row().Height(30).Padding({0, 10}).Gap(6).AlignItems(tk::Align::Center).Shrink(0).Children([&] {
    DotsRow(frame, tokens);
    frame.Box().Grow(1);
    if (!iconName.empty()) Icon(frame, iconName, 12, tokens.Muted);
    frame.Text(title).FontSize(11.5f).FontWeight(600).TextColor(tokens.Muted).SingleLine();
    frame.Box().Grow(1);
    // 33 is the width of the dots: three of 7 and two gaps of 6.
    frame.Box().Width(33).Shrink(0);  // so the title sits near the middle despite the dots
  });
  Hairline(frame, tokens);
}

void Assistant(tk::Frame& frame, const copy::Catalog& catalog, const theme::Tokens& tokens) {
  const WindowView v = Assistant();
  // The key comes from the mock and tells this window apart from the vocabulary window, so their
  // transitions do not mix.
  tk::Element w = Place(frame.Key(std::string(v.key)).Column(), v.frame);
  w.Background(tokens.Card).Border(1, tokens.CardBorder).Clip().EnterExit(Ui(v.transition));
  kit::Raise(w, 3, tokens);
  w.Children([&] {
    TitleBar(frame, "lobe-anthropic", catalog.Text(k::SelectionClaude), tokens);
    // The growing column fills the space between title bar and composer, which pushes the composer
    // to the bottom of the window.
    frame.Column().Grow(1).Center().Children([&] { Icon(frame, "lobe-anthropic", 26, tokens.Faint); });
    // The composer: 296 wide inside the window's 12 margins, 76 high.
    frame.Column()
        .Margin({0, 12, 12, 12})
        .Height(76)
        .Shrink(0)
        .Padding({10, 12})
        .Radius(14)
        .Background(tokens.Canvas)
        .Border(1, tokens.AccentInk)
        .Children([&] {
          // Two lines at most: the toolkit has no line limit, so the box holds two and clips.
          frame.Text(catalog.Text(k::WhatsNewDemoPrompt))
              .FontSize(11.5f)
              .LineHeight(11.5f * 1.4f)
              .Width(240)
              .MaxHeight(2 * 11.5f * 1.4f)
              .Clip();
          // The send button sits 10 from the composer's right and bottom edges: 320 - 24 is the
          // composer's width, less 10 and the button's own 24 gives 262, and 76 - 10 - 24 gives
          // 42. Being absolute, it takes no room from the text.
          frame.Row()
              .Absolute(320 - 24 - 10 - 24, 76 - 10 - 24)
              .Size(24, 24)
              .Radius(12)
              .Center()
              .Background(tokens.Text)
              .TextColor(tokens.Card)
              .Children([&] { Icon(frame, "arrow-up", 12, tokens.Card); });
        });
  });
}

// The cursor script zooms in on the top row, whose middle is near Y 105: window top 40, title bar
// 30, hairline 1, margin 14 and half of the 40 high row. Changing one of these heights moves the
// row away from points::termRow.
void Vocabulary(tk::Frame& frame, const copy::Catalog& catalog, bool term, const theme::Tokens& tokens) {
  const WindowView v = Vocabulary();
  tk::Element w = Place(frame.Key(std::string(v.key)).Column(), v.frame);
  w.Background(tokens.Canvas).Border(1, tokens.CardBorder).Clip().EnterExit(Ui(v.transition));
  kit::Raise(w, 3, tokens);
  w.Children([&] {
    TitleBar(frame, "", catalog.Text(k::NavVocabulary), tokens);
    frame.Column().Margin(14).Radius(10).Background(tokens.Card).Border(1, tokens.CardBorder).Clip().Children([&] {
      auto rowFrame = [&] { return frame.Row().Height(40).Padding({0, 14}).Gap(10).AlignItems(tk::Align::Center); };
      // The row frame is there even while it is empty, so the placeholder rows below do not jump
      // when the term arrives.
      rowFrame().Children([&] {
        if (!term) return;
        // The key and transition belong to the content, not to the row frame, so the term animates
        // in within a row that stays still.
        frame.Key("term").Row().Grow(1).Gap(10).AlignItems(tk::Align::Center).EnterExit(Ui(TermRowTransition())).Children(
            [&] {
              frame.Text(catalog.Text(k::WhatsNewDemoTerm)).FontSize(13).FontWeight(500).SingleLine();
              frame.Box().Grow(1);
              frame.Row().Size(18, 18).Radius(9).Center().Shrink(0).Background(tokens.Success).Children(
                  [&] { Icon(frame, "check", 11, tokens.OnFill); });
            });
      });
      // Uneven widths make the placeholder bars look like words of different length.
      const float widths[] = {96, 132, 74};
      for (int i = 0; i < 3; ++i) {
        frame.Key(i).Column().Children([&] {
          Hairline(frame, tokens);
          rowFrame().Children([&] {
            frame.Box().Size(widths[i], 6).Radius(3).Shrink(0).Background(tokens.Hairline);
          });
        });
      }
    });
  });
}

void Draft(tk::Frame& frame, const copy::Catalog& catalog, const DraftState& s, const theme::Tokens& tokens) {
  // Calls the mock's overload, which has no frame parameter and returns the values to draw.
  const DraftView v = Draft(catalog, s, sc::FromTheme(tokens));
  tk::Element card = Place(frame.Column(), v.card).Background(tokens.Card).Border(1, tokens.CardBorder);
  kit::Raise(card, 3, tokens);
  card.Children([&] {
    frame.Row().Height(64).Padding({0, 16}).AlignItems(tk::Align::Center).Children(
        [&] { frame.Text(catalog.Text(k::ShowDraft)).FontSize(13).FontWeight(500).SingleLine(); });
  });
  // Track and knob are placed in stage coordinates, so they are siblings of the card and not its
  // children. Coming after the card they lie on top of it, with the knob above the track.
  Place(frame.Key("track").Box(), v.track).Background(v.trackColor);
  Place(frame.Key("knob").Box(), v.knob).Background(v.knobColor);
  tk::Element pill = kit::Pill(frame.Key("pill"), tokens);
  // Just position and width are set here; the mock's pill box has a height of 0, which is not
  // passed on.
  pill.Absolute(v.pill.X, v.pill.Y).Width(v.pill.W).Children([&] {
    Icon(frame, "audio-lines", 16, tokens.Live);
    frame.Key("draft").Text(v.pillText).FontSize(13).TextColor(v.pillTextColor).SingleLine();
  });
}

// Shows the same choice of elements as the frame functions DrawAsk, DrawTerm and DrawDraft, so a
// change to what a flag shows has to be made in both places. The state is sampled once per call,
// so the elements, lens and cursor belong to the same instant.
void DrawScene(tk::Frame& frame, SceneKind kind, const theme::Tokens& tokens, const copy::Catalog& catalog, Time t,
               bool still) {
  switch (kind) {
    case SceneKind::Ask: {
      const AskState s = AskAt(t);
      // Later elements cover earlier ones, which is why the pointer comes last in each scene.
      sc::Stage(frame, kStageWidth, kStageHeight, Shown(s.lens, still), [&] {
        Document(frame, catalog, SelectionDesk(), s.selection, tokens);
        if (s.bar) Bar(frame, catalog, s.hot, tokens);
        if (s.menu) Menu(frame, catalog, s.row, tokens);
        if (s.assistant) Assistant(frame, catalog, tokens);
        sc::Pointer(frame, s.cursor, tokens);
      });
      return;
    }
    case SceneKind::Term: {
      const TermState s = TermAt(t);
      sc::Stage(frame, kStageWidth, kStageHeight, Shown(s.lens, still), [&] {
        Document(frame, catalog, TermDesk(), s.selection, tokens);
        if (s.bar) Bar(frame, catalog, s.hot ? "vocabulary" : "", tokens);
        if (s.window) Vocabulary(frame, catalog, s.term, tokens);
        sc::Pointer(frame, s.cursor, tokens);
      });
      return;
    }
    case SceneKind::Draft: {
      const DraftState s = DraftAt(t);
      sc::Stage(frame, kStageWidth, kStageHeight, Shown(s.lens, still), [&] {
        Draft(frame, catalog, s, tokens);
        sc::Pointer(frame, s.cursor, tokens);
      });
      return;
    }
  }
}

// Draws the page dots as a single image for assistive technology, named by the label from the
// model. The caller may set a key first, which then applies to the row created here.
tk::Element Dots(tk::Frame& frame, const copy::Catalog& catalog, int index, int count, const theme::Tokens& tokens) {
  const DotsView v = Dots(catalog, index, count, sc::FromTheme(tokens));
  tk::Element row = frame.Row().Gap(5).AlignItems(tk::Align::Center).AccessibleRole(tk::Role::Image);
  row.AccessibleName(v.label).Children([&] {
    const tk::Motion spring = sc::SpringMotion(420, 0);
    for (std::size_t i = 0; i < v.dots.size(); ++i) {
      const Dot& d = v.dots[i];
      // The index as key keeps a dot's animation going between frames, so on a page change the old
      // dot shrinks while the new one grows.
      tk::Element e = frame.Key(static_cast<std::int64_t>(i)).Box();
      e.Height(d.height).Radius(d.radius).Shrink(0);
      e.Width(e.Animate("width", d.width, spring)).Background(e.AnimateColor("colour", d.color, spring));
    }
  });
  return row;
}

// Draws one frame of the dialog, or nothing if the model returns no view. The order matters: note
// whether it was open, get the view, build the modal, settle the focus, and then apply the inputs.
void Dialog::Render(tk::Frame& frame, const runtime::Store& store, const theme::Tokens& tokens) {
  // Taken before the model runs, so it describes the previous frame. A new Seq counts as a fresh
  // opening even if the dialog was still open, and the focus moves to the next button again.
  const bool wasOpen = open && seq == store.State().WhatsNew.Seq;
  const tk::Size window = sc::WindowSize(frame);
  const FrameInput in{sc::WallNow(frame, clock), window.h, frame.Preferences().reduced_motion};
  const sc::Tokens colours = sc::FromTheme(tokens);
  const std::optional<DialogView> v = Render(in, store, colours);
  if (!v) return;
  // The request stays set over several frames, until the focus has really been given.
  if (!wasOpen) focusNext = true;
  const copy::Catalog catalog = runtime::Copy(store);

  // Inputs are collected and not applied at once, because the builders below still read the
  // current view.
  std::vector<Input> inputs;
  // Declared outside the builder, so that the button can receive the focus after the modal is
  // built.
  tk::Element next;
  bool stays = true;
  frame.Modal(stays, [&](tk::Element& panel) {
    // The toolkit hands only the panel to the builder; the backdrop is its parent.
    tk::Element backdrop(&frame, panel.Node()->parent);
    backdrop.Background(v->backdrop);
    backdrop.EnterExit({{0, 0, 1, 0}, {0, 0, 1, 0}, tk::Motion::Tween(0.12f, tk::EaseOutCubic()), true});
    kit::Popover(frame, panel, 18).Width(kStageWidth).AccessibleName(v->label);
    panel.EnterExit({{0, 12, 0.97f, 0}, {0, 12, 0.97f, 0}, sc::SpringMotion(520, 0.04f), true});
    quelmira::Layer(quelmira::kRaised, [&] {
      panel.Children([&] {
        const tk::Radii top{17, 17, 0, 0};
        // When the stage key changes the toolkit sees a new element, so the old scene fades out
        // while the new one fades in. The text block below does the same with its own key.
        tk::Element stage = frame.Key(v->stageKey).Column();
        stage.Height(v->height).Shrink(0).Clip().Radius(top).Background(tokens.Scrim);
        stage.AccessibleRole(tk::Role::Image).AccessibleName(v->sceneLabel);
        stage.EnterExit({{0, 0, 1, 0}, {0, 0, 1, 0}, sc::SpringMotion(420, 0), true});
        stage.Children([&] {
          // Backdrop, shade and scene are stacked in this order, so the shade tints the backdrop
          // and not the scene.
          sc::Backdrop(frame, kStageWidth, v->height, top);
          sc::Shade(frame.Box().Absolute(0, 0).Size(kStageWidth, v->height).Radius(top).PassThrough(), v->veilTop,
                    v->veilBottom);
          // The canvas keeps the full stage size and is scaled about its top left corner, so the
          // scenes can go on using stage coordinates at any dialog height. The left offset from
          // the model places the scaled result.
          tk::Element canvas = frame.Key("scene").Column().Absolute(v->canvasLeft, 0).Size(kStageWidth, kStageHeight);
          sc::Transform(canvas, kStageWidth, kStageHeight, 0, 0, v->scale);
          canvas.PassThrough().Children([&] {
            // Without a scene or a playing state the stage shows just its backdrop.
            if (v->scene != nullptr && v->playing) {
              // An animated scene asks for the next frame itself; a still one asks for none here.
              if (v->playing->animating) frame.RequestFrame();
              DrawScene(frame, v->scene->draw, tokens, catalog, v->playing->loop, v->playing->still);
            }
          });
        });
        frame.Column().Padding({20, 24, 20, 24}).Gap(18).Children([&] {
          // The minimum height keeps the buttons below in place when a slide has a short text.
          frame.Key(v->textKey)
              .Column()
              .Gap(6)
              .MinHeight(92)
              .EnterExit({{0, 6, 1, 0}, {0, 6, 1, 0}, sc::SpringMotion(420, 0), true})
              .Children([&] {
                frame.Text(v->version).FontSize(11.5f).FontWeight(500).TextColor(tokens.Muted);
                frame.Text(v->title).FontSize(17).FontWeight(600).TextColor(tokens.Text);
                frame.Text(v->body).FontSize(13).LineHeight(13 * 1.45f).TextColor(tokens.Muted);
              });
          frame.Row().Gap(8).AlignItems(tk::Align::Center).Children([&] {
            if (v->pageDots) {
              // Sets the key for the next element created, which is the row inside Dots.
              frame.Key("dots");
              Dots(frame, catalog, v->index, v->count, tokens);
            }
            frame.Box().Grow(1);
            // Arrow keys are gathered from the buttons here and from the panel further down, so
            // paging works whether a button or the panel itself has them.
            auto keysOf = [&](const tk::Element& e) {
              for (const tk::Key key : frame.TakeKeys(e)) {
                if (key == tk::Key::Right) inputs.push_back(Input::Right);
                if (key == tk::Key::Left) inputs.push_back(Input::Left);
              }
            };
            if (v->skip) {
              const tk::Element skip = kit::Button(frame.Key("skip"), kit::KindFlat, catalog.Text(k::Skip), true, tokens);
              keysOf(skip);
              if (skip.Clicked()) inputs.push_back(Input::Skip);
            }
            if (v->previous) {
              const tk::Element previous =
                  kit::Button(frame.Key("previous"), kit::KindPlain, catalog.Text(k::WhatsNewPrevious), true, tokens);
              keysOf(previous);
              if (previous.Clicked()) inputs.push_back(Input::Previous);
            }
            // The label comes from the model, so the button can read differently from slide to
            // slide while its key, and with it the focus, stays the same.
            next = kit::Button(frame.Key("next"), kit::KindPrimary, v->next, true, tokens);
            keysOf(next);
            if (next.Clicked()) inputs.push_back(Input::Next);
          });
        });
      });
    });
    for (const tk::Key key : frame.TakeKeys(panel)) {
      if (key == tk::Key::Right) inputs.push_back(Input::Right);
      if (key == tk::Key::Left) inputs.push_back(Input::Left);
    }
  });
  if (!stays) inputs.push_back(Input::Escape);  // Escape or a backdrop click
  // The flag is cleared only when the focus call succeeds; a failed try keeps it set for the next
  // frame.
  if (focusNext && next.Valid() && frame.Surface().Focus(next.Id())) focusNext = false;
  if (focusNext && stays) frame.RequestFrame();  // laid out by then, it takes the focus
  // Runs the model a second time with the same frame input, now with the inputs. The view it
  // returns is not used, since this frame has already been built from the first one.
  if (!inputs.empty()) {
    Render(in, store, colours, inputs);
    frame.RequestFrame();  // the next frame shows where the input led, animated or not
  }
}

}  // namespace tovami::ui::whatsnew
