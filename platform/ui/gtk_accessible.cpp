// The accessible objects of the GTK host's elements: one ATK object per element with a key or a
// role, of a type by what it holds (text, editable text, a value, selectable children), and the
// sync after each frame that adds, removes and announces them.
#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/ui/gtk_host_impl.h"
#include "platform/ui/node.h"

namespace tovami::platform::ui {

// ---------------------------------------------------------------------------------------------
// Accessible objects of elements

namespace {

// The ATK class struct has to be the first member, because GObject treats a pointer to this struct
// as a pointer to its parent class. Nothing is added to it, so all element types share this one
// layout and its size.
struct Element11yClass {
  AtkObjectClass parent_class;
};

// Each kind indexes the type cache and the name table in ElementType, so the order here must match
// the order of the names there. kKinds is the number of kinds, not a kind itself.
enum Kind11y { kPlain, kTextual, kEditable, kValued, kSelecting, kKinds };

GType ElementType(Kind11y kind);

// Works for AtkObject and for every interface pointer (AtkText, AtkValue and so on), since GObject
// interfaces are cast from the same instance pointer. The result is null once the sync has dropped
// the element while a client still holds a reference to the object, so callers test it.
GtkHost::Impl* HostOf(gpointer obj) { return reinterpret_cast<Element11y*>(obj)->host; }
std::uint64_t IdOf(gpointer obj) { return reinterpret_cast<Element11y*>(obj)->id; }

// The element is looked up again on every call, so the object holds no copy of its state that
// could go stale. Null means the element is gone, and each caller then answers with a neutral
// value.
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
  // Reached for elements with no specific role, including Group: one with its own text reads as a
  // label, one without as a panel.
  return i.text.empty() ? ATK_ROLE_PANEL : ATK_ROLE_LABEL;
}

// The first match wins, so the order decides the interfaces an object offers. An editable element
// that also has a value becomes kEditable, and a list with text of its own becomes kSelecting and
// offers no AtkText. The value test asks whether there is one, so a slider standing at 0 still
// counts as valued.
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
  // The text of an editable element is its content, which is reported through AtkText. Using it as
  // the name would make the name change with every keystroke.
  if (i.editable) return "";
  if (!i.text.empty()) return i.text;
  const bool container = i.role == Role::None || i.role == Role::Group || i.role == Role::ScrollPane;
  std::string out;
  // Each element with text climbs its chain of parents to see whether this element is among them,
  // and the order of Elements() sets the order of the words. With the texts "Save" and "Ctrl+S"
  // inside, a button is named "Save Ctrl+S" and a panel just "Save". Every request walks the whole
  // surface.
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

// The returned pointer belongs to the object. The next request for the name replaces the stored
// string and frees the old one, so a caller that needs it longer must copy it.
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

// Answers from the map of the last sync, not from the element tree, because parents without an
// accessible object are skipped there. Id 0 stands for the top level, and an element missing from
// the map is treated as sitting there.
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

// The caller receives a reference of its own and must release it, as ATK expects of ref_child. An
// index out of range gives null.
AtkObject* ElementRefChild(AtkObject* obj, gint i) {
  GtkHost::Impl* h = HostOf(obj);
  const std::uint64_t id = h ? ChildAt(*h, obj, i) : 0;
  AtkObject* child = id ? h->ObjectOf(id) : nullptr;
  return child ? ATK_OBJECT(g_object_ref(child)) : nullptr;
}

// The position in the same child list that ElementRefChild reads, so the two agree: the child
// returned for index 2 reports 2. It is -1 when the element is gone or not listed.
gint ElementIndexInParent(AtkObject* obj) {
  GtkHost::Impl* h = HostOf(obj);
  if (!h) return -1;
  auto p = h->parent_of.find(IdOf(obj));
  auto it = h->children.find(p == h->parent_of.end() ? 0 : p->second);
  if (it == h->children.end()) return -1;
  auto at = std::find(it->second.begin(), it->second.end(), IdOf(obj));
  return at == it->second.end() ? -1 : static_cast<gint>(at - it->second.begin());
}

// Builds a new set on each call, and the caller owns it. A removed element reports DEFUNCT and
// nothing else, so clients know to let go of it.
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
    // A switch is exposed as a toggle button, whose on state is PRESSED; it gets CHECKED as well,
    // which is the state the sync announces when it flips. Check boxes and radio buttons get
    // CHECKED alone.
    if (i->checked) atk_state_set_add_state(set, i->role == Role::Switch ? ATK_STATE_PRESSED : ATK_STATE_CHECKED);
    if (i->checked && i->role == Role::Switch) atk_state_set_add_state(set, ATK_STATE_CHECKED);
  }
  // A selected element is also marked selectable whatever its role. An unselected one is marked so
  // only when its role is that of an item in a list, tab row or menu.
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

