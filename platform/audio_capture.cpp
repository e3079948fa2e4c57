#include "platform/audio_capture.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "platform/audio_context.h"
#include "platform/miniaudio_config.h"

namespace tovami::platform::audio {

using support::Err;

struct CaptureContext::State {
  ma_context context{};
  bool ready = false;
};

struct CaptureDevice::State {
  ma_device device{};
  bool ready = false;
  Callbacks callbacks;
  int (*pulse_state)(void*) = nullptr;
  std::function<void()> pulse_unwatch;  // takes the stream's state callback back
};

namespace {

Err Failed(const std::string& step, ma_result result) {
  return support::Make<AudioError>(step, ma_result_description(result), result == MA_ACCESS_DENIED);
}

void OnData(ma_device* device, void*, const void* input, ma_uint32 frames) {
  auto* state = static_cast<CaptureDevice::State*>(device->pUserData);
  if (input != nullptr && state->callbacks.data) state->callbacks.data(static_cast<const float*>(input), frames);
}

// PulseAudio's stream states (pa_stream_state_t) that end a stream for good: the server killed
// it (its source went away with nowhere to move it) or it was closed.
constexpr int kPulseStreamFailed = 3;
constexpr int kPulseStreamTerminated = 4;

void OnPulseState(void* stream, void* user) {
  auto* state = static_cast<CaptureDevice::State*>(user);
  const int now = state->pulse_state(stream);
  if ((now == kPulseStreamFailed || now == kPulseStreamTerminated) && state->callbacks.stopped) state->callbacks.stopped();
}

// The audio library says nothing when PulseAudio kills a capture stream whose source is gone:
// the stream just falls silent. The stream's own state callback tells it. Set before the
// device starts, while nothing iterates the library's PulseAudio loop.
void WatchPulseStream(ma_context& context, ma_device& device, CaptureDevice::State* state) {
  if (context.backend != ma_backend_pulseaudio || context.pulse.pulseSO == nullptr ||
      device.pulse.pStreamCapture == nullptr)
    return;
  using SetState = void (*)(void*, void (*)(void*, void*), void*);
  using GetState = int (*)(void*);
  auto set = reinterpret_cast<SetState>(dlsym(context.pulse.pulseSO, "pa_stream_set_state_callback"));
  state->pulse_state = reinterpret_cast<GetState>(dlsym(context.pulse.pulseSO, "pa_stream_get_state"));
  if (set == nullptr || state->pulse_state == nullptr) return;
  set(device.pulse.pStreamCapture, OnPulseState, state);
  state->pulse_unwatch = [set, stream = device.pulse.pStreamCapture] { set(stream, nullptr, nullptr); };
}

void OnNotification(const ma_device_notification* notification) {
  if (notification->type != ma_device_notification_type_stopped) return;
  auto* state = static_cast<CaptureDevice::State*>(notification->pDevice->pUserData);
  if (state->callbacks.stopped) state->callbacks.stopped();
}

}  // namespace

bool IsRefused(const Err& err) {
  const auto* audio = support::FindIn<AudioError>(err);
  return audio != nullptr && audio->Refused();
}

std::string DeviceIdText(const std::string& raw) {
  size_t n = raw.size();
  while (n > 1 && raw[n - 1] == '\0') --n;
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(raw[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out.empty() ? "00" : out;
}

CaptureContext::CaptureContext() : state_(std::make_unique<State>()) {}

CaptureContext::~CaptureContext() {
  if (state_->ready) ma_context_uninit(&state_->context);
}

support::Result<std::unique_ptr<CaptureContext>> CaptureContext::Create() {
  std::unique_ptr<CaptureContext> context(new CaptureContext());
  const auto result = ma_result(OpenContext(&context->state_->context));
  if (result != MA_SUCCESS) return support::Fail(Failed("audio context", result));
  context->state_->ready = true;
  return context;
}

support::Result<std::vector<CaptureDeviceInfo>> CaptureContext::CaptureDevices() {
  ma_device_info* capture = nullptr;
  ma_uint32 count = 0;
  const ma_result result = ma_context_get_devices(&state_->context, nullptr, nullptr, &capture, &count);
  if (result != MA_SUCCESS) return support::Fail(Failed("device enumeration", result));
  std::vector<CaptureDeviceInfo> out;
  for (ma_uint32 i = 0; i < count; ++i) {
    CaptureDeviceInfo info;
    info.raw.assign(reinterpret_cast<const char*>(&capture[i].id), sizeof(ma_device_id));
    info.id = DeviceIdText(info.raw);
    info.name.assign(capture[i].name, strnlen(capture[i].name, sizeof capture[i].name));
    info.is_default = capture[i].isDefault != 0;
    out.push_back(std::move(info));
  }
  return out;
}

CaptureDevice::CaptureDevice() : state_(std::make_unique<State>()) {}

CaptureDevice::~CaptureDevice() {
  if (!state_->ready) return;
  // Stopped first, so that nothing iterates the PulseAudio loop while the stream's state
  // callback is taken back: closing the stream and its context would call it once more.
  ma_device_stop(&state_->device);
  if (state_->pulse_unwatch) state_->pulse_unwatch();
  // Joins the device's thread.
  ma_device_uninit(&state_->device);
}

support::Result<std::unique_ptr<CaptureDevice>> CaptureDevice::Open(CaptureContext& context, const std::string& raw,
                                                                    Callbacks callbacks) {
  std::unique_ptr<CaptureDevice> device(new CaptureDevice());
  device->state_->callbacks = std::move(callbacks);
  ma_device_id id{};
  ma_device_config config = ma_device_config_init(ma_device_type_capture);
  config.capture.format = ma_format_f32;
  config.capture.channels = 1;
  config.sampleRate = 16000;
  config.periodSizeInMilliseconds = 20;
  config.resampling.algorithm = ma_resample_algorithm_linear;
  if (!raw.empty()) {
    std::memcpy(&id, raw.data(), std::min(raw.size(), sizeof id));
    config.capture.pDeviceID = &id;
  }
  config.dataCallback = OnData;
  config.notificationCallback = OnNotification;
  config.pUserData = device->state_.get();
  const ma_result result = ma_device_init(&context.state_->context, &config, &device->state_->device);
  if (result != MA_SUCCESS) return support::Fail(Failed("device init", result));
  device->state_->ready = true;
  WatchPulseStream(context.state_->context, device->state_->device, device->state_.get());
  return device;
}

Err CaptureDevice::Start() {
  const ma_result result = ma_device_start(&state_->device);
  return result == MA_SUCCESS ? nullptr : Failed("device start", result);
}

Err CaptureDevice::Stop() {
  const ma_result result = ma_device_stop(&state_->device);
  return result == MA_SUCCESS ? nullptr : Failed("device stop", result);
}

Err CaptureDevice::ResetCapture() {
  ma_device* device = &state_->device;
  ma_result result = MA_SUCCESS;
  if (device->type != ma_device_type_capture || ma_device_get_state(device) != ma_device_state_stopped) {
    result = MA_INVALID_OPERATION;
  } else {
    result = ma_data_converter_reset(&device->capture.converter);
    if (result == MA_SUCCESS && device->capture.pIntermediaryBuffer != nullptr) {
      std::memset(device->capture.pIntermediaryBuffer, 0,
                  static_cast<size_t>(device->capture.intermediaryBufferCap) * device->capture.channels *
                      ma_get_bytes_per_sample(device->capture.format));
      device->capture.intermediaryBufferLen = 0;
    }
  }
  return result == MA_SUCCESS ? nullptr : Failed("reset capture", result);
}

std::uint32_t CaptureDevice::BufferedFrames() const { return state_->device.capture.intermediaryBufferLen; }

}  // namespace tovami::platform::audio
