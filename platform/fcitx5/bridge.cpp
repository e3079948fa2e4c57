/*
 * Runs a text service inside a harness and translates between it and an input-method client.
 * Client events go in through focus(), key(), setCursor() and click(), which change the harness
 * and then pump it so the service can react. Text comes out separately: take() compares the
 * focused harness field with what was handed out before and returns the new commit and preedit.
 * State carries that bookkeeping between calls. start() must succeed first, and keys and text also
 * need a focused field; otherwise the calls return early with false or an empty result.
 */
#include "platform/fcitx5/bridge.h"

#include <algorithm>

#include "platform/tsf/tsf_harness.h"
#include "platform/tsf/tsf_keys.h"
#include "platform/tsf/tsf_module.h"
#include "platform/tsf/tsf_service.h"
#include "platform/tsf/tsf_text.h"
#include "platform/tsf/user/tsf_keyboard_state.h"
#include "platform/tsf/user/tsf_user.h"

namespace tovami::platform::fcitx5 {

namespace tsf = tovami::platform::tsf;

namespace {

// Matches the left and right Shift, Control and Alt codes (0xA0 to 0xA5) and Caps Lock (0x14), not
// the generic Shift, Control and Alt codes.
bool isModifier(std::uint32_t vk) { return (vk >= 0xA0 && vk <= 0xA5) || vk == 0x14; }

// The high bit of GetKeyState means down; the low bit is the toggle state, which the mask leaves
// out.
bool held(std::uint32_t vk) { return (tsf::GetKeyState(static_cast<int>(vk)) & 0x8000) != 0; }

// The stand-in keyboard state follows what the client says is held.
void syncModifier(std::uint32_t generic, std::uint32_t left, std::uint32_t right, bool down) {
  // The client tells only that a modifier is held, not on which side, so a press is recorded on
  // the left key and a release clears both.
  if (held(generic) == down) return;
  if (down) {
    tsf::TovamiSetKey(left, tsf::TRUE);
  } else {
    tsf::TovamiSetKey(left, tsf::FALSE);
    tsf::TovamiSetKey(right, tsf::FALSE);
  }
}

}  // namespace

// The module is declared before the host and so destroyed after it.
struct Bridge::State {
  tsf::Module module;
  std::unique_ptr<tsf::Harness> host;
  tsf::ITfTextInputProcessorEx* service = nullptr;
  tsf::DllCanUnloadNowFn canUnload = nullptr;
  std::string field;
  // Counted in UTF-16 units; take() hands out what lies between here and the composition, or the
  // end of the text when none stands.
  long sent = 0;          // units at the start of the field already committed
  std::u16string shown;   // the preedit handed out last
  long shownCaret = 0;
  tsf::RECT cursor{0, 0, 1, 20};
  tsf::RECT work{0, 0, 1920, 1040};
  // Until the client reports a caret, the default rectangle above is not passed to the host.
  bool cursorKnown = false;

  void placeCursor() {
    if (cursorKnown && host) host->setExtents(cursor, work);
  }

  // Dereferences the host without a check, so it may run only between its creation in start() and
  // its reset in stop().
  void pump() { tsf::pump(*host); }

