// Frames, elements, keyed state, channels and input of one surface.
#include <algorithm>
#include <cmath>

#include "platform/ui/node.h"

namespace tovami::platform::ui {
namespace {

// Build has the view describe a new tree every frame, moves elements that are still leaving into
// it, lays it out and publishes a flat list of element infos. What must outlive a frame sits in
// the states map under ids hashed from the parent's id and a key or position, so an element keeps
// its state while its path stays the same. Input calls arrive between builds, are tested against
// the last tree and leave clicks, keys and requests in those states for the next view to read.
// Animated values move by anim_time, and wanted_after tells the host when the next frame is due.
constexpr std::uint64_t kRootId = 0x9e3779b97f4a7c15ull;
// A frame never advances the animations by more than this, so a window that was hidden (and
// drew no frames) resumes where it was instead of jumping.
constexpr double kMaxStep = 1.0 / 20;
// Springs advance in fixed steps, so their motion does not depend on the frame rate: a frame of
// 1/60 second takes about four.
constexpr double kSpringStep = 1.0 / 240;

// The parent's id goes into the starting value, so the same key under two parents gives two ids.
std::uint64_t HashId(std::uint64_t parent, std::string_view part) {
  std::uint64_t h = 1469598103934665603ull ^ parent;
  for (unsigned char c : part) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h * 0x100000001b3ull + (h >> 29);
}

// An element counts as its own ancestor here. The climb uses the parents kept in the states, where
// an overlay's parent is its target, so a popup lies inside its trigger. The guard ends the walk
// should the links ever form a ring.
bool IsAncestor(const Surface::Impl& s, std::uint64_t ancestor, std::uint64_t id) {
  for (int guard = 0; id != 0 && guard < 4096; ++guard) {
    if (id == ancestor) return true;
    auto it = s.states.find(id);
    if (it == s.states.end()) return false;
    id = it->second.parent;
  }
  return false;
}

float Lerp(float a, float b, float t) { return a + (b - a) * t; }

Pose LerpPose(const Pose& a, const Pose& b, float t) {
  return {Lerp(a.dx, b.dx, t), Lerp(a.dy, b.dy, t), Lerp(a.scale, b.scale, t),
          Lerp(a.opacity, b.opacity, t)};
}

// No element under it paints a background: where it is transparent, the window is.
bool OverNothing(const Node& n) {
  // Starts at the parent, so the element's own background does not count. A fully transparent
  // colour counts as nothing, while a gradient counts whatever its stops are.
  for (const Node* p = n.parent; p; p = p->parent)
    if ((p->background && p->background->a > 0) || !p->gradient.empty()) return false;
  return true;
}

// A parent comes before its children, which gives the published infos, and so the Tab order, the
// order of the tree. The callback must not add to or remove from a child list that is being
// walked.
void Walk(Node& n, const std::function<void(Node&)>& f) {
  f(n);
  for (auto& c : n.children) Walk(*c, f);
}

}  // namespace

Node::~Node() { FreeLayout(*this); }

namespace {
// Declared ahead because Build calls it and its body stands further down.
void UpdateHover(Surface::Impl& s);
}  // namespace

// ---------------------------------------------------------------------------------------------
// Channels

float Surface::Impl::Step(Channel& ch, float target, const Motion& m, bool fresh) {
  // A channel seen for the first time starts at rest on its target, so nothing moves on first
  // appearance unless SetValue placed it elsewhere before.
  if (fresh) {
    ch = Channel{};
    ch.value = ch.from = ch.target = target;
    ch.last = anim_time;
    return target;
  }
  if (prefs.reduced_motion) {
    ch.value = ch.target = target;
    ch.velocity = 0;
    ch.settled = true;
    return target;
  }
  // A new target starts from the value now shown, so there is no jump: a move from 0 to 1 that is
  // turned back at 0.4 runs from 0.4 to 0. A spring keeps its speed through the change, a tween
  // drops it.
  if (target != ch.target) {
    ch.from = ch.value;
    ch.target = target;
    ch.start = anim_time + m.delay;
    // Without this a spring that had rested for ten seconds would integrate all that time in its
    // first frame.
    ch.last = std::max(ch.last, anim_time);
    ch.spring = m.spring.has_value();
    if (!ch.spring) ch.velocity = 0;
    ch.settled = false;
  }
  if (ch.settled) return ch.value;
  // During the delay the value stands still, but frames must keep coming or the start would never
  // be reached.
  if (anim_time < ch.start) {
    animating = true;
    return ch.value;
  }
  // The destructor runs at every return below, so each of them reports whether the channel still
  // moves, by its final state.
  struct Flag {
    Channel& ch;
    bool& animating;
    ~Flag() { animating = animating || !ch.settled; }
  } flag{ch, animating};
  if (!ch.spring) {
    // The floor avoids a division by zero for a duration of 0. Otherwise 0.05 seconds into a 0.2
    // second tween gives p = 0.25.
    const double length = std::max<double>(m.duration, 1e-6);
    const double p = (anim_time - ch.start) / length;
    if (p >= 1) {
      // Ends on the exact target, whatever the easing returns at 1.
      ch.value = ch.target;
      ch.settled = true;
    } else {
      const float e = m.easing ? m.easing(static_cast<float>(p)) : static_cast<float>(p);
      ch.value = Lerp(ch.from, ch.target, e);
    }
    return ch.value;
  }
  // The kind of motion was fixed when the target changed, so the motion passed now may lack a
  // spring, and the default one steps in.
  const Spring sp = m.spring ? *m.spring : Spring{};
  double t = std::max(ch.last, ch.start);
  double x = ch.value, v = ch.velocity;
  int steps = 0;
  // Only whole steps are taken, and the rest waits in ch.last: 10 ms makes two steps of about 4.17
  // ms and leaves about 1.67 ms for the next frame. The cap of 4800 steps equals 20 seconds of
  // motion.
  while (t + kSpringStep <= anim_time && steps < 4800) {
    const double a = (-sp.stiffness * (x - ch.target) - sp.damping * v) / sp.mass;
    // The speed is updated first and the position then uses the new speed; swapping the two lines
    // would change how the spring behaves.
    v += a * kSpringStep;
    x += v * kSpringStep;
    t += kSpringStep;
    ++steps;
  }
  ch.last = t;
  ch.value = static_cast<float>(x);
  ch.velocity = static_cast<float>(v);
  // Distance and speed must both be small: a spring crossing its target is close to it but still
  // fast.
  if (std::abs(x - ch.target) < sp.precision && std::abs(v) < sp.precision) {
    ch.value = ch.target;
    ch.velocity = 0;
    ch.settled = true;
  }
  return ch.value;
}

// ---------------------------------------------------------------------------------------------
// Element

std::uint64_t Element::Id() const { return node_ ? node_->id : 0; }

// Each setter writes one field of this frame's node and returns the element for chaining. Nodes
// are made anew every frame, so a value lasts only if the view sets it again.
#define SETTER(Name, Type, field) \
  Element& Element::Name(Type v) { \
    node_->field = v;              \
    return *this;                  \
  }
SETTER(Width, float, width)
SETTER(Height, float, height)
SETTER(MinWidth, float, min_w)
SETTER(MinHeight, float, min_h)
SETTER(MaxWidth, float, max_w)
SETTER(MaxHeight, float, max_h)
SETTER(Padding, Edges, padding)
SETTER(Margin, Edges, margin)
SETTER(Gap, float, gap)
SETTER(Grow, float, grow)
SETTER(Shrink, float, shrink)
SETTER(Basis, float, basis)
SETTER(AlignItems, Align, align_items)
SETTER(AlignSelf, Align, align_self)
SETTER(JustifyContent, Justify, justify)
SETTER(Wrap, bool, wrap)
SETTER(Radius, Radii, radii)
SETTER(Background, Color, background)
SETTER(Opacity, float, opacity)
SETTER(ImageFit, Fit, fit)
SETTER(Disabled, bool, disabled)
SETTER(Focusable, bool, focusable)
SETTER(PassThrough, bool, pass_through)
SETTER(MovesWindow, bool, moves_window)
SETTER(AccessibleRole, Role, role)
SETTER(Checked, bool, checked)
SETTER(Selected, bool, selected)
SETTER(Expanded, bool, expanded)
#undef SETTER

Element& Element::Absolute(float x, float y) {
  node_->absolute = true;
  node_->abs_at = {x, y};
  return *this;
}
Element& Element::Clip(bool x, bool y) {
  node_->clip_x = x;
  node_->clip_y = y;
  return *this;
}
Element& Element::Grid(int columns, float column_gap, float row_gap) {
  node_->grid_columns = columns;
  node_->grid_col_gap = column_gap;
  node_->grid_row_gap = row_gap;
  return *this;
}
Element& Element::Gradient(float degrees, std::vector<GradientStop> stops) {
  node_->gradient_degrees = degrees;
  node_->gradient = std::move(stops);
  return *this;
}
Element& Element::Border(float width, Color c, bool dashed) {
  node_->border_width = width;
  node_->border_color = c;
  node_->border_dashed = dashed;
  return *this;
}
// Adds to the list, so several calls stack their shadows, where most setters replace what was
// there.
Element& Element::AddShadow(const Shadow& s) {
  node_->shadows.push_back(s);
  return *this;
}
Element& Element::TextColor(Color c) {
  node_->text_props.color = c;
  return *this;
}
Element& Element::FontSize(float s) {
  node_->text_props.size = s;
  return *this;
}
Element& Element::FontWeight(int w) {
  node_->text_props.weight = w;
  return *this;
}
Element& Element::FontFamily(std::string family) {
  node_->text_props.family = std::move(family);
  return *this;
}
Element& Element::Features(std::vector<std::string> features) {
  node_->text_props.features = std::move(features);
  return *this;
}
Element& Element::SingleLine(bool on) {
  node_->text_props.single_line = on;
  return *this;
}
Element& Element::LineHeight(float h) {
  node_->text_props.line_height = h;
  return *this;
}
Element& Element::AlignText(TextAlign a) {
  node_->text_props.align = a;
  return *this;
}
Element& Element::AccessibleName(std::string name) {
  node_->name = std::move(name);
  return *this;
}
Element& Element::AccessibleDescription(std::string text) {
  node_->description = std::move(text);
  return *this;
}
Element& Element::AccessibleError(std::string text) {
  node_->error = std::move(text);
  return *this;
}
// Having a value is also what makes SetElementValue accept requests for this element.
Element& Element::Value(double value, double min, double max, double step) {
  node_->value = value;
  node_->vmin = min;
  node_->vmax = max;
  node_->vstep = step;
  return *this;
}
Element& Element::Paint(std::function<void(Painter&, ui::Size)> paint) {
  node_->paint = std::move(paint);
  return *this;
}
// While build runs, this node is on top of the parent stack, so elements the frame adds become its
// children. Pop takes it off again even when build throws.
Element& Element::Children(const std::function<void()>& build) {
  if (!build) return *this;
  frame_->parents_.push_back(node_);
  struct Pop {
    Frame* f;
    ~Pop() { f->parents_.pop_back(); }
  } pop{frame_};
  build();
  return *this;
}

// The chain holds the element under the pointer and those above it, so a parent is hovered along
// with its child. It was found in the last tree, not the one being built.
bool Element::Hovered() const {
  const auto& s = frame_->surface_.Internals();
  return std::find(s.hover_chain.begin(), s.hover_chain.end(), Id()) != s.hover_chain.end();
}
// Dragging off the element shows it unpressed, but the press is kept, so coming back shows it
// pressed again.
bool Element::Pressed() const {
  const auto& s = frame_->surface_.Internals();
  return s.pressed == Id() && Hovered();
}
bool Element::Focused() const { return frame_->surface_.Internals().focus == Id(); }
// Focus counts only while it is marked visible: Tab and Focus mark it, a press by the pointer
// clears the mark.
bool Element::Highlighted() const {
  if (node_->highlighted) return true;
  const auto& s = frame_->surface_.Internals();
  return Hovered() || (Focused() && s.focus_visible);
}
// Stays true for the whole view call, since Build clears clicks after the layout. The disabled
// flag is read from the node as it stands, so Disabled has to be set earlier in the chain.
bool Element::Clicked() const {
  auto& s = frame_->surface_.Internals();
  auto it = s.states.find(Id());
  return it != s.states.end() && it->second.clicked && !node_->disabled;
}
// Hands the request out once: a second call gets nothing. A request nobody takes waits, since
// Build does not clear it as it does clicks.
std::optional<double> Element::TakeValueRequest() const {
  auto& s = frame_->surface_.Internals();
  auto it = s.states.find(Id());
  if (it == s.states.end() || !it->second.value_request) return std::nullopt;
  std::optional<double> v = it->second.value_request;
  it->second.value_request.reset();
  return v;
}
bool Element::DropHovered() const { return frame_->surface_.Internals().drop_hover == Id(); }
bool Element::IsDisabled() const { return node_->disabled; }
// The view runs before the layout, so these are the bounds stored before this frame was laid out,
// or an empty rectangle if there is no state.
Rect Element::Bounds() const {
  auto& s = frame_->surface_.Internals();
  auto it = s.states.find(Id());
  return it == s.states.end() ? Rect{} : it->second.bounds;
}

float Element::ScrollOffset() const {
  auto& s = frame_->surface_.Internals();
  auto it = s.states.find(Id());
  return it == s.states.end() ? 0.0f : it->second.scroll;
}

// Only a negative offset is cut here; the limit at the far end depends on the content's extent,
// which Scroll takes from the laid out node.
Element& Element::ScrollTo(float offset) {
  frame_->surface_.Internals().State(Id()).scroll = std::max(0.0f, offset);
  return *this;
}

// The channel belongs to the element and the name. Track, Loop and SetValue use the same map, so
// one name must serve one purpose; "enter", "exit", "content" and the "pose." names are used by
// this code itself.
float Element::Animate(std::string_view name, float target, const Motion& motion) {
  auto& s = frame_->surface_.Internals();
  auto& st = s.State(Id());
  auto it = st.channels.find(name);
  const bool fresh = it == st.channels.end();
  if (fresh) it = st.channels.emplace(std::string(name), Channel{}).first;
  return s.Step(it->second, target, motion, fresh);
}

Color Element::AnimateColor(std::string_view name, Color target, const Motion& motion) {
  const std::string n(name);
  auto ch = [&](const char* part, std::uint8_t v) {
    const float x = Animate(n + part, v, motion);
    // A spring may overshoot the range of a byte: 258.3 becomes 255 here instead of wrapping round
    // in the cast.
    return static_cast<std::uint8_t>(std::clamp(std::lround(x), 0L, 255L));
  };
  return {ch(".r", target.r), ch(".g", target.g), ch(".b", target.b), ch(".a", target.a)};
}

// Replaces the whole channel, dropping any speed or run. The value rests there until a later
// Animate asks for another target and moves from it.
void Element::SetValue(std::string_view name, float value) {
  auto& s = frame_->surface_.Internals();
  auto& ch = s.State(Id()).channels[std::string(name)];
  ch = Channel{};
  ch.value = ch.from = ch.target = value;
  ch.last = s.anim_time;
}

// Gives the phase from 0 up to but not including 1: five seconds after the start with a period of
// 2, fmod leaves 1 and the result is 0.5. The start is the first call for this name.
float Element::Loop(std::string_view name, float period) {
  auto& s = frame_->surface_.Internals();
  auto& st = s.State(Id());
  auto it = st.channels.find(name);
  if (it == st.channels.end()) {
    it = st.channels.emplace(std::string(name), Channel{}).first;
    it->second.start = s.anim_time;
  }
  if (s.prefs.reduced_motion || period <= 0) return 0;
  // Kept apart from animating, so that PaceLoops can slow frames that only loops ask for.
  s.looping = true;
  const double t = s.anim_time - it->second.start;
  return static_cast<float>(std::fmod(t, period) / period);
}

float Element::Track(std::string_view name, const Keyframes& track, std::uint64_t run) {
  EasedKeyframes eased{track.times, track.values, {}};
  // One copy of the easing for each point, so every segment is shaped alike.
  if (track.easing) eased.easings.assign(track.times.size(), track.easing);
  return Track(name, eased, run);
}

float Element::Track(std::string_view name, const EasedKeyframes& track, std::uint64_t run) {
  auto& s = frame_->surface_.Internals();
  auto& st = s.State(Id());
  auto it = st.channels.find(name);
  if (it == st.channels.end()) it = st.channels.emplace(std::string(name), Channel{}).first;
  Channel& ch = it->second;
  if (track.values.empty()) return ch.value;
  // The run number is the restart signal: a new one plays the track from its beginning, the same
  // one goes on or holds the end value.
  if (!ch.has_run || ch.run != run) {
    // A restart leaves from the value now shown instead of the track's first one: values 0, 1, 0
    // restarted at 0.6 go from 0.6 to 1 and then to 0. The very first run does use the first
    // value.
    ch.from = ch.has_run ? ch.value : track.values.front();
    ch.has_run = true;
    ch.run = run;
    ch.start = s.anim_time;
    ch.settled = false;
  }
  const std::size_t n = std::min(track.times.size(), track.values.size());
  if (s.prefs.reduced_motion || ch.settled || n < 2) {
    // With no times at all n is 0, and the first value, known to exist by now, is used.
    ch.value = track.values[n ? n - 1 : 0];
    ch.settled = true;
    return ch.value;
  }
  const float t = static_cast<float>(s.anim_time - ch.start);
  auto value_at = [&](std::size_t i) { return i == 0 ? ch.from : track.values[i]; };
  if (t <= track.times[0]) {
    ch.value = value_at(0);
  } else if (t >= track.times[n - 1]) {
    ch.value = track.values[n - 1];
    ch.settled = true;
    return ch.value;
  } else {
    // Finds the segment whose end is the first time not before t, so the times must ascend. With
    // times 0, 0.2, 0.5 and t = 0.3, i is 2 and p is 0.1 / 0.3, about 0.33.
    std::size_t i = 1;
    while (i < n - 1 && t > track.times[i]) ++i;
    // Two points at the same time would otherwise divide by zero.
    const float span = std::max(track.times[i] - track.times[i - 1], 1e-6f);
    float p = (t - track.times[i - 1]) / span;
    // Easing i shapes the segment that ends at point i, so the entry at index 0 is not used.
    if (i < track.easings.size() && track.easings[i]) p = track.easings[i](p);
    ch.value = Lerp(value_at(i - 1), value_at(i), p);
  }
  s.animating = true;
  return ch.value;
}

Element& Element::AnimatePose(const Pose& target, const Motion& motion) {
  node_->pose.dx = Animate("pose.dx", target.dx, motion);
  node_->pose.dy = Animate("pose.dy", target.dy, motion);
  node_->pose.scale = Animate("pose.scale", target.scale, motion);
  node_->pose.opacity = Animate("pose.opacity", target.opacity, motion);
  return *this;
}

// The transition is kept in the state and not just in the node, because the exit plays when the
// view no longer mentions the element and Build has only the state to go by.
Element& Element::EnterExit(const Transition& t) {
  auto& s = frame_->surface_.Internals();
  auto& st = s.State(Id());
  const bool fresh = st.fresh && !st.transition.has_value();
  st.transition = t;
  // Must come before Animate, which would start a new channel at its target of 1 and show no
  // entrance.
  if (fresh && !s.prefs.reduced_motion) SetValue("enter", 0);
  const float v = Animate("enter", 1, t.motion);
  Pose from = t.from;
  // On a surface cut to its shape, an element with nothing painted behind it enters at full
  // opacity, and only the rest of the pose animates.
  if (s.cut_to_shape && OverNothing(*node_)) from.opacity = 1;
  node_->tpose = LerpPose(from, Pose{}, v);
  return *this;
}

// New content fades in from 0 over 0.18 seconds, while the first frame shows at once. It
// multiplies the opacity set so far, so Opacity has to be called before it or it would overwrite
// the fade.
Element& Element::ContentTransition(std::string_view content) {
  auto& s = frame_->surface_.Internals();
  auto& st = s.State(Id());
  if (!st.fresh && st.content != content && !s.prefs.reduced_motion) SetValue("content", 0);
  st.content = std::string(content);
  node_->opacity *= Animate("content", 1, Motion::Tween(0.18f, EaseOutCubic()));
  return *this;
}

// ---------------------------------------------------------------------------------------------
// Frame

Frame::Frame(ui::Surface& surface, ui::Node* root) : surface_(surface), root_(root) {
  // The root stays at the bottom of the stack, so elements added outside any Children call have a
  // parent.
  parents_.push_back(root);
}

Element Frame::Root() { return Element(this, root_); }

// Names only the next element or overlay, which uses the key up.
Frame& Frame::Key(std::string key) {
  next_key_ = std::move(key);
  return *this;
}

Node* Frame::Add(int kind) {
  Node* parent = parents_.back();
  auto node = std::make_unique<Node>();
  node->kind = static_cast<NodeKind>(kind);
  node->parent = parent;
  std::string part;
  if (next_key_) {
    node->key = *next_key_;
    // The prefix keeps a key such as "#0" apart from the first unkeyed sibling, whose part is
    // "#0".
    part = "k:" + *next_key_;
    next_key_.reset();
  } else {
    // Unkeyed elements are told apart by their position among the unkeyed siblings, so inserting
    // one before others passes their state along by one place.
    part = "#" + std::to_string(parent->unkeyed++);
  }
  auto& s = surface_.Internals();
  std::uint64_t id = HashId(parent->id, part);
  // A key repeated among siblings still gets an identity of its own.
  for (int n = 1; s.states.count(id) && s.states[id].seen; ++n) id = HashId(id, std::to_string(n));
  node->id = id;
  auto& st = s.State(id);
  // Marks the id as taken for this frame and keeps its state from being erased at the end of
  // Build.
  st.seen = true;
  st.parent = parent->id;
  Node* raw = node.get();
  parent->children.push_back(std::move(node));
  return raw;
}

Element Frame::Column() {
  Node* n = Add(kBox);
  n->direction = kColumn;
  return Element(this, n);
}
Element Frame::Row() {
  Node* n = Add(kBox);
  n->direction = kRow;
  n->align_items = Align::Stretch;
  return Element(this, n);
}
Element Frame::Box() { return Column(); }
Element Frame::Text(std::string_view text) {
  Node* n = Add(kText);
  n->text = std::string(text);
  return Element(this, n);
}
Element Frame::RichText(std::vector<Span> spans) {
  Node* n = Add(kText);
  // The plain text is joined before the spans are moved away, so the published info reads the same
  // as for an ordinary text.
  for (const auto& sp : spans) n->text += sp.text;
  n->spans = std::move(spans);
  return Element(this, n);
}
Element Frame::Icon(const Svg& svg, float size) {
  Node* n = Add(kIcon);
  n->svg = svg;
  n->icon_size = size;
  return Element(this, n);
}
Element Frame::Image(const Bitmap& bitmap) {
  Node* n = Add(kImage);
  n->bitmap = bitmap;
  n->role = Role::Image;
  return Element(this, n);
}
Element Frame::Button() {
  Node* n = Add(kButton);
  n->direction = kRow;
  n->focusable = true;
  n->role = Role::Button;
  return Element(this, n);
}

// The overlay goes into a list of its own, not among the target's children, yet its state names
// the target as parent. Hover, presses and IsAncestor thus climb from the popup to its trigger.
Element Frame::Overlay(Element target, int at, int own, const std::function<void(Element&)>& build) {
  auto& s = surface_.Internals();
  auto node = std::make_unique<Node>();
  node->is_overlay = true;
  node->overlay_target = target.Id();
  // Places outside 0 to 8 go to the nearest end: 12 becomes 8.
  node->overlay_at = std::clamp(at, 0, 8);
  node->overlay_own = std::clamp(own, 0, 8);
  std::string part = "overlay#" + std::to_string(target.Node()->unkeyed++);
  if (next_key_) {
    part = "overlay:" + *next_key_;
    next_key_.reset();
  }
  node->id = HashId(target.Id(), part);
  node->key = "";
  auto& st = s.State(node->id);
  st.seen = true;
  st.parent = target.Id();
  node->text_props = TextProps{};
  Node* raw = node.get();
  // An overlay built inside this one may grow the list, but that moves only the owning pointers,
  // so raw stays valid.
  s.pending_overlays.push_back(std::move(node));
  Element e(this, raw);
  parents_.push_back(raw);
  struct Pop {
    Frame* f;
    ~Pop() { f->parents_.pop_back(); }
  } pop{this};
  if (build) build(e);
  return e;
}

const ui::Theme& Frame::Theme() const { return surface_.Internals().theme; }
// Holds for this frame only, since Build starts each one from the base theme.
void Frame::SetTheme(ui::Theme theme) { surface_.Internals().theme = std::move(theme); }
const SystemPreferences& Frame::Preferences() const { return surface_.Internals().prefs; }
double Frame::Time() const { return surface_.Internals().time; }
void Frame::RequestFrame(double seconds) {
  auto& s = surface_.Internals();
  seconds = std::max(0.0, seconds);
  // The soonest request wins: 0.5, then 0.2, then 1 leaves 0.2.
  if (!s.wanted_after || seconds < *s.wanted_after) s.wanted_after = seconds;
}
void Frame::PaceLoops(float hz) { surface_.Internals().loop_rate = std::max(0.0f, hz); }
void Frame::Announce(std::string text) { surface_.Internals().pending_announcements.push_back(std::move(text)); }
Size Frame::MeasureText(std::string_view text, const TextStyle& style) {
  TextStyle st = style;
  if (st.family.empty()) st.family = Theme().font_family;
  return MeasureTextRaw(text, st);
}
// Empties the queue. Keys nobody takes are dropped at the end of the same Build.
std::vector<ui::Key> Frame::TakeKeys(const Element& e) {
  auto& st = surface_.Internals().State(e.Id());
  std::vector<ui::Key> keys;
  keys.swap(st.keys);
  return keys;
}
void Frame::ClipboardWriteHook(std::function<bool(const std::string&)> hook) {
  surface_.Internals().clipboard_hook = std::move(hook);
}

// ---------------------------------------------------------------------------------------------
// Surface

Surface::Surface(View view) : impl_(std::make_unique<Impl>()) { impl_->view = std::move(view); }
Surface::~Surface() = default;

void Surface::SetView(View view) { impl_->view = std::move(view); }
void Surface::SetPreferences(const SystemPreferences& p) {
  // The frame's starting theme follows the system's mode.
  if (p.dark != impl_->base_theme.dark) {
    // Replaces the base theme as a whole and carries over only the font family, so other changes
    // made through SetTheme have to be made again after a switch of mode.
    ui::Theme t = ui::Theme::Default(p.dark);
    t.font_family = impl_->base_theme.font_family;
    impl_->base_theme = t;
  }
  impl_->prefs = p;
}
const SystemPreferences& Surface::Preferences() const { return impl_->prefs; }
void Surface::SetCutToShape(bool cut) { impl_->cut_to_shape = cut; }
void Surface::SetTheme(const ui::Theme& theme) { impl_->base_theme = theme; }
const ui::Theme& Surface::Theme() const { return impl_->base_theme; }

void Surface::Build(double time, ui::Size size) {
  Impl& s = *impl_;
  // The first frame and a clock that went back both give 0, and a pause of two seconds gives 0.05.
  const double dt = s.first ? 0 : std::clamp(time - s.time, 0.0, kMaxStep);
  s.first = false;
  s.time = time;
  s.anim_time += dt;
  s.size = size;
  s.animating = false;
  s.looping = false;
  s.loop_rate = 0;
  s.wanted_after.reset();
  // Adding an element sets the mark again; whatever is still unmarked after the view has left the
  // tree.
  for (auto& [id, st] : s.states) st.seen = false;

  auto root = std::make_unique<Node>();
  root->id = kRootId;
  root->width = size.w;
  root->height = size.h;
  auto& root_state = s.State(kRootId);
  root_state.seen = true;
  s.theme = s.base_theme;
  s.pending_overlays.clear();
  {
    Frame frame(*this, root.get());
    if (s.view) s.view(frame);
  }
  // Cleared only after the view has run, so one frame gets to see the key.
  s.escape = false;

  // Elements that left this frame with an exit transition keep drawing until it is over: their
  // subtree moves from the last tree into the new one, under the same parent.
  std::unordered_map<std::uint64_t, Node*> fresh_map;
  Walk(*root, [&](Node& n) { fresh_map[n.id] = &n; });
  for (auto& [id, st] : s.states) {
    if (st.seen) {
      st.exiting = false;
      continue;
    }
    // Without an exit to play, the state stays unmarked and is erased below.
    if (!st.transition || !st.transition->exit || s.prefs.reduced_motion) continue;
    auto old = s.node_map.find(id);
    if (old == s.node_map.end() || old->second->parent == nullptr) continue;
    Node* n = old->second;
    if (n->parent->exiting) continue;  // moves with its exiting ancestor
    auto parent = fresh_map.find(n->parent->id);
    if (parent == fresh_map.end()) continue;
    // On the first frame away the channel is made new, so an element that came back and leaves
    // again plays its exit in full.
    if (!st.exiting) {
      st.exiting = true;
      auto& ch = st.channels["exit"];
      ch = Channel{};
      ch.last = s.anim_time;
    }
    auto& ch = st.channels["exit"];
    // Not passed as fresh, since that would put the channel on its target and end the exit at
    // once.
    const float v = s.Step(ch, 1, st.transition->ExitMotion(), false);
    // The exit is over: the element stays unmarked, so its state goes and its id is listed as
    // removed.
    if (v >= 1 && ch.settled) continue;
    auto& siblings = n->parent->children;
    std::size_t index = 0;
    std::unique_ptr<Node> ghost;
    for (std::size_t i = 0; i < siblings.size(); ++i) {
      if (siblings[i].get() != n) continue;
      ghost = std::move(siblings[i]);
      siblings.erase(siblings.begin() + static_cast<std::ptrdiff_t>(i));
      index = i;
      break;
    }
    if (!ghost) continue;
    // Marks the whole subtree, which keeps it out of the published infos and lets its descendants
    // travel with it instead of exiting on their own.
    Walk(*ghost, [](Node& g) { g.exiting = true; });
    ghost->tpose = LerpPose(Pose{}, st.transition->to, v);
    // Takes the leaving element out of the flow at its old place and size, so its siblings can
    // close up at once. The scroll is added back because it moved the box: a box at 130 in a
    // parent at 100, scrolled by 40, gives 70.
    if (st.transition->in_place) {
      const Node& was = *n->parent;
      const float scrolled = was.scrolls ? s.State(was.id).scroll : 0;
      ghost->absolute = true;
      ghost->abs_at = {ghost->box.x - was.box.x, ghost->box.y - was.box.y + scrolled};
      ghost->width = ghost->box.w;
      ghost->height = ghost->box.h;
    }
    Node* p = parent->second;
    ghost->parent = p;
    auto& kids = p->children;
    // Goes back to its old index, or to the end if the parent has fewer children now.
    kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(std::min(index, kids.size())), std::move(ghost));
    st.seen = true;  // kept while it exits
  }

