// An AT-SPI client for the toolkit's tests, run as a child process: finds the application of
// a process id and lists its accessible tree, or acts on the first element of a name.
//   tovami_atspi_probe dump PID
//   tovami_atspi_probe click PID NAME
//   tovami_atspi_probe text PID NAME
//   tovami_atspi_probe insert PID NAME POSITION TEXT
#include <atspi/atspi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Each run serves one command: main waits for the application through FindApp, then either hands
// its tree to Dump or looks up one element through Named and acts on it in the branch of the verb.
// Each step polls, because the other process starts up and draws on its own schedule. Objects
// fetched from the library are references the caller holds, which is why the tree walks release
// children as they go, and Str takes over and frees the strings it is given. Results go to
// standard output, and the exit status is 0 for done, 1 for something not found or refused and 2
// for unusable arguments.
std::string Str(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// Goes through the desktop's children afresh every round and hands back a reference the caller
// owns, or null after 20 seconds. The steady clock keeps the wait unaffected by changes to the
// system time.
AtspiAccessible* FindApp(int pid) {
  // The application registers with the registry shortly after it starts: wait for it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    const gint n = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint i = 0; i < n; ++i) {
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
      // An application may go away between the count and the fetch, so an empty slot is passed
      // over.
      if (!app) continue;
      if (static_cast<int>(atspi_accessible_get_process_id(app, nullptr)) == pid) {
        // Only the desktop is released here: the reference to the application passes to the
        // caller.
        g_object_unref(desktop);
        return app;
      }
      g_object_unref(app);
    }
    g_object_unref(desktop);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

// Joins the names of the states that are set, in the order of the table below: an element that is
// focused and enabled gives "enabled,focused". With none of them set the result is empty, not a
// dash.
std::string States(AtspiAccessible* a) {
  AtspiStateSet* set = atspi_accessible_get_state_set(a);
  std::string out;
  const struct {
    AtspiStateType s;
    const char* name;
  } names[] = {{ATSPI_STATE_ENABLED, "enabled"},   {ATSPI_STATE_FOCUSED, "focused"},   {ATSPI_STATE_CHECKED, "checked"},
               {ATSPI_STATE_SELECTED, "selected"}, {ATSPI_STATE_EXPANDED, "expanded"}, {ATSPI_STATE_EDITABLE, "editable"},
               {ATSPI_STATE_FOCUSABLE, "focusable"}};
  for (const auto& n : names) {
    if (atspi_state_set_contains(set, n.s)) out += std::string(out.empty() ? "" : ",") + n.name;
  }
  g_object_unref(set);
  return out;
}

// Depth first, testing an element before its children, so a parent wins over a descendant of the
// same name. The match is exact, and the result carries a reference of its own.
AtspiAccessible* Named(AtspiAccessible* a, const std::string& name) {
  // The extra reference is needed because the calling level releases its child before it returns
  // the hit, and the two may be the same object.
  if (Str(atspi_accessible_get_name(a, nullptr)) == name) return static_cast<AtspiAccessible*>(g_object_ref(a));
  const gint n = atspi_accessible_get_child_count(a, nullptr);
  for (gint i = 0; i < n; ++i) {
    AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, nullptr);
    if (!c) continue;
    AtspiAccessible* hit = Named(c, name);
    g_object_unref(c);
    if (hit) return hit;
  }
  return nullptr;
}

