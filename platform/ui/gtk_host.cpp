// The GTK host: frames built on idle, and on "draw" only what looks different painted, animation
// frames on the display's frame clock while the window shows, input and the input method fed
// to the surface, the CLIPBOARD selection, and the accessible objects of the elements.
#include "platform/ui/gtk_host.h"

#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>
#include <unordered_map>
#include <unordered_set>

#include "platform/portal/appearance.h"
#include "platform/ui/node.h"

namespace tovami::platform::ui {

// ---------------------------------------------------------------------------------------------
// Accessible objects of elements

namespace {

struct Element11y {
  AtkObject parent;
  GtkHost::Impl* host;
  std::uint64_t id;
};

struct Element11yClass {
  AtkObjectClass parent_class;
};

enum Kind11y { kPlain, kTextual, kEditable, kValued, kSelecting, kKinds };

GType ElementType(Kind11y kind);

}  // namespace

struct GtkHost::Impl {
  explicit Impl(View view) : surface(std::move(view)) {}
  ui::Surface surface;
  GtkWidget* area = nullptr;
  GtkWidget* window = nullptr;
  bool own_window = false;
  GtkIMContext* im = nullptr;
  float scale = 1;
  std::uint64_t frames = 0, draws = 0;
  guint idle = 0, timer = 0, tick = 0;
  bool dirty = true;
  bool force = false;     // the next frame is painted even if it looks the same
  bool ticking = false;   // the frame clock's callback is running
  bool animate = false;   // the last frame wants the next one at once
  bool parked = false;    // a wanted frame waits for the window to show again
  bool painted_once = false;
  bool shown_once = false;  // the window has shown: before that, frames lay it out
  int unshown_frames = 0;   // frames wanted before the window first showed
  std::uint64_t appearance = 0;  // digest of the frame painted last
  Size appeared;                 // and its size
  std::vector<Rect> last_paint;  // what the last paint covered, in pixels of the drawing area
  bool obscured = false;         // the X server says no part of the window shows
  bool alive = true;
  bool building = false;
  bool shaped = false;              // the window's shape follows the drawn alpha
  cairo_region_t* shape = nullptr;  // the shape set last
  int shaped_w = 0, shaped_h = 0;   // the size it was made for
  cairo_surface_t* painted = nullptr;  // the frame the shape was cut from, shown as it is
  Point press_at;
  std::vector<std::string> dragging;  // URIs of the drag under way
  std::uint64_t drop_hover = 0;       // drop target under a drag into this window
  Point drop_at;                      // where the drop whose data is coming happened

  // Accessibility: objects of the elements that have a key or a role, their parents (0: the
  // drawing area) and children in tree order, and what they reported last.
  std::unordered_map<std::uint64_t, AtkObject*> objects;
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> children;
  std::unordered_map<std::uint64_t, std::uint64_t> parent_of;
  std::unordered_map<std::uint64_t, ElementInfo> reported;
  AtkObject* announcer = nullptr;

  AtkObject* Canvas() const { return gtk_widget_get_accessible(area); }
  AtkObject* ObjectOf(std::uint64_t id) const {
    if (id == 0) return Canvas();
    auto it = objects.find(id);
    return it == objects.end() ? nullptr : it->second;
  }
  const ElementInfo* Info(std::uint64_t id) const { return surface.Find(id); }