  // Destroys the last tree, so leaving nodes must have been moved out of it before this line.
  s.tree = std::move(root);
  s.overlays = std::move(s.pending_overlays);
  s.pending_overlays.clear();
  Layout(s);

  s.removed.clear();
  for (auto it = s.states.begin(); it != s.states.end();) {
    if (!it->second.seen) {
      s.removed.push_back(it->first);
      it = s.states.erase(it);
    } else {
      it->second.fresh = false;
      it->second.clicked = false;
      it->second.keys.clear();
      ++it;
    }
  }
  // Ids whose state is gone must not keep the focus or a press.
  if (s.focus && !s.states.count(s.focus)) s.focus = 0;
  if (s.pressed && !s.states.count(s.pressed)) s.pressed = 0;

  // What the host and tests read.
  s.infos.clear();
  s.info_index.clear();
  auto add_info = [&](Node& n) {
    if (n.exiting) return;
    ElementInfo info;
    info.id = n.id;
    info.parent = n.parent ? n.parent->id : (n.is_overlay ? n.overlay_target : 0);
    info.key = n.key;
    info.role = n.role;
    info.name = n.name;
    info.description = n.description;
    info.error = n.error;
    info.text = n.password ? std::string() : n.text;
    if (n.password) {
      // One bullet for each code point: bytes of the form 10xxxxxx only continue a UTF-8
      // character, so "é" with its two bytes gives one bullet.
      for (std::size_t i = 0; i < n.text.size(); ++i) {
        if ((static_cast<unsigned char>(n.text[i]) & 0xC0) != 0x80) info.text += "\u2022";
      }
    }
    info.bounds = n.box;
    bool disabled = false;
    // Disabling a parent disables all that lies in it.
    for (Node* p = &n; p; p = p->parent) disabled = disabled || p->disabled;
    info.enabled = !disabled;
    info.focusable = n.focusable;
    info.focused = s.focus == n.id;
    info.checkable = n.checked.has_value();
    info.checked = n.checked.value_or(false);
    info.selected = n.selected.value_or(false);
    info.expandable = n.expanded.has_value();
    info.expanded = n.expanded.value_or(false);
    info.editable = n.editable;
    info.password = n.password;
    info.value = n.value;
    info.drag_uris = n.drag_uris;
    info.drop_target = n.drop_target;
    info.min = n.vmin;
    info.max = n.vmax;
    info.step = n.vstep;
    if (n.editable && n.caret >= 0) {
      int cps = 0;
      // Turns the byte offset into a count of code points: after "é" the caret is at byte 2 but
      // reported as 1. Offsets past the end stop at the text's length.
      for (std::size_t i = 0; i < static_cast<std::size_t>(n.caret) && i < n.text.size(); ++i) {
        cps += (static_cast<unsigned char>(n.text[i]) & 0xC0) != 0x80;
      }
      info.caret = cps;
      auto count = [&](std::size_t bytes) {
        int c = 0;
        for (std::size_t i = 0; i < bytes && i < n.text.size(); ++i) c += (static_cast<unsigned char>(n.text[i]) & 0xC0) != 0x80;
        return c;
      };
      info.selection_from = count(n.sel_from);
      info.selection_to = count(n.sel_to);
      info.preedit_from = count(n.pre_from);
      info.preedit_to = count(n.pre_to);
    }
    Decoration& d = info.look;
    d.background = n.background;
    d.gradient_degrees = n.gradient_degrees;
    d.gradient = n.gradient;
    d.border_width = n.border_width;
    d.border_color = n.border_color;
    d.border_dashed = n.border_dashed;
    d.shadows = n.shadows;
    d.radii = n.radii;
    d.opacity = n.opacity;
    d.pose = n.pose;
    d.text_color = n.style.color;
    d.font_size = n.style.size;
    d.font_weight = n.style.weight;
    d.font_family = n.style.family;
    d.padding = n.padding;
    d.margin = n.margin;
    d.gap = n.gap;
    s.info_index[n.id] = s.infos.size();
    s.infos.push_back(std::move(info));
  };
  Walk(*s.tree, add_info);
  for (auto& ov : s.overlays) Walk(*ov, add_info);

