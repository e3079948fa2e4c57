#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include "platform/desktop/pointer.h"
#include "platform/desktop/raw_events_x11.h"

namespace tovami::platform::desktop {
namespace {

class X11ButtonHook final : public ButtonHook {
 public:
  X11ButtonHook(std::unique_ptr<RawEvents> events, std::function<void()> cb)
      : cb_(std::move(cb)), events_(std::move(events)) {
    events_->Run([this](int evtype, const XIRawEvent& raw) {
      // Each release comes from its slave device and again from the master: keep one.
      if (evtype == XI_RawButtonRelease && raw.deviceid == raw.sourceid && raw.detail == 1) cb_();
    });
  }

 private:
  std::function<void()> cb_;
  std::unique_ptr<RawEvents> events_;  // last: its thread calls cb_ until it is gone
};

}  // namespace

support::Result<std::unique_ptr<ButtonHook>> ButtonHook::Start(std::function<void()> released, const std::string& display) {
  auto events = RawEvents::Open(display, {XI_RawButtonRelease}, "the raw button events");
  if (!events) return support::Fail(events.error());
  return std::unique_ptr<ButtonHook>(new X11ButtonHook(std::move(*events), std::move(released)));
}

}  // namespace tovami::platform::desktop