  // Builds a frame and asks for the paint of what looks different from the frame before:
  // whether anything does.
  bool Build();
  void Schedule();
  void Reshape();
  // The tree is built again for the next frame; `paint` paints it even if it looks the same.
  void Redraw(bool paint = false) {
    dirty = true;
    force = force || paint;
    Schedule();
  }
  // Mapped, its window neither withdrawn nor iconified, and not wholly covered by other windows
  // (as far as the X server can tell): animation frames run only then.
  bool Showing() const;
  // The window showed or hid: hidden, the frames it waits for are kept until it shows again.
  void Resume() {
    if (!Showing()) {
      Park();
      return;
    }
    shown_once = true;
    if (!parked) return;
    parked = false;
    Redraw();
  }
  void Park() {
    if (!tick && !timer) return;
    parked = true;
    if (tick && !ticking) {
      gtk_widget_remove_tick_callback(area, tick);
      tick = 0;
    }
    if (timer) g_source_remove(timer);
    timer = 0;
  }
  // The top-level window whose map and iconify changes resume parked frames.
  GtkWidget* watched = nullptr;
  void Watch(GtkWidget* top);
  void SyncAccessibility();
  void ApplyPreferences();
};

namespace {

GtkHost::Impl* HostOf(gpointer obj) { return reinterpret_cast<Element11y*>(obj)->host; }
std::uint64_t IdOf(gpointer obj) { return reinterpret_cast<Element11y*>(obj)->id; }

const ElementInfo* InfoOf(gpointer obj) {
  auto* e = reinterpret_cast<Element11y*>(obj);
  return e->host ? e->host->Info(e->id) : nullptr;
}

AtkRole RoleOf(const ElementInfo& i) {
  switch (i.role) {
    case Role::Label: return ATK_ROLE_LABEL;
    case Role::Button: return ATK_ROLE_PUSH_BUTTON;
    case Role::Link: return ATK_ROLE_LINK;
    case Role::CheckBox: return ATK_ROLE_CHECK_BOX;
    case Role::RadioButton: return ATK_ROLE_RADIO_BUTTON;
    case Role::RadioGroup: return ATK_ROLE_GROUPING;
    case Role::Switch: return ATK_ROLE_TOGGLE_BUTTON;
    case Role::Slider: return ATK_ROLE_SLIDER;
    case Role::ComboBox: return ATK_ROLE_COMBO_BOX;
    case Role::List: return ATK_ROLE_LIST_BOX;
    case Role::ListItem: return ATK_ROLE_LIST_ITEM;
    case Role::Entry:
    case Role::MultiLineEntry: return ATK_ROLE_ENTRY;
    case Role::Password: return ATK_ROLE_PASSWORD_TEXT;
    case Role::Dialog: return ATK_ROLE_DIALOG;
    case Role::ScrollPane: return ATK_ROLE_SCROLL_PANE;
    case Role::ProgressBar: return ATK_ROLE_PROGRESS_BAR;
    case Role::Tooltip: return ATK_ROLE_TOOL_TIP;
    case Role::Image: return ATK_ROLE_IMAGE;
    case Role::Menu: return ATK_ROLE_MENU;
    case Role::MenuItem: return ATK_ROLE_MENU_ITEM;
    case Role::PageTabList: return ATK_ROLE_PAGE_TAB_LIST;
    case Role::PageTab: return ATK_ROLE_PAGE_TAB;
    case Role::Separator: return ATK_ROLE_SEPARATOR;
    case Role::Alert: return ATK_ROLE_ALERT;
    case Role::Group:
    case Role::None: break;
  }
  return i.text.empty() ? ATK_ROLE_PANEL : ATK_ROLE_LABEL;
}

Kind11y KindOf(const ElementInfo& i) {
  if (i.editable) return kEditable;
  if (i.value) return kValued;
  if (i.role == Role::List || i.role == Role::RadioGroup || i.role == Role::PageTabList || i.role == Role::Menu) {
    return kSelecting;
  }
  if (!i.text.empty()) return kTextual;
  return kPlain;
}

// A name from the element, else from the texts inside it: a control names itself by its whole
// label, a plain container (a panel, a card, a scrolling area) by its heading, its first text, so
// that a screen reader does not read out all of its content as one run-on name.
std::string NameOf(const GtkHost::Impl& h, const ElementInfo& i) {
  if (!i.name.empty()) return i.name;
  if (i.editable) return "";
  if (!i.text.empty()) return i.text;
  const bool container = i.role == Role::None || i.role == Role::Group || i.role == Role::ScrollPane;
  std::string out;
  for (const auto& e : h.surface.Elements()) {
    if (e.text.empty() || e.editable) continue;
    for (const ElementInfo* p = h.surface.Find(e.parent); p; p = h.surface.Find(p->parent)) {
      if (p->id == i.id) {
        if (container) return e.text;
        if (!out.empty()) out += " ";
        out += e.text;
        break;
      }
    }
  }
  return out;
}

// AtkObject

gpointer element_parent_class = nullptr;

const gchar* ElementGetName(AtkObject* obj) {
  const ElementInfo* i = InfoOf(obj);
  if (!i) return "";
  std::string name = NameOf(*HostOf(obj), *i);
  // Kept on the object so the pointer outlives this call.
  g_object_set_data_full(G_OBJECT(obj), "tovami-name", g_strdup(name.c_str()), g_free);
  return static_cast<const gchar*>(g_object_get_data(G_OBJECT(obj), "tovami-name"));
}

const gchar* ElementGetDescription(AtkObject* obj) {
  const ElementInfo* i = InfoOf(obj);
  if (!i) return "";
  g_object_set_data_full(G_OBJECT(obj), "tovami-description", g_strdup(i->description.c_str()), g_free);
  return static_cast<const gchar*>(g_object_get_data(G_OBJECT(obj), "tovami-description"));
}

AtkRole ElementGetRole(AtkObject* obj) {
  const ElementInfo* i = InfoOf(obj);
  return i ? RoleOf(*i) : ATK_ROLE_PANEL;
}

AtkObject* ElementGetParent(AtkObject* obj) {
  GtkHost::Impl* h = HostOf(obj);
  if (!h) return nullptr;
  auto it = h->parent_of.find(IdOf(obj));
  return h->ObjectOf(it == h->parent_of.end() ? 0 : it->second);
}

gint ElementGetNChildren(AtkObject* obj) {
  GtkHost::Impl* h = HostOf(obj);
  if (!h) return 0;
  auto it = h->children.find(IdOf(obj));
  return it == h->children.end() ? 0 : static_cast<gint>(it->second.size());
}

// The id of the object's child at an index; 0 when there is none.
std::uint64_t ChildAt(const GtkHost::Impl& h, gpointer obj, gint i) {
  auto it = h.children.find(IdOf(obj));
  if (it == h.children.end() || i < 0 || i >= static_cast<gint>(it->second.size())) return 0;
  return it->second[static_cast<std::size_t>(i)];
}

AtkObject* ElementRefChild(AtkObject* obj, gint i) {
  GtkHost::Impl* h = HostOf(obj);
  const std::uint64_t id = h ? ChildAt(*h, obj, i) : 0;
  AtkObject* child = id ? h->ObjectOf(id) : nullptr;
  return child ? ATK_OBJECT(g_object_ref(child)) : nullptr;
}

gint ElementIndexInParent(AtkObject* obj) {
  GtkHost::Impl* h = HostOf(obj);
  if (!h) return -1;
  auto p = h->parent_of.find(IdOf(obj));
  auto it = h->children.find(p == h->parent_of.end() ? 0 : p->second);
  if (it == h->children.end()) return -1;
  auto at = std::find(it->second.begin(), it->second.end(), IdOf(obj));
  return at == it->second.end() ? -1 : static_cast<gint>(at - it->second.begin());
}

AtkStateSet* ElementRefStateSet(AtkObject* obj) {
  AtkStateSet* set = atk_state_set_new();
  const ElementInfo* i = InfoOf(obj);
  if (!i) {
    atk_state_set_add_state(set, ATK_STATE_DEFUNCT);
    return set;
  }
  atk_state_set_add_state(set, ATK_STATE_VISIBLE);
  atk_state_set_add_state(set, ATK_STATE_SHOWING);
  if (i->enabled) {
    atk_state_set_add_state(set, ATK_STATE_ENABLED);
    atk_state_set_add_state(set, ATK_STATE_SENSITIVE);
  }
  if (i->focusable) atk_state_set_add_state(set, ATK_STATE_FOCUSABLE);
  if (i->focused) atk_state_set_add_state(set, ATK_STATE_FOCUSED);
  if (i->checkable) {
    atk_state_set_add_state(set, ATK_STATE_CHECKABLE);
    if (i->checked) atk_state_set_add_state(set, i->role == Role::Switch ? ATK_STATE_PRESSED : ATK_STATE_CHECKED);
    if (i->checked && i->role == Role::Switch) atk_state_set_add_state(set, ATK_STATE_CHECKED);
  }
  if (i->selected) {
    atk_state_set_add_state(set, ATK_STATE_SELECTABLE);
    atk_state_set_add_state(set, ATK_STATE_SELECTED);
  } else if (i->role == Role::ListItem || i->role == Role::PageTab || i->role == Role::MenuItem) {
    atk_state_set_add_state(set, ATK_STATE_SELECTABLE);
  }
  if (i->expandable) {
    atk_state_set_add_state(set, ATK_STATE_EXPANDABLE);
    if (i->expanded) atk_state_set_add_state(set, ATK_STATE_EXPANDED);
  }
  if (i->editable) {
    atk_state_set_add_state(set, ATK_STATE_EDITABLE);
    atk_state_set_add_state(set, i->role == Role::MultiLineEntry ? ATK_STATE_MULTI_LINE : ATK_STATE_SINGLE_LINE);
  }
  if (!i->error.empty()) atk_state_set_add_state(set, ATK_STATE_INVALID_ENTRY);
  return set;
}

AtkAttributeSet* ElementGetAttributes(AtkObject* obj) {
  AtkAttributeSet* set = nullptr;
  auto add = [&](const char* name, const std::string& value) {
    auto* a = static_cast<AtkAttribute*>(g_malloc(sizeof(AtkAttribute)));
    a->name = g_strdup(name);
    a->value = g_strdup(value.c_str());
    set = g_slist_append(set, a);
  };
  add("toolkit", "tovami");
  if (const ElementInfo* i = InfoOf(obj)) {
    if (!i->key.empty()) add("id", i->key);
    if (!i->error.empty()) add("error-message", i->error);
  }
  return set;
}

void ElementClassInit(gpointer klass, gpointer) {
  element_parent_class = g_type_class_peek_parent(klass);
  auto* c = ATK_OBJECT_CLASS(klass);
  c->get_name = ElementGetName;
  c->get_description = ElementGetDescription;
  c->get_role = ElementGetRole;
  c->get_parent = ElementGetParent;
  c->get_n_children = ElementGetNChildren;
  c->ref_child = ElementRefChild;
  c->get_index_in_parent = ElementIndexInParent;
  c->ref_state_set = ElementRefStateSet;
  c->get_attributes = ElementGetAttributes;
}

// AtkComponent

// A rectangle of the surface in pixels of the screen or of the top-level window, as asked.
void Extents(const GtkHost::Impl& host, const Rect& r, AtkCoordType type, gint* x, gint* y, gint* w, gint* h) {
  gint ox = 0, oy = 0;
  if (type == ATK_XY_SCREEN) {
    gdk_window_get_origin(gtk_widget_get_window(host.area), &ox, &oy);
  } else if (type == ATK_XY_WINDOW) {
    gtk_widget_translate_coordinates(host.area, gtk_widget_get_toplevel(host.area), 0, 0, &ox, &oy);
  }
  const float s = host.scale;
  *x = ox + static_cast<gint>(std::lround(r.x * s));
  *y = oy + static_cast<gint>(std::lround(r.y * s));
  *w = static_cast<gint>(std::lround(r.w * s));
  *h = static_cast<gint>(std::lround(r.h * s));
}

void ComponentExtents(AtkComponent* component, gint* x, gint* y, gint* w, gint* h, AtkCoordType type) {
  *x = *y = *w = *h = 0;
  const ElementInfo* i = InfoOf(component);
  GtkHost::Impl* host = HostOf(component);
  if (!i || !host || !gtk_widget_get_realized(host->area)) return;
  Extents(*host, i->bounds, type, x, y, w, h);
}

gboolean ComponentGrabFocus(AtkComponent* component) {
  GtkHost::Impl* host = HostOf(component);
  if (!host) return FALSE;
  gtk_widget_grab_focus(host->area);
  const bool ok = host->surface.Focus(IdOf(component));
  host->Redraw();
  return ok;
}

void ComponentInit(gpointer iface, gpointer) {
  auto* c = static_cast<AtkComponentIface*>(iface);
  c->get_extents = ComponentExtents;
  c->grab_focus = ComponentGrabFocus;
}

// AtkAction: "click"

gint ActionCount(AtkAction*) { return 1; }
const gchar* ActionName(AtkAction*, gint i) { return i == 0 ? "click" : nullptr; }
gboolean ActionDo(AtkAction* action, gint i) {
  GtkHost::Impl* host = HostOf(action);
  if (i != 0 || !host) return FALSE;
  const bool ok = host->surface.Activate(IdOf(action));
  host->Redraw();
  return ok;
}

void ActionInit(gpointer iface, gpointer) {
  auto* a = static_cast<AtkActionIface*>(iface);
  a->get_n_actions = ActionCount;
  a->get_name = ActionName;
  a->do_action = ActionDo;
}

// AtkText (passwords report bullets only)

std::string TextOf(gpointer obj) {
  const ElementInfo* i = InfoOf(obj);
  return i ? i->text : std::string();
}

gchar* TextGet(AtkText* text, gint start, gint end) {
  const std::string s = TextOf(text);
  const glong n = g_utf8_strlen(s.c_str(), -1);
  if (end < 0 || end > n) end = static_cast<gint>(n);
  if (start < 0) start = 0;
  if (start > end) start = end;
  return g_utf8_substring(s.c_str(), start, end);
}

gint TextCount(AtkText* text) { return static_cast<gint>(g_utf8_strlen(TextOf(text).c_str(), -1)); }

gint TextCaret(AtkText* text) {
  const ElementInfo* i = InfoOf(text);
  return i && i->caret >= 0 ? i->caret : 0;
}

gunichar TextCharAt(AtkText* text, gint offset) {
  const std::string s = TextOf(text);
  if (offset < 0 || offset >= g_utf8_strlen(s.c_str(), -1)) return 0;
  return g_utf8_get_char(g_utf8_offset_to_pointer(s.c_str(), offset));
}

// Code-point range [from, to) of the unit of `granularity` at an offset: from the start of the
// word, sentence, line or paragraph holding it to the start of the next one (or the end).
std::pair<gint, gint> UnitAt(AtkText* text, const std::string& s, gint offset, AtkTextGranularity granularity) {
  const gint n = static_cast<gint>(g_utf8_strlen(s.c_str(), -1));
  offset = std::clamp(offset, 0, n);
  if (granularity == ATK_TEXT_GRANULARITY_CHAR) return {offset, std::min(n, offset + 1)};
  // Starts of units, ascending, always with 0.
  std::vector<gint> starts{0};
  if (granularity == ATK_TEXT_GRANULARITY_WORD || granularity == ATK_TEXT_GRANULARITY_SENTENCE) {
    std::vector<PangoLogAttr> attrs(static_cast<std::size_t>(n) + 1);
    pango_get_log_attrs(s.c_str(), static_cast<int>(s.size()), -1, pango_language_get_default(), attrs.data(), n + 1);
    for (gint i = 1; i < n; ++i) {
      const PangoLogAttr& a = attrs[static_cast<std::size_t>(i)];
      if (granularity == ATK_TEXT_GRANULARITY_WORD ? a.is_word_start : a.is_sentence_start) starts.push_back(i);
    }
  } else if (granularity == ATK_TEXT_GRANULARITY_LINE) {
    GtkHost::Impl* host = HostOf(text);
    for (const auto& [from, to] : host ? host->surface.TextLines(IdOf(text)) : std::vector<std::pair<int, int>>{}) {
      if (from > 0 && from <= n) starts.push_back(from);
    }
  } else {  // paragraphs end at line breaks
    gint i = 0;
    for (const char* p = s.c_str(); *p; p = g_utf8_next_char(p), ++i) {
      if (*p == '\n' && i + 1 < n) starts.push_back(i + 1);
    }
  }
  gint from = 0, to = n;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    if (starts[k] <= offset) {
      from = starts[k];
      to = k + 1 < starts.size() ? starts[k + 1] : n;
    }
  }
  return {from, to};
}

gchar* TextStringAt(AtkText* text, gint offset, AtkTextGranularity granularity, gint* start, gint* end) {
  const std::string s = TextOf(text);
  std::tie(*start, *end) = UnitAt(text, s, offset, granularity);
  return g_utf8_substring(s.c_str(), *start, *end);
}

AtkTextGranularity GranularityOf(AtkTextBoundary b) {
  switch (b) {
    case ATK_TEXT_BOUNDARY_CHAR: return ATK_TEXT_GRANULARITY_CHAR;
    case ATK_TEXT_BOUNDARY_WORD_START:
    case ATK_TEXT_BOUNDARY_WORD_END: return ATK_TEXT_GRANULARITY_WORD;
    case ATK_TEXT_BOUNDARY_SENTENCE_START:
    case ATK_TEXT_BOUNDARY_SENTENCE_END: return ATK_TEXT_GRANULARITY_SENTENCE;
    default: return ATK_TEXT_GRANULARITY_LINE;
  }
}

// The older boundary calls: the unit at, before or after an offset.
gchar* TextAround(AtkText* text, gint offset, AtkTextBoundary boundary, int direction, gint* start, gint* end) {
  const std::string s = TextOf(text);
  const AtkTextGranularity g = GranularityOf(boundary);
  auto unit = UnitAt(text, s, offset, g);
  if (direction < 0) {
    unit = unit.first > 0 ? UnitAt(text, s, unit.first - 1, g) : std::pair<gint, gint>{0, 0};
  } else if (direction > 0) {
    const gint n = static_cast<gint>(g_utf8_strlen(s.c_str(), -1));
    unit = unit.second < n ? UnitAt(text, s, unit.second, g) : std::pair<gint, gint>{n, n};
  }
  std::tie(*start, *end) = unit;
  return g_utf8_substring(s.c_str(), *start, *end);
}
gchar* TextAtOffset(AtkText* t, gint offset, AtkTextBoundary b, gint* start, gint* end) {
  return TextAround(t, offset, b, 0, start, end);
}
gchar* TextBeforeOffset(AtkText* t, gint offset, AtkTextBoundary b, gint* start, gint* end) {
  return TextAround(t, offset, b, -1, start, end);
}
gchar* TextAfterOffset(AtkText* t, gint offset, AtkTextBoundary b, gint* start, gint* end) {
  return TextAround(t, offset, b, 1, start, end);
}

void TextCharExtents(AtkText* text, gint offset, gint* x, gint* y, gint* w, gint* h, AtkCoordType type) {
  *x = *y = *w = *h = 0;
  GtkHost::Impl* host = HostOf(text);
  if (!host || !gtk_widget_get_realized(host->area)) return;
  if (const auto r = host->surface.CharacterBounds(IdOf(text), offset)) Extents(*host, *r, type, x, y, w, h);
}

gint TextSelections(AtkText* text) {
  const ElementInfo* i = InfoOf(text);
  return i && i->selection_to > i->selection_from ? 1 : 0;
}

gchar* TextSelection(AtkText* text, gint n, gint* start, gint* end) {
  const ElementInfo* i = InfoOf(text);
  *start = *end = 0;
  if (!i || n != 0 || i->selection_to <= i->selection_from) return nullptr;
  *start = i->selection_from;
  *end = i->selection_to;
  return g_utf8_substring(i->text.c_str(), *start, *end);
}

void TextInit(gpointer iface, gpointer) {
  auto* t = static_cast<AtkTextIface*>(iface);
  t->get_text = TextGet;
  t->get_character_count = TextCount;
  t->get_caret_offset = TextCaret;
  t->get_character_at_offset = TextCharAt;
  t->get_string_at_offset = TextStringAt;
  t->get_text_at_offset = TextAtOffset;
  t->get_text_before_offset = TextBeforeOffset;
  t->get_text_after_offset = TextAfterOffset;
  t->get_character_extents = TextCharExtents;
  t->get_n_selections = TextSelections;
  t->get_selection = TextSelection;
}

// AtkEditableText

// The edit is applied by building the frame at once: what assistive technology reads back right
// after (the character count that tells whether the words came out whole) is the edited text.
void Edited(gpointer obj) {
  GtkHost::Impl* host = HostOf(obj);
  if (!host) return;
  if (!host->building && gtk_widget_get_realized(host->area)) host->Build();
  host->Redraw();
}

void EditSetContents(AtkEditableText* text, const gchar* contents) {
  if (HostOf(text) && HostOf(text)->surface.SetInputText(IdOf(text), contents ? contents : "")) Edited(text);
}

void EditInsert(AtkEditableText* text, const gchar* string, gint length, gint* position) {
  if (!HostOf(text) || !string) return;
  std::string s = length < 0 ? std::string(string) : std::string(string, static_cast<std::size_t>(length));
  const gint at = std::max(0, *position);
  if (HostOf(text)->surface.InsertInputText(IdOf(text), static_cast<std::size_t>(at), s)) {
    *position = at + static_cast<gint>(g_utf8_strlen(s.c_str(), -1));
    Edited(text);
  }
}

void EditDelete(AtkEditableText* text, gint start, gint end) {
  if (!HostOf(text)) return;
  if (end < 0) end = TextCount(reinterpret_cast<AtkText*>(text));
  if (HostOf(text)->surface.DeleteInputText(IdOf(text), static_cast<std::size_t>(std::max(0, start)),
                                            static_cast<std::size_t>(std::max(0, end)))) {
    Edited(text);
  }
}

struct PasteJob {
  GtkHost::Impl* host;
  std::uint64_t id;
  gint at;
};

void EditPaste(AtkEditableText* text, gint position) {
  if (!HostOf(text)) return;
  auto* job = new PasteJob{HostOf(text), IdOf(text), position};
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard*, const gchar* got, gpointer data) {
        auto* j = static_cast<PasteJob*>(data);
        if (got && j->host->alive && j->host->surface.InsertInputText(j->id, static_cast<std::size_t>(std::max(0, j->at)), got)) {
          j->host->Redraw();
        }
        delete j;
      },
      job);
}