  s.pointer_moved = false;
  s.released = 0;
  // The layout may have moved elements under a pointer that stands still.
  UpdateHover(s);
  s.announcements.swap(s.pending_announcements);
  s.pending_announcements.clear();
  // Running animations want the next frame at once. Otherwise a loop rate sets the pace: at 20 Hz
  // loops, and requests sooner than that, wait 0.05 seconds, while a later request without loops
  // keeps its own time.
  if (s.animating) {
    s.wanted_after = 0;
  } else if (s.loop_rate > 0) {
    const double step = 1.0 / s.loop_rate;
    if (s.looping || (s.wanted_after && *s.wanted_after < step)) s.wanted_after = step;
  } else if (s.looping) {
    s.wanted_after = 0;
  }
}

void Surface::Draw(void* cairo, float scale) const { PaintTree(*impl_, cairo, scale); }
std::uint64_t Surface::Appearance(float scale) { return ui::Appearance(*impl_, scale); }

std::optional<double> Surface::FrameWanted() const { return impl_->wanted_after; }

namespace {

// Lists the innermost element first and climbs through the states, so pointing into an overlay
// also hovers its target.
void UpdateHover(Surface::Impl& s) {
  s.hover_chain.clear();
  if (!s.pointer_in) return;
  std::uint64_t id = HitTest(s, s.pointer, true);
  for (int guard = 0; id != 0 && guard < 4096; ++guard) {
    s.hover_chain.push_back(id);
    auto it = s.states.find(id);
    if (it == s.states.end()) break;
    id = it->second.parent;
  }
}

// The nearest element at or above `id` that takes presses (buttons and focusable elements).
std::uint64_t PressTarget(const Surface::Impl& s, std::uint64_t id) {
  for (int guard = 0; id != 0 && guard < 4096; ++guard) {
    auto n = s.node_map.find(id);
    // A disabled button is returned too, and PointerDown then refuses it, so a press on it does
    // not reach a focusable element around it.
    if (n != s.node_map.end() && (n->second->kind == kButton || n->second->focusable)) return id;
    auto it = s.states.find(id);
    if (it == s.states.end()) break;
    id = it->second.parent;
  }
  return 0;
}

// Reads the infos of the last Build, where a disabled ancestor already counts. An unknown id is
// not enabled.
bool Enabled(const Surface::Impl& s, std::uint64_t id) {
  auto it = s.info_index.find(id);
  return it != s.info_index.end() && s.infos[it->second].enabled;
}

}  // namespace

