// The microphone for dictation and the level meter: the selected capture device opened for
// 16 kHz mono 32-bit float audio in 20 ms periods, the user's gain applied, each period handed
// to the frame sink. Starts, stops, resets and the close run one at a time through one gate,
// and each device step is reported to the diagnostics port.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/ports/ports.h"

namespace tovami::audio {

class Permission {
 public:
  virtual ~Permission() = default;
  virtual bool MicrophoneAuthorized() = 0;
};

struct Device {
  std::string ID;  // lower-case hex of the library's identifier, trailing zero bytes dropped
  std::string Name;
  bool Default = false;
};

// The capture devices; DEVICE_UNAVAILABLE "audio context" or "device enumeration", or
// PERMISSION_DENIED "microphone" when the system refused access.
support::Result<std::vector<Device>> Devices();

class Microphone : public ports::AudioCapture {
 public:
  // Without a permission the microphone counts as authorized. With reuse a stopped device is
  // kept, its conversion state emptied, for the next start.
  explicit Microphone(std::shared_ptr<Permission> permission = nullptr, bool reuse_device = false);
  ~Microphone() override;
  Microphone(const Microphone&) = delete;
  Microphone& operator=(const Microphone&) = delete;

  // An empty ID is the system's default capture device.
  void Select(const std::string& device_id);
  void SetGain(int decibels);
  void SetDiagnostics(std::shared_ptr<ports::Diagnostics> diagnostics);

  support::Result<std::shared_ptr<ports::AudioStream>> Start(const support::Context& ctx,
                                                             const ports::Identity& identity,
                                                             ports::FrameSink sink) override;
  // Forgets a kept device (suspend, screen lock, consent withdrawn); running streams go on.
  void Reset();
  // Stops everything for good.
  void Close();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tovami::audio