void EditableInit(gpointer iface, gpointer) {
  auto* e = static_cast<AtkEditableTextIface*>(iface);
  e->set_text_contents = EditSetContents;
  e->insert_text = EditInsert;
  e->delete_text = EditDelete;
  e->paste_text = EditPaste;
}

// AtkValue

void ValueSet(GValue* out, double v) {
  g_value_init(out, G_TYPE_DOUBLE);
  g_value_set_double(out, v);
}

void ValueCurrent(AtkValue* value, GValue* out) {
  const ElementInfo* i = InfoOf(value);
  ValueSet(out, i && i->value ? *i->value : 0);
}
void ValueMin(AtkValue* value, GValue* out) {
  const ElementInfo* i = InfoOf(value);
  ValueSet(out, i && i->min ? *i->min : 0);
}
void ValueMax(AtkValue* value, GValue* out) {
  const ElementInfo* i = InfoOf(value);
  ValueSet(out, i && i->max ? *i->max : 0);
}
void ValueAndText(AtkValue* value, gdouble* v, gchar** text) {
  const ElementInfo* i = InfoOf(value);
  *v = i && i->value ? *i->value : 0;
  if (text) *text = nullptr;
}
AtkRange* ValueRange(AtkValue* value) {
  const ElementInfo* i = InfoOf(value);
  return atk_range_new(i && i->min ? *i->min : 0, i && i->max ? *i->max : 0, nullptr);
}

