#include "platform/audio_context.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/miniaudio_config.h"
#include "platform/testing/pulse_server.h"

namespace tovami::platform::audio {
namespace {

using platform::testing::PulseServer;

// A context on a private sound server with its one null sink (whose monitor is the source).
class AudioContext : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse_.Ready()) << pulse_.Log();
    ::putenv(const_cast<char*>(server_.c_str()));
  }
  void Open() {
    ASSERT_EQ(OpenContext(&context_), MA_SUCCESS);
    open_ = true;
    ASSERT_EQ(context_.backend, ma_backend_pulseaudio);
  }
  void TearDown() override {
    if (open_) ma_context_uninit(&context_);
    ::unsetenv("PULSE_SERVER");
  }
  static std::string Name(ma_device_type type) {
    return std::string(PulseServer::kSink) + (type == ma_device_type_capture ? ".monitor" : "");
  }

  PulseServer pulse_;
  std::string server_ = pulse_.ServerVariable();
  ma_context context_{};
  bool open_ = false;
};

// Every sink (and so every monitor source) unloaded: a lookup by name now fails as it does for a
// device that goes away while a device opens.
class EveryDeviceGone : public AudioContext {
 protected:
  void SetUp() override {
    AudioContext::SetUp();
    ASSERT_EQ(pulse_.Run("pactl unload-module module-null-sink"), 0) << pulse_.Log();
    Open();
  }
};

// What the library asks while it opens every playback and capture device, the sound cues' too.
TEST_F(EveryDeviceGone, TheDefaultDevicesInfoSaysThereIsNone) {
  for (const ma_device_type type : {ma_device_type_playback, ma_device_type_capture}) {
    ma_device_info info{};
    EXPECT_EQ(ma_context_get_device_info(&context_, type, nullptr, &info), MA_NO_DEVICE) << type;
  }
}

TEST_F(EveryDeviceGone, ANamedDevicesInfoSaysThereIsNone) {
  for (const ma_device_type type : {ma_device_type_playback, ma_device_type_capture}) {
    ma_device_id id{};
    Name(type).copy(id.pulse, sizeof id.pulse - 1);
    ma_device_info info{};
    EXPECT_EQ(ma_context_get_device_info(&context_, type, &id, &info), MA_NO_DEVICE) << type;
  }
}

// The lookups still find the devices that are there, by default and by name.
TEST_F(AudioContext, FindsTheDevicesThatAreThere) {
  Open();
  for (const ma_device_type type : {ma_device_type_playback, ma_device_type_capture}) {
    ma_device_info info{};
    ASSERT_EQ(ma_context_get_device_info(&context_, type, nullptr, &info), MA_SUCCESS) << type;
    EXPECT_EQ(std::string(info.id.pulse), Name(type));
    EXPECT_TRUE(info.isDefault);
    ma_device_info named{};
    ASSERT_EQ(ma_context_get_device_info(&context_, type, &info.id, &named), MA_SUCCESS) << type;
    EXPECT_EQ(std::string(named.id.pulse), Name(type));
  }
}

}  // namespace
}  // namespace tovami::platform::audio
