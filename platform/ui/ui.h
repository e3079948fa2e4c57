// The widget toolkit: an immediate-mode element tree rebuilt every frame, laid out with flex
// rules and drawn with cairo and pango. Callers never see a window-system type: a view is a
// function of a `Frame`; a `Surface` keeps what lives between frames (keyed element state,
// animation channels, focus, last layout) and is shown by the GTK host or rendered offscreen.
//
// Identity. Every element has an id made of its parent's id and either the key given with
// `Frame::Key` just before it was created or its position among its unkeyed siblings. State
// (hover, press, channels, accessible object) follows that id and is freed in the first frame
// the id is not built again (an element with an exit transition first plays its exit).
//
// Units are points; the host maps them to pixels with the window scale.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/error.h"
#include "platform/ui/color.h"

namespace tovami::platform::ui {

// ---------------------------------------------------------------------------------------------
// Values

struct Point {
  float x = 0, y = 0;
};
struct Size {
  float w = 0, h = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
  bool Contains(Point p) const { return p.x >= x && p.y >= y && p.x < x + w && p.y < y + h; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// One value: all sides; two: (vertical, horizontal); four: (top, right, bottom, left).
struct Edges {
  float top = 0, right = 0, bottom = 0, left = 0;
  constexpr Edges() = default;
  constexpr Edges(float all) : top(all), right(all), bottom(all), left(all) {}  // NOLINT
  constexpr Edges(float v, float h) : top(v), right(h), bottom(v), left(h) {}
  constexpr Edges(float t, float r, float b, float l) : top(t), right(r), bottom(b), left(l) {}
};

struct Radii {
  float top_left = 0, top_right = 0, bottom_right = 0, bottom_left = 0;
  constexpr Radii() = default;
  constexpr Radii(float all) : top_left(all), top_right(all), bottom_right(all), bottom_left(all) {}  // NOLINT
  constexpr Radii(float tl, float tr, float br, float bl)
      : top_left(tl), top_right(tr), bottom_right(br), bottom_left(bl) {}
};

// x ↦ eased x on [0, 1].
using Easing = std::function<float(float)>;
Easing Linear();
// CSS cubic-bezier(x1, y1, x2, y2); the curve is sampled once when made.
Easing CubicBezier(float x1, float y1, float x2, float y2);
// 1 − (1 − x)³.
Easing EaseOutCubic();

// A damped spring of unit mass unless given.
struct Spring {
  float stiffness = 170;
  float damping = 26;
  float mass = 1;
  float precision = 0.001f;
  // Perceived duration d (seconds) and bounce: stiffness (2π/d)², damping (1 − bounce)·2·(2π/d).
  static Spring FromDuration(float seconds, float bounce);
};

// How a channel moves to a new target: a tween (duration, easing) or a spring; after a delay.
struct Motion {
  float duration = 0.2f;  // seconds
  Easing easing;          // empty: linear
  std::optional<Spring> spring;
  float delay = 0;  // seconds
  static Motion Tween(float seconds, Easing easing) { return {seconds, std::move(easing), {}, 0}; }
  static Motion Springy(Spring s) { return {0, {}, s, 0}; }
  Motion Delayed(float seconds) const {
    Motion m = *this;
    m.delay = seconds;
    return m;
  }
};

// A transform of how an element is drawn (never of its layout): offset, scale around its
// centre, and opacity.
struct Pose {
  float dx = 0, dy = 0, scale = 1, opacity = 1;
  friend bool operator==(const Pose&, const Pose&) = default;
};

// Enter from `from` to the identity pose when the element first appears; leave towards `to`
// when it is no longer built, drawn until the exit is over.
struct Transition {
  Pose from{0, 0, 1, 0};
  Pose to{0, 0, 1, 0};
  Motion motion;
  bool exit = true;
  // How it leaves when that differs from how it enters; empty: `motion` both ways.
  std::optional<Motion> exit_motion;
  // Leaves out of the flow, where it last was in its parent and as large: what replaces it
  // takes the room at once, and the two overlap while it plays.
  bool in_place = false;

  Transition() = default;
  Transition(Pose enter_from, Pose exit_to, Motion m, bool exits = true, std::optional<Motion> leaving = {})
      : from(enter_from), to(exit_to), motion(std::move(m)), exit(exits), exit_motion(std::move(leaving)) {}
  const Motion& ExitMotion() const { return exit_motion ? *exit_motion : motion; }
};

// Keyframes of one value: times in seconds from the start, eased between neighbours.
struct Keyframes {
  std::vector<float> times;
  std::vector<float> values;
  Easing easing;  // per segment; empty: linear
};

// Keyframes whose segments ease each their own way: `easings[i]` shapes the segment that ends
// at key i (i ≥ 1); a missing or empty one is linear.
struct EasedKeyframes {
  std::vector<float> times;
  std::vector<float> values;
  std::vector<Easing> easings;
};

// What the system asks of the interface (the GTK host reads GtkSettings).
struct SystemPreferences {
  bool dark = false;
  bool high_contrast = false;
  bool reduced_motion = false;
};

// The toolkit theme: colours and metrics the controls use.
struct Theme {
  bool dark = false;
  Color background, surface, surface_hovered, surface_pressed, border, text, muted_text;
  Color accent, accent_hovered, accent_pressed, inactive_accent, text_on_accent;
  Color danger, success, warning, inverse, text_on_inverse, selection, focus, scrollbar;
  float corner_radius = 6;
  float focus_ring_width = 2;
  float focus_ring_offset = 2;
  float scrollbar_width = 6;
  float spacing = 4;
  float font_size = 13;
  std::string font_family = "sans-serif";
  // OpenType features of every text that names none of its own ("pwid").
  std::vector<std::string> font_features;
  float tooltip_delay = 0.5f;  // seconds
  // The toolkit's own defaults for a mode.
  static Theme Default(bool dark);
};

// ---------------------------------------------------------------------------------------------
// Images

// Straight (not premultiplied) RGBA, rows top to bottom, 4 bytes a pixel.
struct RgbaImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
  Color At(int x, int y) const {
    const std::uint8_t* p = &pixels[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

// A bitmap element source, shared and cheap to copy; `Update` replaces its pixels for every
// element that shows it.
class Bitmap {
 public:
  Bitmap() = default;
  static Bitmap FromRgba(RgbaImage image);
  void Update(RgbaImage image);
  // Premultiplied pixels already in the painter's own layout (bytes B, G, R, A, rows packed),
  // used as they are: pictures drawn by our own renderer are converted only once.
  static Bitmap FromPremultiplied(int width, int height, std::vector<std::uint8_t> bgra);
  void UpdatePremultiplied(int width, int height, std::vector<std::uint8_t> bgra);
  int Width() const;
  int Height() const;
  bool empty() const { return data_ == nullptr; }
  struct Data;
  const std::shared_ptr<Data>& data() const { return data_; }

 private:
  std::shared_ptr<Data> data_;
};

// Images decoded with a header check first: anything over this many pixels is refused before
// its pixels are read.
inline constexpr std::int64_t kMaxImagePixels = 40'000'000;
// PNG, JPEG, GIF (first frame), WebP or BMP, told apart by their signatures.
// Refuses, from the header and before decoding, an image of more than `maxPixels` pixels.
support::Result<RgbaImage> DecodeImage(std::string_view bytes, std::int64_t maxPixels = kMaxImagePixels);

// A parsed SVG drawn in the current text colour (its `currentColor`).
class Svg {
 public:
  Svg() = default;
  static support::Result<Svg> Parse(std::string_view bytes);
  Size Intrinsic() const;
  bool empty() const { return data_ == nullptr; }
  struct Data;
  const std::shared_ptr<Data>& data() const { return data_; }

 private:
  std::shared_ptr<Data> data_;
};

// Adds a font file to the process's font registry; its faces named `face_family` (all faces
// when empty) are known as `family` afterwards. Faces of one family are told apart by weight.
support::Err RegisterFontFile(const std::string& path, const std::string& family,
                              const std::string& face_family = "");
// The weights (400 regular, 500 medium, ...) of the faces known under a family name.
std::vector<int> FamilyWeights(const std::string& family);

// What painting has done in this process so far (for tests and measurements).
struct PaintCounters {
  std::uint64_t shadow_blurs = 0;   // blurred shadow masks made
  std::uint64_t shadow_reuses = 0;  // kept masks drawn again
};
PaintCounters PaintCountersNow();

// The processors this process may run on (its affinity mask), at least 1: how many bands a
// software picture is drawn in.
int UsableProcessors();

// ---------------------------------------------------------------------------------------------
// Painting

struct TextStyle {
  std::string family;  // empty: the theme's
  float size = 13;
  int weight = 400;
  std::vector<std::string> features;  // OpenType features, "tnum"
};

// Drawing inside an element's paint callback, in element coordinates (points).
class Painter {
 public:
  virtual ~Painter() = default;
  virtual void FillRoundedRect(Rect r, Radii radii, Color c) = 0;
  // A path of points; `closed` joins the last to the first.
  virtual void FillPath(const std::vector<Point>& points, Color c) = 0;
  virtual void StrokePath(const std::vector<Point>& points, bool closed, float width, Color c,
                          float trim = 1) = 0;  // trim: drawn fraction of the length
  virtual Size MeasureText(std::string_view text, const TextStyle& style) = 0;
  virtual void DrawText(std::string_view text, Point at, const TextStyle& style, Color c) = 0;
  virtual void DrawBitmap(const Bitmap& bitmap, Rect r) = 0;
  // Device pixels per point of what this painter draws into.
  virtual float Scale() const { return 1; }
};

// ---------------------------------------------------------------------------------------------
// Elements

enum class Align { Start, Center, End, Stretch };
enum class Justify { Start, Center, End, SpaceBetween };
enum class TextAlign { Start, Center, End };
enum class Fit { Fill, Contain, Cover };

// What an element is to assistive technology.
enum class Role {
  None, Group, Label, Button, Link, CheckBox, RadioButton, RadioGroup, Switch, Slider, ComboBox,
  List, ListItem, Entry, MultiLineEntry, Password, Dialog, ScrollPane, ProgressBar, Tooltip,
  Image, Menu, MenuItem, PageTabList, PageTab, Separator, Alert,
};

struct Shadow {
  float x = 0, y = 0, blur = 0, spread = 0;
  Color color;
  bool inset = false;
};

struct GradientStop {
  float at = 0;  // 0..1
  Color color;
};

enum class Key {
  None, Tab, BackTab, Enter, Space, Escape, Up, Down, Left, Right, Home, End, PageUp, PageDown,
  Backspace, Delete, SelectAll, Copy, Cut, Paste,
  // Shift with an arrow, Home or End: moves the caret and extends the selection.
  SelectLeft, SelectRight, SelectHome, SelectEnd,
};

struct Node;
class Frame;

// What was dropped on a drop target: URIs (text/uri-list) or else plain text.
struct Drop {
  std::vector<std::string> uris;
  std::string text;
  friend bool operator==(const Drop&, const Drop&) = default;
};

struct InputOptions {
  bool multiline = false;
  bool password = false;  // shown as bullets, never exposed nor copied
  std::string placeholder;
};

// A handle of an element of the frame being built; valid until the frame ends. Setters return
// the handle so calls chain.
class Element {
 public:
  Element() = default;
  explicit Element(Frame* frame, ui::Node* node) : frame_(frame), node_(node) {}
  bool Valid() const { return node_ != nullptr; }
  std::uint64_t Id() const;
  ui::Node* Node() const { return node_; }

  // Size and flex.
  Element& Width(float w);
  Element& Height(float h);
  Element& Size(float w, float h) { return Width(w).Height(h); }
  Element& MinWidth(float w);
  Element& MinHeight(float h);
  Element& MaxWidth(float w);
  Element& MaxHeight(float h);
  Element& Padding(Edges e);
  Element& Margin(Edges e);
  Element& Gap(float g);
  Element& Grow(float g);
  Element& Shrink(float s);
  Element& Basis(float b);
  Element& AlignItems(Align a);
  Element& AlignSelf(Align a);
  Element& JustifyContent(Justify j);
  Element& Center() { return AlignItems(Align::Center).JustifyContent(Justify::Center); }
  // Fills the parent: grows and stretches.
  Element& Fill() { return Grow(1).AlignSelf(Align::Stretch); }
  // Placed at (x, y) of the parent's padding box, out of the flow.
  Element& Absolute(float x, float y);
  Element& Clip(bool x = true, bool y = true);
  Element& Wrap(bool on = true);
  // Children in a grid of `columns` columns (the kit uses 2).
  Element& Grid(int columns, float column_gap, float row_gap);

  // Decoration.
  Element& Radius(Radii r);
  Element& Background(Color c);
  Element& Gradient(float degrees, std::vector<GradientStop> stops);  // 180: top to bottom
  Element& Border(float width, Color c, bool dashed = false);
  Element& AddShadow(const Shadow& s);
  Element& DropShadow(float x, float y, float blur, float spread, Color c) {
    return AddShadow({x, y, blur, spread, c, false});
  }
  Element& InnerShadow(float x, float y, float blur, float spread, Color c) {
    return AddShadow({x, y, blur, spread, c, true});
  }
  Element& Opacity(float o);

  // Text (inherited by descendants).
  Element& TextColor(Color c);
  Element& FontSize(float s);
  Element& FontWeight(int w);
  Element& FontFamily(std::string family);
  Element& Features(std::vector<std::string> features);
  Element& SingleLine(bool on = true);
  Element& LineHeight(float h);
  Element& AlignText(TextAlign a);
  Element& ImageFit(Fit f);

  // Behaviour and accessibility.
  Element& Disabled(bool d = true);
  Element& Focusable(bool f = true);
  Element& PassThrough(bool p = true);
  // A press on it, outside the controls inside it, moves the window (a frameless window's band).
  Element& MovesWindow(bool m = true);
  Element& AccessibleRole(Role r);
  Element& AccessibleName(std::string name);
  Element& AccessibleDescription(std::string text);
  Element& AccessibleError(std::string text);
  Element& Checked(bool c);
  Element& Selected(bool s);
  Element& Expanded(bool e);
  Element& Value(double value, double min, double max, double step);
  // Extra drawing after the background, in element coordinates; the callback lives until the
  // element stops being drawn, so it must capture by value.
  Element& Paint(std::function<void(Painter&, ui::Size)> paint);
  // Runs `build` with this element as the parent of what it adds.
  Element& Children(const std::function<void()>& build);

  // State of this element as of the last layout and the input since.
  bool Hovered() const;
  bool Pressed() const;
  bool Focused() const;
  bool Highlighted() const;  // pointer or keyboard highlight inside a list or select
  bool Clicked() const;      // a click (or Enter/Space while focused) since the last frame
  // A value asked for by assistive technology since the last frame (consumed); elements with
  // `Value` take it, clamped to their range.
  std::optional<double> TakeValueRequest() const;
  bool DropHovered() const;  // a drag that this drop target would take is over it
  bool IsDisabled() const;
  Rect Bounds() const;  // laid-out box in window coordinates, from the last layout
  // A scroll area's offset: what the last layout kept, and a new one for the next layout (which
  // clamps it to what the content can scroll).
  float ScrollOffset() const;
  Element& ScrollTo(float offset);

  // Keyed channels of this element. A new channel starts at its first target.
  float Animate(std::string_view name, float target, const Motion& motion);
  Color AnimateColor(std::string_view name, Color target, const Motion& motion);
  void SetValue(std::string_view name, float value);  // no animation
  // Phase in [0, 1) of a loop of `period` seconds, counted from the first read.
  float Loop(std::string_view name, float period);
  // Plays the track once each time `run` changes, starting from the channel's current value.
  float Track(std::string_view name, const Keyframes& track, std::uint64_t run);
  float Track(std::string_view name, const EasedKeyframes& track, std::uint64_t run);
  // Animated drawing transform.
  Element& AnimatePose(const Pose& target, const Motion& motion);
  Element& EnterExit(const Transition& t);
  // Fades the content in again whenever this text changes.
  Element& ContentTransition(std::string_view content);

 private:
  Frame* frame_ = nullptr;
  ui::Node* node_ = nullptr;
};

class Surface;

// One frame being built. Elements are added to the current parent; `Element::Children` makes
// an element the current parent while its builder runs.
class Frame {
 public:
  Frame(ui::Surface& surface, ui::Node* root);
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  Element Root();
  // The key of the next element created.
  Frame& Key(std::string key);
  Frame& Key(std::int64_t key) { return Key(std::to_string(key)); }

  Element Column();
  Element Row();
  Element Box();
  Element Text(std::string_view text);
  // Spans of one text, each with an optional colour of its own.
  struct Span {
    std::string text;
    std::optional<Color> color;
  };
  Element RichText(std::vector<Span> spans);
  Element Icon(const Svg& svg, float size);
  Element Image(const Bitmap& bitmap);
  // Focusable, hoverable, pressable, clickable.
  Element Button();
  // An element attached to `target`: its anchor `own` (0..8, row by row over a 3×3 grid)
  // meets the target's anchor `at`. Drawn above the tree; built by `build`. Kept inside the
  // window horizontally; one hung below its target that does not fit goes above it.
  Element Overlay(Element target, int at, int own, const std::function<void(Element&)>& build);

  // Theme and system.
  const ui::Theme& Theme() const;
  void SetTheme(ui::Theme theme);
  const SystemPreferences& Preferences() const;
  // The frame's time in seconds (monotonic) and the clamped step since the last frame.
  double Time() const;
  // Asks for another frame after `seconds` (0: as soon as possible).
  void RequestFrame(double seconds = 0);
  // Loops, and requests for a frame sooner than 1/hz seconds, are served at most `hz` times a
  // second in this frame: what an illustration's loop needs, not the display's rate. Tweens,
  // springs, tracks and transitions still run at the display's rate.
  void PaceLoops(float hz);
  void Announce(std::string text);
  float TitleBarHeight() const { return 0; }
  Size MeasureText(std::string_view text, const TextStyle& style);
  // Keys sent to the focused element since the last frame (consumed by the caller).
  std::vector<ui::Key> TakeKeys(const Element& e);
  ui::Surface& Surface() { return surface_; }

  // Controls --------------------------------------------------------------------------------

  // The select primitive: a trigger bound to a value, a popup of items. Keyboard: Up/Down on the
  // closed trigger opens; when open Up/Down move (no wrap), Home/End jump, Enter/Space choose,
  // Escape or a press outside close.
  class SelectCore;
  template <typename T>
  class Select;
  template <typename T>
  Select<T> SelectFor(T& value);

  // An editable text bound to `value`; returns the element (Clicked() means Enter in a
  // single-line input). The IM, clipboard paste and assistive insertion go through the host.
  Element TextInput(std::string& value, const InputOptions& options = {});
  Element Switch(bool& on, std::string_view label);
  Element Checkbox(bool& on, std::string_view label);
  // Radio group of labels; `index` is the chosen one.
  Element RadioGroup(int& index, const std::vector<std::string>& labels);
  // Two-segment (or n-segment) control.
  Element Segments(int& index, const std::vector<std::string>& labels);
  // A slider over steps min..max.
  Element StepSlider(int& value, int min, int max, std::string_view label);
  // A select over text options that looks like an input.
  Element ComboBox(int& index, const std::vector<std::string>& options, std::string_view label);
  // A list of rows with one selected; `row` builds the inside of row i. The selected row is
  // scrolled into view when the selection changes.
  Element List(int& selected, int count, const std::function<void(int, Element&)>& row);
  // A scrolling column; its offset is kept per id.
  Element ScrollArea(float max_height = 0);
  Element Link(std::string_view text);
  // Shows `bubble` near `target` while it is hovered or focused for the theme's delay.
  void Tooltip(Element target, const std::function<void(Element&)>& bubble);
  // A modal dialog over a scrim; a backdrop click or Escape sets `open` false. Gives the dialog
  // panel, or an invalid element when closed.
  Element Modal(bool& open, const std::function<void(Element&)>& content);
  // Fraction 0..1, or −1 for indeterminate.
  Element Progress(float fraction);
  Element Spinner(float size);
  Element Avatar(const Bitmap& bitmap, float size, std::string_view name);
  // A sidebar of (key, label) entries bound to the chosen key.
  Element Sidebar(std::string& chosen, const std::vector<std::pair<std::string, std::string>>& entries);
  // Dragging the element offers these URIs (text/uri-list).
  Element& DragSource(Element& e, std::vector<std::string> uris);
  // Makes `e` accept drops of URIs and text; gives what was dropped on it since the last frame
  // (consumed). `DropHovered` tells whether a drag is over it now.
  std::optional<ui::Drop> DropTarget(Element& e);
  // Called with the text of a copy inside this window; return false to refuse.
  void ClipboardWriteHook(std::function<bool(const std::string&)> hook);

 private:
  friend class Element;
  friend class Surface;
  ui::Node* Add(int kind);
  ui::Surface& surface_;
  ui::Node* root_;
  std::vector<ui::Node*> parents_;
  std::optional<std::string> next_key_;
};

// The state of the select primitive for one select in this frame, value type erased.
class Frame::SelectCore {
 public:
  SelectCore(Frame& frame, Element trigger, std::uint64_t id);
  Element Trigger() const { return trigger_; }
  bool Open() const;
  // The item at the next position; `current` marks the select's value.
  Element AddItem(bool current, bool enabled, bool* chosen);
  void Popup(const std::function<void(Element&)>& build);
  bool Changed() const { return changed_; }
  void MarkChanged() { changed_ = true; }

 private:
  Frame& frame_;
  Element trigger_;
  std::uint64_t id_;
  int position_ = 0;
  bool changed_ = false;
  Element popup_;
};

template <typename T>
class Frame::Select {
 public:
  Select(Frame& frame, T& value) : value_(value), core_(frame, frame.Button(), 0) {}
  Element Trigger() const { return core_.Trigger(); }
  bool Open() const { return core_.Open(); }
  bool Changed() const { return core_.Changed(); }
  const T& Value() const { return value_; }
  Element Item(const T& option, bool enabled = true) {
    bool chosen = false;
    Element e = core_.AddItem(option == value_, enabled, &chosen);
    if (chosen && !(option == value_)) {
      value_ = option;
      core_.MarkChanged();
    }
    return e;
  }
  void Popup(const std::function<void(Element&)>& build) { core_.Popup(build); }

 private:
  T& value_;
  SelectCore core_;
};

template <typename T>
Frame::Select<T> Frame::SelectFor(T& value) {
  return Select<T>(*this, value);
}

// ---------------------------------------------------------------------------------------------
// Surfaces

// How an element was decorated in the last frame (for tests of styling).
struct Decoration {
  std::optional<Color> background;
  float gradient_degrees = 0;
  std::vector<GradientStop> gradient;
  float border_width = 0;
  Color border_color = kTransparent;
  bool border_dashed = false;
  std::vector<Shadow> shadows;
  Radii radii;
  float opacity = 1;
  Pose pose;
  Color text_color;  // resolved, inherited
  float font_size = 0;
  int font_weight = 0;
  std::string font_family;
  Edges padding, margin;
  float gap = 0;
};

// What the toolkit tells the host or harness about an element after a frame (used for
// accessibility and tests).
struct ElementInfo {
  std::uint64_t id = 0, parent = 0;
  std::string key;  // the explicit key, or ""
  Role role = Role::None;
  std::string name, description, error, text;
  Rect bounds;
  bool enabled = true, focusable = false, focused = false, checked = false, checkable = false;
  bool selected = false, expanded = false, expandable = false, editable = false;
  bool password = false;
  std::optional<double> value, min, max, step;
  int caret = -1;  // inputs: the caret as a code-point offset
  int selection_from = 0, selection_to = 0;  // inputs: the selected code points
  int preedit_from = 0, preedit_to = 0;      // inputs: the input method's composition
  std::vector<std::string> drag_uris;  // a drag source offers these
  bool drop_target = false;            // takes drops
  Decoration look;
};

using View = std::function<void(Frame&)>;

// The persistent side of one window: keyed state, channels, focus, input and the last tree.
class Surface {
 public:
  explicit Surface(View view);
  ~Surface();
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  void SetView(View view);
  void SetPreferences(const SystemPreferences& p);
  const SystemPreferences& Preferences() const;
  void SetTheme(const ui::Theme& theme);  // the theme each frame starts with
  const ui::Theme& Theme() const;
  // The window shows no partial transparency: it is cut to what it draws at least half opaque.
  // An element that enters over nothing the window paints would stay unseen until half faded
  // in, so it enters opaque there, with the rest of its motion.
  void SetCutToShape(bool cut);

  // Builds and lays out one frame at `time` (seconds, monotonic) for a window of `size`.
  void Build(double time, ui::Size size);
  // Draws the last frame into a cairo context (`cairo_t*`), scaled by `scale`.
  void Draw(void* cairo, float scale) const;
  // The last frame drawn into a new image of its size times `scale`.
  RgbaImage Render(float scale = 1) const;
  // A digest of what the last frame draws at `scale`: frames of equal digests paint the same
  // pixels, so a host need not paint the second. Runs the frame's paint callbacks once;
  // the frame's draws at that scale replay what they drew.
  std::uint64_t Appearance(float scale);
  // What may look different since the frame the last call compared with, after `Appearance`:
  // rectangles in pixels of that scale, covering each element whose drawing changed, where it
  // was and where it is (everything on the first call, or when the size, scale or theme
  // changed). The frame becomes the one the next call compares with; a host that invalidates
  // what each call gives keeps the screen equal to the last frame.
  std::vector<Rect> TakeDamage();
  // Whether a frame is wanted, and after how many seconds (0 at once).
  std::optional<double> FrameWanted() const;

  // Input, in points of the window.
  void PointerMove(Point p);
  void PointerDown(Point p);
  void PointerUp(Point p);
  void PointerLeave();
  void Scroll(Point p, float dy);
  void KeyPress(Key k);
  // Committed text (typing, the input method, paste, assistive insertion) for the focused input.
  void InsertText(std::string_view text);
  // Preedit of the input method for the focused input.
  void SetPreedit(std::string_view text);
  bool Focus(std::uint64_t id);
  // Whether a press at `p` lands on a band that moves the window.
  bool MovesWindowAt(Point p) const;
  std::uint64_t Focused() const;
  std::uint64_t Pressed() const;

  // Elements of the last frame, in tree order (overlays last).
  const std::vector<ElementInfo>& Elements() const;
  const ElementInfo* Find(std::uint64_t id) const;
  const ElementInfo* FindKey(std::string_view key) const;
  // Replaces an input's text (assistive technology); true when the id is an editable input.
  bool SetInputText(std::uint64_t id, std::string text);
  // Inserts at or deletes between code-point offsets of an input's text (assistive technology).
  bool InsertInputText(std::uint64_t id, std::size_t at, std::string text);
  bool DeleteInputText(std::uint64_t id, std::size_t from, std::size_t to);
  // Asks an element with a value for a new one (assistive technology); false when it has none
  // or is disabled.
  bool SetElementValue(std::uint64_t id, double value);
  // Code-point ranges [from, to) of the laid-out lines of a text or input.
  std::vector<std::pair<int, int>> TextLines(std::uint64_t id) const;
  // The box of the character at a code-point offset of a text or input, in window points (the
  // caret's place at the end of the text).
  std::optional<Rect> CharacterBounds(std::uint64_t id, int offset) const;
  // A drag over the window: the drop target under `p` (0 when none), remembered for
  // `DropHovered` until the drag leaves (`DragLeave`).
  std::uint64_t DragOver(Point p);
  void DragLeave();
  // A drop at `p`: true when a drop target there takes it.
  bool DropAt(Point p, Drop drop);
  // Runs an element's default action as a click.
  bool Activate(std::uint64_t id);
  // Ids freed in the last frame; the host drops their accessible objects.
  const std::vector<std::uint64_t>& Removed() const;
  // Announcements made in the last frame.
  const std::vector<std::string>& Announcements() const;
  // Clipboard: text to copy after a Copy/Cut key (consumed), and the window's write hook.
  std::optional<std::string> TakeCopied();

  struct Impl;
  Impl& Internals() { return *impl_; }
  const Impl& Internals() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The offscreen harness: a surface driven by key, without X.
class Offscreen {
 public:
  Offscreen(float width, float height, View view, SystemPreferences prefs = {});
  ui::Surface& Surface() { return surface_; }
  // Builds a frame `seconds` after the previous one.
  void Step(double seconds = 1.0 / 60);
  // Steps until no frame is wanted (at most `limit` seconds).
  void Settle(double limit = 5);
  RgbaImage Render(float scale = 1) { return surface_.Render(scale); }
  // The first element with that key in the last frame; "a/b" finds key b inside key a.
  const ElementInfo* Find(std::string_view key_path) const;
  const ElementInfo& Get(std::string_view key_path) const;  // fails the test when absent
  // The first element whose accessible name (or, for texts, whose text) is `name`.
  const ElementInfo* Named(std::string_view name) const;
  // Input by key; each builds a frame afterwards.
  void Click(std::string_view key_path);
  void Hover(std::string_view key_path);
  void Press(std::string_view key_path);
  void Release();
  void Focus(std::string_view key_path);
  void SendKey(Key k);
  void Type(std::string_view text);
  double Time() const { return time_; }

 private:
  Point CenterOf(std::string_view key_path) const;
  ui::Surface surface_;
  ui::Size size_;
  double time_ = 1;
};

}  // namespace tovami::platform::ui