void Surface::PointerMove(Point p) {
  // Adds up over several moves until Build clears it, so a move out and back between frames still
  // counts.
  impl_->pointer_moved = impl_->pointer_moved || p.x != impl_->pointer.x || p.y != impl_->pointer.y;
  impl_->pointer = p;
  impl_->pointer_in = true;
  UpdateHover(*impl_);
}

void Surface::PointerLeave() {
  impl_->pointer_in = false;
  impl_->hover_chain.clear();
}

void Surface::PointerDown(Point p) {
  Impl& s = *impl_;
  PointerMove(p);
  s.press_point = p;
  const std::uint64_t hit = HitTest(s, p, true);
  // A press outside an open select's trigger and popup closes it.
  for (auto& [id, st] : s.states) {
    if (st.open && !IsAncestor(s, id, hit)) st.open = false;
  }
  const std::uint64_t target = PressTarget(s, hit);
  // A press on a disabled element presses nothing and leaves the focus where it was.
  s.pressed = target && Enabled(s, target) ? target : 0;
  if (s.pressed) {
    auto n = s.node_map.find(s.pressed);
    if (n != s.node_map.end() && n->second->focusable) {
      s.focus = s.pressed;
      s.focus_visible = false;
    }
  }
  for (auto& [id, st] : s.states) st.tooltip_dismissed = st.tooltip_dismissed || IsAncestor(s, id, hit);
}

