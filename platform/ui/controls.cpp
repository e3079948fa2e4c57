// The toolkit's controls, built from elements and keyed state like any caller's.
#include <algorithm>
#include <cmath>

#include "platform/ui/node.h"

namespace tovami::platform::ui {
namespace {

// WCAG 2 relative luminance and contrast ratio of opaque colours.
float Luminance(Color c) {
  // Undoes the sRGB transfer curve, as luminance has to be summed from linear light; the three
  // weights add up to 1, so white gives 1.
  auto lin = [](std::uint8_t v) {
    const float x = static_cast<float>(v) / 255.0f;
    return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
  };
  return 0.2126f * lin(c.r) + 0.7152f * lin(c.g) + 0.0722f * lin(c.b);
}

float Contrast(Color a, Color b) {
  const float la = Luminance(a), lb = Luminance(b);
  // The order of the arguments does not matter. Black and white give 1.05 / 0.05 = 21, the largest
  // ratio.
  return (std::max(la, lb) + 0.05f) / (std::min(la, lb) + 0.05f);
}

// `ink`, moved towards black on light grounds (white on dark ones) just far enough to be read as
// text on both: 4.5 : 1, WCAG AA for body text. A bright accent on white stays a link, darker.
Color ReadableOn(Color ink, Color ground, Color other) {
  // Near a luminance of 0.18 black and white contrast about equally with the ground. Only `ground`
  // decides the direction, so `other` should be similarly light or dark.
  const Color toward = Luminance(ground) > 0.18f ? Color::Rgb(0x000000) : Color::Rgb(0xFFFFFF);
  Color out = ink;
  for (int step = 1; step <= 20 && std::min(Contrast(out, ground), Contrast(out, other)) < 4.5f; ++step) {
    // Mixes from the original ink each time, so the steps are even 5 % ones. Step 20 is pure black
    // or white and ends the search even if 4.5 is not reached.
    out = Mix(ink, toward, static_cast<float>(step) / 20.0f);
  }
  return out;
}

ElementState& StateOf(Frame& f, const Element& e) { return f.Surface().Internals().State(e.Id()); }

std::size_t PrevCodePoint(const std::string& s, std::size_t at) {
  if (at == 0) return 0;
  --at;
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}

// The counterpart of PrevCodePoint; at or past the end it stays at the size.
std::size_t NextCodePoint(const std::string& s, std::size_t at) {
  if (at >= s.size()) return s.size();
  ++at;
  while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
  return at;
}

std::size_t CodePoints(std::string_view s, std::size_t bytes) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < bytes && i < s.size(); ++i) {
    // Counts lead bytes only, so a two-byte character adds 1.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// `from` may lie just outside the list: -1 with step 1 begins at the first item, the size with
// step -1 at the last. With no enabled item left that way, `from` comes back and the highlight
// stays put.
int NextEnabled(const std::vector<bool>& enabled, int from, int step) {
  for (int i = from + step; i >= 0 && i < static_cast<int>(enabled.size()); i += step) {
    if (enabled[static_cast<std::size_t>(i)]) return i;
  }
  return from;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Select primitive

Frame::SelectCore::SelectCore(Frame& frame, Element trigger, std::uint64_t)
    : frame_(frame), trigger_(trigger), id_(trigger.Id()) {
  trigger_.AccessibleRole(Role::ComboBox);
  auto& st = StateOf(frame_, trigger_);
  if (trigger_.Clicked()) {
    st.open = !st.open;
    // -2 means just opened: AddItem replaces it with the current item's position, or Popup turns
    // it into -1 when there is none.
    if (st.open) st.highlight = -2;
  }
  for (ui::Key k : frame_.TakeKeys(trigger_)) {
    if (!st.open) {
      if (k == ui::Key::Up || k == ui::Key::Down || k == ui::Key::Enter || k == ui::Key::Space) {
        st.open = true;
        st.highlight = -2;
      }
      continue;
    }
    // Keys are handled before this frame's items are built, so this is the list the last Popup
    // left behind.
    const auto& en = st.item_enabled;
    const int count = static_cast<int>(en.size());
    switch (k) {
      case ui::Key::Down: st.highlight = NextEnabled(en, st.highlight, 1); break;
      case ui::Key::Up: st.highlight = st.highlight < 0 ? NextEnabled(en, count, -1) : NextEnabled(en, st.highlight, -1); break;
      case ui::Key::Home: st.highlight = NextEnabled(en, -1, 1); break;
      case ui::Key::End: st.highlight = NextEnabled(en, count, -1); break;
      case ui::Key::Enter:
      // Only noted here; the highlighted item acts on it in AddItem, where the caller's `chosen`
      // is at hand.
      case ui::Key::Space: st.choose = true; break;
      case ui::Key::Escape:
        st.open = false;
        // Uses up the key, so that a Modal around this select, which checks the same flag after
        // building its content, stays open.
        frame_.Surface().Internals().escape = false;
        break;
      default: break;
    }
  }
  trigger_.Expanded(st.open);
}

bool Frame::SelectCore::Open() const { return frame_.Surface().Internals().State(id_).open; }

Element Frame::SelectCore::AddItem(bool current, bool enabled, bool* chosen) {
  auto& s = frame_.Surface().Internals();
  auto& st = s.State(id_);
  // Must advance in step with item_enabled, because st.highlight is used as an index into both;
  // Popup clears the list before the items are added.
  const int pos = position_++;
  Element item = frame_.Button();
  // The items take no focus: the trigger keeps it, and its constructor reads the keys for the
  // whole menu.
  item.AccessibleRole(Role::MenuItem).Focusable(false).Disabled(!enabled);
  st.item_enabled.push_back(enabled);
  if (st.highlight == -2 && current) st.highlight = pos;
  // A pointer that merely rests on an item must not take the highlight back from the arrow keys,
  // hence the test for movement.
  if (enabled && item.Hovered() && s.pointer_moved) st.highlight = pos;
  const bool lit = st.highlight == pos;
  item.Node()->highlighted = lit;
  item.Selected(lit).Checked(current);
  // Clearing `choose` in here keeps one key press from choosing a second item.
  if (enabled && (item.Clicked() || (st.choose && lit))) {
    *chosen = true;
    st.open = false;
    st.choose = false;
  }
  return item;
}

void Frame::SelectCore::Popup(const std::function<void(Element&)>& build) {
  auto& st = frame_.Surface().Internals().State(id_);
  // Remembered up front because the state can change while the items are built: a choice closes
  // the menu, yet this frame still completes it.
  const bool was_open = st.open;
  // Cleared even when closed, so that no stale items remain for the next opening.
  st.item_enabled.clear();
  if (!was_open) return;
  popup_ = frame_.Overlay(trigger_, 6, 0, [&](Element& e) {
    e.Node()->min_target_width = true;
    e.AccessibleRole(Role::Menu);
    if (build) build(e);
  });
  // No item was current, so nothing is lit and the first Down goes to position 0.
  if (st.highlight == -2) st.highlight = -1;
  // An Enter pressed with nothing lit was not used by any item and must not choose one in a later
  // frame.
  st.choose = false;
  // Set again, as the constructor's value is out of date if an item closed the menu.
  trigger_.Expanded(st.open);
}

// ---------------------------------------------------------------------------------------------
// Inputs

Element Frame::TextInput(std::string& value, const InputOptions& options) {
  // Input is applied in a fixed order: replacement, pointer, outside edits, typed text, then keys.
  // Each step changes `value` and the byte offsets st.cursor and st.anchor, and only afterwards is
  // the text for display built from the result.
  Node* n = Add(kText);
  Element e(this, n);
  n->focusable = true;
  n->editable = true;
  n->password = options.password;
  n->role = options.password ? Role::Password : options.multiline ? Role::MultiLineEntry : Role::Entry;
  n->text_props.single_line = !options.multiline;
  n->placeholder = options.placeholder;
  auto& s = surface_.Internals();
  auto& st = s.State(n->id);
  // A replacement takes the whole value once and puts the caret at its end.
  if (st.replace) {
    value = std::move(*st.replace);
    st.replace.reset();
    st.cursor = value.size();
  }
  // npos marks a caret that was never placed. The caller owns `value` and may have shortened it
  // since the last frame, so the offset is checked again before use.
  if (st.cursor == std::string::npos || st.cursor > value.size()) st.cursor = value.size();
  // A press puts the caret under the pointer (the shown text of the last frame has no preedit
  // then, or the press would end the composition anyway); moving while pressed selects from
  // there to the pointer.
  auto index_at = [&](Point at_point) -> std::optional<std::size_t> {
    auto index = IndexAt(s, n->id, at_point);
    if (!index) return std::nullopt;
    std::size_t at = *index;
    if (options.password) {
      // A password is shown as bullets of three bytes each, so offset 6 means two characters in,
      // which are then counted off in the real value.
      std::size_t cps = at / 3, i = 0;
      for (std::size_t c = 0; i < value.size() && c < cps; ++c) i = NextCodePoint(value, i);
      at = i;
    }
    return std::min(at, value.size());
  };
  const bool pressed = e.Pressed();
  // A press, moves and the release may all arrive before one frame: the press's place is kept.
  const bool fresh = !st.was_pressed && (pressed || s.released == n->id);
  // Still true in the frame of the release, so that the last stretch of a drag counts.
  const bool held = (s.pressed == n->id || s.released == n->id) && (st.was_pressed || fresh);
  if (fresh && !value.empty()) {
    if (auto at = index_at(s.press_point)) {
      st.cursor = *at;
      st.anchor = std::string::npos;
    }
  }
  if (held && !value.empty()) {
    // The anchor is set once the pointer reaches another index, at the place of the press. A click
    // without movement therefore selects nothing.
    if (auto at = index_at(s.pointer); at && (*at != st.cursor || st.anchor != std::string::npos)) {
      if (st.anchor == std::string::npos) st.anchor = st.cursor;
      st.cursor = *at;
    }
  }
  // Stays set only while the button is down, so the next press counts as fresh again.
  st.was_pressed = s.pressed == n->id && (pressed || held);
  // Turns a count of code points into a byte offset; a count past the end gives the size.
  auto byte_at = [&](std::size_t cp) {
    std::size_t i = 0;
    for (std::size_t n = 0; i < value.size() && n < cp; ++n) i = NextCodePoint(value, i);
    return i;
  };
  // An edit from outside ends the selection: its offsets would no longer mean the same text.
  if (!st.edits.empty()) st.anchor = std::string::npos;
  // Edits count in code points and apply in sequence, each to the value the one before left
  // behind.
  for (auto& edit : st.edits) {
    const std::size_t a = byte_at(edit.a);
    if (edit.insert) {
      value.insert(a, edit.text);
      st.cursor = a + edit.text.size();
    } else {
      // If b lies before a, the length becomes 0 and nothing is erased.
      const std::size_t b = std::max(a, byte_at(edit.b));
      value.erase(a, b - a);
      st.cursor = a;
    }
  }
  st.edits.clear();
  // The selection runs between the anchor and the cursor.
  auto selected = [&]() -> std::pair<std::size_t, std::size_t> {
    // A missing or outdated anchor, or one equal to the cursor, gives an empty range at the
    // cursor, so callers need only compare the two ends.
    if (st.anchor == std::string::npos || st.anchor > value.size() || st.anchor == st.cursor) return {st.cursor, st.cursor};
    return {std::min(st.anchor, st.cursor), std::max(st.anchor, st.cursor)};
  };
  // Returns whether anything was removed. Backspace and Delete rely on that to erase either the
  // selection or one character, not both.
  auto drop_selection = [&] {
    const auto [a, b] = selected();
    if (a != b) {
      value.erase(a, b - a);
      st.cursor = a;
    }
    st.anchor = std::string::npos;
    return a != b;
  };
  if (!st.inserted.empty()) {
    std::string text = std::move(st.inserted);
    st.inserted.clear();
    // Pasted line breaks become spaces, which keeps a single-line value on one line.
    if (!options.multiline) std::replace(text.begin(), text.end(), '\n', ' ');
    // Must come before the insert, as it moves the cursor to the start of the text being replaced.
    drop_selection();
    value.insert(st.cursor, text);
    st.cursor += text.size();
  }
  for (ui::Key k : TakeKeys(e)) {
    switch (k) {
      case ui::Key::Backspace:
        if (!drop_selection() && st.cursor > 0) {
          const std::size_t at = PrevCodePoint(value, st.cursor);
          value.erase(at, st.cursor - at);
          st.cursor = at;
        }
        break;
      case ui::Key::Delete:
        if (!drop_selection() && st.cursor < value.size()) {
          value.erase(st.cursor, NextCodePoint(value, st.cursor) - st.cursor);
        }
        break;
      // Plain movement gives up the selection by dropping the anchor, while the Select keys below
      // keep it.
      case ui::Key::Left: st.cursor = PrevCodePoint(value, st.cursor); st.anchor = std::string::npos; break;
      case ui::Key::Right: st.cursor = NextCodePoint(value, st.cursor); st.anchor = std::string::npos; break;
      case ui::Key::Home: st.cursor = 0; st.anchor = std::string::npos; break;
      case ui::Key::End: st.cursor = value.size(); st.anchor = std::string::npos; break;
      case ui::Key::SelectLeft:
      case ui::Key::SelectRight:
      case ui::Key::SelectHome:
      case ui::Key::SelectEnd:
        // The first step plants the anchor and later ones move only the cursor: in "abc" from 1,
        // two SelectRight give anchor 1, cursor 3 and the selection "bc".
        if (st.anchor == std::string::npos || st.anchor > value.size()) st.anchor = st.cursor;
        st.cursor = k == ui::Key::SelectLeft    ? PrevCodePoint(value, st.cursor)
                    : k == ui::Key::SelectRight ? NextCodePoint(value, st.cursor)
                    : k == ui::Key::SelectHome  ? 0
                                                : value.size();
        break;
      case ui::Key::SelectAll:
        st.anchor = 0;
        st.cursor = value.size();
        break;
      case ui::Key::Enter:
        if (options.multiline) {
          drop_selection();
          value.insert(st.cursor, "\n");
          st.cursor += 1;
        } else {
          // A single-line field cannot hold a break, so Enter is recorded as a click on it
          // instead.
          st.clicked = true;
        }
        break;
      case ui::Key::Copy:
      case ui::Key::Cut: {
        // Only a selection is copied, and a password never is.
        const auto [a, b] = selected();
        // Cut sits inside the same test, so in a password field it does not delete either.
        if (!options.password && a != b) {
          s.copied = value.substr(a, b - a);
          if (k == ui::Key::Cut) drop_selection();
        }
        break;
      }
      default: break;
    }
  }
  const auto [sel_a, sel_b] = selected();
  std::string shown;
  std::size_t caret = 0;
  if (options.password) {
    const std::size_t before = CodePoints(value, st.cursor), all = CodePoints(value, value.size());
    // U+2022 takes three bytes in UTF-8, hence the factor of 3 below: a caret after two characters
    // is at byte 6, however many bytes those take in `value`.
    for (std::size_t i = 0; i < all; ++i) shown += "\u2022";
    caret = before * 3;
    n->sel_from = CodePoints(value, sel_a) * 3;
    n->sel_to = CodePoints(value, sel_b) * 3;
  } else {
    shown = value;
    caret = st.cursor;
    n->sel_from = sel_a;
    n->sel_to = sel_b;
  }
  n->pre_from = n->pre_to = 0;
  if (!st.preedit.empty() && !options.password) {
    // The composition text goes into the shown copy and not into `value`. With "ab", caret 1 and
    // preedit "xy" the field shows "axyb", marks 1 to 3 and puts the caret at 3.
    shown.insert(caret, st.preedit);
    n->pre_from = caret;
    caret += st.preedit.size();
    n->pre_to = caret;
  }
  n->text = shown;
  n->caret = static_cast<float>(caret);
  return e;
}

Element Frame::Switch(bool& on, std::string_view label) {
  Element b = Button();
  // Flipped before anything is drawn, so this frame already shows the new state.
  if (b.Clicked()) on = !on;
  const ui::Theme& t = Theme();
  b.AccessibleRole(Role::Switch).AccessibleName(std::string(label)).Checked(on).Gap(8).AlignItems(Align::Center);
  // The knob keeps a margin of 2 at both ends: 34 - 16 - 2 = 16.
  const float knob = b.Animate("knob", on ? 16.0f : 2.0f, Motion::Tween(0.15f, EaseOutCubic()));
  b.Children([&] {
    Box().Size(34, 20).Radius(10).Background(on ? t.accent : t.border).Children([&] {
      Box().Size(16, 16).Radius(8).Background(Color::Rgb(0xFFFFFF)).Absolute(knob, 2);
    });
    if (!label.empty()) Text(label);
  });
  return b;
}

Element Frame::Checkbox(bool& on, std::string_view label) {
  Element b = Button();
  if (b.Clicked()) on = !on;
  const ui::Theme& t = Theme();
  b.AccessibleRole(Role::CheckBox).AccessibleName(std::string(label)).Checked(on).Gap(8).AlignItems(Align::Center);
  b.Children([&] {
    Element box = Box().Size(16, 16).Radius(4);
    if (on) {
      // Copied into the painter by value, so that the callback holds no reference to the theme or
      // to this frame's locals.
      const Color ink = t.text_on_accent;
      box.Background(t.accent).Paint([ink](Painter& p, ui::Size s) {
        // The tick is given in fractions of the box; at 16 by 16 it runs (4, 8), (6.72, 10.88),
        // (12, 5.12).
        p.StrokePath({{s.w * 0.25f, s.h * 0.5f}, {s.w * 0.42f, s.h * 0.68f}, {s.w * 0.75f, s.h * 0.32f}}, false, 1.8f, ink);
      });
    } else {
      box.Border(1, t.border).Background(t.surface);
    }
    if (!label.empty()) Text(label);
  });
  return b;
}

Element Frame::RadioGroup(int& index, const std::vector<std::string>& labels) {
  Element group = Column();
  group.AccessibleRole(Role::RadioGroup).Gap(6);
  const ui::Theme t = Theme();
  group.Children([&] {
    for (std::size_t i = 0; i < labels.size(); ++i) {
      Element b = Button();
      const int me = static_cast<int>(i);
      if (b.Clicked()) index = me;
      for (ui::Key k : TakeKeys(b)) {
        // The keys move the group's index, whichever button has the focus, and stop at both ends
        // without wrapping.
        if ((k == ui::Key::Down || k == ui::Key::Right) && index + 1 < static_cast<int>(labels.size())) index += 1;
        if ((k == ui::Key::Up || k == ui::Key::Left) && index > 0) index -= 1;
      }
      const bool on = index == me;
      b.AccessibleRole(Role::RadioButton).AccessibleName(labels[i]).Checked(on).Gap(8).AlignItems(Align::Center);
      b.Children([&] {
        // The chosen mark is just a thick border: 16 - 2 * 5 leaves a centre of 6.
        Element dot = Box().Size(16, 16).Radius(8).Border(on ? 5 : 1, on ? t.accent : t.border).Background(t.surface);
        (void)dot;
        Text(labels[i]);
      });
    }
  });
  return group;
}

Element Frame::Segments(int& index, const std::vector<std::string>& labels) {
  Element row = Row();
  const ui::Theme t = Theme();
  row.AccessibleRole(Role::PageTabList).Padding(2).Gap(2).Radius(t.corner_radius).Background(t.surface_pressed);
  row.Children([&] {
    for (std::size_t i = 0; i < labels.size(); ++i) {
      Element b = Button();
      const int me = static_cast<int>(i);
      if (b.Clicked()) index = me;
      const bool on = index == me;
      b.AccessibleRole(Role::PageTab).AccessibleName(labels[i]).Selected(on).Grow(1).Padding(Edges(4, 10)).Center();
      // Smaller than the row's radius by its padding of 2, so the inner and outer corners run
      // parallel; never below 0.
      b.Radius(std::max(0.0f, t.corner_radius - 2));
      if (on) b.Background(t.surface);
      b.Children([&] { Text(labels[i]).SingleLine(); });
    }
  });
  return row;
}

Element Frame::StepSlider(int& value, int min, int max, std::string_view label) {
  Element b = Button();
  auto& s = surface_.Internals();
  // Reversed limits are accepted; std::clamp further down needs min <= max.
  if (max < min) std::swap(min, max);
  for (ui::Key k : TakeKeys(b)) {
    // These steps may leave the range; the clamp after all the input brings the value back.
    if (k == ui::Key::Left || k == ui::Key::Down) value -= 1;
    if (k == ui::Key::Right || k == ui::Key::Up) value += 1;
    if (k == ui::Key::Home) value = min;
    if (k == ui::Key::End) value = max;
  }
  if (b.Pressed()) {
    const Rect r = b.Bounds();
    // Without a width there is nothing to divide by, so the value stays as it is.
    if (r.w > 0 && max > min) {
      const float f = std::clamp((s.pointer.x - r.x) / r.w, 0.0f, 1.0f);
      // Snaps to the nearest step: for 0 to 10, a pointer at 0.34 of the width gives 3.
      value = min + static_cast<int>(std::lround(f * static_cast<float>(max - min)));
    }
    // Asks for another frame while pressed, so the slider keeps following the pointer.
    RequestFrame();
  }
  if (auto asked = b.TakeValueRequest()) value = static_cast<int>(std::lround(*asked));
  value = std::clamp(value, min, max);
  b.AccessibleRole(Role::Slider).AccessibleName(std::string(label)).Value(value, min, max, 1).Height(20).MinWidth(80);
  const ui::Theme t = Theme();
  // With equal limits the fraction is 0 instead of a division by zero.
  const float f = max > min ? static_cast<float>(value - min) / static_cast<float>(max - min) : 0;
  const int steps = max - min;
  b.Paint([t, f, steps](Painter& p, ui::Size sz) {
    const float y = sz.h / 2;
    p.FillRoundedRect({0, y - 2, sz.w, 4}, Radii(2), t.border);
    p.FillRoundedRect({0, y - 2, sz.w * f, 4}, Radii(2), t.accent);
    // Beyond 20 steps no marks are drawn; n steps get n + 1 marks, one at each end.
    for (int i = 0; i <= steps && steps <= 20; ++i) {
      const float x = sz.w * static_cast<float>(i) / static_cast<float>(std::max(1, steps));
      p.FillRoundedRect({x - 1, y - 4, 2, 8}, Radii(1), t.border);
    }
    // Keeps the knob, 8 to either side, within the track. std::clamp needs a width of at least 16
    // here, and MinWidth asks for 80.
    const float kx = std::clamp(sz.w * f, 8.0f, sz.w - 8);
    p.FillRoundedRect({kx - 8, y - 8, 16, 16}, Radii(8), t.surface);
    p.FillRoundedRect({kx - 6, y - 6, 12, 12}, Radii(6), t.accent);
  });
  return b;
}

Element Frame::ComboBox(int& index, const std::vector<std::string>& options, std::string_view label) {
  auto select = SelectFor(index);
  const ui::Theme t = Theme();
  Element trigger = select.Trigger();
  trigger.AccessibleName(std::string(label)).Padding(Edges(6, 12)).Gap(6).AlignItems(Align::Center).MinWidth(140);
  trigger.Radius(t.corner_radius).Border(1, t.border).Background(trigger.Pressed() ? t.surface_pressed
                                                                   : trigger.Hovered() ? t.surface_hovered
                                                                                       : t.surface);
  trigger.Children([&] {
    // An index outside the options, such as -1, shows an empty trigger instead of reading past the
    // vector.
    const bool known = index >= 0 && index < static_cast<int>(options.size());
    Text(known ? options[static_cast<std::size_t>(index)] : std::string()).SingleLine().Grow(1);
  });
  select.Popup([&](Element& pop) {
    pop.Margin(Edges(4, 0, 0, 0)).Padding(4).Radius(t.corner_radius).Background(t.surface).Border(1, t.border);
    for (std::size_t i = 0; i < options.size(); ++i) {
      Element item = select.Item(static_cast<int>(i));
      item.AccessibleName(options[i]).Padding(Edges(6, 10)).Radius(t.corner_radius);
      // Covers both keyboard and pointer, since AddItem keeps a single highlight for the two.
      if (item.Highlighted()) item.Background(t.accent).TextColor(t.text_on_accent);
      item.Children([&] { Text(options[i]).SingleLine(); });
    }
  });
  return trigger;
}

Element Frame::ScrollArea(float max_height) {
  Element e = Column();
  e.Node()->scrolls = true;
  e.Clip();
  // A limit of 0 or less leaves the height unbounded.
  if (max_height > 0) e.MaxHeight(max_height);
  e.AccessibleRole(Role::ScrollPane);
  return e;
}

Element Frame::List(int& selected, int count, const std::function<void(int, Element&)>& row) {
  Element list = ScrollArea();
  list.AccessibleRole(Role::List).Focusable();
  auto& s = surface_.Internals();
  for (ui::Key k : TakeKeys(list)) {
    if (k == ui::Key::Down) selected = std::min(count - 1, selected + 1);
    if (k == ui::Key::Up) selected = std::max(0, selected - 1);
    if (k == ui::Key::Home) selected = 0;
    if (k == ui::Key::End) selected = count - 1;
  }
  std::uint64_t chosen_row = 0;
  list.Children([&] {
    for (int i = 0; i < count; ++i) {
      Element r = Button();
      // Rows take no focus; the list holds it and reads the arrow keys for them.
      r.AccessibleRole(Role::ListItem).Focusable(false);
      if (r.Clicked()) {
        selected = i;
        // Focus goes to the list, not the row, so the arrow keys carry on from the clicked place.
        s.focus = list.Id();
      }
      r.Selected(i == selected);
      // Stays 0 when the selection matches no row, and then nothing is scrolled.
      if (i == selected) chosen_row = r.Id();
      if (row) r.Children([&] { row(i, r); });
    }
  });
  // Scroll the selected row into view when the selection moved.
  auto& st = s.State(list.Id());
  // `highlight` serves here as the last selection scrolled to. Without the comparison each frame
  // would pull the view back while the user scrolls elsewhere.
  if (st.highlight != selected && chosen_row) {
    st.highlight = selected;
    auto rs = s.states.find(chosen_row);
    const Rect view = list.Bounds();
    if (rs != s.states.end() && view.h > 0) {
      const Rect r = rs->second.bounds;
      // With view.y 100, height 120, scroll 50 and a row 30 high at y 260, top is 210. Its bottom,
      // 240, lies below 50 + 120, so scroll becomes 240 - 120 = 120.
      const float top = r.y - view.y + st.scroll;  // row's place in the content
      if (top < st.scroll) st.scroll = top;
      if (top + r.h > st.scroll + view.h) st.scroll = top + r.h - view.h;
      st.scroll = std::max(0.0f, st.scroll);
    }
  }
  return list;
}

Element Frame::Link(std::string_view text) {
  Element b = Button();
  const ui::Theme t = Theme();
  // Checked against both background and surface, since the link does not know which of the two it
  // lies on.
  const Color ink = ReadableOn(b.Hovered() ? t.accent_hovered : t.accent, t.background, t.surface);
  b.AccessibleRole(Role::Link).AccessibleName(std::string(text)).TextColor(ink);
  b.Children([&] { Text(text).SingleLine(); });
  return b;
}

void Frame::Tooltip(Element target, const std::function<void(Element&)>& bubble) {
  auto& s = surface_.Internals();
  auto& st = s.State(target.Id());
  // Focus counts only while it is visibly marked, so focus without that mark brings up no tooltip.
  const bool wanted = target.Hovered() || (target.Focused() && s.focus_visible);
  if (!wanted) {
    // -1 stands for no wait running. Leaving the target also lifts a dismissal, so the next visit
    // shows the tooltip again.
    st.hover_since = -1;
    st.tooltip_dismissed = false;
    return;
  }
  if (st.hover_since < 0) st.hover_since = s.time;
  const double waited = s.time - st.hover_since;
  if (st.tooltip_dismissed) return;
  if (waited < s.theme.tooltip_delay) {
    // Requests a frame for the moment the delay ends, as a resting pointer may cause none: with a
    // delay of 0.5 and 0.2 waited, it asks for 0.3.
    RequestFrame(s.theme.tooltip_delay - waited);
    return;
  }
  Overlay(target, 7, 1, [&](Element& e) {
    e.AccessibleRole(Role::Tooltip).PassThrough().Margin(Edges(6, 0, 0, 0));
    if (bubble) bubble(e);
  });
}

Element Frame::Modal(bool& open, const std::function<void(Element&)>& content) {
  // Closed, it returns an empty Element, so the caller has to expect one.
  if (!open) return {};
  Element root = Root();
  Element panel;
  Element backdrop = Overlay(root, 0, 0, [&](Element& e) {
    // Made a button so that it takes clicks itself; it fills the surface, and a click on it closes
    // the dialog.
    e.Node()->kind = kButton;
    e.Size(surface_.Internals().size.w, surface_.Internals().size.h).Center();
    e.Background(AlphaScale(Theme().inverse, 0.4f));
    panel = Column();
    // The panel takes its own clicks too, so that pressing an empty spot in the dialog does not
    // count as one on the backdrop.
    panel.Node()->kind = kButton;
    panel.AccessibleRole(Role::Dialog);
    panel.Children([&] {
      if (content) content(panel);
    });
  });
  auto& s = surface_.Internals();
  // Tested after the content was built, which gives an open select inside the first chance to use
  // up Escape.
  if (backdrop.Clicked() || s.escape) {
    open = false;
    // Cleared so that one press closes one dialog and not an enclosing one as well.
    s.escape = false;
    // Closed in this frame: nothing of it stays on screen or in the way of the pointer.
    auto& pending = s.pending_overlays;
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [&](const std::unique_ptr<Node>& n) { return n->id == backdrop.Id(); }),
                  pending.end());
    return {};
  }
  return panel;
}

Element Frame::Progress(float fraction) {
  Element e = Box();
  const ui::Theme t = Theme();
  e.AccessibleRole(Role::ProgressBar).Height(4).Radius(2).Background(t.border).Clip();
  // A negative fraction means that the progress is unknown, and no value is reported for it.
  if (fraction < 0) {
    const float phase = e.Loop("indeterminate", 1.2f);
    e.Paint([t, phase](Painter& p, ui::Size s) {
      const float w = s.w * 0.3f;
      // Travels from just outside the left edge to just outside the right: at width 100 the bar of
      // 30 starts at -30, is at 35 halfway and ends at 100. Clip hides the overhang.
      p.FillRoundedRect({(s.w + w) * phase - w, 0, w, s.h}, Radii(s.h / 2), t.accent);
    });
  } else {
    const float f = std::clamp(fraction, 0.0f, 1.0f);
    e.Value(f, 0, 1, 0);
    e.Paint([t, f](Painter& p, ui::Size s) { p.FillRoundedRect({0, 0, s.w * f, s.h}, Radii(s.h / 2), t.accent); });
  }
  return e;
}

Element Frame::Spinner(float size) {
  Element e = Box();
  e.AccessibleRole(Role::ProgressBar).Size(size, size);
  const float phase = e.Loop("spin", 0.9f);
  const Color c = Theme().muted_text;
  e.Paint([c, phase](Painter& p, ui::Size s) {
    std::vector<Point> arc;
    // The inset of 1.5 leaves room for half the stroke width of 2, so the arc stays inside the
    // box.
    const float r = std::min(s.w, s.h) / 2 - 1.5f;
    for (int i = 0; i <= 24; ++i) {
      // 25 points cover three quarters of a circle, and the phase turns the whole arc; one full
      // phase is one turn, so the loop has no jump.
      const double a = 2 * M_PI * (phase + 0.75 * i / 24.0);
      arc.push_back({s.w / 2 + r * static_cast<float>(std::cos(a)), s.h / 2 + r * static_cast<float>(std::sin(a))});
    }
    p.StrokePath(arc, false, 2, c);
  });
  return e;
}

Element Frame::Avatar(const Bitmap& bitmap, float size, std::string_view name) {
  Element e = Image(bitmap);
  // Half the size as radius makes the clip a circle, and Cover fills it whatever the picture's
  // proportions.
  e.Size(size, size).Radius(size / 2).Clip().ImageFit(Fit::Cover).AccessibleName(std::string(name));
  return e;
}

Element Frame::Sidebar(std::string& chosen, const std::vector<std::pair<std::string, std::string>>& entries) {
  Element list = Column();
  list.AccessibleRole(Role::PageTabList).Gap(2);
  const ui::Theme t = Theme();
  list.Children([&] {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string& key = entries[i].first;
      const std::string& label = entries[i].second;
      // Ties the button to its entry's key and not to its place in the list, so the keys should
      // differ from one another.
      Key(key);
      Element b = Button();
      if (b.Clicked()) chosen = key;
      for (ui::Key k : TakeKeys(b)) {
        // Steps from this button's own entry, not from the chosen one, and stops at both ends.
        if (k == ui::Key::Down && i + 1 < entries.size()) chosen = entries[i + 1].first;
        if (k == ui::Key::Up && i > 0) chosen = entries[i - 1].first;
      }
      const bool on = chosen == key;
      b.AccessibleRole(Role::PageTab).AccessibleName(label).Selected(on).Padding(Edges(6, 10)).Radius(t.corner_radius);
      b.AlignItems(Align::Center);
      if (on) {
        b.Background(t.accent).TextColor(t.text_on_accent);
      } else if (b.Hovered()) {
        b.Background(t.surface_hovered);
      }
      b.Children([&] { Text(label).SingleLine(); });
    }
  });
  return list;
}

std::optional<ui::Drop> Frame::DropTarget(Element& e) {
  e.Node()->drop_target = true;
  auto& st = surface_.Internals().State(e.Id());
  std::optional<ui::Drop> d = std::move(st.dropped);
  // A moved-from optional still counts as filled, so without the reset the same drop would be
  // reported again in the next frame.
  st.dropped.reset();
  return d;
}

Element& Frame::DragSource(Element& e, std::vector<std::string> uris) {
  // The list is moved into the node, and the same element is returned so that calls can be
  // chained.
  e.Node()->drag_uris = std::move(uris);
  return e;
}

}  // namespace tovami::platform::ui