  // Text already handed out leaves the mirror. The service sees this as the application's own
  // edit and starts a new activation, so it is done only before the next key or on a new
  // field, never right after a commit: a dictation's commit is still being acknowledged then.
  void dropCommitted() {
    auto f = host->focused();
    if (!f || f->composing || f->text.empty()) return;
    const long length = static_cast<long>(f->text.size());
    // Text that take() has not handed out yet must stay, or it would be lost.
    if (sent < length) return;
    host->select(0, length);
    host->insert(u"");
    pump();
    // Positions begin anew in the emptied field. If this stayed at 2, a following commit of one
    // unit would not exceed it and take() would skip it.
    sent = 0;
  }
};

Bridge::Bridge() : s_(std::make_unique<State>()) {}

Bridge::~Bridge() { stop(); }

bool Bridge::started() const { return s_->service != nullptr; }

Outcome<> Bridge::start(const std::string& modulePath) {
  if (started()) return {};
  if (auto loaded = s_->module.load(modulePath); !loaded) return fail("cannot load " + modulePath + ": " + loaded.error());
  s_->host = std::make_unique<tsf::Harness>();
  auto active = tsf::activateService(s_->module, modulePath, *s_->host);
  if (!active) {
    // The host goes before the module is unloaded, so nothing it holds outlives the module's code.
    s_->host.reset();
    s_->module.unload();
    return fail(active.error());
  }
  // Set only after loading and activation succeeded, as started() is judged by this pointer.
  s_->service = active.value().service;
  s_->canUnload = active.value().canUnload;
  s_->pump();
  return {};
}

void Bridge::stop() {
  if (!s_->service) return;
  s_->host->deactivate();
  // This reference has to be given back before the module is asked whether it can unload.
  s_->service->Release();
  s_->service = nullptr;
  s_->pump();
  s_->host.reset();
  // A module still holding objects stays loaded rather than unmapped under them.
  if (s_->canUnload && s_->canUnload() == tsf::S_OK) s_->module.unload();
}

void Bridge::focus(const std::string& field, bool sensitive) {
  if (!started()) return;
  // Focusing the same field again keeps the counters, so text not yet taken is still handed out.
  const bool other = s_->field != field;
  if (other) {
    s_->field = field;
    s_->sent = 0;
    s_->shown.clear();
    s_->shownCaret = 0;
  }
  s_->host->focus(field);
  s_->placeCursor();
  if (sensitive) s_->host->setInputScopes({tsf::IS_PASSWORD});
  else s_->host->setInputScopes({}, false);
  s_->pump();
  if (other) {
    // What a field kept from before was handed out then.
    auto f = s_->host->focused();
    // Marking the leftover text as sent keeps take() from committing it twice, and lets
    // dropCommitted() empty the field.
    if (f && !f->composing) s_->sent = static_cast<long>(f->text.size());
    s_->dropCommitted();
  }
}

void Bridge::blur() {
  if (!started() || s_->field.empty()) return;
  // The field stays current, so a later take() can still hand out text the ended composition left
  // behind.
  s_->host->terminateComposition();
  s_->pump();
}

bool Bridge::composes() const {
  if (!started() || s_->field.empty()) return false;
  // The client may still display this preedit although the composition in the harness has already
  // ended.
  if (!s_->shown.empty()) return true;
  auto f = s_->host->focused();
  return f && f->composing && !f->compText.empty();
}

void Bridge::close(const std::string& field) {
  if (!started()) return;
  s_->host->closeField(field);
  // With no current field, keys and take() do nothing until the next focus().
  if (s_->field == field) s_->field.clear();
  s_->pump();
}

bool Bridge::key(const std::string& name, bool release, Modifiers mods) {
  if (!started() || s_->field.empty()) return false;
  auto k = tsf::KeyFromName(name);
  if (!k) return false;
  syncModifier(tsf::VK_SHIFT, tsf::VK_LSHIFT, tsf::VK_RSHIFT, mods.shift);
  syncModifier(tsf::VK_CONTROL, tsf::VK_LCONTROL, tsf::VK_RCONTROL, mods.control);
  syncModifier(tsf::VK_MENU, tsf::VK_LMENU, tsf::VK_RMENU, mods.alt);
  // Laid out as in a Windows key message: repeat count 1 in the low word, scan code from bit 16.
  // Scan code 0x1E gives 0x001E0001 here and 0xC01E0001 on release, where the top two bits say the
  // key was down and is going up.
  tsf::LPARAM data = 1 | static_cast<tsf::LPARAM>(tsf::TovamiScanCode(k->vk)) << 16;
  bool eaten;
  if (!release) {
    s_->dropCommitted();
    // The key state changes before the event is delivered, so the service already sees the
    // modifier as down.
    if (isModifier(k->vk)) tsf::TovamiSetKey(k->vk, tsf::TRUE);
    eaten = s_->host->keyDown(k->vk, data);
  } else {
    if (isModifier(k->vk)) tsf::TovamiSetKey(k->vk, tsf::FALSE);
    eaten = s_->host->keyUp(k->vk, static_cast<tsf::LPARAM>(0xC0000001) | (data & 0xFF0000));
  }
  s_->pump();
  return eaten;
}

void Bridge::advance(std::uint64_t ms) {
  if (!started()) return;
  // Zero milliseconds move no timers but still pump.
  if (ms) tsf::TovamiAdvanceTimers(ms);
  s_->pump();
}

bool Bridge::chinese() const {
  if (!started()) return false;
  auto bar = s_->host->languageBar();
  if (!bar) return false;
  for (const auto& e : bar->menu)
    if (e.id == 2) {
      // The menu entry names the action on offer: "Switch to Chinese" means Chinese is off now,
      // and another text means it is on.
      std::string text = tsf::Utf8Of(e.text);
      return text.rfind("Switch to Chinese", 0) != 0 && text.rfind("切换至中文", 0) != 0;
    }
  return false;
}

Output Bridge::take() {
  Output out;
  if (!started() || s_->field.empty()) return out;
  auto f = s_->host->focused();
  if (!f) return out;
  std::u16string preedit;
  long caret = 0;
  long length = static_cast<long>(f->text.size());
  if (!f->composing) {
    // With sent at 2 and a text of 3 units, only the third is committed.
    if (length > s_->sent) out.commit = tsf::Utf8Of(f->text.substr(static_cast<std::size_t>(s_->sent)));
    // Emptied before the next key, so the mirror stays small.
    s_->sent = length;
  } else {
    // Text before the composition is final. With sent at 0 and a composition starting at 2, the
    // first two units are committed and the rest is the preedit.
    long start = std::clamp(f->compStart, 0L, length);
    if (start > s_->sent)
      out.commit = tsf::Utf8Of(f->text.substr(static_cast<std::size_t>(s_->sent), static_cast<std::size_t>(start - s_->sent)));
    // Never moves back, so a composition starting before this point does not cause a second
    // commit.
    s_->sent = std::max(s_->sent, start);
    preedit = f->compText;
    caret = std::clamp(f->selEnd - f->compStart, 0L, static_cast<long>(preedit.size()));
  }
  out.preedit = tsf::Utf8Of(preedit);
  // The caret is converted from UTF-16 units to bytes by encoding the text before it: after the
  // first character of "你好" it is 3, not 1.
  out.caret = static_cast<int>(tsf::Utf8Of(preedit.substr(0, static_cast<std::size_t>(caret))).size());
  out.changed = preedit != s_->shown || caret != s_->shownCaret;
  s_->shown = preedit;
  s_->shownCaret = caret;
  return out;
}

void Bridge::setTheme(const Theme& theme) {
  // Red lies in the lowest byte, as in a Windows COLORREF: (0x00, 0x78, 0xD7) becomes 0xD77800.
  constexpr auto rgb = [](std::uint32_t r, std::uint32_t g, std::uint32_t b) { return r | g << 8 | b << 16; };
  tsf::TOVAMI_SYSTEM_THEME system{};
  system.known = theme.known ? tsf::TRUE : tsf::FALSE;
  system.light = theme.known && theme.dark ? tsf::FALSE : tsf::TRUE;
  system.highContrast = theme.highContrast ? tsf::TRUE : tsf::FALSE;
  // The desktop names no colours for high contrast: black on white with a blue selection, or
  // white on black with a bright cyan one.
  if (system.light) {
    system.window = rgb(0xFF, 0xFF, 0xFF);
    system.windowText = rgb(0, 0, 0);
    system.highlight = rgb(0x00, 0x78, 0xD7);
    system.highlightText = rgb(0xFF, 0xFF, 0xFF);
  } else {
    system.window = rgb(0, 0, 0);
    system.windowText = rgb(0xFF, 0xFF, 0xFF);
    system.highlight = rgb(0x1A, 0xEB, 0xFF);
    system.highlightText = rgb(0, 0, 0);
  }
  tsf::TovamiSetSystemTheme(&system);
}

void Bridge::setWorkArea(const Rect& area) {
  // An empty area is ignored and the previous one kept.
  if (area.width <= 0 || area.height <= 0) return;
  s_->work = tsf::RECT{area.x, area.y, area.x + area.width, area.y + area.height};
  tsf::TovamiSetWorkArea(&s_->work);
}

void Bridge::setCursor(const Rect& c) {
  // A client may give a caret without width or height; the service needs a line to place under.
  tsf::RECT r{c.x, c.y, c.x + std::max(c.width, 0), c.y + std::max(c.height, 1)};
  if (s_->cursorKnown && r.left == s_->cursor.left && r.top == s_->cursor.top && r.right == s_->cursor.right &&
      r.bottom == s_->cursor.bottom)
    return;
  // Stored even when no field is focused, since focus() passes it to the host later.
  s_->cursor = r;
  s_->cursorKnown = true;
  if (!started() || s_->field.empty()) return;
  s_->placeCursor();
  s_->pump();
}

std::vector<Popup> Bridge::popups() const {
  std::vector<Popup> out;
  if (!started()) return out;
  // The first call only counts the windows; the second fills the list and its result trims it.
  std::vector<tsf::HWND> windows(tsf::TovamiFramedWindows(nullptr, 0));
  windows.resize(tsf::TovamiFramedWindows(windows.data(), static_cast<tsf::UINT>(windows.size())));
  for (tsf::HWND w : windows) {
    tsf::RECT r{};
    tsf::LONG width = 0, height = 0;
    Popup p;
    // Hidden windows and those without a frame or rectangle are left out.
    if (!tsf::IsWindowVisible(w) || !tsf::GetWindowRect(w, &r) ||
        !tsf::TovamiGetWindowFrame(w, nullptr, 0, &width, &height, &p.serial))
      continue;
    p.id = reinterpret_cast<std::uintptr_t>(w);
    tsf::WCHAR name[64] = {};
    int n = tsf::GetClassNameW(w, name, 64);
    p.kind = tsf::Utf8Of(std::u16string(name, static_cast<std::size_t>(std::max(n, 0))));
    p.rect = Rect{r.left, r.top, r.right - r.left, r.bottom - r.top};
    out.push_back(p);
  }
  return out;
}

bool Bridge::frame(std::uintptr_t id, std::vector<std::uint32_t>& pixels, int& width, int& height) const {
  auto w = reinterpret_cast<tsf::HWND>(id);
  tsf::LONG fw = 0, fh = 0;
  if (!started() || !tsf::TovamiGetWindowFrame(w, nullptr, 0, &fw, &fh, nullptr)) return false;
  pixels.resize(static_cast<std::size_t>(fw) * static_cast<std::size_t>(fh));
  // The frame may change size between the two calls. A buffer made for 200x40 does not fit 200x60,
  // so the call fails and leaves width and height untouched.
  if (!tsf::TovamiGetWindowFrame(w, pixels.data(), pixels.size(), &fw, &fh, nullptr) ||
      pixels.size() != static_cast<std::size_t>(fw) * static_cast<std::size_t>(fh))
    return false;
  width = fw;
  height = fh;
  return true;
}

bool Bridge::exists(std::uintptr_t id) const {
  return started() && tsf::IsWindow(reinterpret_cast<tsf::HWND>(id));
}

void Bridge::click(std::uintptr_t id, int x, int y) {
  auto w = reinterpret_cast<tsf::HWND>(id);
  // Each coordinate must fit 16 bits, because both are packed into one value: x 16 and y 20 become
  // 0x00140010.
  if (!started() || !tsf::IsWindow(w) || x < 0 || y < 0 || x > 0xFFFF || y > 0xFFFF) return;
  tsf::SendMessageW(w, tsf::WM_LBUTTONUP, 0,
                    static_cast<tsf::LPARAM>(static_cast<std::uint32_t>(x) | static_cast<std::uint32_t>(y) << 16));
  s_->pump();
}

std::string Bridge::modeText() const {
  // Gives an empty string both before start() and when the service has no language-bar button.
  auto bar = started() ? s_->host->languageBar() : std::nullopt;
  return bar ? tsf::Utf8Of(bar->text) : std::string();
}

std::string Bridge::modeTooltip() const {
  auto bar = started() ? s_->host->languageBar() : std::nullopt;
  return bar ? tsf::Utf8Of(bar->tooltip) : std::string();
}

bool Bridge::clickMode() {
  if (!started()) return false;
  bool done = tsf::SUCCEEDED(s_->host->clickLanguageBar());
  // Pumped before returning, whether or not the click succeeded, so the service's reaction can run
  // first.
  s_->pump();
  return done;
}

}  // namespace tovami::platform::fcitx5