// Whichever comes first on the way up decides: a button inside a bar that moves the window still
// takes its own press.
bool Surface::MovesWindowAt(Point p) const {
  const Impl& s = *impl_;
  std::uint64_t id = HitTest(s, p, true);
  for (int guard = 0; id != 0 && guard < 4096; ++guard) {
    auto n = s.node_map.find(id);
    if (n != s.node_map.end()) {
      if (n->second->kind == kButton || n->second->focusable) return false;
      if (n->second->moves_window) return true;
    }
    auto it = s.states.find(id);
    if (it == s.states.end()) break;
    id = it->second.parent;
  }
  return false;
}

void Surface::PointerUp(Point p) {
  Impl& s = *impl_;
  PointerMove(p);
  const std::uint64_t target = PressTarget(s, HitTest(s, p, true));
  // A click needs the press and the release on the same target, so dragging off before letting go
  // cancels it.
  if (s.pressed && target == s.pressed) s.State(s.pressed).clicked = true;
  s.released = s.pressed;
  s.pressed = 0;
}

// The innermost scrolling element takes the whole movement, even when it is already at its end.
// Content of 500 in a box of 200 gives a limit of 300, so 280 plus 50 stops at 300.
void Surface::Scroll(Point p, float dy) {
  Impl& s = *impl_;
  for (std::uint64_t id = HitTest(s, p, true); id != 0;) {
    auto n = s.node_map.find(id);
    if (n != s.node_map.end() && n->second->scrolls) {
      auto& st = s.State(id);
      const float limit = std::max(0.0f, n->second->content_extent - n->second->box.h);
      st.scroll = std::clamp(st.scroll + dy, 0.0f, limit);
      return;
    }
    auto it = s.states.find(id);
    if (it == s.states.end()) return;
    id = it->second.parent;
  }
}