// The list, its entries and their strings are all allocated with GLib, because the caller takes
// the set over and frees it with atk_attribute_set_free. The toolkit entry is present even for a
// removed element; the others need its info.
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

// Runs once for each registered element type. All kinds share these overrides and differ only in
// the interfaces that ElementType adds.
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
  // For any other coordinate type both offsets stay 0, which leaves the result relative to the
  // drawing area.
  gint ox = 0, oy = 0;
  if (type == ATK_XY_SCREEN) {
    gdk_window_get_origin(gtk_widget_get_window(host.area), &ox, &oy);
  } else if (type == ATK_XY_WINDOW) {
    gtk_widget_translate_coordinates(host.area, gtk_widget_get_toplevel(host.area), 0, 0, &ox, &oy);
  }
  // Surface units become pixels through the scale before the origin is added. With a scale of 2
  // and an origin of 100, an x of 10.25 becomes 20.5, rounds to 21 and is reported as 121.
  // Position and size are rounded separately.
  const float s = host.scale;
  *x = ox + static_cast<gint>(std::lround(r.x * s));
  *y = oy + static_cast<gint>(std::lround(r.y * s));
  *w = static_cast<gint>(std::lround(r.w * s));
  *h = static_cast<gint>(std::lround(r.h * s));
}

// The outputs are zeroed first, so a client reads an empty rectangle when the element is gone. The
// area must be realized before Extents runs, since the screen origin comes from its GdkWindow.
void ComponentExtents(AtkComponent* component, gint* x, gint* y, gint* w, gint* h, AtkCoordType type) {
  *x = *y = *w = *h = 0;
  const ElementInfo* i = InfoOf(component);
  GtkHost::Impl* host = HostOf(component);
  if (!i || !host || !gtk_widget_get_realized(host->area)) return;
  Extents(*host, i->bounds, type, x, y, w, h);
}

// Focus has two levels: the drawing area takes the keyboard focus from GTK, and the surface then
// moves its own focus to the element. The result is that of the second step.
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
// Index 0 is the only action. The call goes through the surface's Activate, and a redraw is
// requested whether or not the element accepted it.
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

// Offsets count characters, not bytes, and a negative end means the end of the text. The end is
// clamped before the start, so the start can be held against a valid end: for "héllo", 3 to 99
// becomes 3 to 5 and gives "lo", while 7 to 2 becomes 2 to 2 and gives an empty string. The caller
// frees the result.
gchar* TextGet(AtkText* text, gint start, gint end) {
  const std::string s = TextOf(text);
  const glong n = g_utf8_strlen(s.c_str(), -1);
  if (end < 0 || end > n) end = static_cast<gint>(n);
  if (start < 0) start = 0;
  if (start > end) start = end;
  return g_utf8_substring(s.c_str(), start, end);
}

gint TextCount(AtkText* text) { return static_cast<gint>(g_utf8_strlen(TextOf(text).c_str(), -1)); }