void ValueAssign(AtkValue* value, gdouble v) {
  GtkHost::Impl* host = HostOf(value);
  if (host && host->surface.SetElementValue(IdOf(value), v)) Edited(value);
}
gboolean ValueAssignCurrent(AtkValue* value, const GValue* v) {
  GtkHost::Impl* host = HostOf(value);
  if (!host || !G_VALUE_HOLDS(v, G_TYPE_DOUBLE) || !host->surface.SetElementValue(IdOf(value), g_value_get_double(v))) {
    return FALSE;
  }
  Edited(value);
  return TRUE;
}

void ValueInit(gpointer iface, gpointer) {
  auto* v = static_cast<AtkValueIface*>(iface);
  v->set_value = ValueAssign;
  v->set_current_value = ValueAssignCurrent;
  v->get_current_value = ValueCurrent;
  v->get_minimum_value = ValueMin;
  v->get_maximum_value = ValueMax;
  v->get_value_and_text = ValueAndText;
  v->get_range = ValueRange;
}

// AtkSelection over the children

std::vector<std::uint64_t> SelectedChildren(gpointer obj) {
  std::vector<std::uint64_t> out;
  GtkHost::Impl* h = HostOf(obj);
  if (!h) return out;
  auto it = h->children.find(IdOf(obj));
  if (it == h->children.end()) return out;
  for (std::uint64_t c : it->second) {
    const ElementInfo* i = h->Info(c);
    if (i && (i->selected || (i->checkable && i->checked && i->role == Role::RadioButton))) out.push_back(c);
  }
  return out;
}

gint SelectionCount(AtkSelection* s) { return static_cast<gint>(SelectedChildren(s).size()); }
AtkObject* SelectionRef(AtkSelection* s, gint i) {
  const auto sel = SelectedChildren(s);
  if (i < 0 || i >= static_cast<gint>(sel.size())) return nullptr;
  AtkObject* o = HostOf(s)->ObjectOf(sel[static_cast<std::size_t>(i)]);
  return o ? ATK_OBJECT(g_object_ref(o)) : nullptr;
}
gboolean SelectionIsSelected(AtkSelection* s, gint i) {
  GtkHost::Impl* h = HostOf(s);
  const std::uint64_t id = h ? ChildAt(*h, s, i) : 0;
  if (!id) return FALSE;
  const auto sel = SelectedChildren(s);
  return std::find(sel.begin(), sel.end(), id) != sel.end();
}
gboolean SelectionAdd(AtkSelection* s, gint i) {
  GtkHost::Impl* h = HostOf(s);
  const std::uint64_t id = h ? ChildAt(*h, s, i) : 0;
  if (!id) return FALSE;
  const bool ok = h->surface.Activate(id);
  h->Redraw();
  return ok;
}

void SelectionInit(gpointer iface, gpointer) {
  auto* s = static_cast<AtkSelectionIface*>(iface);
  s->get_selection_count = SelectionCount;
  s->ref_selection = SelectionRef;
  s->is_child_selected = SelectionIsSelected;
  s->add_selection = SelectionAdd;
}

GType ElementType(Kind11y kind) {
  static GType types[kKinds] = {};
  if (types[kind]) return types[kind];
  static const char* names[kKinds] = {"TovamiElement", "TovamiTextElement", "TovamiEditableElement",
                                      "TovamiValueElement", "TovamiSelectionElement"};
  GTypeInfo info{};
  info.class_size = sizeof(Element11yClass);
  info.class_init = ElementClassInit;
  info.instance_size = sizeof(Element11y);
  const GType t = g_type_register_static(ATK_TYPE_OBJECT, names[kind], &info, GTypeFlags(0));
  auto add = [&](GType iface, GInterfaceInitFunc init) {
    GInterfaceInfo i{init, nullptr, nullptr};
    g_type_add_interface_static(t, iface, &i);
  };
  add(ATK_TYPE_COMPONENT, ComponentInit);
  add(ATK_TYPE_ACTION, ActionInit);
  if (kind == kTextual || kind == kEditable) add(ATK_TYPE_TEXT, TextInit);
  if (kind == kEditable) add(ATK_TYPE_EDITABLE_TEXT, EditableInit);
  if (kind == kValued) add(ATK_TYPE_VALUE, ValueInit);
  if (kind == kSelecting) add(ATK_TYPE_SELECTION, SelectionInit);
  types[kind] = t;
  return t;
}

// ---------------------------------------------------------------------------------------------
// The drawing area and its accessible, whose children are the top elements

struct Canvas {
  GtkDrawingArea parent;
  GtkHost::Impl* host;
};
struct CanvasClass {
  GtkDrawingAreaClass parent_class;
};
struct Canvas11y {
  GtkWidgetAccessible parent;
};
struct Canvas11yClass {
  GtkWidgetAccessibleClass parent_class;
};

GtkHost::Impl* HostOfCanvas11y(AtkObject* obj) {
  GtkWidget* w = gtk_accessible_get_widget(GTK_ACCESSIBLE(obj));
  return w ? reinterpret_cast<Canvas*>(w)->host : nullptr;
}

gint Canvas11yNChildren(AtkObject* obj) {
  GtkHost::Impl* h = HostOfCanvas11y(obj);
  if (!h) return 0;
  auto it = h->children.find(0);
  return (it == h->children.end() ? 0 : static_cast<gint>(it->second.size())) + (h->announcer ? 1 : 0);
}

AtkObject* Canvas11yRefChild(AtkObject* obj, gint i) {
  GtkHost::Impl* h = HostOfCanvas11y(obj);
  if (!h || i < 0) return nullptr;
  auto it = h->children.find(0);
  const gint n = it == h->children.end() ? 0 : static_cast<gint>(it->second.size());
  if (i < n) {
    AtkObject* c = h->ObjectOf(it->second[static_cast<std::size_t>(i)]);
    return c ? ATK_OBJECT(g_object_ref(c)) : nullptr;
  }
  if (i == n && h->announcer) return ATK_OBJECT(g_object_ref(h->announcer));
  return nullptr;
}

AtkRole Canvas11yRole(AtkObject*) { return ATK_ROLE_PANEL; }

void Canvas11yClassInit(gpointer klass, gpointer) {
  auto* c = ATK_OBJECT_CLASS(klass);
  c->get_n_children = Canvas11yNChildren;
  c->ref_child = Canvas11yRefChild;
  c->get_role = Canvas11yRole;
}

GType Canvas11yType() {
  static GType t = 0;
  if (!t) {
    GTypeQuery q;
    g_type_query(GTK_TYPE_WIDGET_ACCESSIBLE, &q);
    GTypeInfo info{};
    info.class_size = static_cast<guint16>(q.class_size);
    info.class_init = Canvas11yClassInit;
    info.instance_size = static_cast<guint16>(q.instance_size);
    t = g_type_register_static(GTK_TYPE_WIDGET_ACCESSIBLE, "TovamiCanvasAccessible", &info, GTypeFlags(0));
  }
  return t;
}

void CanvasClassInit(gpointer klass, gpointer) {
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), Canvas11yType());
}

GType CanvasType() {
  static GType t = 0;
  if (!t) {
    GTypeQuery q;
    g_type_query(GTK_TYPE_DRAWING_AREA, &q);
    GTypeInfo info{};
    info.class_size = static_cast<guint16>(q.class_size);
    info.class_init = CanvasClassInit;
    info.instance_size = static_cast<guint16>(sizeof(Canvas));
    t = g_type_register_static(GTK_TYPE_DRAWING_AREA, "TovamiCanvas", &info, GTypeFlags(0));
  }
  return t;
}

// ---------------------------------------------------------------------------------------------
// Input

Key KeyOf(const GdkEventKey* e) {
  const bool ctrl = (e->state & GDK_CONTROL_MASK) != 0;
  if (ctrl) {
    switch (gdk_keyval_to_lower(e->keyval)) {
      case GDK_KEY_a: return Key::SelectAll;
      case GDK_KEY_c: return Key::Copy;
      case GDK_KEY_x: return Key::Cut;
      case GDK_KEY_v: return Key::Paste;
      default: break;
    }
  }
  switch (e->keyval) {
    case GDK_KEY_Tab: return (e->state & GDK_SHIFT_MASK) ? Key::BackTab : Key::Tab;
    case GDK_KEY_ISO_Left_Tab: return Key::BackTab;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter: return Key::Enter;
    case GDK_KEY_space: return Key::Space;
    case GDK_KEY_Escape: return Key::Escape;
    case GDK_KEY_Up: return Key::Up;
    case GDK_KEY_Down: return Key::Down;
    case GDK_KEY_Left: return Key::Left;
    case GDK_KEY_Right: return Key::Right;
    case GDK_KEY_Home: return Key::Home;
    case GDK_KEY_End: return Key::End;
    case GDK_KEY_Page_Up: return Key::PageUp;
    case GDK_KEY_Page_Down: return Key::PageDown;
    case GDK_KEY_BackSpace: return Key::Backspace;
    case GDK_KEY_Delete: return Key::Delete;
    default: return Key::None;
  }
}

