// The automation harness: when the program is driven from outside, it answers the control
// socket's commands, plays WAVE files in place of the microphone, can hold the second-pass
// finalization back, and counts (and can mislay the acknowledgement of) every commit.
//
// The shell hands its side over as `HarnessHooks`; the harness hands the shell its ports
// (`Audio`, `WrapFinalizer`, `WrapTargets`), its observer (`Observe`) and the mode set by
// "set-mode" (`RouteOverride`).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/contracts/contracts.h"
#include "core/domain/session.h"
#include "core/ports/ports.h"
#include "core/support/clock.h"
#include "core/support/context.h"
#include "core/support/error.h"
#include "core/support/sync.h"
#include "desktop/internal/controlsock/controlsock.h"

namespace tovami::harness {

// What the harness asks of the shell. Every member may be called from a connection's task.
struct HarnessHooks {
  // The coordinator: start (no language, no fixed mode), stop, toggle, cancel (any mode),
  // commit the reviewed dictation, set its input mode.
  std::function<void()> Start, Stop, Toggle, Cancel, CommitReviewed;
  std::function<void(const domain::InputMode&)> SetMode;
  // Runs the step on the UI thread and returns once it ran (false when it never will).
  std::function<bool(std::function<void()>)> PostWait;
  // The framework's quit, posted to the UI thread.
  std::function<void()> Quit;
  // The shell's current dictation-mode choice.
  std::function<domain::InputMode()> DictationMode;
  // The model runtime's state and bundle.
  std::function<std::pair<std::string, std::string>()> ModelStatus;
};

// A text that is replaced as a whole.
class SharedText {
 public:
  explicit SharedText(std::string value = {}) : value_(std::move(value)) {}
  std::string Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Set(std::string value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  std::string value_;
};

// The gate that "release-final" opens.
class FinalGate {
 public:
  void Open();
  bool IsOpen();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class Harness;

// The scripted microphone: frames come only from "play".
class ScriptedAudio : public ports::AudioCapture {
 public:
  ScriptedAudio(Harness& h, support::Clock& clock);
  ~ScriptedAudio() override;

  support::Result<std::shared_ptr<ports::AudioStream>> Start(const support::Context& ctx,
                                                             const contracts::Identity& identity,
                                                             ports::FrameSink sink) override;
  // Starts playing the mono 16 kHz WAVE file into the running capture and returns at once.
  // DEVICE_UNAVAILABLE ("no active capture") without one; the reader's failure for a bad file.
  support::Err Play(const std::string& path);
  // Waits until the current playback ended or was stopped; at once when none was started.
  void WaitPlayback();
  // Ends every playback now and every later one at once (quit).
  void Shutdown() { closing_.second(); }

  struct Capture;
  struct Playback;

 private:
  friend class ScriptedStream;
  void StopCapture(const std::shared_ptr<Capture>& capture);
  void Run(std::shared_ptr<Capture> capture, std::shared_ptr<Playback> playback, std::vector<float> samples);

  Harness& h_;
  support::Clock& clock_;
  std::mutex mu_;
  std::shared_ptr<Capture> current_;   // mu_; the running capture
  std::shared_ptr<Playback> playback_;  // mu_; the current playback
  // Done when the scripted audio goes, so that no playback outlives it.
  std::pair<support::Context, support::CancelFunc> closing_;
  support::TaskGroup tasks_;
};

class Harness {
 public:
  explicit Harness(HarnessHooks hooks, support::Clock& clock = support::Clock::Real());
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Listens on the control socket at `path`; its failure is returned (the shell records
  // "e2e_listen" and quits).
  support::Err Serve(const std::string& path);
  // Stops serving, opens the gate and waits for the socket's and the playbacks' tasks.
  void Close();

  // One request line's reply (without its line end).
  std::string Handle(std::string_view line);
  nlohmann::json Observations();

  // The coordinator's listener.
  void Observe(const contracts::Event& event);
  // The input mode "set-mode" chose, if any.
  std::optional<domain::InputMode> RouteOverride();

  std::shared_ptr<ScriptedAudio> Audio() { return audio_; }
  std::shared_ptr<ports::Finalizer> WrapFinalizer(std::shared_ptr<ports::Finalizer> inner);
  // The commit goes through the counter; everything else straight to the wrapped targets.
  struct Targets {
    std::shared_ptr<ports::TargetProvider> Provider;
    std::shared_ptr<ports::InputTarget> Input;
  };
  Targets WrapTargets(std::shared_ptr<ports::TargetProvider> provider, std::shared_ptr<ports::InputTarget> input);

 private:
  friend class ScriptedAudio;
  friend class ScriptedStream;
  friend class GatedFinalizer;
  friend class CountingTargets;

  nlohmann::json Run(const std::string& op, const std::string& path, const std::string& mode);
  void DelayFinal();
  void ReleaseFinal();

  HarnessHooks hooks_;
  std::mutex route_mu_;
  std::optional<domain::InputMode> route_override_;  // route_mu_

  std::atomic<bool> delay_final_{false};
  std::atomic<bool> final_pending_{false};
  int waiting_finals_ = 0;  // release_mu_
  std::mutex release_mu_;
  std::shared_ptr<FinalGate> release_ = std::make_shared<FinalGate>();  // release_mu_
  std::atomic<bool> lose_ack_{false};
  std::atomic<std::int32_t> commits_{0};
  SharedText commit_text_hash_;
  std::atomic<std::int32_t> audio_starts_{0};
  std::atomic<bool> capture_live_{false};
  SharedText last_outcome_, last_failure_, session_state_{"idle"};

  std::shared_ptr<ScriptedAudio> audio_;
  std::unique_ptr<controlsock::Server> server_;
};

}  // namespace tovami::harness
