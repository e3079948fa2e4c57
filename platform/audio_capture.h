// Capture devices of the desktop program through the audio library: the device list, one
// device opened for 16 kHz mono 32-bit float audio in 20 ms periods, its start and stop, and
// `ResetCapture`, which empties a stopped device's conversion state so that its next start
// delivers nothing captured before the stop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/support/error.h"

namespace tovami::platform::audio {

// A failure of the audio library: the step and the library's description of its result, and
// whether the system refused access (the sound server or the device node said no).
class AudioError : public support::ErrorBase {
 public:
  AudioError(std::string step, std::string description, bool refused = false)
      : step_(std::move(step)), description_(std::move(description)), refused_(refused) {}
  std::string Message() const override { return step_ + ": " + description_; }
  const std::string& Step() const { return step_; }
  const std::string& Description() const { return description_; }
  bool Refused() const { return refused_; }

 private:
  std::string step_;
  std::string description_;
  bool refused_;
};

// Whether the chain holds an AudioError of a refused access.
bool IsRefused(const support::Err& err);

struct CaptureDeviceInfo {
  std::string id;    // lower-case hex of the library's identifier bytes, trailing zero bytes dropped
  std::string name;  // up to the first NUL of the library's name
  bool is_default = false;
  std::string raw;   // the identifier's bytes, for opening this device
};

// A library context over its default backends.
class CaptureContext {
 public:
  static support::Result<std::unique_ptr<CaptureContext>> Create();
  ~CaptureContext();
  CaptureContext(const CaptureContext&) = delete;
  CaptureContext& operator=(const CaptureContext&) = delete;

  support::Result<std::vector<CaptureDeviceInfo>> CaptureDevices();

  struct State;

 private:
  CaptureContext();
  std::unique_ptr<State> state_;
  friend class CaptureDevice;
};

// The ID text of identifier bytes: lower-case hex with trailing zero bytes dropped, at least one byte.
std::string DeviceIdText(const std::string& raw);

class CaptureDevice {
 public:
  struct Callbacks {
    // On the library's capture thread, once per period: n mono samples.
    std::function<void(const float* samples, std::uint32_t n)> data;
    // The library reports that the device stopped (also after Stop), or the sound server ended
    // its stream (its source went away); on the library's threads.
    std::function<void()> stopped;
  };
  // The default capture device when `raw` is empty. The context must outlive the device.
  static support::Result<std::unique_ptr<CaptureDevice>> Open(CaptureContext& context, const std::string& raw,
                                                              Callbacks callbacks);
  ~CaptureDevice();
  CaptureDevice(const CaptureDevice&) = delete;
  CaptureDevice& operator=(const CaptureDevice&) = delete;

  support::Err Start();
  support::Err Stop();
  // Only on a stopped capture device: resets its capture converter and empties its
  // intermediary buffer.
  support::Err ResetCapture();
  // Frames waiting in the intermediary buffer (for tests of ResetCapture).
  std::uint32_t BufferedFrames() const;

  struct State;

 private:
  CaptureDevice();
  std::unique_ptr<State> state_;
};

}  // namespace tovami::platform::audio
