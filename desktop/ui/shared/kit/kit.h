// The widget kit: small stateless building functions that give every window one look. Each adds
// an element to the frame being built, styles it from the design tokens, the design package or
// the toolkit theme, and returns it for further styling. What moves lives in the toolkit's keyed
// channels of the element; the kit keeps nothing between frames. UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "desktop/ui/quelmira/quelmira.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/ui/ui.h"

namespace tovami::ui::kit {

using Frame = platform::ui::Frame;
using Element = platform::ui::Element;
using Color = platform::ui::Color;
using Tokens = theme::Tokens;
// A caller's builder of children; an empty one adds nothing.
using Content = std::function<void()>;

// The four looks of a control; any other value applies no face.
enum StyleKind : int { KindPrimary = 0, KindPlain = 1, KindFlat = 2, KindLive = 3 };

inline constexpr float kDisabledOpacity = 0.64f;
inline constexpr float kPressedScale = 0.96f;

// Press feedback: 90 ms, cubic ease-out.
const platform::ui::Motion& PressMotion();
// Hover lift and press of `AppButton`: 120 ms, cubic ease-out.
const platform::ui::Motion& LiftMotion();
// Entry of `Callout`: a spring of 380 ms perceived duration and bounce 0.18.
const platform::ui::Motion& CalloutMotion();

// The spacing unit of a toolkit theme: its spacing, or 4 when that is 0 or less.
float Spacing(const platform::ui::Theme& theme);
// c laid over b: mix(c, b, 1 − c.alpha/255).
Color Over(Color c, Color b);

// Faces and feedback.
void Style(Frame& frame, Element element, int kind, bool enabled, Tokens tokens);
void LiveFace(Frame& frame, Element element, Tokens tokens);
Element Press(Element element);
Element Raise(Element element, int level, Tokens tokens);
void Shadows(Element element, const quelmira::ShadowSet& set);
Element Popover(Frame& frame, Element element, float radius);
Element ControlFrame(Frame& frame, Element element);

// Buttons. Icons are named as in the icon set.
Element Button(Frame& frame, int kind, std::string_view label, bool enabled, Tokens tokens);
Element IconButton(Frame& frame, std::string_view icon, std::string_view label, Tokens tokens);
bool AppButton(Frame& frame, const platform::ui::Bitmap& image, std::string_view label, Tokens tokens);

// Containers and rows.
Element Card(Frame& frame, Tokens tokens);
void Group(Frame& frame, std::string_view title, const Content& content, Tokens tokens);
Element SectionTitle(Frame& frame, std::string_view text, Tokens tokens);
Element RowFrame(Element element);
Element Row(Frame& frame, std::string_view title, std::string_view detail, Tokens tokens,
            const Content& trailing);
Element TipRow(Frame& frame, std::string_view title, std::string_view tip, Tokens tokens,
               const Content& trailing);
Element TipTitle(Frame& frame, std::string_view title, std::string_view tip, Tokens tokens);
bool LinkRowWith(Frame& frame, std::string_view title, const Content& leading, const Content& trailing,
                 Tokens tokens);
bool LinkRow(Frame& frame, std::string_view title, std::string_view detail, const Content& leading,
             Tokens tokens);
Element CardHeader(Frame& frame, std::string_view title, Tokens tokens, const Content& trailing);
Element Divider(Frame& frame, Tokens tokens);
// A collapsible body; closed and at rest it builds nothing and takes no height.
void Disclosure(Frame& frame, bool open, const Content& content);
Element Empty(Frame& frame, std::string_view text, Tokens tokens);
Element EmptyNote(Frame& frame, std::string_view title, std::string_view note, Tokens tokens);

// Status and help. A status or notice line sets its icon in a slot of kIconSlot, its text
// kIconGap after it: the measure of every row that starts with an icon (the tray panel's
// buttons too), so that texts under one another begin on one column.
inline constexpr float kIconSlot = 16;
inline constexpr float kIconGap = 10;
Element Status(Frame& frame, std::string_view icon, std::string_view text, Color tone, Tokens tokens);
Element Notice(Frame& frame, std::string_view text, Color tone, Tokens tokens, const Content& trailing);
// A new key is a new callout and plays its entry again.
void Callout(Frame& frame, std::int64_t key, std::string_view icon, std::string_view title,
             std::string_view close_label, const std::function<void()>& on_close, const Content& body,
             Tokens tokens);
void Tooltip(Frame& frame, Element element, std::string_view text, Tokens tokens);
Element Hint(Frame& frame, std::string_view tip, Tokens tokens);
// An empty message does nothing.
void FieldError(Frame& frame, Element field, std::string_view message, bool align_end, Tokens tokens);
Element AttentionDot(Frame& frame, Tokens tokens);

// Marks.
Element Pill(Frame& frame, Tokens tokens);
Element Mark(Frame& frame, float size);
Element Kbd(Frame& frame, std::string_view label, bool on_pill, Tokens tokens);
Element Swatch(Frame& frame, Color colour, Tokens tokens);

}  // namespace tovami::ui::kit