// Prints one line of seven tab-separated columns, then the children one level deeper: depth, role,
// name, extents, states, text, actions.
void Dump(AtspiAccessible* a, int depth) {
  // Four dashes keep the column at four parts when the element has no extents to give.
  std::string extents = "- - - -";
  if (AtspiComponent* c = atspi_accessible_get_component_iface(a)) {
    if (AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
      extents = std::to_string(r->x) + " " + std::to_string(r->y) + " " + std::to_string(r->width) + " " +
                std::to_string(r->height);
      g_free(r);
    }
    g_object_unref(c);
  }
  std::string text = "-";
  if (AtspiText* t = atspi_accessible_get_text_iface(a)) {
    // An end offset of -1 stands for the end of the text.
    text = Str(atspi_text_get_text(t, 0, -1, nullptr));
    g_object_unref(t);
  }
  std::string actions;
  if (AtspiAction* act = atspi_accessible_get_action_iface(a)) {
    const gint n = atspi_action_get_n_actions(act, nullptr);
    for (gint i = 0; i < n; ++i) actions += std::string(i ? "," : "") + Str(atspi_action_get_action_name(act, i, nullptr));
    g_object_unref(act);
  }
  // The temporary strings live until the end of the whole call, so the pointers from c_str() hold
  // while printf reads them.
  std::printf("%d\t%s\t%s\t%s\t%s\t%s\t%s\n", depth, Str(atspi_accessible_get_role_name(a, nullptr)).c_str(),
              Str(atspi_accessible_get_name(a, nullptr)).c_str(), extents.c_str(), States(a).c_str(), text.c_str(),
              actions.c_str());
  const gint n = atspi_accessible_get_child_count(a, nullptr);
  for (gint i = 0; i < n; ++i) {
    AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, nullptr);
    if (!c) continue;
    Dump(c, depth + 1);
    g_object_unref(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  atspi_init();
  const std::string verb = argv[1];
  AtspiAccessible* app = FindApp(std::atoi(argv[2]));
  if (!app) {
    std::fprintf(stderr, "no application of process %s\n", argv[2]);
    return 1;
  }
  // This verb takes no element name, so it is served before the check for a fourth argument.
  if (verb == "dump") {
    Dump(app, 0);
    return 0;
  }
  if (argc < 4) return 2;
  AtspiAccessible* el = nullptr;
  // The tree fills in as the window's first frames arrive.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The search comes before the clock in the condition, so the tree is searched at least once.
  while (!(el = Named(app, argv[3])) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!el) {
    std::fprintf(stderr, "no element named %s\n", argv[3]);
    return 1;
  }
  GError* err = nullptr;
  if (verb == "click") {
    AtspiAction* act = atspi_accessible_get_action_iface(el);
    // Index 0 is the first action that Dump lists for the element.
    if (!act || !atspi_action_do_action(act, 0, &err)) return 1;
    return 0;
  }
  if (verb == "text") {
    AtspiText* t = atspi_accessible_get_text_iface(el);
    if (!t) return 1;
    std::printf("%s", Str(atspi_text_get_text(t, 0, -1, nullptr)).c_str());
    return 0;
  }
  if (verb == "insert" && argc >= 6) {
    AtspiEditableText* e = atspi_accessible_get_editable_text_iface(el);
    if (!e) return 1;
    const std::string text = argv[5];
    // The length is in bytes, not characters: "é" in UTF-8 counts as 2.
    return atspi_editable_text_insert_text(e, std::atoi(argv[4]), text.c_str(), static_cast<gint>(text.size()), &err) ? 0 : 1;
  }
  if (verb == "unit" && argc >= 6) {
    // The text unit at an offset: "start<TAB>end<TAB>text".
    AtspiText* t = atspi_accessible_get_text_iface(el);
    if (!t) return 1;
    const std::string g = argv[5];
    // A word that is none of the four named here selects single characters.
    const AtspiTextGranularity gran = g == "word"        ? ATSPI_TEXT_GRANULARITY_WORD
                                      : g == "sentence"  ? ATSPI_TEXT_GRANULARITY_SENTENCE
                                      : g == "line"      ? ATSPI_TEXT_GRANULARITY_LINE
                                      : g == "paragraph" ? ATSPI_TEXT_GRANULARITY_PARAGRAPH
                                                         : ATSPI_TEXT_GRANULARITY_CHAR;
    AtspiTextRange* r = atspi_text_get_string_at_offset(t, std::atoi(argv[4]), gran, &err);
    if (!r) return 1;
    std::printf("%d\t%d\t%s", r->start_offset, r->end_offset, r->content);
    g_free(r->content);
    g_free(r);
    return 0;
  }
  if ((verb == "before" || verb == "at" || verb == "after") && argc >= 6) {
    // The older boundary calls: "start<TAB>end<TAB>text" of the word or line.
    AtspiText* t = atspi_accessible_get_text_iface(el);
    if (!t) return 1;
    const AtspiTextBoundaryType b =
        std::string(argv[5]) == "line" ? ATSPI_TEXT_BOUNDARY_LINE_START : ATSPI_TEXT_BOUNDARY_WORD_START;
    const gint at = std::atoi(argv[4]);
    AtspiTextRange* r = verb == "before" ? atspi_text_get_text_before_offset(t, at, b, &err)
                        : verb == "at"   ? atspi_text_get_text_at_offset(t, at, b, &err)
                                         : atspi_text_get_text_after_offset(t, at, b, &err);
    if (!r) return 1;
    std::printf("%d\t%d\t%s", r->start_offset, r->end_offset, r->content);
    g_free(r->content);
    g_free(r);
    return 0;
  }
  if (verb == "setvalue" && argc >= 5) {
    AtspiValue* v = atspi_accessible_get_value_iface(el);
    if (!v) return 1;
    return atspi_value_set_current_value(v, std::atof(argv[4]), &err) ? 0 : 1;
  }
  if (verb == "value") {
    AtspiValue* v = atspi_accessible_get_value_iface(el);
    if (!v) return 1;
    // %g keeps six significant digits, so 0.5 prints as 0.5 and 1234567 as 1.23457e+06.
    std::printf("%g", atspi_value_get_current_value(v, &err));
    return 0;
  }
  // An unknown verb, or one with too few arguments, ends here, after the application and the
  // element have been found.
  return 2;
}
