/*
 * Builds the shared controls, rows and notes of the pages from toolkit elements. The functions run
 * again for each frame: they create an element, read its hover and press state, set its look from
 * that and the passed tokens, and add children through callbacks. Buttons get their face from
 * Style, which ends in Press, while rows share RowFrame and floating bubbles share Popover.
 * Clickable parts either return their element, for the caller to ask Clicked, or return the click
 * itself as a bool.
 */
#include "desktop/ui/shared/kit/kit.h"

#include <string>

#include "desktop/ui/shared/assets/assets.h"
#include "desktop/ui/shared/icons/icons.h"

namespace tovami::ui::kit {

namespace tk = platform::ui;

namespace {

tk::Element IconOf(Frame& frame, std::string_view name, float size) {
  return frame.Icon(icons::Get(name), size);
}

// The bubble of a tooltip, as the kit draws it.
void Bubble(Frame& frame, tk::Element& bubble, std::string_view text, Tokens tokens) {
  bubble.Padding({5, 8}).MaxWidth(260);
  Popover(frame, bubble, 6);
  bubble.Children([&] { frame.Text(text).FontSize(11.5f).TextColor(tokens.Text); });
}

}  // namespace

// The motion is built on the first call and shared from then on, so callers get a reference that
// stays valid. LiftMotion and CalloutMotion work the same way.
const tk::Motion& PressMotion() {
  static const tk::Motion motion = tk::Motion::Tween(0.09f, tk::EaseOutCubic());
  return motion;
}

const tk::Motion& LiftMotion() {
  static const tk::Motion motion = tk::Motion::Tween(0.12f, tk::EaseOutCubic());
  return motion;
}

const tk::Motion& CalloutMotion() {
  static const tk::Motion motion = tk::Motion::Springy(tk::Spring::FromDuration(0.38f, 0.18f));
  return motion;
}

// A theme without a positive spacing falls back to 4, so the sizes that ControlFrame multiplies
// from it do not collapse to zero.
float Spacing(const tk::Theme& theme) { return theme.spacing > 0 ? theme.spacing : 4; }

// Gives b the share that the alpha of c leaves over: with alpha 51, c counts 0.2 and b 0.8. An
// opaque c takes nothing from b.
Color Over(Color c, Color b) { return tk::Mix(c, b, 1 - static_cast<float>(c.a) / 255); }

// ---------------------------------------------------------------------------------------------
// Faces and feedback

void Style(Frame& frame, Element element, int kind, bool enabled, Tokens tokens) {
  // An unknown kind keeps the face and text colour the element already has, but still gets the
  // disabled opacity and the press motion below.
  switch (kind) {
    case KindPrimary:
      quelmira::PrimaryFace(frame, element);
      element.TextColor(tokens.AccentText);
      break;
    case KindPlain:
      quelmira::Face(frame, element);
      element.TextColor(tokens.Text);
      break;
    case KindFlat: {
      element.Border(1, tk::kTransparent);
      if (enabled) {
        const quelmira::Palette& p = quelmira::Current(frame);
        // Pressed is tested before hovered, because a button held under the pointer is usually
        // both.
        if (element.Pressed()) {
          element.Background(p.FlatFacePressed);
        } else if (element.Hovered()) {
          element.Background(p.FlatFaceHover);
        }
      }
      element.TextColor(tokens.Text);
      break;
    }
    case KindLive: LiveFace(frame, element, tokens); break;
    default: break;
  }
  if (!enabled) element.Opacity(kDisabledOpacity);
  Press(element);
}

// Mixes the theme's foreground into the live colour, 12 % when hovered and 18 % when pressed, so
// the feedback follows the theme without extra tokens.
void LiveFace(Frame& frame, Element element, Tokens tokens) {
  const quelmira::Palette& p = quelmira::Current(frame);
  Color fill = tokens.Live;
  if (element.Pressed()) {
    fill = tk::Mix(tokens.Live, p.Foreground, 0.18f);
  } else if (element.Hovered()) {
    fill = tk::Mix(tokens.Live, p.Foreground, 0.12f);
  }
  element.Border(1, tk::kTransparent).Background(fill).TextColor(tokens.OnFill);
}

Element Press(Element element) {
  // A disabled element does not shrink. When the press ends, the default pose is the new target,
  // so the element animates back instead of jumping.
  const bool down = element.Pressed() && !element.IsDisabled();
  return element.AnimatePose(down ? tk::Pose{0, 0, kPressedScale, 1} : tk::Pose{}, PressMotion());
}

// Levels 1 to 3 pick their own shadow set and any other value gets the fourth. The palette is
// chosen from the tokens' Dark flag, as there is no frame to ask.
Element Raise(Element element, int level, Tokens tokens) {
  const quelmira::Palette& p = quelmira::Colors(tokens.Dark);
  Shadows(element, level == 1 ? p.Shadow1 : level == 2 ? p.Shadow2 : level == 3 ? p.Shadow3 : p.Shadow4);
  return element;
}

void Shadows(Element element, const quelmira::ShadowSet& set) { quelmira::Apply(element, set); }

Element Popover(Frame& frame, Element element, float radius) {
  quelmira::PanelSurface(frame, element);
  // The radius is set after the panel surface so that the caller's value has the last word.
  return element.Radius(radius);
}

// Measures are multiples of the theme's spacing: at 4 the padding is 6 and 14, the gap 6 and the
// least width 140. Colours come from the frame's theme rather than from tokens.
Element ControlFrame(Frame& frame, Element element) {
  const tk::Theme& t = frame.Theme();
  const float s = Spacing(t);
  return element.Padding({1.5f * s, 3.5f * s})
      .Gap(1.5f * s)
      .Radius(t.corner_radius)
      .AlignItems(tk::Align::Center)
      .MinWidth(35 * s)
      .Border(1, t.border)
      .TextColor(t.text)
      .Background(t.surface);
}

// ---------------------------------------------------------------------------------------------
// Buttons

Element Button(Frame& frame, int kind, std::string_view label, bool enabled, Tokens tokens) {
  Element b = frame.Button();
  // Disabled must be set before Style runs, because Press, called at its end, asks the element
  // whether it is disabled.
  b.Height(32).Padding({0, 12}).Gap(6).Radius(10).AlignItems(tk::Align::Center).Disabled(!enabled);
  b.AccessibleName(std::string(label));
  Style(frame, b, kind, enabled, tokens);
  b.Children([&] { frame.Text(label).FontSize(13).FontWeight(500).SingleLine(); });
  return b;
}

Element IconButton(Frame& frame, std::string_view icon, std::string_view label, Tokens tokens) {
  Element b = frame.Button();
  b.Size(28, 28).Radius(8).Center().AccessibleName(std::string(label));
  // The label is already the accessible name here, so the bubble is attached directly; the Tooltip
  // helper would also add it as the description.
  frame.Tooltip(b, [&](tk::Element& bubble) { Bubble(frame, bubble, label, tokens); });
  Style(frame, b, KindFlat, true, tokens);
  // Style has just set the normal text colour, so the muted one must come after it.
  b.TextColor(tokens.Muted);
  b.Children([&] { IconOf(frame, icon, 13); });
  return b;
}

bool AppButton(Frame& frame, const tk::Bitmap& image, std::string_view label, Tokens tokens) {
  Element b = frame.Button();
  b.Size(28, 28).Radius(7).Center().Background(tokens.Card).Border(1, tokens.CardBorder);
  b.AccessibleName(std::string(label));
  const bool hovered = b.Hovered(), pressed = b.Pressed();
  // Lift and press share one pose, so both can apply at once: a hovered and pressed button is
  // raised by 1.5 and scaled down. This replaces the call to Press.
  b.AnimatePose(tk::Pose{0, hovered ? -1.5f : 0, pressed ? kPressedScale : 1, 1}, LiftMotion());
  b.Children([&] { frame.Image(image).Size(18, 18); });
  Tooltip(frame, b, label, tokens);
  return b.Clicked();
}

// ---------------------------------------------------------------------------------------------
// Containers and rows

Element Card(Frame& frame, Tokens tokens) {
  // Clipping keeps children, such as the hover fill of a LinkRow, inside the card.
  return frame.Column().Radius(14).Background(tokens.Card).Border(1, tokens.CardBorder).Clip();
}

void Group(Frame& frame, std::string_view title, const Content& content, Tokens tokens) {
  frame.Column().Gap(8).Children([&] {
    if (!title.empty()) SectionTitle(frame, title, tokens);
    if (content) content();
  });
}

Element SectionTitle(Frame& frame, std::string_view text, Tokens tokens) {
  return frame.Text(text).FontSize(11.5f).FontWeight(600).TextColor(tokens.Muted).Margin({0, 4});
}

// Row, TipRow and LinkRowWith all start from this padding and minimum height, so mixed rows in one
// card line up.
Element RowFrame(Element element) { return element.Padding({10, 16}).MinHeight(52); }

Element Row(Frame& frame, std::string_view title, std::string_view detail, Tokens tokens,
            const Content& trailing) {
  Element row = RowFrame(frame.Row()).Gap(16).AlignItems(tk::Align::Center);
  row.Children([&] {
    // The text column takes the free width, which pushes the trailing content to the far end, and
    // may shrink so that long text gives way first.
    frame.Column().Grow(1).Shrink(1).Gap(2).Children([&] {
      frame.Text(title).FontSize(13).FontWeight(500);
      // An object of its own: a row's detail is often its state, which a screen reader reads.
      if (!detail.empty()) frame.Text(detail).FontSize(11.5f).TextColor(tokens.Muted).AccessibleRole(tk::Role::Label);
    });
    if (trailing) trailing();
  });
  return row;
}

Element TipRow(Frame& frame, std::string_view title, std::string_view tip, Tokens tokens,
               const Content& trailing) {
  Element row = RowFrame(frame.Row()).Gap(16).AlignItems(tk::Align::Center);
  row.Children([&] {
    // The title takes the free width, but its hint stays right beside the words because the growth
    // applies to their common row.
    TipTitle(frame, title, tip, tokens).Grow(1);
    if (trailing) trailing();
  });
  return row;
}

Element TipTitle(Frame& frame, std::string_view title, std::string_view tip, Tokens tokens) {
  Element row = frame.Row().Shrink(1).Gap(6).AlignItems(tk::Align::Center);
  row.Children([&] {
    frame.Text(title).FontSize(13).FontWeight(500).Shrink(1);
    if (!tip.empty()) Hint(frame, tip, tokens);
  });
  return row;
}

bool LinkRowWith(Frame& frame, std::string_view title, const Content& leading, const Content& trailing,
                 Tokens tokens) {
  // The row itself is a button, so a click on its free space counts too. It is named by the title
  // alone.
  Element row = RowFrame(frame.Button()).Gap(12).AlignItems(tk::Align::Center);
  row.AccessibleName(std::string(title));
  // The half-strength accent is blended with the card colour first, so this row is meant to lie on
  // a card.
  if (row.Hovered()) row.Background(Over(tk::AlphaScale(tokens.AccentSoft, 0.5f), tokens.Card));
  row.Children([&] {
    if (leading) leading();
    frame.Text(title).FontSize(13).FontWeight(500).Grow(1).Shrink(1).SingleLine();
    if (trailing) trailing();
    IconOf(frame, "chevron-right", 14).TextColor(tokens.Faint);
  });
  return row.Clicked();
}

bool LinkRow(Frame& frame, std::string_view title, std::string_view detail, const Content& leading,
             Tokens tokens) {
  // Without a detail the callback stays empty, which LinkRowWith checks before calling. Otherwise
  // it refers to this call's parameters, which is enough because the children are built before
  // LinkRowWith returns.
  Content trailing;
  if (!detail.empty()) {
    trailing = [&] { frame.Text(detail).FontSize(13).TextColor(tokens.Muted).SingleLine().Shrink(1); };
  }
  return LinkRowWith(frame, title, leading, trailing, tokens);
}

Element CardHeader(Frame& frame, std::string_view title, Tokens tokens, const Content& trailing) {
  Element row = frame.Row().Gap(8).Padding({12, 12, 4, 16}).MinHeight(44).AlignItems(tk::Align::Center);
  row.Children([&] {
    frame.Text(title).FontSize(15).FontWeight(600).TextColor(tokens.Text).SingleLine().Grow(1).Shrink(1);
    if (trailing) trailing();
  });
  return row;
}

Element Divider(Frame& frame, Tokens tokens) {
  // The 16 equals RowFrame's side padding, so the line is inset like the row's text.
  return frame.Box().Height(1).Margin({0, 0, 0, 16}).Background(tokens.Hairline);
}

void Disclosure(Frame& frame, bool open, const Content& content) {
  Element outer = frame.Column().Shrink(0).Clip(false, true).Disabled(!open);
  // The animation is advanced on every call, before the early return, so that a closed section has
  // a value to start from when it opens.
  const float v = outer.Animate("reveal", open ? 1.0f : 0.0f, theme::StandardMotion());
  // Content is skipped only once closing has finished. Until then it is still built, though
  // disabled, so that it can slide and fade out.
  if (!open && v == 0) {
    outer.Height(0);
    return;
  }
  outer.Opacity(v);
  // Kept outside the callback because its measured height is needed afterwards: at v = 0.25 a body
  // of 200 shows 50. At v = 1 no height is set, and the section follows its content.
  Element inner;
  outer.Children([&] {
    // Without shrinking, the body keeps its full height inside the shorter outer column, so the
    // measurement does not depend on the animation.
    inner = frame.Column().Shrink(0);
    inner.Children(content);
  });
  // The body's height as of the last layout; the first open frame starts from nothing.
  if (v < 1) outer.Height(v * inner.Bounds().h);
}

Element Empty(Frame& frame, std::string_view text, Tokens tokens) {
  Element col = frame.Column().Grow(1).Padding({24, 16}).Center();
  col.Children([&] { frame.Text(text).FontSize(13).TextColor(tokens.Muted).AlignText(tk::TextAlign::Center); });
  return col;
}

Element EmptyNote(Frame& frame, std::string_view title, std::string_view note, Tokens tokens) {
  // Only the vertical direction is centred; title and note keep their normal text alignment,
  // unlike in Empty.
  Element col = frame.Column().Grow(1).Padding({20, 16}).Gap(2).JustifyContent(tk::Justify::Center);
  col.Children([&] {
    frame.Text(title).FontSize(13).FontWeight(500).TextColor(tokens.Text);
    frame.Text(note).FontSize(13).TextColor(tokens.Muted);
  });
  return col;
}

// ---------------------------------------------------------------------------------------------
// Status and help

Element Status(Frame& frame, std::string_view icon, std::string_view text, Color tone, Tokens tokens) {
  Element row = frame.Row().Gap(kIconGap).AlignItems(tk::Align::Center);
  row.Children([&] {
    // The icon sits centred in a slot of fixed width, so the texts of stacked status rows start at
    // the same place whatever the icon.
    frame.Row().Width(kIconSlot).Shrink(0).Center().Children([&] { IconOf(frame, icon, 13).TextColor(tone); });
    frame.Text(text).FontSize(11.5f).FontWeight(500).TextColor(tokens.Text).SingleLine().ContentTransition(text);
  });
  return row;
}

Element Notice(Frame& frame, std::string_view text, Color tone, Tokens tokens, const Content& trailing) {
  Element row = frame.Row().Gap(10).AlignItems(tk::Align::Center);
  row.Children([&] {
    // Aligning to the start keeps the icon beside the first line when the text wraps, while
    // trailing content is centred on the whole notice.
    frame.Row().Grow(1).Shrink(1).Gap(kIconGap).AlignItems(tk::Align::Start).Children([&] {
      frame.Row().Width(kIconSlot).Shrink(0).JustifyContent(tk::Justify::Center).Children([&] {
        IconOf(frame, "triangle-alert", 13).TextColor(tone).Margin({1, 0, 0, 0});
      });
      frame.Text(text).FontSize(11.5f).TextColor(tokens.Text).Shrink(1);
    });
    if (trailing) trailing();
  });
  return row;
}

void Callout(Frame& frame, std::int64_t key, std::string_view icon, std::string_view title,
             std::string_view close_label, const std::function<void()>& on_close, const Content& body,
             Tokens tokens) {
  // The key comes before the column it identifies, so a callout with another key counts as a new
  // element and plays the entry again.
  frame.Key(key);
  Element col = frame.Column().Fill().Padding(10).Gap(8).Radius(14).Background(tokens.Card);
  tk::Transition entry;
  // Enters from 8 units higher, at 98 % size and fully transparent. With exit turned off there is
  // no matching animation on removal.
  entry.from = tk::Pose{0, -8, 0.98f, 0};
  entry.motion = CalloutMotion();
  entry.exit = false;
  col.EnterExit(entry);
  // A callout with only a header has its row centred in the filled height.
  if (!body) col.JustifyContent(tk::Justify::Center);
  // The click is only noted while the children are being built. The callback runs after the tree
  // is complete, so it may change the page's state without disturbing the build.
  bool close = false;
  col.Children([&] {
    frame.Row().Height(36).Gap(8).Padding({0, 0, 0, 6}).AlignItems(tk::Align::Center).Children([&] {
      IconOf(frame, icon, 14).Size(14, 14).TextColor(tokens.AccentInk);
      frame.Text(title).FontSize(13).LineHeight(18).Grow(1).Shrink(1);
      frame.Key("close");
      close = IconButton(frame, "x", close_label, tokens).Clicked();
    });
    if (body) body();
  });
  if (close && on_close) on_close();
}

// The text is given twice: as a description for screen readers and as the visible bubble.
void Tooltip(Frame& frame, Element element, std::string_view text, Tokens tokens) {
  element.AccessibleDescription(std::string(text));
  frame.Tooltip(element, [&](tk::Element& bubble) { Bubble(frame, bubble, text, tokens); });
}

Element Hint(Frame& frame, std::string_view tip, Tokens tokens) {
  // Focusable lets keyboard users reach the hint, which is not a button and has no click of its
  // own.
  Element box = frame.Box().Focusable().Size(16, 16).Center();
  const bool lit = box.Highlighted();  // hovered or keyboard-focused
  box.Children([&] { IconOf(frame, "info", 13).TextColor(lit ? tokens.Muted : tokens.Faint); });
  Tooltip(frame, box, tip, tokens);
  return box;
}

void FieldError(Frame& frame, Element field, std::string_view message, bool align_end, Tokens tokens) {
  // With no message the field gets neither an error mark nor an overlay, so callers can pass their
  // current message unconditionally.
  if (message.empty()) return;
  field.AccessibleError(std::string(message));
  frame.Overlay(field, align_end ? 8 : 6, align_end ? 2 : 0, [&](tk::Element& overlay) {
    // The overlay and its bubble both let pointer input through, so the message does not block
    // controls it covers.
    overlay.PassThrough().Margin({6, 0, 0, 0});
    overlay.Children([&] {
      Element bubble = frame.Row().MaxWidth(280).Padding({6, 10, 6, 8}).Gap(6).AlignItems(tk::Align::Start);
      bubble.PassThrough();
      Popover(frame, bubble, 6);
      bubble.Children([&] {
        IconOf(frame, "circle-alert", 13).TextColor(tokens.Danger).Margin({1, 0, 0, 0});
        frame.Text(message).FontSize(11.5f).TextColor(tokens.Text).Shrink(1);
      });
    });
  });
}

// The radius is half the size, which makes a circle, and the dot keeps that size in a crowded row.
Element AttentionDot(Frame& frame, Tokens tokens) {
  return frame.Box()
      .Size(7, 7)
      .Radius(3.5f)
      .Shrink(0)
      .Background(tokens.Accent)
      .Border(1, tk::Mix(tokens.Accent, tokens.Shade, 0.2f))
      .Margin({0, 4, 0, 0});
}

// ---------------------------------------------------------------------------------------------
// Marks

Element Pill(Frame& frame, Tokens tokens) {
  // The radius far exceeds half of any likely height, so the ends stay round when the pill grows.
  // A tight shadow marks the edge and a wide, soft one lifts it off the page.
  return frame.Row()
      .Gap(10)
      .Padding({0, 18, 0, 16})
      .MinHeight(44)
      .AlignItems(tk::Align::Center)
      .Radius(9999)
      .Background(tokens.PillSurface)
      .Border(1, tokens.PillBorder)
      .InnerShadow(0, 1, 0, 0, tk::AlphaScale(tokens.PillText, 0.06f))
      .DropShadow(0, 2, 4, 0, tk::AlphaScale(tokens.Shade, 0.22f))
      .DropShadow(0, 10, 24, -6, tk::AlphaScale(tokens.Shade, 0.36f))
      .TextColor(tokens.PillText);
}

Element Mark(Frame& frame, float size) {
  // Contain keeps the image's proportions within the square.
  return frame.Image(assets::Mark()).Size(size, size).ImageFit(tk::Fit::Contain);
}

Element Kbd(Frame& frame, std::string_view label, bool on_pill, Tokens tokens) {
  // Equal height and minimum width make a short label a square cap; longer labels widen it.
  Element cap = frame.Row().Height(20).MinWidth(20).Padding({0, 4}).Gap(4).Center().Radius(4);
  cap.Background(on_pill ? tokens.PillBorder : tokens.Subtle).TextColor(on_pill ? tokens.PillMuted : tokens.Muted);
  cap.Children([&] { frame.Text(label).FontSize(12).FontWeight(500).SingleLine(); });
  return cap;
}

Element Swatch(Frame& frame, Color colour, Tokens tokens) {
  // The border keeps a colour close to the card's own visible.
  return frame.Box().Size(12, 12).Shrink(0).Radius(3).Background(colour).Border(1, tokens.CardBorder);
}

}  // namespace tovami::ui::kit
