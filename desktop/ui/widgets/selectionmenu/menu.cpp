#include "desktop/ui/widgets/selectionmenu/menu.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/support/text.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/icons/icons.h"
#include "desktop/ui/shared/kit/kit.h"
#include "desktop/ui/widgets/selectionmenu/parts.h"

namespace tovami::ui::selectionmenu {

namespace tk = platform::ui;
namespace keys = copy::keys;
using application::SelectionAction;
using tk::Element;

std::string_view LabelKey(std::string_view id) {
  static const std::map<std::string_view, std::string_view> labels{
      {"ask", keys::SelectionAsk},
      {"copy", keys::Copy},
      {"explain", keys::SelectionExplain},
      {"rewrite", keys::SelectionRewrite},
      {"summarize", keys::SelectionSummarize},
      {"ask-chatgpt", keys::SelectionAskChatGPT},
      {"translate-zh", keys::SelectionTranslate},
      {"add-vocabulary", keys::SelectionVocabulary},
  };
  auto it = labels.find(id);
  return it == labels.end() ? std::string_view{} : it->second;
}

namespace {

constexpr std::string_view kClientPrefix = "client-";
constexpr std::string_view kNoticePrefix = "notice:";

struct Assistant {
  std::string_view id, label, icon;
};
constexpr Assistant kAssistants[] = {
    {"claude", keys::SelectionClaude, "lobe-anthropic"},
    {"chatgpt", keys::SelectionChatGPT, "lobe-openai"},
};

const Assistant* Known(std::string_view id) {
  for (const Assistant& a : kAssistants) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

}  // namespace

std::string Label(const copy::Catalog& copy, std::string_view id) {
  std::string_view key = LabelKey(id);
  return key.empty() ? std::string() : copy.Text(key);
}

std::string Menu::Client() const {
  return open.starts_with(kClientPrefix) ? open.substr(kClientPrefix.size()) : std::string();
}

std::string Menu::Key() const {
  if (!open.empty()) return open;
  if (!failure.empty()) return std::string(kNoticePrefix) + failure;
  return {};
}

void Menu::Set(std::string_view k) {
  open = std::string(k);
  resting.clear();
  if (!k.empty()) {
    highlight = 0;
    failure.clear();
  }
  ++revision;
}

void Menu::Shut() {
  if (open.empty()) return;
  spent = open;
  open.clear();
  resting.clear();
  ++revision;
}

void Menu::Dismiss(std::string_view k) {
  if (!open.empty() && k == open) {
    Shut();
  } else if (k.starts_with(kNoticePrefix) && !failure.empty()) {
    failure.clear();
    ++revision;
  }
}

void Menu::Prepare(const runtime::Store& store) {
  const application::SelectionOffer& o = store.State().Selection;
  if (o.Text != offer) {
    offer = o.Text;
    Question.clear();
    open.clear();
    highlight = 0;
    failure.clear();
    resting.clear();
    spent.clear();
    ++revision;
  }
  Split s;
  for (const SelectionAction& a : o.Actions) {
    if (a.Kind == "prompt") {
      if (a.ID == "ask") {
        s.ask = a;
      } else {
        s.prompts.push_back(a);
      }
    } else if (a.Kind == "client") {
      s.assistant.push_back(a);
    } else if (a.Kind == "copy") {
      s.copy = a;
    } else if (a.Kind == "vocabulary") {
      s.vocabulary = a;
    }
  }
  const bool prompted = !s.prompts.empty() || s.ask;
  for (const std::string& c : o.Clients) {
    if (!Known(c) || std::find(s.clients.begin(), s.clients.end(), c) != s.clients.end()) continue;
    const bool named = std::any_of(s.assistant.begin(), s.assistant.end(),
                                   [&](const SelectionAction& a) { return a.ClientID == c; });
    if (prompted || named) s.clients.push_back(c);
  }
  if (open.starts_with(kClientPrefix) && std::find(s.clients.begin(), s.clients.end(), Client()) == s.clients.end()) {
    open.clear();
    resting.clear();
    ++revision;
  }
  highlight = s.prompts.empty() ? 0 : std::clamp(highlight, 0, int(s.prompts.size()) - 1);

  const copy::Catalog copy = runtime::Copy(store);
  s.disableScopes.push_back({"pause", copy.Text(keys::SelectionPauseHour)});
  if (!o.Source.Site.empty()) s.disableScopes.push_back({"site", copy.SelectionDisableSite(o.Source.Site)});
  if (!o.Source.App.empty()) {
    s.disableScopes.push_back(
        {"app", copy.SelectionDisableApp(o.Source.AppName.empty() ? o.Source.App : o.Source.AppName)});
  }
  s.disableScopes.push_back({"all", copy.Text(keys::SelectionTurnOff)});
  split_ = std::move(s);
}

void Menu::Run(const runtime::Store& store, const SelectionAction& action) {
  runtime::Actions& act = store.Actions();
  support::Err err;
  const std::string& kind = action.Kind;
  if (kind == "copy") {
    err = act.CopySelection();
  } else if (kind == "prompt" || kind == "client") {
    const std::string question = action.ID == "ask" ? std::string(support::TrimSpace(Question)) : std::string();
    err = act.OpenSelection(action.ID, Client(), question);
  } else if (kind == "vocabulary") {
    err = act.AddSelectionVocabulary();
  }
  runtime::Key k;
  if (err) {
    if (runtime::CodeOf(err) == domain::ErrorCode::kSecureFieldBlocked.Text()) {
      k = keys::FailSecureTitle;
    } else if (kind == "vocabulary") {
      k = support::IsIn(err, *runtime::ErrInvalidVocabularyEdit()) ? keys::VocabTermInvalid
                                                                   : runtime::VocabularySaveFailedKey(err);
    } else if (kind == "prompt" || kind == "client") {
      k = keys::SelectionOpenFailed;
    } else {
      k = keys::SelectionFailed;
    }
  }
  if (!k.empty() && !open.empty()) Shut();
  if (k != failure) {
    failure = k;
    ++revision;
  }
}

void Menu::Disable(const runtime::Store& store, const std::string& scope) {
  const support::Err err = store.Actions().DisableSelection(scope);
  Shut();
  if (err && failure != keys::SelectionFailed) {
    failure = std::string(keys::SelectionFailed);
    ++revision;
  }
}

namespace {

int Rows(int m) { return 26 * m + std::max(m - 1, 0) + 8; }

}  // namespace

Popup Menu::Popup(Frame& frame, const copy::Catalog& copy) const {
  selectionmenu::Popup p;
  auto anchor = anchors.find(open);
  if (open.starts_with(kClientPrefix) && anchor != anchors.end()) {
    const std::string c = Client();
    int m = int(split_.prompts.size()) + (split_.ask ? 1 : 0);
    m += int(std::count_if(split_.assistant.begin(), split_.assistant.end(),
                           [&](const SelectionAction& a) { return a.ClientID == c; }));
    p = {open, anchor->second, false, kPopupWidth, Rows(m), true};
  } else if (open == "disable" && anchor != anchors.end()) {
    p = {open, anchor->second, true, kPopupWidth, Rows(int(split_.disableScopes.size())), true};
  } else if (open.empty() && !failure.empty() && barWidth > 0) {
    const float w = frame.MeasureText(copy.Text(failure), {frame.Theme().font_family, 11.5f, 400, {}}).w;
    p = {std::string(kNoticePrefix) + failure, Rect{0, 0, float(barWidth), kBarHeight}, false,
         int(std::ceil(w)) + 22, 24, false};
  }
  return p;
}

// ---------------------------------------------------------------------------------------------
// Shared parts of the bar and the popups

Scope::Scope(Frame& frame) : frame_(frame), saved_(frame.Theme()) {
  tokens = theme::Apply(frame);
  tk::Theme t = frame.Theme();
  t.dark = true;
  t.text = tokens.PillText;
  t.muted_text = tokens.PillMuted;
  t.border = t.surface = t.surface_hovered = t.surface_pressed = tokens.PillBorder;
  frame.SetTheme(t);
}
Scope::~Scope() { frame_.SetTheme(saved_); }

Element Feel(Element e, tk::Color background) {
  e.Background(e.AnimateColor("background", background, tk::Motion::Tween(0.12f, tk::CubicBezier(0, 0, 0.58f, 1))));
  return kit::Press(e);
}

void Keys::From(Frame& frame, const Element& e, bool button) {
  for (tk::Key k : frame.TakeKeys(e)) {
    // A focused button turns Enter and Space into its own click.
    if (button && (k == tk::Key::Enter || k == tk::Key::Space)) continue;
    pressed.push_back(k);
  }
}

void Menu::KeysOf(const runtime::Store& store, const Keys& keys, bool bar) {
  for (tk::Key k : keys.pressed) {
    if (k == tk::Key::Escape && !open.empty()) {
      Shut();
    } else if (bar && open.empty() && split_.copy && k == tk::Key::Enter) {
      Run(store, *split_.copy);
    } else if (open.starts_with(kClientPrefix) && !split_.prompts.empty()) {
      const int last = int(split_.prompts.size()) - 1;
      if (k == tk::Key::Down || k == tk::Key::Up) {
        highlight = std::clamp(highlight + (k == tk::Key::Down ? 1 : -1), 0, last);
        refocus = true;
        ++revision;
      } else if (k == tk::Key::Enter) {
        Run(store, split_.prompts[std::size_t(highlight)]);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The bar

namespace {

struct Bar {
  Menu& menu;
  Frame& f;
  const runtime::Store& store;
  theme::Tokens t;
  copy::Catalog copy;
  Keys& keys;

  tk::Color Hover(const Element& e, bool selected) const {
    if (selected) return tk::AlphaScale(t.PillText, 0.14f);
    return e.Hovered() ? tk::AlphaScale(t.PillText, 0.08f) : tk::kTransparent;
  }

  void Trigger(Element& e, const std::string& k) {
    const tk::Rect b = e.Bounds();
    if (b.w > 0) menu.anchors[k] = Rect{b.x - 5, 0, b.w + 10, kBarHeight};
    if (e.Clicked()) {
      if (menu.open == k) {
        menu.Shut();
      } else {
        menu.Set(k);
      }
      return;
    }
    if (!e.Hovered()) {
      if (menu.spent == k) menu.spent.clear();
      if (menu.resting == k) menu.resting.clear();
      return;
    }
    if (menu.open == k || menu.spent == k) return;
    const double now = f.Time();
    if (menu.resting != k) {
      menu.resting = k;
      menu.restingSince = now;
    }
    const double rested = now - menu.restingSince;
    // Frame times add up in floating point; a microsecond short counts as on time.
    if (rested + 1e-6 < kHoverIntent) {
      f.RequestFrame(kHoverIntent - rested);
    } else {
      menu.Set(k);
    }
  }

  void Assistant(const std::string& id) {
    const std::string k = "client-" + id;
    const bool selected = menu.open == k;
    const std::string label = copy.Text(Known(id)->label);
    Element e = f.Key(k).Button().Height(29).Padding({0, 7}).Gap(5).Radius(6).Center().Shrink(0);
    e.AccessibleName(label).Selected(selected);
    Feel(e, Hover(e, selected));
    e.Children([&] {
      f.Icon(icons::Get(Known(id)->icon), 14).TextColor(t.PillText).Shrink(0);
      f.Text(label).FontSize(11.5f).FontWeight(500).TextColor(t.PillText).SingleLine();
      Chevron(selected);
    });
    keys.From(f, e, true);
    Trigger(e, k);
  }

  // The "chevron-down" mark at 12 px, drawn here so that it can turn: 180° while open.
  void Chevron(bool open) {
    Element e = f.Key("chevron").Box().Size(12, 12).Shrink(0);
    const float turn = e.Animate("turn", open ? 180.0f : 0.0f, tk::Motion::Tween(0.2f, {})) * 3.14159265f / 180;
    const tk::Color ink = t.PillMuted;
    e.Paint([turn, ink](tk::Painter& p, tk::Size) {
      std::vector<tk::Point> points{{3, 4.5f}, {6, 7.5f}, {9, 4.5f}};
      for (tk::Point& q : points) {
        const float x = q.x - 6, y = q.y - 6;
        q = {6 + x * std::cos(turn) - y * std::sin(turn), 6 + x * std::sin(turn) + y * std::cos(turn)};
      }
      p.StrokePath(points, false, 1, ink);
    });
  }

  bool Tool(const SelectionAction& a, std::string_view icon) {
    const std::string label = Label(copy, a.ID);
    Element e = f.Key("action-" + a.ID).Button().Height(29).Padding({0, 7}).Gap(5).Radius(6).Center().Shrink(0);
    e.AccessibleName(label);
    Feel(e, Hover(e, false));
    e.Children([&] {
      f.Icon(icons::Get(icon), 14).TextColor(t.PillMuted).Shrink(0);
      f.Text(label).FontSize(11.5f).FontWeight(500).TextColor(t.PillText).SingleLine();
    });
    keys.From(f, e, true);
    return e.Clicked();
  }

  void Divider() { f.Box().Size(1, 16).Margin({0, 3}).Background(t.PillBorder).Shrink(0); }

  void Build() {
    const Menu::Split& s = menu.Prepared();
    Element bar = f.Key("bar").Row().Height(kBarHeight).Padding(4).Gap(2).AlignItems(tk::Align::Center).Radius(10);
    bar.Background(t.PillSurface).Border(1, t.PillBorder).Shrink(0).Focusable();
    keys.From(f, bar, false);
    Element off;
    bar.Children([&] {
      for (const std::string& c : s.clients) Assistant(c);
      if (!s.clients.empty() && (s.copy || s.vocabulary)) Divider();
      if (s.copy && Tool(*s.copy, "copy")) menu.Run(store, *s.copy);
      if (s.vocabulary && Tool(*s.vocabulary, "book-open")) menu.Run(store, *s.vocabulary);
      Divider();
      const bool selected = menu.open == "disable";
      off = f.Key("disable").Button().Size(29, 29).Radius(6).Center().Shrink(0);
      off.AccessibleName(copy.Text(keys::SelectionDisableMenu)).Selected(selected);
      Feel(off, Hover(off, selected));
      off.Children([&] { f.Icon(icons::Get("x"), 13).TextColor(t.PillMuted); });
      keys.From(f, off, true);
      Trigger(off, "disable");
    });
    const tk::Rect b = off.Bounds();
    if (b.x + b.w > 0) menu.barWidth = int(std::ceil(b.x + b.w)) + 5;
  }
};

}  // namespace

int Menu::Render(Frame& frame, const runtime::Store& store) {
  const int seen = revision;
  Prepare(store);
  {
    Scope scope(frame);
    frame.Root().Background(tk::kTransparent);
    Keys keys;
    Bar bar{*this, frame, store, scope.tokens, runtime::Copy(store), keys};
    frame.Column().Fill().AlignItems(tk::Align::Start).TextColor(scope.tokens.PillText).Children([&] { bar.Build(); });
    KeysOf(store, keys, true);
    want = Popup(frame, runtime::Copy(store));
  }
  if (revision != seen) frame.RequestFrame();
  return barWidth;
}

}  // namespace tovami::ui::selectionmenu
