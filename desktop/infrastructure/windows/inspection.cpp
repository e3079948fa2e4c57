#include "desktop/infrastructure/windows/inspection.h"

#include <map>
#include <string>

namespace tovami::windows {

using namespace focusclass;

std::int32_t ControlTypeOf(const std::string& role) {
  static const std::map<std::string, std::int32_t> kRoles = {
      {"entry", kControlEdit},          {"text", kControlEdit},
      {"password text", kControlEdit},  {"spin button", kControlEdit},
      {"document text", kControlDocument}, {"document frame", kControlDocument},
      {"document web", kControlDocument},  {"document email", kControlDocument},
      {"push button", kControlButton},  {"toggle button", kControlButton},
      {"combo box", kControlComboBox},  {"list item", kControlListItem},
      {"label", kControlText},          {"static", kControlText},
      {"panel", kControlPane},          {"filler", kControlPane},
      {"scroll pane", kControlPane},    {"viewport", kControlPane},
      {"table", kControlTable},         {"tree table", kControlTable},
      {"table cell", kControlDataItem}, {"grouping", kControlGroup},
      {"frame", 50032},                 {"window", 50032},
  };
  auto it = kRoles.find(role);
  return it == kRoles.end() ? kControlCustom : it->second;
}

namespace {

// The caret of a container lives in the nearest element that offers text.
void CaretProbe(desktop::Desktop& d, const desktop::Element& e, FieldFacts& f) {
  auto check = [&](const desktop::Element& el) -> bool {
    if (!el.has_text) return false;
    f.CaretEditable = el.has_selection && el.editable;
    return true;
  };
  if (check(e)) return;
  for (const auto& up : d.Ancestors(e.ref, kLongestWalk - 1))
    if (check(up)) return;
}

}  // namespace

FieldFacts FactsOf(desktop::Desktop& d, const desktop::Element& e) {
  FieldFacts f;
  f.ControlType = ControlTypeOf(e.role);
  f.Password = e.role == "password text";
  if (f.Password) return f;
  // The accessibility value interface is numeric (sliders), never a text value: no Value facts.
  if (e.has_text) {
    f.HasText = true;
    f.TextReadOnlyKnown = true;  // the editable state is always answered
    f.TextReadOnly = !e.editable;
  }
  // An editable-text interface that is switched off is not a text-edit offer.
  f.HasTextEdit = e.has_editable_text && e.editable;
  if (WindowsCaretHost(f.ControlType) && !f.HasTextEdit && !(f.HasText && f.TextReadOnlyKnown)) CaretProbe(d, e, f);
  return f;
}

HistoryRead ReadHistoryInput(desktop::Desktop& d, std::uint32_t pid) {
  auto e = d.FocusedElement(pid);
  if (!e || e->pid != pid) return {};
  HistoryInput input;
  input.element = e->ref;
  const FieldFacts facts = FactsOf(d, *e);
  const Decision decision = DecideWindows(facts);
  if (!decision.decided) return {};
  input.editable = decision.editable;
  input.secure = decision.secure;
  if (input.editable && e->bounds)
    input.bounds = {e->bounds->left, e->bounds->top, e->bounds->right, e->bounds->bottom};
  return {input, true};
}

InputAnswer DictationInput(desktop::Desktop& d, std::uint32_t pid) {
  auto read = ReadHistoryInput(d, pid);
  if (!read.decided || !read.input) return {};
  return {read.input->editable, read.input->secure, true};
}

bool NoInput(desktop::Desktop& d, std::uint32_t own_pid) {
  const auto window = d.Foreground();
  if (window == 0) return false;
  const auto pid = d.ProcessOf(window);
  if (pid == 0 || pid == own_pid) return false;
  const auto answer = DictationInput(d, pid);
  if (d.Foreground() != window) return false;
  return answer.decided && !answer.editable && !answer.secure;
}

DipRect HistoryDIP(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom, int dpi) {
  if (right < left || bottom <= top || dpi <= 0) return {};
  auto scale = [&](std::int64_t v) { return v * 96 / dpi; };
  return {scale(left), scale(top), scale(std::int64_t(right) - left), scale(std::int64_t(bottom) - top), true};
}

}  // namespace tovami::windows
