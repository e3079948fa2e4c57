// Short sounds made of float samples, played on the default output without waiting.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/support/error.h"

namespace tovami::platform {

struct Sound {
  std::vector<float> Samples;  // interleaved
  int Rate = 44100;
  int Channels = 1;
};

// One player thread; each sound opens the output for its length. Play returns at once; a
// sound given while another plays waits for it. The destructor drops what has not started.
class SoundPlayer {
 public:
  SoundPlayer();
  ~SoundPlayer();
  SoundPlayer(const SoundPlayer&) = delete;
  SoundPlayer& operator=(const SoundPlayer&) = delete;

  void Play(std::shared_ptr<const Sound> sound);
  // The last playback failure (no output device, ...), or none.
  support::Err LastError();
  // How many sounds were played to their end.
  std::uint64_t Played();

 private:
  void Loop();
  support::Err PlayOne(const Sound& sound);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<const Sound>> queue_;
  bool stop_ = false;
  support::Err last_;
  std::uint64_t played_ = 0;
  std::thread thread_;
};

}  // namespace tovami::platform
