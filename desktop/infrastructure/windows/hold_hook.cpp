#include "desktop/infrastructure/windows/hold_hook.h"

#include <memory>
#include <mutex>
#include <optional>

#include "core/domain/errors.h"
#include "desktop/infrastructure/windows/keys.h"
#include "platform/desktop/keyboard.h"

namespace tovami::windows {
namespace {

struct HookState {
  std::mutex mu;
  std::optional<holdkey::Windows> interpreter;
  HoldCallback callback;
  std::unique_ptr<platform::desktop::KeyHook> hook;
};

HookState& State() {
  static HookState* s = new HookState();
  return *s;
}

void OnKey(std::uint32_t keysym, bool down, bool injected) {
  if (injected) return;
  auto& s = State();
  holdkey::Outcome outcome;
  HoldCallback cb;
  {
    std::lock_guard lock(s.mu);
    if (!s.interpreter) return;
    outcome = s.interpreter->InterpretKey(down ? holdkey::kKeyDown : holdkey::kKeyUp, HookKeyOf(keysym), 0);
    cb = s.callback;
  }
  if (outcome.reported && cb) cb(outcome.key, outcome.event);
}

}  // namespace

std::uint32_t HookKeyOf(std::uint32_t keysym) {
  if (auto vk = VirtualKeyOf(keysym)) return vk;
  return 0x10000 + keysym;
}

support::Err StartHoldKeys(const std::vector<holdkey::HoldKey>& keys, HoldCallback callback) {
  auto matcher = holdkey::Matcher::New("windows", keys);
  if (!matcher) return domain::Fail(domain::ErrorCode::kTargetUnsupported, "hold key not available on Windows");
  StopHold();
  holdkey::Windows interpreter(std::move(*matcher));
  // Keys held at registration report nothing when they are let go.
  std::vector<std::uint32_t> held;
  if (auto kb = platform::desktop::Keyboard::Open())
    for (auto sym : (*kb)->HeldKeysyms()) held.push_back(HookKeyOf(sym));
  auto is_held = [&](std::uint32_t vk) { return std::find(held.begin(), held.end(), vk) != held.end(); };
  std::vector<std::uint32_t> codes(std::begin(holdkey::kModifierKeys), std::end(holdkey::kModifierKeys));
  for (const auto& t : interpreter.Matcher().Targets()) codes.push_back(std::uint32_t(t.code));
  if (auto* r = interpreter.Matcher().Recorder())
    for (const auto& [code, name] : r->Keys()) codes.push_back(std::uint32_t(code));
  auto& s = State();
  {
    std::lock_guard lock(s.mu);
    for (auto vk : codes) interpreter.Snapshot(vk, is_held(vk));
    s.interpreter.emplace(std::move(interpreter));
    s.callback = std::move(callback);
  }
  auto hook = platform::desktop::KeyHook::Start(OnKey);
  std::lock_guard lock(s.mu);
  if (!hook) {
    s.interpreter.reset();
    s.callback = nullptr;
    return domain::Fail(domain::ErrorCode::kDeviceUnavailable, "keyboard hook: " + support::MessageOf(hook.error()));
  }
  s.hook = std::move(*hook);
  return nullptr;
}

void StopHold() {
  auto& s = State();
  std::unique_ptr<platform::desktop::KeyHook> hook;
  {
    std::lock_guard lock(s.mu);
    hook = std::move(s.hook);
    s.interpreter.reset();
    s.callback = nullptr;
  }
  hook.reset();  // joins the hook thread outside the lock it takes
}

}  // namespace tovami::windows