bool FocusedEditable(const GtkHost::Impl& h) {
  const ElementInfo* i = h.surface.Find(h.surface.Focused());
  return i && i->editable;
}

void Paste(GtkHost::Impl* h) {
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard*, const gchar* text, gpointer data) {
        auto* host = static_cast<GtkHost::Impl*>(data);
        if (text && host->alive) {
          host->surface.InsertText(text);
          host->Redraw();
        }
      },
      h);
}

// Shift with a caret key extends an input's selection.
Key Extending(Key k) {
  switch (k) {
    case Key::Left: return Key::SelectLeft;
    case Key::Right: return Key::SelectRight;
    case Key::Home: return Key::SelectHome;
    case Key::End: return Key::SelectEnd;
    default: return k;
  }
}

gboolean OnKeyPress(GtkWidget*, GdkEventKey* e, gpointer data) {
  auto* h = static_cast<GtkHost::Impl*>(data);
  Key k = KeyOf(e);
  if ((e->state & GDK_SHIFT_MASK) && FocusedEditable(*h)) k = Extending(k);
  if (k == Key::Paste) {
    if (FocusedEditable(*h)) Paste(h);
    return TRUE;
  }
  if (FocusedEditable(*h) && k != Key::Tab && k != Key::BackTab && gtk_im_context_filter_keypress(h->im, e)) {
    h->Redraw();
    return TRUE;
  }
  if (k != Key::None) {
    h->surface.KeyPress(k);
  } else if (FocusedEditable(*h) && !(e->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK))) {
    const gunichar c = gdk_keyval_to_unicode(e->keyval);
    if (c && g_unichar_isprint(c)) {
      char buf[8] = {};
      g_unichar_to_utf8(c, buf);
      h->surface.InsertText(buf);
    }
  }
  h->Redraw();
  return TRUE;
}

gboolean OnKeyRelease(GtkWidget*, GdkEventKey* e, gpointer data) {
  auto* h = static_cast<GtkHost::Impl*>(data);
  return FocusedEditable(*h) && gtk_im_context_filter_keypress(h->im, e);
}

// A point of the drawing area, in pixels, as a point of the surface.
Point SurfacePoint(const GtkHost::Impl* h, double x, double y) {
  return {static_cast<float>(x) / h->scale, static_cast<float>(y) / h->scale};
}

gboolean OnButton(GtkWidget* w, GdkEventButton* e, gpointer data) {
  auto* h = static_cast<GtkHost::Impl*>(data);
  if (e->button != 1) return FALSE;
  const Point p = SurfacePoint(h, e->x, e->y);
  if (e->type == GDK_BUTTON_PRESS) {
    // A frameless window's band: the window manager (or GDK without one) moves the window.
    if (h->surface.MovesWindowAt(p) && h->window && GTK_IS_WINDOW(h->window)) {
      gtk_window_begin_move_drag(GTK_WINDOW(h->window), static_cast<gint>(e->button), static_cast<gint>(e->x_root),
                                 static_cast<gint>(e->y_root), e->time);
      return TRUE;
    }
    gtk_widget_grab_focus(w);
    h->press_at = p;
    h->surface.PointerDown(p);
  } else if (e->type == GDK_BUTTON_RELEASE) {
    h->surface.PointerUp(p);
  }
  h->Redraw();
  return TRUE;
}

gboolean OnMotion(GtkWidget* w, GdkEventMotion* e, gpointer data) {
  auto* h = static_cast<GtkHost::Impl*>(data);
  const Point p = SurfacePoint(h, e->x, e->y);
  // A pressed drag source starts a drag of its URIs once the pointer has moved a little.
  if ((e->state & GDK_BUTTON1_MASK) && h->dragging.empty()) {
    const ElementInfo* pressed = h->surface.Find(h->surface.Pressed());
    if (pressed && !pressed->drag_uris.empty() &&
        gtk_drag_check_threshold(w, static_cast<gint>(h->press_at.x * h->scale), static_cast<gint>(h->press_at.y * h->scale),
                                 static_cast<gint>(e->x), static_cast<gint>(e->y))) {
      h->dragging = pressed->drag_uris;
      GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
      gtk_target_list_add_uri_targets(targets, 0);
      gtk_drag_begin_with_coordinates(w, targets, GDK_ACTION_COPY, 1, reinterpret_cast<GdkEvent*>(e),
                                      static_cast<gint>(e->x), static_cast<gint>(e->y));
      gtk_target_list_unref(targets);
      h->surface.PointerUp({-1, -1});
    }
  }
  h->surface.PointerMove(p);
  h->Redraw();
  return FALSE;
}

gboolean OnLeave(GtkWidget*, GdkEventCrossing*, gpointer data) {
  auto* h = static_cast<GtkHost::Impl*>(data);
  h->surface.PointerLeave();
  h->Redraw();
  return FALSE;
}

gboolean OnScroll(GtkWidget*, GdkEventScroll* e, gpointer data) {
  auto* h = static_cast<GtkHost::Impl*>(data);
  double dy = 0;
  if (e->direction == GDK_SCROLL_UP) dy = -40;
  if (e->direction == GDK_SCROLL_DOWN) dy = 40;
  if (e->direction == GDK_SCROLL_SMOOTH) {
    double dx = 0;
    gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(e), &dx, &dy);
    dy *= 40;
  }
  h->surface.Scroll(SurfacePoint(h, e->x, e->y), static_cast<float>(dy));
  h->Redraw();
  return TRUE;
}

gboolean OnFocusIn(GtkWidget*, GdkEventFocus*, gpointer data) {
  gtk_im_context_focus_in(static_cast<GtkHost::Impl*>(data)->im);
  return FALSE;
}

gboolean OnFocusOut(GtkWidget*, GdkEventFocus*, gpointer data) {
  gtk_im_context_focus_out(static_cast<GtkHost::Impl*>(data)->im);
  return FALSE;
}

void OnCommit(GtkIMContext*, const gchar* text, gpointer data) {
  auto* h = static_cast<GtkHost::Impl*>(data);
  h->surface.InsertText(text);
  h->Redraw();
}

void OnPreedit(GtkIMContext* im, gpointer data) {
  auto* h = static_cast<GtkHost::Impl*>(data);
  gchar* text = nullptr;
  gtk_im_context_get_preedit_string(im, &text, nullptr, nullptr);
  h->surface.SetPreedit(text ? text : "");
  g_free(text);
  h->Redraw();
}

void OnDragData(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
  auto* h = static_cast<GtkHost::Impl*>(user);
  std::vector<gchar*> uris;
  for (auto& u : h->dragging) uris.push_back(u.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
}

void OnDragEnd(GtkWidget*, GdkDragContext*, gpointer user) { static_cast<GtkHost::Impl*>(user)->dragging.clear(); }

gboolean OnDragMotion(GtkWidget* w, GdkDragContext* context, gint x, gint y, guint time, gpointer user) {
  auto* h = static_cast<GtkHost::Impl*>(user);
  const std::uint64_t before = h->drop_hover;
  const bool offered = gtk_drag_dest_find_target(w, context, nullptr) != GDK_NONE;
  h->drop_hover = offered ? h->surface.DragOver(SurfacePoint(h, x, y)) : 0;
  if (!offered) h->surface.DragLeave();
  const bool takes = h->drop_hover != 0;
  gdk_drag_status(context, takes ? GDK_ACTION_COPY : static_cast<GdkDragAction>(0), time);
  if (h->drop_hover != before) {
    h->Redraw();
  }
  return TRUE;
}

void OnDragLeave(GtkWidget*, GdkDragContext*, guint, gpointer user) {
  auto* h = static_cast<GtkHost::Impl*>(user);
  h->surface.DragLeave();
  if (h->drop_hover) {
    h->drop_hover = 0;
    h->Redraw();
  }
}

gboolean OnDragDrop(GtkWidget* w, GdkDragContext* context, gint x, gint y, guint time, gpointer user) {
  auto* h = static_cast<GtkHost::Impl*>(user);
  const GdkAtom target = gtk_drag_dest_find_target(w, context, nullptr);
  if (target == GDK_NONE || h->surface.DragOver(SurfacePoint(h, x, y)) == 0) return FALSE;
  h->drop_at = SurfacePoint(h, x, y);
  gtk_drag_get_data(w, context, target, time);
  return TRUE;
}

void OnDragReceived(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time,
                    gpointer user) {
  auto* h = static_cast<GtkHost::Impl*>(user);
  Drop drop;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) drop.uris.emplace_back(*u);
    g_strfreev(uris);
  } else if (guchar* text = gtk_selection_data_get_text(data)) {
    drop.text = reinterpret_cast<const char*>(text);
    g_free(text);
  }
  const bool ok = (!drop.uris.empty() || !drop.text.empty()) && h->surface.DropAt(h->drop_at, std::move(drop));
  h->drop_hover = 0;
  gtk_drag_finish(context, ok ? TRUE : FALSE, FALSE, time);
  h->Redraw();
}

gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* h = static_cast<GtkHost::Impl*>(data);
  if (h->dirty) h->Build();
  h->last_paint.clear();
  if (cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr)) {
    if (list->status == CAIRO_STATUS_SUCCESS) {
      for (int i = 0; i < list->num_rectangles; ++i) {
        const cairo_rectangle_t& r = list->rectangles[i];
        h->last_paint.push_back({static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.width),
                              static_cast<float>(r.height)});
      }
    } else {
      double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
      h->last_paint.push_back({static_cast<float>(x0), static_cast<float>(y0), static_cast<float>(x1 - x0),
                            static_cast<float>(y1 - y0)});
    }
    cairo_rectangle_list_destroy(list);
  }
  if (h->shaped) {
    // The frame was painted once already, for its shape: show that painting.
    GtkAllocation a;
    gtk_widget_get_allocation(h->area, &a);
    if (a.width != h->shaped_w || a.height != h->shaped_h) h->Reshape();
    if (h->painted) {
      cairo_set_source_surface(cr, h->painted, 0, 0);
      cairo_paint(cr);
    }
  } else {
    h->surface.Draw(cr, h->scale);
  }
  ++h->draws;
  h->painted_once = true;
  return TRUE;
}

void OnRealize(GtkWidget* w, gpointer data) {
  auto* h = static_cast<GtkHost::Impl*>(data);
  gtk_im_context_set_client_window(h->im, gtk_widget_get_window(w));
}

void OnSettings(GObject*, GParamSpec*, gpointer data) {
  auto* h = static_cast<GtkHost::Impl*>(data);
  h->ApplyPreferences();
  h->Redraw();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The desktop portal's colour scheme and contrast, read without blocking the UI thread

namespace {

std::vector<GtkHost::Impl*>& Hosts() {
  static std::vector<GtkHost::Impl*> hosts;
  return hosts;
}

portal::Appearance& PortalAppearance() {
  static portal::Appearance appearance;
  return appearance;
}

// Started with the first host and kept for the program's life: every host follows it.
void WatchPortal() {
  static portal::AppearanceWatch* watch = portal::AppearanceWatch::OnThisLoop([](const portal::Appearance& a) {
    if (PortalAppearance() == a) return;
    PortalAppearance() = a;
    for (GtkHost::Impl* h : Hosts()) {
      h->ApplyPreferences();
      h->Redraw();
    }
  }).release();
  (void)watch;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Frames

void GtkHost::Impl::ApplyPreferences() {
  surface.SetPreferences(GtkPreferences());
  GtkSettings* settings = gtk_settings_get_default();
  gint dpi = 0;
  if (settings) g_object_get(settings, "gtk-xft-dpi", &dpi, nullptr);
  scale = dpi > 0 ? static_cast<float>(dpi) / 1024.0f / 96.0f : 1.0f;
}

void GtkHost::Impl::Schedule() {
  if (idle || !alive) return;
  idle = g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto* h = static_cast<Impl*>(data);
        h->idle = 0;
        if (h->dirty) h->Build();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

// Frames a window that has not shown yet may ask for to settle its layout.
constexpr int kLayoutFrames = 8;

bool GtkHost::Impl::Showing() const {
  if (!gtk_widget_get_mapped(area)) return false;
  GtkWidget* top = gtk_widget_get_toplevel(area);
  GdkWindow* w = top ? gtk_widget_get_window(top) : nullptr;
  // A window cut to what it draws has an empty shape while it draws nothing yet, and the X
  // server then calls it wholly covered; nothing else hides it, and the frames that make it
  // appear (a pill's entrance from transparent) must run.
  const bool self_hidden = shaped && (!shape || cairo_region_is_empty(shape));
  if (!w || !gdk_window_is_visible(w) || (obscured && !self_hidden)) return false;
  return (gdk_window_get_state(w) & (GDK_WINDOW_STATE_WITHDRAWN | GDK_WINDOW_STATE_ICONIFIED)) == 0;
}

namespace {

// One animation frame a display refresh, for as long as frames are wanted at once.
gboolean OnTick(GtkWidget*, GdkFrameClock*, gpointer data) {
  auto* h = static_cast<GtkHost::Impl*>(data);
  if (!h->Showing()) {
    h->parked = true;
  } else {
    h->ticking = true;
    h->dirty = true;
    h->Build();
    h->ticking = false;
    if (h->animate && h->alive) return G_SOURCE_CONTINUE;
  }
  h->tick = 0;
  return G_SOURCE_REMOVE;
}

}  // namespace

bool GtkHost::Impl::Build() {
  building = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{building};
  dirty = false;
  GtkAllocation a;
  gtk_widget_get_allocation(area, &a);
  const GtkAllocation allocated = a;
  // Not shown yet: laid out at the size its window will show with, so that it can be sized
  // to its content before it appears.
  if (GtkWidget* parent = gtk_widget_get_parent(area);
      !gtk_widget_get_mapped(area) && parent && GTK_IS_WINDOW(parent)) {
    gtk_window_get_size(GTK_WINDOW(parent), &a.width, &a.height);
  }
  const double now = static_cast<double>(g_get_monotonic_time()) / 1e6;
  surface.Build(now, {static_cast<float>(a.width) / scale, static_cast<float>(a.height) / scale});
  ++frames;
  if (auto copied = surface.TakeCopied()) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), copied->c_str(), static_cast<gint>(copied->size()));
  }
  if (const ElementInfo* f = surface.Find(surface.Focused()); f && f->editable) {
    GdkRectangle r{static_cast<int>(f->bounds.x * scale), static_cast<int>(f->bounds.y * scale), 1,
                   static_cast<int>(f->bounds.h * scale)};
    gtk_im_context_set_cursor_location(im, &r);
  }
  SyncAccessibility();
  const Size size{static_cast<float>(a.width), static_cast<float>(a.height)};
  const std::uint64_t look = surface.Appearance(scale);
  const bool changed = force || !painted_once || look != appearance || size.w != appeared.w || size.h != appeared.h;
  const bool everything = force || !painted_once;
  force = false;
  appearance = look;
  appeared = size;
  if (shaped && (changed || allocated.width != shaped_w || allocated.height != shaped_h)) Reshape();
  // Taken on every frame, so that the next frame's damage is what differs from this one.
  const std::vector<Rect> damage = surface.TakeDamage();
  if (changed) {
    if (everything || shaped) {
      gtk_widget_queue_draw(area);
    } else {
      cairo_region_t* region = cairo_region_create();
      for (const Rect& r : damage) {
        const cairo_rectangle_int_t px{static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.w),
                                       static_cast<int>(r.h)};
        cairo_region_union_rectangle(region, &px);
      }
      if (!cairo_region_is_empty(region)) gtk_widget_queue_draw_region(area, region);
      cairo_region_destroy(region);
    }
  }

  // The next frame: at once on the frame clock, later on a timer, and neither while the window
  // does not show (it resumes when the window maps again).
  const std::optional<double> wanted = surface.FrameWanted();
  animate = wanted && *wanted <= 0;
  if (timer && (!wanted || animate)) {
    g_source_remove(timer);
    timer = 0;
  }
  if (tick && !animate && !ticking) {
    gtk_widget_remove_tick_callback(area, tick);
    tick = 0;
  }
  const bool showing = Showing();
  if (showing) {
    unshown_frames = 0;
    shown_once = true;
  }
  if (wanted && !showing && (shown_once || ++unshown_frames > kLayoutFrames)) {
    parked = true;
  } else if (animate && !showing) {
    // A window being laid out before it first shows has no frame clock yet.
    if (timer) g_source_remove(timer);
    timer = g_timeout_add(1, [](gpointer data) -> gboolean {
      auto* h = static_cast<Impl*>(data);
      h->timer = 0;
      h->Redraw();
      return G_SOURCE_REMOVE;
    }, this);
  } else if (animate) {
    if (!tick) tick = gtk_widget_add_tick_callback(area, OnTick, this, nullptr);
  } else if (wanted) {
    if (timer) g_source_remove(timer);
    const guint ms = static_cast<guint>(std::max(1.0, std::min(*wanted * 1000, 1e7)));
    timer = g_timeout_add(ms, [](gpointer data) -> gboolean {
      auto* h = static_cast<Impl*>(data);
      h->timer = 0;
      if (h->Showing()) {
        h->Redraw();
      } else {
        h->parked = true;
      }
      return G_SOURCE_REMOVE;
    }, this);
  }
  return changed;
}

