#include "desktop/bootstrap/level_monitor.h"

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "core/application/coordinator.h"
#include "core/support/context.h"
#include "desktop/ui/shared/runtime/runtime.h"

namespace tovami::bootstrap {

namespace {
constexpr std::size_t kKept = 48;
}

// The audio thread pushes, the UI thread takes; a meter's levels belong to its generation, so
// frames of a stopping stream never reach the next meter or an emptied State.
struct LevelMonitor::Levels {
  std::mutex mu;
  std::uint64_t generation = 0;
  std::deque<float> kept;
  std::deque<float> shown;  // what the last post handed to State
  bool pending = false;
};

LevelMonitor::LevelMonitor(Options options, Post post, ui::runtime::State& state)
    : o_(std::move(options)), state_(state), post_(std::move(post)), levels_(std::make_shared<Levels>()) {}

LevelMonitor::~LevelMonitor() {
  // The App stops the monitor before it goes; a stream left here is stopped in place.
  if (stream_) stream_->Stop();
}

void LevelMonitor::Start(bool updateHolds) {
  wanted_ = true;
  Open(updateHolds);
}

void LevelMonitor::Resume(bool updateHolds) {
  if (!wanted_ || stream_ || ui::runtime::Active(state_.Dictation)) return;
  Open(updateHolds);
}

void LevelMonitor::Open(bool updateHolds) {
  if (updateHolds || stream_ || !o_.Microphone) return;
  if (state_.Permissions.Microphone != "granted") return;
  const auto& dictation = state_.Dictation.State;
  if (dictation == domain::SessionState::kCapturing || dictation == domain::SessionState::kPreparing) return;

  std::uint64_t generation;
  {
    std::lock_guard lock(levels_->mu);
    generation = ++levels_->generation;
    levels_->kept.clear();
    levels_->shown.clear();
  }
  ports::Identity identity;
  identity.SessionID = o_.NewID ? o_.NewID() : std::string();
  identity.Generation = 1;
  auto sink = [levels = levels_, post = post_, state = &state_, generation](contracts::Frame frame) {
    const float level = application::Level(frame.Samples);
    {
      std::lock_guard lock(levels->mu);
      if (levels->generation != generation) return;
      levels->kept.push_back(level);
      while (levels->kept.size() > kKept) levels->kept.pop_front();
      // A meter at rest costs what a resting page costs: levels that State holds already are
      // not posted again, so silence wakes no window.
      if (levels->pending || levels->kept == levels->shown) return;
      levels->pending = true;
    }
    post([levels, state, generation] {
      std::lock_guard lock(levels->mu);
      levels->pending = false;
      if (levels->generation != generation) return;
      levels->shown = levels->kept;
      state->MonitorLevels.assign(levels->kept.begin(), levels->kept.end());
    });
  };
  auto started = o_.Microphone->Start(support::Context::Background(), identity, std::move(sink));
  if (!started) {
    wanted_ = false;  // not tried again on every event
    std::lock_guard lock(levels_->mu);
    ++levels_->generation;
    return;
  }
  stream_ = std::move(*started);
}

void LevelMonitor::Stop() {
  wanted_ = false;
  Halt();
}

void LevelMonitor::Pause() { Halt(); }

void LevelMonitor::Halt() {
  {
    std::lock_guard lock(levels_->mu);
    ++levels_->generation;
    levels_->kept.clear();
    levels_->shown.clear();
  }
  if (auto stream = std::move(stream_)) {
    stream_ = nullptr;
    if (o_.RunResource) {
      o_.RunResource([stream] { stream->Stop(); });
    } else {
      stream->Stop();
    }
  }
  state_.MonitorLevels.clear();
}

}  // namespace tovami::bootstrap
