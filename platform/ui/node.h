// The toolkit's own records behind `Element` and `Surface`; not for callers.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ui/ui.h"

namespace tovami::platform::ui {

enum NodeKind { kBox, kText, kIcon, kImage, kButton };
enum Direction { kColumn, kRow };

inline constexpr float kUnset = -1;

// Text style as inherited down the tree; `unset` fields take the parent's.
struct TextProps {
  std::optional<Color> color;
  std::optional<float> size;
  std::optional<int> weight;
  std::optional<std::string> family;
  std::optional<std::vector<std::string>> features;
  std::optional<bool> single_line;
  std::optional<float> line_height;
  std::optional<TextAlign> align;
};

struct ResolvedText {
  Color color;
  float size = 13;
  int weight = 400;
  std::string family;
  std::vector<std::string> features;
  bool single_line = false;
  float line_height = 0;
  TextAlign align = TextAlign::Start;
};

struct PaintRecord;  // paint.cpp

struct Node {
  ~Node();
  NodeKind kind = kBox;
  Direction direction = kColumn;
  std::uint64_t id = 0;
  std::string key;
  Node* parent = nullptr;
  std::vector<std::unique_ptr<Node>> children;
  int unkeyed = 0;  // count of unkeyed children so far

  // Layout input.
  float width = kUnset, height = kUnset;
  float min_w = 0, min_h = 0, max_w = 1e9f, max_h = 1e9f;
  Edges padding, margin;
  float gap = 0, grow = 0, shrink = 0, basis = kUnset;
  Align align_items = Align::Stretch;
  std::optional<Align> align_self;
  Justify justify = Justify::Start;
  bool absolute = false;
  Point abs_at;
  bool clip_x = false, clip_y = false;
  bool wrap = false;
  int grid_columns = 0;
  float grid_col_gap = 0, grid_row_gap = 0;

  // Decoration.
  Radii radii;
  std::optional<Color> background;
  float gradient_degrees = 180;
  std::vector<GradientStop> gradient;
  float border_width = 0;
  Color border_color = kTransparent;
  bool border_dashed = false;
  std::vector<Shadow> shadows;
  float opacity = 1;
  Pose pose;

  // Content.
  std::string text;
  std::vector<Frame::Span> spans;
  TextProps text_props;
  ResolvedText style;  // resolved at layout
  Svg svg;
  float icon_size = 0;
  Bitmap bitmap;
  Fit fit = Fit::Fill;
  std::function<void(Painter&, Size)> paint;
  std::shared_ptr<PaintRecord> record;  // what `paint` drew this frame, replayed by each draw
  std::string placeholder;  // inputs without text
  float caret = -1;         // inputs: the caret's byte index in the shown text, or none
  std::size_t sel_from = 0, sel_to = 0;  // inputs: selected bytes of the shown text
  std::size_t pre_from = 0, pre_to = 0;  // inputs: preedit bytes of the shown text (underlined)
  float scroll_y = 0;       // scroll areas: content offset

  // Behaviour and accessibility.
  bool disabled = false, focusable = false, pass_through = false, moves_window = false;
  Role role = Role::None;
  std::string name, description, error;
  std::optional<bool> checked, selected, expanded;
  std::optional<double> value, vmin, vmax, vstep;
  bool editable = false, password = false;
  bool highlighted = false;
  bool is_overlay = false;
  std::uint64_t overlay_target = 0;
  int overlay_at = 0, overlay_own = 0;
  bool exiting = false;
  bool min_target_width = false;
  bool scrolls = false;
  float content_extent = 0;  // scroll areas: laid-out content height
  Pose tpose;                // enter or exit transition
  std::vector<std::string> drag_uris;
  bool drop_target = false;

