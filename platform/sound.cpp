#include "platform/sound.h"

#include <atomic>
#include <chrono>

#include "platform/audio_context.h"
#include "platform/miniaudio_config.h"

namespace tovami::platform {
namespace {

struct Playback {
  const Sound* sound = nullptr;
  std::size_t lead = 0;  // frames of silence still to write first
  std::size_t at = 0;    // frames written
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

void OnData(ma_device* device, void* output, const void*, ma_uint32 frames) {
  auto* p = static_cast<Playback*>(device->pUserData);
  auto* out = static_cast<float*>(output);
  const std::size_t ch = std::size_t(p->sound->Channels);
  const std::size_t total = p->sound->Samples.size() / ch;
  if (p->lead > 0) {
    const std::size_t quiet = std::min<std::size_t>(frames, p->lead);
    std::fill(out, out + quiet * ch, 0.0f);
    p->lead -= quiet;
    out += quiet * ch;
    frames -= ma_uint32(quiet);
  }
  std::size_t n = std::min<std::size_t>(frames, total > p->at ? total - p->at : 0);
  std::copy_n(p->sound->Samples.data() + p->at * ch, n * ch, out);
  std::fill(out + n * ch, out + std::size_t(frames) * ch, 0.0f);
  p->at += n;
  if (p->at >= total) {
    std::lock_guard<std::mutex> lock(p->mu);
    p->done = true;
    p->cv.notify_all();
  }
}

}  // namespace

SoundPlayer::SoundPlayer() : thread_([this] { Loop(); }) {}

SoundPlayer::~SoundPlayer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  thread_.join();
}

void SoundPlayer::Play(std::shared_ptr<const Sound> sound) {
  if (!sound || sound->Samples.empty() || sound->Channels <= 0 || sound->Rate <= 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return;
    queue_.push_back(std::move(sound));
  }
  cv_.notify_all();
}

support::Err SoundPlayer::LastError() {
  std::lock_guard<std::mutex> lock(mu_);
  return last_;
}

std::uint64_t SoundPlayer::Played() {
  std::lock_guard<std::mutex> lock(mu_);
  return played_;
}

void SoundPlayer::Loop() {
  for (;;) {
    std::shared_ptr<const Sound> next;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      next = queue_.front();
      queue_.pop_front();
    }
    auto err = PlayOne(*next);
    std::lock_guard<std::mutex> lock(mu_);
    if (err) last_ = err;
    else ++played_;
  }
}

support::Err SoundPlayer::PlayOne(const Sound& sound) {
  Playback p;
  p.sound = &sound;
  // The output swallows the first milliseconds of a fresh stream; the sound starts after a
  // short silence so its attack is heard whole.
  p.lead = std::size_t(sound.Rate) / 20;
  ma_device_config config = ma_device_config_init(ma_device_type_playback);
  config.playback.format = ma_format_f32;
  config.playback.channels = ma_uint32(sound.Channels);
  config.sampleRate = ma_uint32(sound.Rate);
  config.dataCallback = OnData;
  config.pUserData = &p;
  // A context of its own for each sound, as the output may have changed since the last one.
  ma_context context;
  ma_result r = ma_result(audio::OpenContext(&context));
  if (r != MA_SUCCESS) return support::NewError(std::string("sound output: ") + ma_result_description(r));
  ma_device device;
  r = ma_device_init(&context, &config, &device);
  if (r != MA_SUCCESS) {
    ma_context_uninit(&context);
    return support::NewError(std::string("sound output: ") + ma_result_description(r));
  }
  r = ma_device_start(&device);
  if (r != MA_SUCCESS) {
    ma_device_uninit(&device);
    ma_context_uninit(&context);
    return support::NewError(std::string("sound output: ") + ma_result_description(r));
  }
  const auto length = std::chrono::milliseconds(1000 * sound.Samples.size() / std::size_t(sound.Channels) /
                                                std::size_t(sound.Rate));
  {
    std::unique_lock<std::mutex> lock(p.mu);
    p.cv.wait_for(lock, length + std::chrono::seconds(3), [&] { return p.done; });
  }
  // The last period still sits in the output's buffer: let it drain before closing.
  {
    std::unique_lock<std::mutex> lock(p.mu);
    p.cv.wait_for(lock, std::chrono::milliseconds(config.periodSizeInMilliseconds ? config.periodSizeInMilliseconds * 3 : 100));
  }
  ma_device_stop(&device);
  ma_device_uninit(&device);
  ma_context_uninit(&context);
  return p.done ? nullptr : support::NewError("sound output stalled");
}

}  // namespace tovami::platform
