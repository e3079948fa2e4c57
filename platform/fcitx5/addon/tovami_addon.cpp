// The Fcitx 5 input method: every client input context is a field of the text service hosted
// by the bridge. Keys go in as the service's key events, its composition comes out as the
// client's preedit and what leaves the composition as a commit. The service's own windows show
// as X11 popups at the client's caret, and its mode button as a status action.
#include <dlfcn.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcitx-utils/event.h>
#include <fcitx-utils/key.h>
#include <fcitx-utils/log.h>
#include <fcitx-utils/textformatflags.h>
#include <fcitx/action.h>
#include <fcitx/addonfactory.h>
#include <fcitx/addoninstance.h>
#include <fcitx/addonmanager.h>
#include <fcitx/event.h>
#include <fcitx/inputcontext.h>
#include <fcitx/inputmethodengine.h>
#include <fcitx/inputmethodentry.h>
#include <fcitx/inputpanel.h>
#include <fcitx/instance.h>
#include <fcitx/statusarea.h>
#include <fcitx/text.h>
#include <fcitx/userinterface.h>
#include <fcitx/userinterfacemanager.h>

#include "popup_windows.h"
#include "platform/fcitx5/bridge.h"
#include "platform/portal/appearance.h"

namespace {

FCITX_DEFINE_LOG_CATEGORY(tovami_log, "tovami");
#define TOVAMI_LOG(level) FCITX_LOGC(tovami_log, level)

constexpr std::uint64_t kTickUs = 50000;
// The daemon's loop delays a timer by up to its accuracy, 250 ms when none is given: the
// service's timers and its pipe messages would run that late.
constexpr std::uint64_t kTickAccuracyUs = 1000;

// The tick's period: TOVAMI_FCITX5_TICK_MS lets a test hold it off to see what an event does alone.
std::uint64_t tickUs() {
  const char* set = std::getenv("TOVAMI_FCITX5_TICK_MS");
  if (!set || !*set) return kTickUs;
  char* end = nullptr;
  unsigned long long ms = std::strtoull(set, &end, 10);
  if (*end || ms == 0 || ms > 3600000) return kTickUs;
  return ms * 1000;
}

std::string ownFolder() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<const void*>(&ownFolder), &info) || !info.dli_fname) return {};
  std::string path = info.dli_fname;
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string fieldName(const fcitx::InputContext* ic) {
  std::string name = "ic-";
  char hex[3];
  for (auto byte : ic->uuid()) {
    std::snprintf(hex, sizeof hex, "%02x", byte);
    name += hex;
  }
  return name;
}

// The service's language-bar button: its text as the label, and a click on it as the action.
class ModeAction final : public fcitx::Action {
 public:
  ModeAction(tovami::platform::fcitx5::Bridge& bridge, std::function<void()> clicked)
      : bridge_(bridge), clicked_(std::move(clicked)) {}
  std::string shortText(fcitx::InputContext*) const override {
    std::string text = bridge_.modeText();
    return text.empty() ? "Tovami" : text;
  }
  std::string longText(fcitx::InputContext*) const override { return bridge_.modeTooltip(); }
  std::string icon(fcitx::InputContext*) const override {
    return bridge_.chinese() ? "fcitx-pinyin" : "input-keyboard";
  }
  void activate(fcitx::InputContext*) override {
    bridge_.clickMode();
    clicked_();
  }

 private:
  tovami::platform::fcitx5::Bridge& bridge_;
  std::function<void()> clicked_;
};

