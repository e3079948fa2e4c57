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

tk::Element icon(tk::Frame& frame, std::string_view name, float size, tk::Color color) {
  return frame.Icon(icons::Get(name), size).Size(size, size).Shrink(0).TextColor(color);
}

// Three window dots keyed 0, 1, 2 of a title row.
void dotsRow(tk::Frame& frame, const theme::Tokens& tokens) {
  for (int i = 0; i < 3; ++i) frame.Key(i).Box().Size(7, 7).Radius(3.5f).Background(tokens.CardBorder).Shrink(0);
}

tk::Element hairline(tk::Frame& frame, const theme::Tokens& tokens) {
  return frame.Box().Height(1).Shrink(0).Background(tokens.Hairline);
}

tk::Element place(tk::Element e, const Box& b) { return e.Absolute(b.X, b.Y).Size(b.W, b.H).Radius(b.Radius); }

}  // namespace

void document(tk::Frame& frame, const copy::Catalog& catalog, const desk& d, float progress, const theme::Tokens& tokens) {
  const documentView v = document(d, progress);
  tk::Element win = place(frame.Column(), v.window).Background(tokens.Card).Border(1, tokens.CardBorder).Clip();
  kit::Raise(win, 3, tokens);
  win.Children([&] {
    frame.Row().Height(26).Padding({0, 10}).Gap(6).AlignItems(tk::Align::Center).Shrink(0).Children(
        [&] { dotsRow(frame, tokens); });
    hairline(frame, tokens);
    for (const Box& line : v.lines) place(frame.Box(), line).Background(tokens.Hairline);
    const std::string phrase = catalog.Text(v.phraseKey);
    frame.Text(phrase).Absolute(v.phrase.X, v.phrase.Y).Height(v.phrase.H).FontSize(13).SingleLine();
    if (v.highlight) {
      const highlightBox& h = *v.highlight;
      tk::Element row = frame.Row().Absolute(h.Left, h.Top).Height(h.Height).Radius(h.Radius).Clip();
      if (h.Width) row.Width(*h.Width);
      row.Children([&] {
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

void bar(tk::Frame& frame, const copy::Catalog& catalog, std::string_view hot, const theme::Tokens& tokens) {
  const barView v = bar(hot, sc::FromTheme(tokens));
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
    for (const barButton& item : v.items) {
      if (item.id.empty()) {
        frame.Box().Size(1, 16).Margin({0, 3}).Shrink(0).Background(tokens.PillBorder);
        continue;
      }
      tk::Element button = frame.Key(std::string(item.id)).Row();
      button.Height(27).Padding({0, 8}).Gap(5).Radius(6).Center().Shrink(0);
      if (item.width) button.Width(*item.width);
      if (item.background) button.Background(Ui(*item.background));
      button.Children([&] {
        const bool app = item.chevron;
        icon(frame, item.icon, item.label.empty() ? 13 : 14, Ui(item.iconColor));
        if (!item.label.empty()) {
          frame.Text(catalog.Text(item.label)).FontSize(11.5f).FontWeight(500).TextColor(tokens.PillText).SingleLine();
        }
        if (app) icon(frame, "chevron-down", 12, tokens.PillMuted);
      });
    }
  });
}

void menu(tk::Frame& frame, const copy::Catalog& catalog, int hover, const theme::Tokens& tokens) {
  const menuView v = menu(hover, sc::FromTheme(tokens));
  tk::Element m = frame.Key("menu").Column();
  m.Absolute(v.frame.X, v.frame.Y)
      .Width(v.frame.W)
      .Padding(4)
      .Gap(1)
      .Radius(v.frame.Radius)
      .Background(tokens.PillSurface)
      .Border(1, tokens.PillBorder);
  const tk::Rect menuBox = m.Bounds();
  m.EnterExit(Ui(v.transition, menuBox.w, menuBox.h, 0, 0));  // drops from its top-left corner
  kit::Raise(m, 2, tokens);
  m.Children([&] {
    for (int i = 0; i < kMenuRows; ++i) {
      const menuRow& r = v.rows[static_cast<std::size_t>(i)];
      tk::Element row = frame.Key(i).Row().Height(26).Padding({0, 8}).Radius(6).AlignItems(tk::Align::Center);
      if (r.background) row.Background(Ui(*r.background));
      row.TextColor(Ui(r.text)).Children([&] { frame.Text(catalog.Text(r.label)).FontSize(11.5f).SingleLine(); });
    }
  });
}

void titleBar(tk::Frame& frame, std::string_view iconName, std::string_view title, const theme::Tokens& tokens) {
  frame.Row().Height(30).Padding({0, 10}).Gap(6).AlignItems(tk::Align::Center).Shrink(0).Children([&] {
    dotsRow(frame, tokens);
    frame.Box().Grow(1);
    if (!iconName.empty()) icon(frame, iconName, 12, tokens.Muted);
    frame.Text(title).FontSize(11.5f).FontWeight(600).TextColor(tokens.Muted).SingleLine();
    frame.Box().Grow(1);
    frame.Box().Width(33).Shrink(0);  // so the title sits near the middle despite the dots
  });
  hairline(frame, tokens);
}

void assistant(tk::Frame& frame, const copy::Catalog& catalog, const theme::Tokens& tokens) {
  const windowView v = assistant();
  tk::Element w = place(frame.Key(std::string(v.key)).Column(), v.frame);
  w.Background(tokens.Card).Border(1, tokens.CardBorder).Clip().EnterExit(Ui(v.transition));
  kit::Raise(w, 3, tokens);
  w.Children([&] {
    titleBar(frame, "lobe-anthropic", catalog.Text(k::SelectionClaude), tokens);
    frame.Column().Grow(1).Center().Children([&] { icon(frame, "lobe-anthropic", 26, tokens.Faint); });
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
          frame.Row()
              .Absolute(320 - 24 - 10 - 24, 76 - 10 - 24)
              .Size(24, 24)
              .Radius(12)
              .Center()
              .Background(tokens.Text)
              .TextColor(tokens.Card)
              .Children([&] { icon(frame, "arrow-up", 12, tokens.Card); });
        });
  });
}

void vocabulary(tk::Frame& frame, const copy::Catalog& catalog, bool term, const theme::Tokens& tokens) {
  const windowView v = vocabulary();
  tk::Element w = place(frame.Key(std::string(v.key)).Column(), v.frame);
  w.Background(tokens.Canvas).Border(1, tokens.CardBorder).Clip().EnterExit(Ui(v.transition));
  kit::Raise(w, 3, tokens);
  w.Children([&] {
    titleBar(frame, "", catalog.Text(k::NavVocabulary), tokens);
    frame.Column().Margin(14).Radius(10).Background(tokens.Card).Border(1, tokens.CardBorder).Clip().Children([&] {
      auto rowFrame = [&] { return frame.Row().Height(40).Padding({0, 14}).Gap(10).AlignItems(tk::Align::Center); };
      rowFrame().Children([&] {
        if (!term) return;
        frame.Key("term").Row().Grow(1).Gap(10).AlignItems(tk::Align::Center).EnterExit(Ui(termRowTransition())).Children(
            [&] {
              frame.Text(catalog.Text(k::WhatsNewDemoTerm)).FontSize(13).FontWeight(500).SingleLine();
              frame.Box().Grow(1);
              frame.Row().Size(18, 18).Radius(9).Center().Shrink(0).Background(tokens.Success).Children(
                  [&] { icon(frame, "check", 11, tokens.OnFill); });
            });
      });
      const float widths[] = {96, 132, 74};
      for (int i = 0; i < 3; ++i) {
        frame.Key(i).Column().Children([&] {
          hairline(frame, tokens);
          rowFrame().Children([&] {
            frame.Box().Size(widths[i], 6).Radius(3).Shrink(0).Background(tokens.Hairline);
          });
        });
      }
    });
  });
}

void draft(tk::Frame& frame, const copy::Catalog& catalog, const draftState& s, const theme::Tokens& tokens) {
  const draftView v = draft(catalog, s, sc::FromTheme(tokens));
  tk::Element card = place(frame.Column(), v.card).Background(tokens.Card).Border(1, tokens.CardBorder);
  kit::Raise(card, 3, tokens);
  card.Children([&] {
    frame.Row().Height(64).Padding({0, 16}).AlignItems(tk::Align::Center).Children(
        [&] { frame.Text(catalog.Text(k::ShowDraft)).FontSize(13).FontWeight(500).SingleLine(); });
  });
  place(frame.Key("track").Box(), v.track).Background(Ui(v.trackColor));
  place(frame.Key("knob").Box(), v.knob).Background(Ui(v.knobColor));
  tk::Element pill = kit::Pill(frame.Key("pill"), tokens);
  pill.Absolute(v.pill.X, v.pill.Y).Width(v.pill.W).Children([&] {
    icon(frame, "audio-lines", 16, tokens.Live);
    frame.Key("draft").Text(v.pillText).FontSize(13).TextColor(Ui(v.pillTextColor)).SingleLine();
  });
}

void drawScene(tk::Frame& frame, sceneKind kind, const theme::Tokens& tokens, const copy::Catalog& catalog, Time t,
               bool still) {
  switch (kind) {
    case sceneKind::ask: {
      const askState s = askAt(t);
      sc::Stage(frame, kStageWidth, kStageHeight, shown(s.lens, still), [&] {
        document(frame, catalog, selectionDesk(), s.selection, tokens);
        if (s.bar) bar(frame, catalog, s.hot, tokens);
        if (s.menu) menu(frame, catalog, s.row, tokens);
        if (s.assistant) assistant(frame, catalog, tokens);
        sc::Pointer(frame, s.cursor, tokens);
      });
      return;
    }
    case sceneKind::term: {
      const termState s = termAt(t);
      sc::Stage(frame, kStageWidth, kStageHeight, shown(s.lens, still), [&] {
        document(frame, catalog, termDesk(), s.selection, tokens);
        if (s.bar) bar(frame, catalog, s.hot ? "vocabulary" : "", tokens);
        if (s.window) vocabulary(frame, catalog, s.term, tokens);
        sc::Pointer(frame, s.cursor, tokens);
      });
      return;
    }
    case sceneKind::draft: {
      const draftState s = draftAt(t);
      sc::Stage(frame, kStageWidth, kStageHeight, shown(s.lens, still), [&] {
        draft(frame, catalog, s, tokens);
        sc::Pointer(frame, s.cursor, tokens);
      });
      return;
    }
  }
}

tk::Element dots(tk::Frame& frame, const copy::Catalog& catalog, int index, int count, const theme::Tokens& tokens) {
  const dotsView v = dots(catalog, index, count, sc::FromTheme(tokens));
  tk::Element row = frame.Row().Gap(5).AlignItems(tk::Align::Center).AccessibleRole(tk::Role::Image);
  row.AccessibleName(v.label).Children([&] {
    const tk::Motion spring = sc::SpringMotion(420, 0);
    for (std::size_t i = 0; i < v.dots.size(); ++i) {
      const dot& d = v.dots[i];
      tk::Element e = frame.Key(static_cast<std::int64_t>(i)).Box();
      e.Height(d.height).Radius(d.radius).Shrink(0);
      e.Width(e.Animate("width", d.width, spring)).Background(e.AnimateColor("colour", Ui(d.color), spring));
    }
  });
  return row;
}

void Dialog::Render(tk::Frame& frame, const runtime::Store& store, const theme::Tokens& tokens) {
  const bool wasOpen = open && seq == store.state().WhatsNew.Seq;
  const tk::Size window = sc::WindowSize(frame);
  const frameInput in{sc::WallNow(frame, clock), window.h, frame.preferences().reduced_motion};
  const sc::Tokens colours = sc::FromTheme(tokens);
  const std::optional<dialogView> v = Render(in, store, colours);
  if (!v) return;
  if (!wasOpen) focusNext = true;
  const copy::Catalog catalog = runtime::Copy(store);

  std::vector<input> inputs;
  tk::Element next;
  bool stays = true;
  frame.Modal(stays, [&](tk::Element& panel) {
    // The toolkit hands only the panel to the builder; the backdrop is its parent.
    tk::Element backdrop(&frame, panel.node()->parent);
    backdrop.Background(Ui(v->backdrop));
    backdrop.EnterExit({{0, 0, 1, 0}, {0, 0, 1, 0}, tk::Motion::Tween(0.12f, tk::EaseOutCubic()), true});
    kit::Popover(frame, panel, 18).Width(kStageWidth).AccessibleName(v->label);
    panel.EnterExit({{0, 12, 0.97f, 0}, {0, 12, 0.97f, 0}, sc::SpringMotion(520, 0.04f), true});
    quelmira::Layer(quelmira::kRaised, [&] {
      panel.Children([&] {
        const tk::Radii top{17, 17, 0, 0};
        tk::Element stage = frame.Key(v->stageKey).Column();
        stage.Height(v->height).Shrink(0).Clip().Radius(top).Background(tokens.Scrim);
        stage.AccessibleRole(tk::Role::Image).AccessibleName(v->sceneLabel);
        stage.EnterExit({{0, 0, 1, 0}, {0, 0, 1, 0}, sc::SpringMotion(420, 0), true});
        stage.Children([&] {
          sc::Backdrop(frame, kStageWidth, v->height, top);
          sc::Shade(frame.Box().Absolute(0, 0).Size(kStageWidth, v->height).Radius(top).PassThrough(), v->veilTop,
                    v->veilBottom);
          tk::Element canvas = frame.Key("scene").Column().Absolute(v->canvasLeft, 0).Size(kStageWidth, kStageHeight);
          sc::Transform(canvas, kStageWidth, kStageHeight, 0, 0, v->scale);
          canvas.PassThrough().Children([&] {
            if (v->scene != nullptr && v->playing) {
              if (v->playing->animating) frame.RequestFrame();
              drawScene(frame, v->scene->draw, tokens, catalog, v->playing->loop, v->playing->still);
            }
          });
        });
        frame.Column().Padding({20, 24, 20, 24}).Gap(18).Children([&] {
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
              frame.Key("dots");
              dots(frame, catalog, v->index, v->count, tokens);
            }
            frame.Box().Grow(1);
            auto keysOf = [&](const tk::Element& e) {
              for (const tk::Key key : frame.TakeKeys(e)) {
                if (key == tk::Key::Right) inputs.push_back(input::right);
                if (key == tk::Key::Left) inputs.push_back(input::left);
              }
            };
            if (v->skip) {
              const tk::Element skip = kit::Button(frame.Key("skip"), kit::KindFlat, catalog.Text(k::Skip), true, tokens);
              keysOf(skip);
              if (skip.Clicked()) inputs.push_back(input::skip);
            }
            if (v->previous) {
              const tk::Element previous =
                  kit::Button(frame.Key("previous"), kit::KindPlain, catalog.Text(k::WhatsNewPrevious), true, tokens);
              keysOf(previous);
              if (previous.Clicked()) inputs.push_back(input::previous);
            }
            next = kit::Button(frame.Key("next"), kit::KindPrimary, v->next, true, tokens);
            keysOf(next);
            if (next.Clicked()) inputs.push_back(input::next);
          });
        });
      });
    });
    for (const tk::Key key : frame.TakeKeys(panel)) {
      if (key == tk::Key::Right) inputs.push_back(input::right);
      if (key == tk::Key::Left) inputs.push_back(input::left);
    }
  });
  if (!stays) inputs.push_back(input::escape);  // Escape or a backdrop click
  if (focusNext && next.valid() && frame.surface().Focus(next.id())) focusNext = false;
  if (focusNext && stays) frame.RequestFrame();  // laid out by then, it takes the focus
  if (!inputs.empty()) {
    Render(in, store, colours, inputs);
    frame.RequestFrame();  // the next frame shows where the input led, animated or not
  }
}

}  // namespace tovami::ui::whatsnew
