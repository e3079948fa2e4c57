/*
 * Translates between X keysyms and virtual-key codes, and uses both directions to inject a paste.
 * PostCtrlV turns the held keysyms into virtual keys, has PlanPaste work out what to let go and
 * press, and turns the plan back into keysyms for the keyboard. FieldProbe works apart from the
 * keys: it takes the field's text length when built and compares against it on each Landed call,
 * so it has to be built before the paste is sent.
 */
#include "desktop/infrastructure/windows/keys.h"

#include <algorithm>
#include <thread>

#include "desktop/infrastructure/windows/inspection.h"

namespace tovami::windows {
namespace {

struct Pair {
  std::uint32_t keysym;
  std::uint32_t vk;
};
// Keysym to virtual key; the first keysym of a virtual key is the one injected for it.
constexpr Pair kPairs[] = {
    {0xffe1, 0xA0}, {0xffe2, 0xA1}, {0xffe3, 0xA2}, {0xffe4, 0xA3}, {0xffe9, 0xA4},
    {0xffea, 0xA5}, {0xfe03, 0xA5},  // AltGr is the right Alt
    {0xffeb, 0x5B}, {0xffec, 0x5C}, {0xff67, 0x5D}, {0xff0d, 0x0D}, {0xff09, 0x09},
    {0xff08, 0x08}, {0xffff, 0x2E}, {0xff50, 0x24}, {0xff57, 0x23}, {0xff55, 0x21},
    {0xff56, 0x22}, {0xff51, 0x25}, {0xff52, 0x26}, {0xff53, 0x27}, {0xff54, 0x28},
    {0xff1b, 0x1B}, {0x20, 0x20},   {0x2d, 0xBD},   {0x3d, 0xBB},   {0x2c, 0xBC},
    {0x2e, 0xBE},   {0x2f, 0xBF},   {0x3b, 0xBA},   {0x27, 0xDE},   {0x5b, 0xDB},
    {0x5d, 0xDD},   {0x5c, 0xDC},   {0x60, 0xC0},
    // The generic Alt and Shift keys are released through their left keys.
    {0xffe9, 0x12}, {0xffe1, 0x10},
};

struct Interfering {
  std::uint32_t vk;
  // The generic codes 0x12 and 0x10 count as held when either side is down: with 0xA5 held, both
  // 0x12 and 0xA5 match.
  bool Held(const std::vector<std::uint32_t>& vks) const {
    auto has = [&](std::uint32_t k) { return std::find(vks.begin(), vks.end(), k) != vks.end(); };
    if (vk == 0x12) return has(0xA4) || has(0xA5);
    if (vk == 0x10) return has(0xA0) || has(0xA1);
    return has(vk);
  }
};
// The order here is the release order, since HeldInterferingModifiers walks this table and not the
// held keys.
constexpr Interfering kInterfering[] = {{0x12}, {0xA4}, {0xA5}, {0x10}, {0xA0}, {0xA1}, {0x5B}, {0x5C}};

constexpr auto kStep = std::chrono::milliseconds(30);

}  // namespace

std::uint32_t VirtualKeyOf(std::uint32_t keysym) {
  // Both letter cases give one key, 'v' and 'V' alike 0x56; KeysymOf gives back only the lower
  // case.
  if (keysym >= 'a' && keysym <= 'z') return 0x41 + (keysym - 'a');
  if (keysym >= 'A' && keysym <= 'Z') return 0x41 + (keysym - 'A');
  if (keysym >= '0' && keysym <= '9') return 0x30 + (keysym - '0');
  if (keysym >= 0xffbe && keysym <= 0xffd5) return 0x70 + (keysym - 0xffbe);  // F1 to F24
  // The generic Alt and Shift rows serve KeysymOf alone, so a keysym resolves to a sided key:
  // 0xffe9 gives 0xA4, not 0x12.
  for (const auto& p : kPairs)
    if (p.keysym == keysym && p.vk != 0x12 && p.vk != 0x10) return p.vk;
  return 0;
}

std::uint32_t KeysymOf(std::uint32_t vk) {
  if (vk >= 0x41 && vk <= 0x5A) return 'a' + (vk - 0x41);
  if (vk >= 0x30 && vk <= 0x39) return '0' + (vk - 0x30);
  if (vk >= 0x70 && vk <= 0x87) return 0xffbe + (vk - 0x70);
  // Row order matters: 0xA5 stands in two rows and gives 0xffea, not 0xfe03.
  for (const auto& p : kPairs)
    if (p.vk == vk) return p.keysym;
  return 0;
}

std::vector<std::uint32_t> HeldInterferingModifiers(const std::vector<std::uint32_t>& held_vks) {
  std::vector<std::uint32_t> out;
  for (const auto& k : kInterfering)
    if (k.Held(held_vks)) out.push_back(k.vk);
  return out;
}

PastePlan PlanPaste(const std::vector<std::uint32_t>& held_vks) {
  PastePlan plan;
  plan.releases = HeldInterferingModifiers(held_vks);
  // Ctrl is still down when this list ends; its release is kept apart in `ctrl_release` so that
  // PostCtrlV can wait in between.
  plan.press = {{0xA2, true}, {0x56, true}, {0x56, false}};
  return plan;
}

bool PostCtrlV(desktop::Keyboard& keyboard, const std::function<void(std::chrono::milliseconds)>& sleep) {
  auto wait = [&] { sleep ? sleep(kStep) : std::this_thread::sleep_for(kStep); };
  std::vector<std::uint32_t> held;
  // Held keys without a virtual key give 0 and are dropped.
  for (auto sym : keyboard.HeldKeysyms())
    if (auto vk = VirtualKeyOf(sym)) held.push_back(vk);
  const PastePlan plan = PlanPaste(held);
  if (!plan.releases.empty()) {
    std::vector<desktop::KeyStroke> ups;
    for (auto vk : plan.releases) {
      // The generic keys stand for both sides; the held side is let go.
      if (vk == 0x12 || vk == 0x10) continue;
      ups.push_back({KeysymOf(vk), false});
    }
    // Without the releases Ctrl+V could arrive as another shortcut, so nothing is pressed when
    // they fail.
    if (!keyboard.Send(ups)) return false;
    wait();
  }
  std::vector<desktop::KeyStroke> press;
  for (auto [vk, down] : plan.press) press.push_back({KeysymOf(vk), down});
  if (!keyboard.Send(press)) return false;
  wait();
  keyboard.Send({{KeysymOf(plan.ctrl_release.first), false}});
  return true;
}

FieldProbe::FieldProbe(desktop::Desktop& d, std::uint32_t process, const desktop::ElementRef& focus) : d_(d) {
  auto read = ReadHistoryInput(d, process);
  // Every early return leaves `before_` empty, which makes Known and Landed both false. A password
  // field is never measured.
  if (!read.input || !read.input->editable || read.input->secure) return;
  // An empty `focus` accepts whichever editable element has the focus.
  if (!focus.empty() && read.input->element != focus) return;
  element_ = read.input->element;
  before_ = Measure();
}

std::optional<std::int32_t> FieldProbe::Measure() {
  auto e = d_.Refresh(element_);
  if (!e || e->char_count < 0) return std::nullopt;
  return e->char_count;
}

bool FieldProbe::Landed() {
  if (!before_) return false;
  auto now = Measure();
  // Only a differing length counts, so text replaced by text of equal length is not noticed, and
  // neither is a failed second reading.
  return now && *now != *before_;
}

}  // namespace tovami::windows