class TovamiEngine final : public fcitx::InputMethodEngineV2 {
 public:
  explicit TovamiEngine(fcitx::Instance* instance) : instance_(instance), mode_(bridge_, [this] { show(); }) {
    std::string module = ownFolder() + "/TovamiTSF.so";
    if (auto started = bridge_.start(module); !started) {
      TOVAMI_LOG(Error) << "Tovami cannot start its text service: " << started.error();
    } else {
      TOVAMI_LOG(Info) << "Tovami text service started from " << module;
    }
    instance_->userInterfaceManager().registerAction("tovami-mode", &mode_);
    // The desktop's light or dark scheme and contrast, read on a thread of their own: the
    // daemon's loop is not GLib's.
    appearance_ = tovami::platform::portal::AppearanceWatch::OnOwnThread();
    last_ = fcitx::now(CLOCK_MONOTONIC);
    tick_ = tickUs();
    timer_ = instance_->eventLoop().addTimeEvent(
        CLOCK_MONOTONIC, last_ + tick_, kTickAccuracyUs, [this](fcitx::EventSourceTime* source, std::uint64_t now) {
          popups_.drain(bridge_);
          followTheme();
          bridge_.advance((now - last_) / 1000);
          last_ += (now - last_) / 1000 * 1000;
          show();
          source->setNextInterval(tick_);
          source->setOneShot();
          return true;
        });
    destroyed_ = instance_->watchEvent(fcitx::EventType::InputContextDestroyed, fcitx::EventWatcherPhase::PreInputMethod,
                                       [this](fcitx::Event& event) {
                                         auto* ic = static_cast<fcitx::InputContextEvent&>(event).inputContext();
                                         if (ic == current_) current_ = nullptr;
                                         bridge_.close(fieldName(ic));
                                       });
    cursor_ = instance_->watchEvent(fcitx::EventType::InputContextCursorRectChanged,
                                    fcitx::EventWatcherPhase::PreInputMethod, [this](fcitx::Event& event) {
                                      auto* ic = static_cast<fcitx::InputContextEvent&>(event).inputContext();
                                      if (ic != current_) return;
                                      placeAt(ic);
                                      // The popups on screen follow the caret at once: one left
                                      // behind takes a click meant for it in the wrong place.
                                      // Only those shown move; none is mapped here.
                                      popups_.follow(bridge_);
                                    });
    // A field that becomes a password field after taking focus is treated as one at once.
    capabilities_ = instance_->watchEvent(
        fcitx::EventType::InputContextCapabilityChanged, fcitx::EventWatcherPhase::PreInputMethod,
        [this](fcitx::Event& event) {
          auto& change = static_cast<fcitx::CapabilityEvent&>(event);
          auto sensitive = fcitx::CapabilityFlags(fcitx::CapabilityFlag::PasswordOrSensitive);
          if (change.inputContext() == current_ && (change.oldFlags() & sensitive) != (change.newFlags() & sensitive))
            activateFor(current_);
        });
  }

  ~TovamiEngine() override {
    timer_.reset();
    appearance_.reset();
    instance_->userInterfaceManager().unregisterAction(&mode_);
    popups_.close();
    bridge_.stop();
  }

  std::vector<fcitx::InputMethodEntry> listInputMethods() override {
    std::vector<fcitx::InputMethodEntry> entries;
    entries.emplace_back("tovami", "Tovami", "zh_CN", "tovami");
    entries.back().setLabel("拼").setIcon("input-keyboard");
    return entries;
  }

  void activate(const fcitx::InputMethodEntry&, fcitx::InputContextEvent& event) override {
    auto* ic = event.inputContext();
    activateFor(ic);
    ic->statusArea().addAction(fcitx::StatusGroup::InputMethod, &mode_);
    show();
  }

  // The mode as the input method's own label, for panels that show it beside its name.
  std::string subModeLabelImpl(const fcitx::InputMethodEntry&, fcitx::InputContext& ic) override {
    return mode_.shortText(&ic);
  }
  std::string subModeIconImpl(const fcitx::InputMethodEntry&, fcitx::InputContext& ic) override {
    return mode_.icon(&ic);
  }

  void deactivate(const fcitx::InputMethodEntry&, fcitx::InputContextEvent& event) override {
    if (event.inputContext() != current_) return;
    // Named in the log: a dictation standing in the field ends here.
    TOVAMI_LOG(Debug) << "Tovami blur " << fieldName(current_) << " deactivated";
    bridge_.blur();
    show();
    current_ = nullptr;
  }

  void reset(const fcitx::InputMethodEntry&, fcitx::InputContextEvent& event) override {
    // The client dropped its preedit: what was composed stays as text, as when an
    // application ends a composition.
    if (event.inputContext() != current_) return;
    // With nothing composed and no preedit handed out there is nothing to drop. A client resets
    // on edits of its own, focusing an entry among them; that reset travels the session bus while
    // a dictation begun at once comes by the pipe, and ending it would lose its target for nothing.
    if (!bridge_.composes()) {
      TOVAMI_LOG(Debug) << "Tovami reset of " << fieldName(current_) << " with nothing composed";
      return;
    }
    TOVAMI_LOG(Debug) << "Tovami blur " << fieldName(current_) << " reset by the client";
    bridge_.blur();
    show();
  }

  void keyEvent(const fcitx::InputMethodEntry&, fcitx::KeyEvent& event) override {
    auto* ic = event.inputContext();
    if (ic != current_) activateFor(ic);
    const fcitx::Key& raw = event.rawKey();
    tovami::platform::fcitx5::Modifiers mods;
    mods.shift = raw.states().test(fcitx::KeyState::Shift);
    mods.control = raw.states().test(fcitx::KeyState::Ctrl);
    mods.alt = raw.states().test(fcitx::KeyState::Alt);
    std::string name = fcitx::Key::keySymToString(raw.sym());
    if (bridge_.key(name, event.isRelease(), mods)) event.filterAndAccept();
    show();
  }