void Surface::KeyPress(Key k) {
  Impl& s = *impl_;
  if (k == Key::Escape) s.escape = true;
  if (k == Key::Tab || k == Key::BackTab) {
    // An open dialog keeps the focus among its own elements.
    std::uint64_t dialog = 0;
    for (const auto& info : s.infos) {
      // With several dialogs, the last one in the list is used.
      if (info.role == Role::Dialog) dialog = info.id;
    }
    std::vector<std::uint64_t> order;
    for (const auto& info : s.infos) {
      if (info.focusable && info.enabled && (!dialog || IsAncestor(s, dialog, info.id))) order.push_back(info.id);
    }
    if (order.empty()) return;
    auto it = std::find(order.begin(), order.end(), s.focus);
    std::size_t i = 0;
    if (it == order.end()) {
      // When the focus is outside the order, Tab enters at the first element and BackTab at the
      // last.
      i = k == Key::Tab ? 0 : order.size() - 1;
    } else {
      const std::size_t at = static_cast<std::size_t>(it - order.begin());
      // The size is added before subtracting because the index is unsigned: from 0 of 3, BackTab
      // gives (0 + 3 - 1) % 3 = 2.
      i = k == Key::Tab ? (at + 1) % order.size() : (at + order.size() - 1) % order.size();
    }
    s.focus = order[i];
    s.focus_visible = true;
    return;
  }
  if (!s.focus) return;
  auto& st = s.State(s.focus);
  st.keys.push_back(k);
  auto n = s.node_map.find(s.focus);
  // Enter and Space click a focused button as well as entering its key queue; a combo box gets
  // only the queued key.
  if (n != s.node_map.end() && n->second->kind == kButton && n->second->role != Role::ComboBox &&
      (k == Key::Enter || k == Key::Space) && Enabled(s, s.focus)) {
    st.clicked = true;
  }
}

