// Keys: injection by XTest, the keys held now, and a hook on the raw key events of every
// device (XInput2 on the root window, its own thread and connection; no grab, so the
// focused field keeps the focus). Keys we inject are recorded in a ledger and matched, in
// order, against the XTest device's raw events, so the hook can pass our own keys unseen.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/support/error.h"

namespace tovami::platform::desktop {

struct KeyStroke {
  std::uint32_t keysym = 0;
  bool down = false;
};

class Keyboard {
 public:
  static support::Result<std::unique_ptr<Keyboard>> Open(const std::string& display = "");
  virtual ~Keyboard() = default;
  // Sends the strokes in order; false when a key has no key code or the server refused one.
  virtual bool Send(const std::vector<KeyStroke>& strokes) = 0;
  // The level-one keysym of every key held now.
  virtual std::vector<std::uint32_t> HeldKeysyms() = 0;
};

class KeyHook {
 public:
  // `injected` is true for an event the ledger matched (our own key).
  using Callback = std::function<void(std::uint32_t keysym, bool down, bool injected)>;
  // Returns once the events are selected, or with the failure.
  static support::Result<std::unique_ptr<KeyHook>> Start(Callback callback, const std::string& display = "");
  virtual ~KeyHook() = default;  // ends the thread and waits for it
};

}  // namespace tovami::platform::desktop