 private:
  // Hands the service the desktop's theme when it changed.
  void followTheme() {
    std::uint64_t serial = 0;
    tovami::platform::portal::Appearance a = appearance_->Current(&serial);
    if (serial == themeSerial_) return;
    themeSerial_ = serial;
    TOVAMI_LOG(Debug) << "Tovami desktop theme " << (a.known ? (a.dark ? "dark" : "light") : "unknown")
                      << (a.highContrast ? " high contrast" : "");
    bridge_.setTheme({a.known, a.dark, a.highContrast});
  }

  void activateFor(fcitx::InputContext* ic) {
    current_ = ic;
    bool sensitive = ic->capabilityFlags().testAny(fcitx::CapabilityFlag::PasswordOrSensitive);
    TOVAMI_LOG(Debug) << "Tovami focus " << fieldName(ic) << (sensitive ? " sensitive" : "");
    bridge_.focus(fieldName(ic), sensitive);
    // The service's windows show on the client's display.
    std::string display = ic->display();
    display = display.rfind("x11:", 0) == 0 ? display.substr(4) : std::string();
    std::string error;
    if (popups_.open(display, error)) {
      tovami::platform::fcitx5::Rect work;
      if (popups_.workArea(work)) bridge_.setWorkArea(work);
    } else if (error != popupError_) {
      TOVAMI_LOG(Warn) << "Tovami shows no candidate window: " << error;
    }
    popupError_ = error;
    placeAt(ic);
  }

  void placeAt(fcitx::InputContext* ic) {
    const fcitx::Rect& r = ic->cursorRect();
    TOVAMI_LOG(Debug) << "Tovami cursor " << r.left() << "," << r.top() << " " << r.width() << "x" << r.height();
    bridge_.setCursor({r.left(), r.top(), r.width(), r.height()});
  }

  // The service's windows as popups, and the mode button's label when it changed.
  void showWindows() {
    popups_.show(bridge_);
    std::string mode = bridge_.modeText();
    if (mode != shownMode_) {
      shownMode_ = mode;
      if (current_) {
        mode_.update(current_);
        current_->updateUserInterface(fcitx::UserInterfaceComponent::StatusArea);
      }
    }
  }

  // Hands what the service wrote to the focused client.
  void show() {
    handOver();
    showWindows();
  }

  void handOver() {
    if (!current_) return;
    tovami::platform::fcitx5::Output out = bridge_.take();
    fcitx::InputContext* ic = current_;
    bool clientPreedit = ic->capabilityFlags().test(fcitx::CapabilityFlag::Preedit);
    if (!out.commit.empty() && !out.preedit.empty() && !out.changed) out.changed = true;
    if (out.changed && !out.commit.empty()) setPreedit(ic, clientPreedit, {}, 0);
    if (!out.commit.empty()) ic->commitString(out.commit);
    if (out.changed) {
      setPreedit(ic, clientPreedit, out.preedit, out.caret);
    }
  }

  static void setPreedit(fcitx::InputContext* ic, bool client, const std::string& text, int caret) {
    fcitx::Text preedit;
    if (!text.empty()) {
      preedit.append(text, fcitx::TextFormatFlag::Underline);
      preedit.setCursor(caret);
    }
    if (client) ic->inputPanel().setClientPreedit(preedit);
    else ic->inputPanel().setPreedit(preedit);
    ic->updatePreedit();
    ic->updateUserInterface(fcitx::UserInterfaceComponent::InputPanel);
  }

  fcitx::Instance* instance_;
  tovami::platform::fcitx5::Bridge bridge_;
  tovami::platform::fcitx5::PopupWindows popups_;
  ModeAction mode_;
  std::string shownMode_, popupError_;
  fcitx::InputContext* current_ = nullptr;
  std::uint64_t last_ = 0, themeSerial_ = 0, tick_ = kTickUs;
  std::unique_ptr<tovami::platform::portal::AppearanceWatch> appearance_;
  std::unique_ptr<fcitx::EventSourceTime> timer_;
  std::unique_ptr<fcitx::HandlerTableEntry<fcitx::EventHandler>> destroyed_, capabilities_, cursor_;
};

class TovamiFactory final : public fcitx::AddonFactory {
 public:
  fcitx::AddonInstance* create(fcitx::AddonManager* manager) override { return new TovamiEngine(manager->instance()); }
};

}  // namespace

FCITX_ADDON_FACTORY(TovamiFactory)