// Several calls before the next frame add up, and text is dropped unless an editable element has
// the focus.
void Surface::InsertText(std::string_view text) {
  const ElementInfo* info = Find(impl_->focus);
  if (!info || !info->editable) return;
  impl_->State(impl_->focus).inserted += text;
}

// Replaces the former text each time, where InsertText appends.
void Surface::SetPreedit(std::string_view text) {
  if (!impl_->focus) return;
  impl_->State(impl_->focus).preedit = std::string(text);
}

bool Surface::Focus(std::uint64_t id) {
  if (!impl_->info_index.count(id)) return false;
  impl_->focus = id;
  impl_->focus_visible = true;
  return true;
}

std::uint64_t Surface::Focused() const { return impl_->focus; }
std::uint64_t Surface::Pressed() const { return impl_->pressed; }

const std::vector<ElementInfo>& Surface::Elements() const { return impl_->infos; }

// The pointer aims into the list that Build refills, so it must not be kept across a Build.
const ElementInfo* Surface::Find(std::uint64_t id) const {
  auto it = impl_->info_index.find(id);
  return it == impl_->info_index.end() ? nullptr : &impl_->infos[it->second];
}

// The same key may occur under several parents; the first in tree order is returned.
const ElementInfo* Surface::FindKey(std::string_view key) const {
  for (const auto& info : impl_->infos) {
    if (info.key == key) return &info;
  }
  return nullptr;
}

