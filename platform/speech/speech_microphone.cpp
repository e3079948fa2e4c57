/*
 * Captures mono float samples from the default microphone through miniaudio and passes them to the
 * caller's function. The constructor opens the context and then the device, start and stop control
 * the capture, and the destructor takes both down in reverse order. The caller's function runs on
 * the capture thread, so whatever it shares with other threads needs its own synchronisation.
 */
#include "platform/speech/speech_microphone.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>

#include "platform/audio_context.h"
#include "platform/miniaudio_config.h"

namespace tovami::platform {

// Held on the heap so that its address stays fixed: the running device keeps a pointer to
// on_samples.
struct Microphone::Device {
  ma_context context{};  // outlives the device
  ma_device device{};
  Samples on_samples;
  std::string name;
  bool started = false;
};

namespace {

// With one channel a frame is one sample, so the frame count is passed on as the sample count.
void capture_callback(ma_device* device, void*, const void* input, ma_uint32 frames) {
  auto* self = static_cast<Microphone::Samples*>(device->pUserData);
  if (input != nullptr && frames > 0) (*self)(static_cast<const float*>(input), frames);
}

extern "C" void quiet_alsa_error(const char*, int, const char*, int, const char*, ...) {}

// ALSA prints its configuration errors itself; its handler is replaced in the library the
// audio library loads (the same one, loaded here first).
void quiet_alsa() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The handle is never closed, so the library and the handler set in it stay for the life of
    // the process. Without the library or the symbol, nothing is changed.
    void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_GLOBAL);
    if (alsa == nullptr) return;
    using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
    using SetHandler = int (*)(Handler);
    void* symbol = dlsym(alsa, "snd_lib_error_set_handler");
    if (symbol == nullptr) return;
    SetHandler set = nullptr;
    // Copies the bytes because C++ does not guarantee a cast from an object pointer to a function
    // pointer.
    std::memcpy(&set, &symbol, sizeof set);
    set(quiet_alsa_error);
  });
}

}  // namespace

Microphone::Microphone(Samples on_samples, bool backend_log) : device_(std::make_unique<Device>()) {
  // Comes before the context is opened, since opening it may already make ALSA print.
  if (!backend_log) quiet_alsa();
  device_->on_samples = std::move(on_samples);
  ma_device_config config = ma_device_config_init(ma_device_type_capture);
  config.capture.format = ma_format_f32;
  config.capture.channels = 1;
  config.capture.pDeviceID = nullptr;
  // 0 asks for the device's own rate; rate() reads the actual value from the opened device.
  config.sampleRate = 0;
  config.dataCallback = capture_callback;
  config.pUserData = &device_->on_samples;
  ma_result result = ma_result(audio::OpenContext(&device_->context));
  if (result != MA_SUCCESS) throw MicrophoneError("open", ma_result_description(result));
  result = ma_device_init(&device_->context, &config, &device_->device);
  if (result != MA_SUCCESS) {
    // The destructor does not run when a constructor throws, so the context is released here.
    ma_context_uninit(&device_->context);
    throw MicrophoneError("open", ma_result_description(result));
  }
  char name[256] = {};
  // A missing name is no reason to fail; name() is then empty.
  if (ma_device_get_name(&device_->device, ma_device_type_capture, name, sizeof name, nullptr) != MA_SUCCESS) {
    name[0] = '\0';
  }
  device_->name = name;
}

Microphone::~Microphone() {
  // Uninitialising stops the device and joins its thread.
  ma_device_uninit(&device_->device);
  ma_context_uninit(&device_->context);
}

void Microphone::start() {
  const ma_result result = ma_device_start(&device_->device);
  if (result != MA_SUCCESS) throw MicrophoneError("start", ma_result_description(result));
  device_->started = true;
}

// Does nothing unless start succeeded, so it may be called twice or before start.
void Microphone::stop() {
  if (device_->started) ma_device_stop(&device_->device);
  device_->started = false;
}

int32_t Microphone::rate() const { return static_cast<int32_t>(device_->device.sampleRate); }

const std::string& Microphone::name() const { return device_->name; }

}  // namespace tovami::platform