// A negative caret means there is none, and is reported as 0.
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
  // At the end of the text this gives the empty range {n, n}, since there is no character to
  // cover.
  if (granularity == ATK_TEXT_GRANULARITY_CHAR) return {offset, std::min(n, offset + 1)};
  // Starts of units, ascending, always with 0.
  std::vector<gint> starts{0};
  if (granularity == ATK_TEXT_GRANULARITY_WORD || granularity == ATK_TEXT_GRANULARITY_SENTENCE) {
    // Pango describes the positions between characters, so a text of n characters needs n + 1
    // entries.
    std::vector<PangoLogAttr> attrs(static_cast<std::size_t>(n) + 1);
    pango_get_log_attrs(s.c_str(), static_cast<int>(s.size()), -1, pango_language_get_default(), attrs.data(), n + 1);
    // Position 0 is already in the list, and a start at n would only add an empty unit. "One two"
    // has word starts 0 and 4, so offsets 0 to 3 give [0, 4), the space included, and offset 5
    // gives [4, 7).
    for (gint i = 1; i < n; ++i) {
      const PangoLogAttr& a = attrs[static_cast<std::size_t>(i)];
      if (granularity == ATK_TEXT_GRANULARITY_WORD ? a.is_word_start : a.is_sentence_start) starts.push_back(i);
    }
  } else if (granularity == ATK_TEXT_GRANULARITY_LINE) {
    GtkHost::Impl* host = HostOf(text);
    // Lines come from the surface's layout, so wrapped lines count too. Unlike the other units, a
    // line may start at n itself, which lets an offset at the end of the text fall on an empty
    // last line. Without a host the whole text is one line.
    for (const auto& [from, to] : host ? host->surface.TextLines(IdOf(text)) : std::vector<std::pair<int, int>>{}) {
      if (from > 0 && from <= n) starts.push_back(from);
    }
  } else {  // paragraphs end at line breaks
    gint i = 0;
    for (const char* p = s.c_str(); *p; p = g_utf8_next_char(p), ++i) {
      // The line break belongs to the paragraph it ends: "ab\ncd" gives [0, 3) and [3, 5). A break
      // at the very end opens no further paragraph. Comparing single bytes works because an ASCII
      // byte never occurs inside a longer UTF-8 sequence.
      if (*p == '\n' && i + 1 < n) starts.push_back(i + 1);
    }
  }
  gint from = 0, to = n;
  // The last start at or before the offset wins, which relies on the starts being in ascending
  // order.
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

// The START and END forms of a boundary share one granularity, so both give units that run from
// one start to the next. Boundaries not listed fall back to lines.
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
  // The neighbour is found by asking for the unit that holds the character just before this one,
  // or the first one after it. In "One two six", offset 5 lies in [4, 8); before it, offset 3
  // gives [0, 4), and after it, offset 8 gives [8, 11). At either edge of the text the result is
  // an empty range at 0 or n.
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

// The rectangle stays zero when the area is not realized or the surface has no bounds for that
// offset.
void TextCharExtents(AtkText* text, gint offset, gint* x, gint* y, gint* w, gint* h, AtkCoordType type) {
  *x = *y = *w = *h = 0;
  GtkHost::Impl* host = HostOf(text);
  if (!host || !gtk_widget_get_realized(host->area)) return;
  if (const auto r = host->surface.CharacterBounds(IdOf(text), offset)) Extents(*host, *r, type, x, y, w, h);
}

// An element has at most one selection, and an empty range counts as none. TextSelection applies
// the same test, so it gives text for index 0 exactly when this reports 1.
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
  // An assistive call may arrive while a frame is being built, and Build must not be entered again
  // from inside itself. In that case, or before the area is realized, only the redraw request
  // remains.
  if (!host->building && gtk_widget_get_realized(host->area)) host->Build();
  host->Redraw();
}

// Null contents clear the field. The frame is rebuilt only when the surface accepts the text.
void EditSetContents(AtkEditableText* text, const gchar* contents) {
  if (HostOf(text) && HostOf(text)->surface.SetInputText(IdOf(text), contents ? contents : "")) Edited(text);
}

// The length counts bytes, with a negative one meaning a zero-terminated string, while the
// position counts characters. Inserting "é" with length 2 at position 3 therefore moves the
// position to 4, not 5. The position is left alone when the surface refuses the insertion.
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
  // A negative end means up to the end of the text, so the length has to be read before anything
  // is deleted.
  if (end < 0) end = TextCount(reinterpret_cast<AtkText*>(text));
  if (HostOf(text)->surface.DeleteInputText(IdOf(text), static_cast<std::size_t>(std::max(0, start)),
                                            static_cast<std::size_t>(std::max(0, end)))) {
    Edited(text);
  }
}

// What a paste needs once the clipboard answers, which happens after EditPaste has returned. The
// element is kept by id, not by its accessible object, so the job holds no reference to that
// object.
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
        // GTK passes null when the clipboard holds no text or the request fails. The job is
        // deleted on every path, because the callback runs once per request.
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

// A missing element or value reads as 0; the minimum and maximum below follow the same rule.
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
// The caller owns the new range. A bound the element does not state is given as 0.
AtkRange* ValueRange(AtkValue* value) {
  const ElementInfo* i = InfoOf(value);
  return atk_range_new(i && i->min ? *i->min : 0, i && i->max ? *i->max : 0, nullptr);
}