namespace {

// A shaped window that draws nothing stays mapped (its next frame then shows at once), but to
// assistive technologies it is neither visible nor showing: GTK's window object reads those
// from the mapping alone, so its state set is narrowed for windows marked so.
constexpr const char* kDrawsNothing = "tovami-draws-nothing";
AtkStateSet* (*window_states)(AtkObject*) = nullptr;

AtkStateSet* WindowStates(AtkObject* object) {
  AtkStateSet* set = window_states(object);
  GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(object));
  if (set && widget && g_object_get_data(G_OBJECT(widget), kDrawsNothing)) {
    atk_state_set_remove_state(set, ATK_STATE_SHOWING);
    atk_state_set_remove_state(set, ATK_STATE_VISIBLE);
  }
  return set;
}

void MarkDrawsNothing(GtkWidget* top, bool nothing) {
  if (!GTK_IS_WINDOW(top)) return;
  static const bool narrowed = [] {
    auto* type = ATK_OBJECT_CLASS(g_type_class_ref(GTK_TYPE_WINDOW_ACCESSIBLE));
    window_states = type->ref_state_set;
    type->ref_state_set = WindowStates;
    return true;
  }();
  (void)narrowed;
  if ((g_object_get_data(G_OBJECT(top), kDrawsNothing) != nullptr) == nothing) return;
  g_object_set_data(G_OBJECT(top), kDrawsNothing, nothing ? GINT_TO_POINTER(1) : nullptr);
  AtkObject* object = gtk_widget_get_accessible(top);
  atk_object_notify_state_change(object, ATK_STATE_VISIBLE, !nothing);
  atk_object_notify_state_change(object, ATK_STATE_SHOWING, !nothing);
}

}  // namespace

// Without a compositor the window cannot be translucent: it keeps only the pixels that this
// frame draws at least half opaque, a hard-edged X SHAPE of the content.
void GtkHost::Impl::Reshape() {
  GtkAllocation a;
  gtk_widget_get_allocation(area, &a);
  shaped_w = a.width;
  shaped_h = a.height;
  const int factor = std::max(1, gtk_widget_get_scale_factor(area));
  if (painted) cairo_surface_destroy(painted);
  painted = nullptr;
  cairo_region_t* region = nullptr;
  if (a.width > 1 && a.height > 1) {
    painted = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, a.width * factor, a.height * factor);
    cairo_surface_set_device_scale(painted, factor, factor);
    cairo_t* cr = cairo_create(painted);
    surface.Draw(cr, scale);
    cairo_destroy(cr);
    cairo_surface_flush(painted);
    region = gdk_cairo_region_create_from_surface(painted);
    cairo_region_translate(region, a.x, a.y);
  } else {
    region = cairo_region_create();
  }
  MarkDrawsNothing(gtk_widget_get_toplevel(area), cairo_region_is_empty(region));
  if (shape && cairo_region_equal(shape, region)) {
    cairo_region_destroy(region);
    return;
  }
  // Drawing where it drew nothing, the window is no longer hidden by its own empty shape; until
  // the X server says whether other windows cover it, its frames go on.
  if ((!shape || cairo_region_is_empty(shape)) && !cairo_region_is_empty(region)) obscured = false;
  if (shape) cairo_region_destroy(shape);
  shape = region;
  gtk_widget_shape_combine_region(gtk_widget_get_toplevel(area), shape);
  // A new shape reaches the screen with a paint, also when it was cut during one.
  gtk_widget_queue_draw(area);
}

void GtkHost::Impl::SyncAccessibility() {
  // Which elements get an object, and under which object each one sits.
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> now_children;
  std::unordered_map<std::uint64_t, std::uint64_t> now_parent;
  std::unordered_set<std::uint64_t> keep;
  for (const ElementInfo& i : surface.Elements()) {
    if (i.key.empty() && i.role == Role::None) continue;
    std::uint64_t p = i.parent;
    while (p) {
      const ElementInfo* pi = surface.Find(p);
      if (!pi) {
        p = 0;
        break;
      }
      if (!pi->key.empty() || pi->role != Role::None) break;
      p = pi->parent;
    }
    now_parent[i.id] = p;
    now_children[p].push_back(i.id);
    keep.insert(i.id);
  }
  // Gone: announced and freed.
  std::vector<std::uint64_t> gone;
  for (const auto& [id, obj] : objects) {
    if (!keep.count(id)) gone.push_back(id);
  }
  for (std::uint64_t id : gone) {
    AtkObject* obj = objects[id];
    AtkObject* parent = ObjectOf(parent_of[id]);
    const auto& siblings = children[parent_of[id]];
    const auto at = std::find(siblings.begin(), siblings.end(), id);
    const gint index = at == siblings.end() ? -1 : static_cast<gint>(at - siblings.begin());
    objects.erase(id);
    reported.erase(id);
    reinterpret_cast<Element11y*>(obj)->host = nullptr;
    if (parent) g_signal_emit_by_name(parent, "children-changed::remove", index, obj);
    atk_object_notify_state_change(obj, ATK_STATE_DEFUNCT, TRUE);
    g_object_unref(obj);
  }
  // New objects.
  std::vector<std::uint64_t> added;
  for (const ElementInfo& i : surface.Elements()) {
    if (!keep.count(i.id) || objects.count(i.id)) continue;
    auto* obj = static_cast<AtkObject*>(g_object_new(ElementType(KindOf(i)), nullptr));
    auto* e = reinterpret_cast<Element11y*>(obj);
    e->host = this;
    e->id = i.id;
    atk_object_initialize(obj, nullptr);
    objects[i.id] = obj;
    added.push_back(i.id);
  }
  parent_of = std::move(now_parent);
  children = std::move(now_children);
  for (std::uint64_t id : added) {
    AtkObject* obj = objects[id];
    AtkObject* parent = ObjectOf(parent_of[id]);
    atk_object_set_parent(obj, parent);
    const auto& siblings = children[parent_of[id]];
    const gint index = static_cast<gint>(std::find(siblings.begin(), siblings.end(), id) - siblings.begin());
    if (parent) g_signal_emit_by_name(parent, "children-changed::add", index, obj);
  }
  // Changes of what was reported before.
  for (const ElementInfo& i : surface.Elements()) {
    auto obj = objects.find(i.id);
    if (obj == objects.end()) continue;
    auto before = reported.find(i.id);
    if (before != reported.end()) {
      const ElementInfo& b = before->second;
      AtkObject* o = obj->second;
      if (b.focused != i.focused) atk_object_notify_state_change(o, ATK_STATE_FOCUSED, i.focused);
      if (b.checked != i.checked) atk_object_notify_state_change(o, ATK_STATE_CHECKED, i.checked);
      if (b.selected != i.selected) atk_object_notify_state_change(o, ATK_STATE_SELECTED, i.selected);
      if (b.expanded != i.expanded) atk_object_notify_state_change(o, ATK_STATE_EXPANDED, i.expanded);
      if (b.enabled != i.enabled) {
        atk_object_notify_state_change(o, ATK_STATE_ENABLED, i.enabled);
        atk_object_notify_state_change(o, ATK_STATE_SENSITIVE, i.enabled);
      }
      if (b.name != i.name || b.text != i.text) g_object_notify(G_OBJECT(o), "accessible-name");
      if (b.description != i.description) g_object_notify(G_OBJECT(o), "accessible-description");
      if (b.text != i.text && i.editable) g_signal_emit_by_name(o, "text-changed::insert", 0, 0);
      if (b.value != i.value) g_object_notify(G_OBJECT(o), "accessible-value");
    } else if (i.focused) {
      atk_object_notify_state_change(obj->second, ATK_STATE_FOCUSED, TRUE);
    }
    reported[i.id] = i;
  }
  // Announcements go out through a polite live notification under the drawing area.
  for (const std::string& text : surface.Announcements()) {
    const bool fresh = announcer == nullptr;
    if (fresh) {
      announcer = static_cast<AtkObject*>(g_object_new(ATK_TYPE_OBJECT, nullptr));
      atk_object_initialize(announcer, nullptr);
      atk_object_set_role(announcer, ATK_ROLE_NOTIFICATION);
      atk_object_set_parent(announcer, Canvas());
    }
    atk_object_set_name(announcer, text.c_str());
    if (fresh) {
      auto it = children.find(0);
      const gint index = it == children.end() ? 0 : static_cast<gint>(it->second.size());
      g_signal_emit_by_name(Canvas(), "children-changed::add", index, announcer);
    }
    g_signal_emit_by_name(announcer, "visible-data-changed");
  }
}

// ---------------------------------------------------------------------------------------------
// Host

