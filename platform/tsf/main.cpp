// tovami-tsf-host: an application that loads a text service module, activates it in the
// harness and plays host events read as JSON lines, writing the focused field after each.
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/tsf/tsf_harness.h"
#include "platform/tsf/tsf_keys.h"
#include "platform/tsf/tsf_module.h"
#include "platform/tsf/tsf_service.h"
#include "platform/tsf/tsf_system.h"
#include "platform/tsf/tsf_text.h"
#include "platform/tsf/user/tsf_keyboard_state.h"
#include "platform/tsf/user/tsf_user.h"

#ifndef TOVAMI_TSF_LIBRARY
#define TOVAMI_TSF_LIBRARY ""
#endif

using namespace tovami::platform::tsf;

namespace {

std::u16string toUtf16(const std::string& s) { return Utf16Of(s); }

std::string toUtf8(const std::u16string& w) { return Utf8Of(w); }

// Prints one JSON object per call, its members in insertion order. Mode, width and punctuation are
// not asked for directly but inferred from the wording of the language bar menu, so a change to
// those menu texts must be matched here.
void writeState(const Harness& h) {
  nlohmann::ordered_json out;
  auto f = h.focused();
  FieldState s = f ? *f : FieldState{};
  out["text"] = toUtf8(s.text);
  out["selection"] = {s.selStart, s.selEnd};
  if (s.composing) {
    nlohmann::ordered_json c;
    c["start"] = s.compStart;
    c["end"] = s.compEnd;
    c["text"] = toUtf8(s.compText);
    out["composition"] = c;
  } else {
    out["composition"] = nullptr;
  }
  auto list = h.candidateList();
  nlohmann::ordered_json candidates = nlohmann::ordered_json::array();
  if (list)
    for (const auto& t : list->texts) candidates.push_back(toUtf8(t));
  out["candidates"] = candidates;
  out["page"] = list ? list->page : 0;
  out["selected"] = list ? list->selection : 0;
  auto bar = h.languageBar();
  // Gives the text of the first menu item with this id, or an empty string without a bar or such
  // an item; the tests below then fall to "zh" and false.
  auto entry = [&](UINT id) -> std::u16string {
    if (bar)
      for (const auto& e : bar->menu)
        if (e.id == id) return e.text;
    return {};
  };
  std::string language = toUtf8(entry(2));
  // The item names what choosing it would do, not the present state: "Switch to Chinese" is
  // offered while English is active, hence "en".
  out["mode"] = language.rfind("Switch to Chinese", 0) == 0 || language.rfind("切换至中文", 0) == 0 ? "en" : "zh";
  std::string width = toUtf8(entry(3));
  out["fullWidth"] = width.rfind("Use half-width", 0) == 0 || width.rfind("切换至半角", 0) == 0;
  std::string punct = toUtf8(entry(4));
  out["punct"] = punct.rfind("Use Chinese punctuation", 0) == 0 || punct.rfind("中文下使用中文标点", 0) == 0 ? "en" : "zh";
  HWND badge = FindWindowW(u"Tovami.ModeBadge", nullptr);
  if (badge && IsWindowVisible(badge)) {
    // The 16 units include the terminator, so at most 15 units of the badge are reported.
    WCHAR text[16] = {};
    int n = GetWindowTextW(badge, text, 16);
    out["badge"] = toUtf8(std::u16string(text, static_cast<std::size_t>(n > 0 ? n : 0)));
  } else {
    out["badge"] = nullptr;
  }
  bool pending = false;
  // Pending is reported purely by the presence of item 5, greyed or not.
  if (bar)
    for (const auto& e : bar->menu) pending |= e.id == 5;
  out["pending"] = pending;
  if (bar) {
    nlohmann::ordered_json b;
    b["text"] = toUtf8(bar->text);
    b["tooltip"] = toUtf8(bar->tooltip);
    nlohmann::ordered_json menu = nlohmann::ordered_json::array();
    for (const auto& e : bar->menu) {
      nlohmann::ordered_json m;
      m["id"] = e.id;
      m["text"] = toUtf8(e.text);
      m["greyed"] = (e.flags & 0x10) != 0;
      if (e.flags & 0x4) m["separator"] = true;
      menu.push_back(m);
    }
    b["menu"] = menu;
    out["bar"] = b;
  } else {
    out["bar"] = nullptr;
  }
  // The flush lets a program driving this one through a pipe read the state before it sends the
  // next event.
  std::cout << out.dump() << "\n" << std::flush;
}

// Only for these codes does typeKey record the key itself as held or released.
bool modifierKey(std::uint32_t vk) { return (vk >= 0xA0 && vk <= 0xA5) || vk == 0x14; }

// Plays a press, a release or both. The service is offered the press first; only when keyDown
// reports it as not taken does the field get the plain effect of the key.
void typeKey(Harness& h, const KeyStroke& k, bool down, bool up) {
  // A shifted character holds Shift around the key unless the host already holds it.
  bool addShift = k.shift && !(GetKeyState(static_cast<int>(VK_SHIFT)) & 0x8000);
  // Bits 0 to 15 hold a repeat count of 1 and the scan code starts at bit 16: scan code 0x1E gives
  // 0x001E0001.
  LPARAM data = 1 | static_cast<LPARAM>(TovamiScanCode(k.vk)) << 16;
  // Key state has to change before keyDown, so that a handler asking GetKeyState sees the modifier
  // as held.
  if (addShift && down) TovamiSetKey(VK_LSHIFT, TRUE);
  if (down && modifierKey(k.vk)) TovamiSetKey(k.vk, TRUE);
  bool command = (GetKeyState(static_cast<int>(VK_CONTROL)) & 0x8000) || (GetKeyState(static_cast<int>(VK_MENU)) & 0x8000);
  if (down && !h.keyDown(k.vk, data)) {
    // With Control or Alt held a key is a command of the application's, not a character.
    if (k.character && !command) h.insert(std::u16string(1, k.character));
    else if (k.vk == 0x08) h.backspace();
    else if (k.vk == 0x25 || k.vk == 0x27) {
      if (auto s = h.focused()) {
        // A selection collapses to the edge on the arrow's side: 2 to 5 becomes 2 or 5. A bare
        // caret at 3 moves to 2 or 4, by one UTF-16 unit, clamped to the text.
        long caret = k.vk == 0x25 ? std::max(0L, s->selStart - (s->selStart == s->selEnd ? 1 : 0))
                                  : std::min<long>(static_cast<long>(s->text.size()), s->selEnd + (s->selStart == s->selEnd ? 1 : 0));
        h.select(caret, caret);
      }
    }
  }
  if (up) {
    if (modifierKey(k.vk)) TovamiSetKey(k.vk, FALSE);
    // Bits 30 and 31 mark a key that was down and is now being released; the mask carries over
    // only the scan code.
    h.keyUp(k.vk, static_cast<LPARAM>(0xC0000001) | (data & 0xFF0000));
    if (addShift) TovamiSetKey(VK_LSHIFT, FALSE);
  } else if (addShift && down) {
    // A press without its release still lets go of the added Shift, so it cannot leak into the
    // next event.
    TovamiSetKey(VK_LSHIFT, FALSE);
  }
}

}  // namespace

