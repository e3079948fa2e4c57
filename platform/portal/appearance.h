// The desktop's appearance as the desktop portal's settings give it (org.freedesktop.appearance):
// the colour scheme and the contrast, read when the portal is on the session bus and followed
// through its SettingChanged signal. Nothing here blocks the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace tovami::platform::portal {

struct Appearance {
  bool known = false;         // a portal answered for the colour scheme
  bool dark = false;          // color-scheme 1: prefers dark
  bool highContrast = false;  // contrast 1: prefers higher contrast
  bool operator==(const Appearance&) const = default;
};

// The portal wraps a setting's value in one or more variants (GVariant*); its unsigned value.
bool SettingValue(void* variant, std::uint32_t* out);

class AppearanceWatch {
 public:
  using Listener = std::function<void(const Appearance&)>;

  // On the calling thread's default main context (a GTK loop): the listener runs there on
  // every change, and the watch must be destroyed on that thread.
  static std::unique_ptr<AppearanceWatch> OnThisLoop(Listener listener);
  // On a thread of its own with its own main context, for a host whose loop is not GLib's:
  // it reads `Current`, and its serial tells it when something changed.
  static std::unique_ptr<AppearanceWatch> OnOwnThread();

  ~AppearanceWatch();
  AppearanceWatch(const AppearanceWatch&) = delete;
  AppearanceWatch& operator=(const AppearanceWatch&) = delete;

  // The appearance last read (unknown while no portal answered) and a serial that grows with
  // every change; any thread.
  Appearance Current(std::uint64_t* serial = nullptr) const;

  struct Core;

 private:
  AppearanceWatch() = default;
  Core* core_ = nullptr;
  struct Thread;
  std::unique_ptr<Thread> thread_;
};

}  // namespace tovami::platform::portal