bool InitGtk() {
  static const bool ok = [] {
    setenv("GDK_BACKEND", "x11", 1);
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  return ok;
}

SystemPreferences GtkPreferences() {
  SystemPreferences p;
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return p;
  gboolean dark = FALSE, animations = TRUE;
  gchar* theme = nullptr;
  g_object_get(s, "gtk-application-prefer-dark-theme", &dark, "gtk-enable-animations", &animations,
               "gtk-theme-name", &theme, nullptr);
  const std::string name = theme ? theme : "";
  g_free(theme);
  p.dark = dark || name.find("-dark") != std::string::npos || name.find("Dark") != std::string::npos ||
           PortalAppearance().dark;
  p.high_contrast = name.find("HighContrast") != std::string::npos || PortalAppearance().highContrast;
  p.reduced_motion = !animations;
  return p;
}

GtkHost::GtkHost(View view) : impl_(std::make_unique<Impl>(std::move(view))) {
  Impl& h = *impl_;
  h.area = GTK_WIDGET(g_object_new(CanvasType(), nullptr));
  g_object_ref_sink(h.area);
  reinterpret_cast<Canvas*>(h.area)->host = &h;
  gtk_widget_set_can_focus(h.area, TRUE);
  gtk_widget_add_events(h.area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                    GDK_LEAVE_NOTIFY_MASK | GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK |
                                    GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK |
                                    GDK_VISIBILITY_NOTIFY_MASK);
  h.im = gtk_im_multicontext_new();
  g_signal_connect(h.im, "commit", G_CALLBACK(OnCommit), &h);
  g_signal_connect(h.im, "preedit-changed", G_CALLBACK(OnPreedit), &h);
  g_signal_connect(h.area, "draw", G_CALLBACK(OnDraw), &h);
  g_signal_connect(h.area, "realize", G_CALLBACK(OnRealize), &h);
  g_signal_connect(h.area, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<Impl*>(data)->Resume(); }), &h);
  g_signal_connect(h.area, "unmap", G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<Impl*>(data)->Park(); }), &h);
  // Without a compositor the X server tells when other windows cover this one wholly: its
  // animation frames wait until part of it shows again. (With one it always says "shown".)
  g_signal_connect(h.area, "visibility-notify-event", G_CALLBACK(+[](GtkWidget*, GdkEvent* e, gpointer data) -> gboolean {
    auto* host = static_cast<Impl*>(data);
    host->obscured = e->visibility.state == GDK_VISIBILITY_FULLY_OBSCURED;
    host->Resume();
    return FALSE;
  }), &h);
  g_signal_connect(h.area, "key-press-event", G_CALLBACK(OnKeyPress), &h);
  g_signal_connect(h.area, "key-release-event", G_CALLBACK(OnKeyRelease), &h);
  g_signal_connect(h.area, "button-press-event", G_CALLBACK(OnButton), &h);
  g_signal_connect(h.area, "button-release-event", G_CALLBACK(OnButton), &h);
  g_signal_connect(h.area, "motion-notify-event", G_CALLBACK(OnMotion), &h);
  g_signal_connect(h.area, "leave-notify-event", G_CALLBACK(OnLeave), &h);
  g_signal_connect(h.area, "scroll-event", G_CALLBACK(OnScroll), &h);
  g_signal_connect(h.area, "focus-in-event", G_CALLBACK(OnFocusIn), &h);
  g_signal_connect(h.area, "focus-out-event", G_CALLBACK(OnFocusOut), &h);
  g_signal_connect(h.area, "drag-data-get", G_CALLBACK(OnDragData), &h);
  g_signal_connect(h.area, "drag-end", G_CALLBACK(OnDragEnd), &h);
  // Drops: URIs first, then text; the element under the pointer decides (drag-motion).
  GtkTargetList* drops = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(drops, 0);
  gtk_target_list_add_text_targets(drops, 0);
  gtk_drag_dest_set(h.area, static_cast<GtkDestDefaults>(0), nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_dest_set_target_list(h.area, drops);
  gtk_target_list_unref(drops);
  g_signal_connect(h.area, "drag-motion", G_CALLBACK(OnDragMotion), &h);
  g_signal_connect(h.area, "drag-leave", G_CALLBACK(OnDragLeave), &h);
  g_signal_connect(h.area, "drag-drop", G_CALLBACK(OnDragDrop), &h);
  g_signal_connect(h.area, "drag-data-received", G_CALLBACK(OnDragReceived), &h);
  if (GtkSettings* s = gtk_settings_get_default()) {
    for (const char* prop : {"notify::gtk-application-prefer-dark-theme", "notify::gtk-theme-name",
                             "notify::gtk-enable-animations", "notify::gtk-xft-dpi"}) {
      g_signal_connect(s, prop, G_CALLBACK(OnSettings), &h);
    }
  }
  h.ApplyPreferences();
  Hosts().push_back(&h);
  WatchPortal();
}

void GtkHost::Impl::Watch(GtkWidget* top) {
  if (!top || !GTK_IS_WINDOW(top) || watched == top) return;
  watched = top;
  g_object_add_weak_pointer(G_OBJECT(watched), reinterpret_cast<gpointer*>(&watched));
  auto resume = +[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
    static_cast<Impl*>(data)->Resume();
    return FALSE;
  };
  g_signal_connect_after(top, "map-event", G_CALLBACK(resume), this);
  g_signal_connect_after(top, "window-state-event", G_CALLBACK(resume), this);
}

std::unique_ptr<GtkHost> GtkHost::Attach(void* container, View view) {
  if (!InitGtk() || !container) return nullptr;
  std::unique_ptr<GtkHost> host(new GtkHost(std::move(view)));
  GtkWidget* parent = GTK_WIDGET(container);
  gtk_container_add(GTK_CONTAINER(parent), host->impl_->area);
  host->impl_->window = gtk_widget_get_toplevel(parent);
  host->impl_->Watch(host->impl_->window);
  gtk_widget_show(host->impl_->area);
  host->Redraw();
  return host;
}

std::unique_ptr<GtkHost> GtkHost::Window(const std::string& title, int width, int height, View view) {
  if (!InitGtk()) return nullptr;
  std::unique_ptr<GtkHost> host(new GtkHost(std::move(view)));
  Impl& h = *host->impl_;
  h.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  h.own_window = true;
  gtk_window_set_title(GTK_WINDOW(h.window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(h.window), static_cast<int>(width * h.scale), static_cast<int>(height * h.scale));
  gtk_container_add(GTK_CONTAINER(h.window), h.area);
  h.Watch(h.window);
  gtk_widget_show_all(h.window);
  gtk_widget_grab_focus(h.area);
  host->Redraw();
  return host;
}

GtkHost::~GtkHost() {
  Impl& h = *impl_;
  h.alive = false;
  Hosts().erase(std::remove(Hosts().begin(), Hosts().end(), &h), Hosts().end());
  if (h.idle) g_source_remove(h.idle);
  if (h.timer) g_source_remove(h.timer);
  if (h.tick) gtk_widget_remove_tick_callback(h.area, h.tick);
  if (h.watched) {
    g_signal_handlers_disconnect_by_data(h.watched, &h);
    g_object_remove_weak_pointer(G_OBJECT(h.watched), reinterpret_cast<gpointer*>(&h.watched));
  }
  if (GtkSettings* s = gtk_settings_get_default()) g_signal_handlers_disconnect_by_data(s, &h);
  for (auto& [id, obj] : h.objects) {
    reinterpret_cast<Element11y*>(obj)->host = nullptr;
    g_object_unref(obj);
  }
  if (h.announcer) g_object_unref(h.announcer);
  if (h.shape) cairo_region_destroy(h.shape);
  if (h.painted) cairo_surface_destroy(h.painted);
  g_signal_handlers_disconnect_by_data(h.area, &h);
  reinterpret_cast<Canvas*>(h.area)->host = nullptr;
  gtk_im_context_set_client_window(h.im, nullptr);
  g_object_unref(h.im);
  if (h.own_window) {
    gtk_widget_destroy(h.window);
  } else if (GtkWidget* parent = gtk_widget_get_parent(h.area)) {
    gtk_container_remove(GTK_CONTAINER(parent), h.area);
  }
  g_object_unref(h.area);
}

Surface& GtkHost::Surface() { return impl_->surface; }
void* GtkHost::Widget() const { return impl_->area; }
void* GtkHost::Window() const { return impl_->window; }
float GtkHost::Scale() const { return impl_->scale; }
std::uint64_t GtkHost::Frames() const { return impl_->frames; }
bool GtkHost::Building() const { return impl_->building; }
std::uint64_t GtkHost::Draws() const { return impl_->draws; }
void GtkHost::Redraw() { impl_->Redraw(true); }
void GtkHost::Refresh() { impl_->Redraw(); }
const std::vector<Rect>& GtkHost::LastPaint() const { return impl_->last_paint; }
bool GtkHost::FramePending() const { return impl_->idle || impl_->timer || impl_->tick; }
void* GtkHost::Accessible(std::uint64_t id) const { return impl_->ObjectOf(id); }
void GtkHost::ShapeByAlpha() {
  Impl& h = *impl_;
  if (h.shaped) return;
  h.shaped = true;
  h.surface.SetCutToShape(true);
  // A shape made for another size would hide what the new size shows: build again.
  g_signal_connect(h.area, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle* a, gpointer data) {
                     auto* host = static_cast<Impl*>(data);
                     if (a->width == host->shaped_w && a->height == host->shaped_h) return;
                     host->Redraw();
                   }),
                   &h);
  Redraw();
}

}  // namespace tovami::platform::ui
