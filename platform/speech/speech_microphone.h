// The default microphone as the speech program listens to it: 32-bit float mono samples at
// the device's own rate, handed to a callback on the audio library's capture thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace tovami::platform {

class MicrophoneError : public std::runtime_error {
 public:
  // step: "open" or "start"; the message is the audio library's description of the result.
  MicrophoneError(std::string step, const std::string& description)
      : std::runtime_error(description), step_(std::move(step)) {}
  const std::string& step() const { return step_; }

 private:
  std::string step_;
};

class Microphone {
 public:
  using Samples = std::function<void(const float* samples, size_t count)>;

  // Opens the default capture device; throws MicrophoneError ("open"). Without backend_log the
  // sound system's own messages (ALSA's configuration errors) are kept off stderr.
  explicit Microphone(Samples on_samples, bool backend_log = false);
  ~Microphone();
  Microphone(const Microphone&) = delete;
  Microphone& operator=(const Microphone&) = delete;

  // Throws MicrophoneError ("start").
  void start();
  // Waits for the capture thread to leave the callback; nothing arrives after it.
  void stop();
  int32_t rate() const;
  const std::string& name() const;

 private:
  struct Device;
  std::unique_ptr<Device> device_;
};

}  // namespace tovami::platform