  // Layout output: border box in window coordinates.
  Rect box;
  // What the node's own drawing covers and what its subtree's does, in window points after the
  // transforms and clips above it; set by `Appearance` for the scale `inked` (0: not known).
  Rect ink, reach;
  float inked = 0;
  void* layout = nullptr;  // PangoLayout* of text nodes
  std::vector<std::pair<float, Size>> measured;  // by available width, this frame
};

struct Channel {
  float value = 0, velocity = 0, from = 0, target = 0;
  double start = 0, last = 0;
  bool spring = false, settled = true;
  std::uint64_t run = 0;
  bool has_run = false;
};

struct ElementState {
  std::uint64_t parent = 0;
  std::map<std::string, Channel, std::less<>> channels;
  Rect bounds;
  bool seen = false;
  bool fresh = true;
  std::vector<bool> item_enabled;  // select: items of the last popup
  int item_count = 0;
  std::optional<Transition> transition;
  bool exiting = false;  // drawn from the last tree while its exit plays
  std::string content;  // content transition
  bool clicked = false;
  // Select primitive.
  bool open = false;
  int highlight = -1;
  bool choose = false;
  // Inputs.
  std::size_t cursor = std::string::npos;
  std::size_t anchor = std::string::npos;  // selection start; npos: none
  bool was_pressed = false;
  std::string preedit;
  std::optional<std::string> replace;  // assistive replacement
  struct Edit {
    bool insert;
    std::size_t a, b;  // code points
    std::string text;
  };
  std::vector<Edit> edits;
  std::string inserted;
  std::optional<double> value_request;  // assistive technology asked for this value
  std::optional<Drop> dropped;
  float scroll = 0;
  double hover_since = -1;
  bool tooltip_dismissed = false;
  std::vector<Key> keys;
};

struct Surface::Impl {
  View view;
  SystemPreferences prefs;
  bool cut_to_shape = false;
  ui::Theme base_theme = ui::Theme::Default(false);
  ui::Theme theme;  // of the frame being built
  std::unique_ptr<Node> tree;
  std::vector<std::unique_ptr<Node>> overlays, pending_overlays;
  std::unordered_map<std::uint64_t, Node*> node_map;
  std::vector<std::uint64_t> hover_chain;
  bool escape = false;
  std::unordered_map<std::uint64_t, ElementState> states;
  std::vector<ElementInfo> infos;
  std::unordered_map<std::uint64_t, std::size_t> info_index;
  std::vector<std::uint64_t> removed;
  std::vector<std::string> announcements, pending_announcements;
  std::optional<std::string> copied;
  std::function<bool(const std::string&)> clipboard_hook;

  double time = 0, anim_time = 0;
  bool first = true;
  bool animating = false;
  bool looping = false;   // a loop asked for the next frame
  float loop_rate = 0;    // frames a second loops are served at (0: the display's)
  std::optional<double> wanted_after;
  Size size;

  std::uint64_t hovered = 0, pressed = 0, focus = 0;
  std::uint64_t drop_hover = 0;  // drop target under a drag
  Point press_point;             // where the last press happened
  std::uint64_t released = 0;    // released since the last frame (the press's target)
  bool focus_visible = false;
  Point pointer{-1, -1};
  bool pointer_in = false;
  bool pointer_moved = false;
  std::uint64_t pressed_outside_popup = 0;  // set on a press: the id hit

  // Each drawn element's look (a digest of its drawing and of what is above it) and where it
  // draws, for the frame `Appearance` saw last and for the one damage was last taken against.
  struct Look {
    std::uint64_t digest = 0;
    Rect ink;
  };
  std::unordered_map<std::uint64_t, Look> looks, shown_looks;
  std::uint64_t looks_base = 0, shown_base = 0;  // the window's size, scale and theme
  float looks_scale = 1;
  bool shown_any = false;

  ElementState& State(std::uint64_t id) { return states[id]; }
  float Step(Channel& ch, float target, const Motion& m, bool fresh);
};

// Layout and painting (layout.cpp, paint.cpp).
void Layout(Surface::Impl& s);
void PaintTree(const Surface::Impl& s, void* cairo, float scale);
// A digest of what PaintTree draws at `scale`; records the frame's paint callbacks.
std::uint64_t Appearance(Surface::Impl& s, float scale);
void FreeLayout(Node& n);
// Hit testing against the last layout, overlays first; 0 when nothing.
std::uint64_t HitTest(const Surface::Impl& s, Point p, bool for_pointer);
Size MeasureTextRaw(std::string_view text, const TextStyle& style);
// The byte index of the shown text under a window point, from the last layout of a text node.
std::optional<std::size_t> IndexAt(const Surface::Impl& s, std::uint64_t id, Point p);
void* SharedPangoContext();

}  // namespace tovami::platform::ui