// Only records the wish in the state. A second call before it is taken replaces the first.
bool Surface::SetInputText(std::uint64_t id, std::string text) {
  const ElementInfo* info = Find(id);
  if (!info || !info->editable || !info->enabled) return false;
  impl_->State(id).replace = std::move(text);
  return true;
}

bool Surface::InsertInputText(std::uint64_t id, std::size_t at, std::string text) {
  const ElementInfo* info = Find(id);
  if (!info || !info->editable || !info->enabled) return false;
  // Insertions and deletions share one queue and keep their order; true marks an insertion, whose
  // start and end are the same.
  impl_->State(id).edits.push_back({true, at, at, std::move(text)});
  return true;
}

// The range is not applied here: whoever takes the request gets the number as given.
bool Surface::SetElementValue(std::uint64_t id, double value) {
  const ElementInfo* info = Find(id);
  if (!info || !info->value || !info->enabled) return false;
  impl_->State(id).value_request = value;
  return true;
}

bool Surface::DeleteInputText(std::uint64_t id, std::size_t from, std::size_t to) {
  const ElementInfo* info = Find(id);
  if (!info || !info->editable || !info->enabled) return false;
  impl_->State(id).edits.push_back({false, from, to, {}});
  return true;
}

namespace {
// The drop target at or above the element under a point.
std::uint64_t DropTargetAt(const Surface::Impl& s, Point p) {
  for (std::uint64_t id = HitTest(s, p, true); id;) {
    auto it = s.node_map.find(id);
    if (it == s.node_map.end()) return 0;
    // The nearest target decides: if it is disabled, no target further up is tried.
    if (it->second->drop_target) return it->second->disabled ? 0 : id;
    id = it->second->parent ? it->second->parent->id : 0;
  }
  return 0;
}
}  // namespace

std::uint64_t Surface::DragOver(Point p) {
  impl_->drop_hover = DropTargetAt(*impl_, p);
  return impl_->drop_hover;
}

void Surface::DragLeave() { impl_->drop_hover = 0; }

bool Surface::DropAt(Point p, Drop drop) {
  impl_->drop_hover = 0;
  // Searches again at the point of the drop instead of relying on an earlier DragOver.
  const std::uint64_t id = DropTargetAt(*impl_, p);
  if (!id) return false;
  impl_->State(id).dropped = std::move(drop);
  return true;
}

// Leaves a click as a pointer would, without any press. The focus moves only to a focusable
// element, and whether it shows is left unchanged.
bool Surface::Activate(std::uint64_t id) {
  if (!Enabled(*impl_, id)) return false;
  impl_->State(id).clicked = true;
  const ElementInfo* info = Find(id);
  if (info && info->focusable) impl_->focus = id;
  return true;
}

const std::vector<std::uint64_t>& Surface::Removed() const { return impl_->removed; }
const std::vector<std::string>& Surface::Announcements() const { return impl_->announcements; }

std::optional<std::string> Surface::TakeCopied() {
  auto c = std::move(impl_->copied);
  // Moving out of an optional leaves it holding a value, so it is reset to keep the text from
  // being handed out twice.
  impl_->copied.reset();
  // A hook that returns false withholds the text from the caller; without a hook it goes straight
  // through.
  if (c && impl_->clipboard_hook && !impl_->clipboard_hook(*c)) return std::nullopt;
  return c;
}

}  // namespace tovami::platform::ui