// Exit status is 2 for bad arguments and 1 when loading or activation fails or objects outlive the
// host. The nested scopes set the teardown order: the harness goes first, then the module is asked
// whether it can unload, and the module itself goes last.
int main(int argc, char** argv) {
  std::string library = TOVAMI_TSF_LIBRARY;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--library" && i + 1 < argc) library = argv[++i];
    else {
      std::fprintf(stderr, "usage: tovami-tsf-host [--library PATH]\n");
      return 2;
    }
  }
  int status = 0;
  {
    Module module;
    if (auto loaded = module.load(library); !loaded) {
      std::fprintf(stderr, "tovami-tsf-host: cannot load %s: %s\n", library.c_str(), loaded.error().c_str());
      return 1;
    }
    // Declared outside the harness scope because it is called after that scope ends, while the
    // module is still loaded.
    DllCanUnloadNowFn canUnload = nullptr;
    {
      Harness host;
      auto active = activateService(module, library, host);
      if (!active) {
        std::fprintf(stderr, "tovami-tsf-host: %s\n", active.error().c_str());
        return 1;
      }
      ITfTextInputProcessorEx* service = active.value().service;
      canUnload = active.value().canUnload;
      pump(host);
      // The starting state is written before any input, so the first output line answers no event.
      writeState(host);
      std::string line;
      while (std::getline(std::cin, line)) {
        // With exceptions off, malformed JSON yields a discarded value, which fails the object
        // test. Such a line is skipped without a state line, whereas an unknown event still gets
        // one.
        nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        if (!event.is_object() || event.size() != 1) {
          std::fprintf(stderr, "tovami-tsf-host: skipped an event that is not a one-member object: %s\n", line.c_str());
          continue;
        }
        auto [key, value] = *event.items().begin();
        if (key == "focus" && value.is_string()) {
          host.focus(value.get<std::string>());
        } else if (key == "blur") {
          host.setThreadFocus(false);
        } else if (key == "type" && value.is_string()) {
          // Works by UTF-16 unit; a unit that no key produces is inserted directly. Pumping after
          // each lets the service finish one key before the next.
          for (char16_t c : toUtf16(value.get<std::string>())) {
            if (auto k = KeyFromCharacter(c)) typeKey(host, *k, true, true);
            else host.insert(std::u16string(1, c));
            pump(host);
          }
        } else if ((key == "key" || key == "down" || key == "up") && value.is_string()) {
          auto k = KeyFromName(value.get<std::string>());
          if (!k) std::fprintf(stderr, "tovami-tsf-host: unknown key %s\n", value.get<std::string>().c_str());
          else typeKey(host, *k, key != "up", key != "down");
        } else if (key == "select" && value.is_array() && value.size() == 2 && value[0].is_number_integer() &&
                   value[1].is_number_integer()) {
          host.select(value[0].get<long>(), value[1].get<long>());
        } else if (key == "hostInsert" && value.is_string()) {
          host.insert(toUtf16(value.get<std::string>()));
        } else if (key == "menu" && value.is_number_unsigned()) {
          host.chooseMenu(value.get<UINT>());
        } else if (key == "click" && value.is_number_unsigned()) {
          // Where an accessibility client would find the item, the pointer lifts.
          HWND popup = FindWindowW(u"Tovami.NativeCandidates", nullptr);
          RECT cell{};
          if (popup && IsWindowVisible(popup) && TovamiGetWindowCell(popup, value.get<UINT>(), &cell)) {
            // Takes the middle of the cell and packs x into the low 16 bits and y into the high
            // 16: (20, 40) becomes 0x00280014.
            auto x = static_cast<std::uint16_t>((cell.left + cell.right) / 2);
            auto y = static_cast<std::uint16_t>((cell.top + cell.bottom) / 2);
            SendMessageW(popup, WM_LBUTTONUP, 0, static_cast<LPARAM>(x | (static_cast<std::uint32_t>(y) << 16)));
          }
        } else if (key == "terminate") {
          host.terminateComposition();
        } else if (key == "scope" && value.is_string()) {
          if (value == "password") host.setInputScopes({IS_PASSWORD});
          else host.setInputScopes({}, false);
        } else if (key == "tick" && value.is_number_unsigned()) {
          // Advances in steps of 250 rather than one jump, so work started by one step is pumped
          // before the next.
          for (std::uint64_t i = 0; i < value.get<std::uint64_t>(); ++i) {
            TovamiAdvanceTimers(250);
            pump(host);
          }
        } else if (key == "wait" && value.is_number_unsigned()) {
          std::uint64_t end = TickCount() + value.get<std::uint64_t>();
          // The wait may end early on a message, so the remaining time is worked out anew each
          // round; now < end keeps the subtraction from wrapping.
          for (std::uint64_t now = TickCount(); now < end; now = TickCount()) {
            TovamiWaitMessage(static_cast<std::uint32_t>(end - now));
            pump(host);
          }
        } else {
          std::fprintf(stderr, "tovami-tsf-host: unknown event %s\n", line.c_str());
        }
        pump(host);
        writeState(host);
      }
      // Deactivation comes before the last reference held here is dropped, and the final pump runs
      // while the harness still exists.
      host.deactivate();
      service->Release();
      pump(host);
    }
    // The comparison is with S_OK itself, since S_FALSE would also pass SUCCEEDED.
    if (canUnload() != S_OK) {
      std::fprintf(stderr, "tovami-tsf-host: the module still holds objects at exit\n");
      status = 1;
    }
  }
  return status;
}
