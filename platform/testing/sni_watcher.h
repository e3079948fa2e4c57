// A StatusNotifierWatcher for tests: owns the watcher name on the session bus on a thread of
// its own, records the items that register, and reads or calls them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/support/error.h"

namespace tovami::platform::testing {

struct TrayPixmap {
  int Width = 0, Height = 0;
  std::vector<std::uint8_t> Argb;  // network byte order
};

class SniWatcher {
 public:
  SniWatcher();  // check Ready()
  ~SniWatcher();
  SniWatcher(const SniWatcher&) = delete;
  SniWatcher& operator=(const SniWatcher&) = delete;

  bool Ready() const;
  // Bus names of the registered items, in registration order (repeats included).
  std::vector<std::string> Items() const;
  support::Result<std::vector<TrayPixmap>> IconPixmap(const std::string& item) const;
  support::Result<std::string> ToolTipTitle(const std::string& item) const;
  support::Err Call(const std::string& item, const std::string& method, int x, int y) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovami::platform::testing