void ValueAssign(AtkValue* value, gdouble v) {
  GtkHost::Impl* host = HostOf(value);
  if (host && host->surface.SetElementValue(IdOf(value), v)) Edited(value);
}
// The older call, which reports whether the value was taken. Only a GValue holding a double is
// accepted, so one holding an integer returns FALSE and changes nothing.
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
// The index counts selected children only, while the calls below take an index among all children.
// If only the third of three is selected, SelectionRef finds it at 0 and SelectionIsSelected at 2.
// A non-empty list implies a host, so it needs no further test.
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
// Selecting a child means activating it, just as its own click action does, and the result tells
// whether the surface accepted that.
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

// Registers a type the first time its kind is needed and returns the cached one afterwards, since
// GObject refuses a second static type of the same name. The interfaces are added before the type
// is returned, so no instance can exist without them.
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

}  // namespace

// Works in a fixed order: the new tree is built on the side, removals are announced against the
// old maps, new objects are created, the maps are swapped, and additions are announced against the
// new maps. State changes and announcements come last, when the tree clients see is complete.
void GtkHost::Impl::SyncAccessibility() {
  // Which elements get an object, and under which object each one sits.
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> now_children;
  std::unordered_map<std::uint64_t, std::uint64_t> now_parent;
  std::unordered_set<std::uint64_t> keep;
  for (const ElementInfo& i : surface.Elements()) {
    // Elements with neither a key nor a role get no object, and their children move up to the
    // nearest ancestor that has one. If 1 has a key, 2 inside it is plain and 3 inside that is a
    // button, then 3 is listed under 1. A chain that ends without such an ancestor leads to 0, the
    // top level.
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
    // The maps still describe the previous frame here, so the index is the one clients knew the
    // child by.
    const auto& siblings = children[parent_of[id]];
    const auto at = std::find(siblings.begin(), siblings.end(), id);
    const gint index = at == siblings.end() ? -1 : static_cast<gint>(at - siblings.begin());
    objects.erase(id);
    reported.erase(id);
    // Clients may keep the object alive beyond this point, so it is cut off before any signal goes
    // out; handlers that query it then find it defunct. The map's own reference is dropped last,
    // which keeps the object valid through both signals.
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
    // Host and id must be set before the object is announced, because every query starts from
    // them. The reference from g_object_new is held by the objects map until the element goes.
    e->host = this;
    e->id = i.id;
    atk_object_initialize(obj, nullptr);
    objects[i.id] = obj;
    added.push_back(i.id);
  }
  parent_of = std::move(now_parent);
  children = std::move(now_children);
  // A separate pass, because a parent may have been created in this same sync. By now all objects
  // exist and the maps are the new ones, so parents and indexes resolve whatever the creation
  // order.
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
    // Each element is compared with the copy kept from the last sync, and only differences are
    // signalled. An element seen for the first time has nothing to compare with, so only its focus
    // is announced.
    if (before != reported.end()) {
      const ElementInfo& b = before->second;
      AtkObject* o = obj->second;
      if (b.focused != i.focused) atk_object_notify_state_change(o, ATK_STATE_FOCUSED, i.focused);
      if (b.checked != i.checked) atk_object_notify_state_change(o, ATK_STATE_CHECKED, i.checked);
      if (b.selected != i.selected) atk_object_notify_state_change(o, ATK_STATE_SELECTED, i.selected);
      if (b.expanded != i.expanded) atk_object_notify_state_change(o, ATK_STATE_EXPANDED, i.expanded);
      if (b.enabled != i.enabled) {
        // One flag stands for two ATK states, just as in ElementRefStateSet, so both are announced
        // together.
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
    // A single object serves all announcements; it is created with the first one and reused from
    // then on.
    const bool fresh = announcer == nullptr;
    if (fresh) {
      announcer = static_cast<AtkObject*>(g_object_new(ATK_TYPE_OBJECT, nullptr));
      atk_object_initialize(announcer, nullptr);
      atk_object_set_role(announcer, ATK_ROLE_NOTIFICATION);
      atk_object_set_parent(announcer, Canvas());
    }
    atk_object_set_name(announcer, text.c_str());
    // The object is attached only after its text is set, so a client that reacts to the new child
    // already finds the words. It is placed after the real top-level children: with three of them
    // its index is 3.
    if (fresh) {
      auto it = children.find(0);
      const gint index = it == children.end() ? 0 : static_cast<gint>(it->second.size());
      g_signal_emit_by_name(Canvas(), "children-changed::add", index, announcer);
    }
    // Sent for every announcement, so a text that repeats the previous one is still signalled.
    g_signal_emit_by_name(announcer, "visible-data-changed");
  }
}

}  // namespace tovami::platform::ui
