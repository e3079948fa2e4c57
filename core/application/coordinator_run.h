// Internal to the coordinator's files (`coordinator.cpp`, `coordinator_capture.cpp`,
// `coordinator_live.cpp`): the record of one dictation, its live state and the helpers they
// share; not for callers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/application/coordinator.h"
#include "core/support/context.h"
#include "core/support/text.h"

namespace tovami::application {

namespace internal {

enum class AudioPhase { kNotStarted, kStarted, kPumping, kAbandoned };

// Only Unicode white space (an ideographic space counts too).
inline bool Blank(std::string_view text) { return support::TrimSpace(text).empty(); }

inline contracts::Event Kinded(const contracts::EventKind& kind,
                              const domain::SessionState& state = {}) {
  contracts::Event e;
  e.Envelope.Kind = kind;
  e.State = state;
  return e;
}

// One segment waiting for the live worker.
struct Unit {
  std::string text;
  std::vector<float> samples;  // only for a segment that gets a pass of its own
};

}  // namespace internal

struct Coordinator::Live {
  explicit Live(RewritePolicy p)
      : Live(std::move(p), support::WithCancel(support::Context::Background())) {}
  Live(RewritePolicy p, std::pair<support::Context, support::CancelFunc> signal)
      : policy(std::move(p)), done(signal.first), close_done(signal.second) {}

  RewritePolicy policy;
  support::BoundedQueue<internal::Unit> units{kLiveUnits};
  support::Context done;  // done when the live worker has ended
  support::CancelFunc close_done;
  // The pump's.
  std::size_t closed = 0;
  std::size_t bound = 0;
  bool overflow = false;
  bool closed_at = false;
  // Guarded by the coordinator's mu_.
  std::vector<std::string> refined;
  std::vector<std::string> pending;
  std::string tail;
  std::string stable;

  void CloseUnits() {
    if (closed_at) return;
    closed_at = true;
    units.Close();
  }
  void Shutdown() {
    CloseUnits();
    done.Wait();
  }
  std::string Display() const {
    std::vector<std::string> parts;
    parts.reserve(pending.size() + 2);
    parts.push_back(stable);
    parts.insert(parts.end(), pending.begin(), pending.end());
    parts.push_back(tail);
    return domain::JoinText(parts);
  }
};

struct Coordinator::Run {
  Run(domain::Session s, std::size_t queue_frames, support::TimePoint at)
      : Run(std::move(s), queue_frames, at, support::WithCancel(support::Context::Background())) {}
  Run(domain::Session s, std::size_t queue_frames, support::TimePoint at,
      std::pair<support::Context, support::CancelFunc> own)
      : session(std::move(s)),
        identity{session.ID(), session.Generation()},
        ctx(own.first),
        cancel(own.second),
        started(at),
        frames(queue_frames) {}

  domain::Session session;  // mu_
  const contracts::Identity identity;
  support::Context ctx;
  support::CancelFunc cancel;
  const support::TimePoint started;
  std::atomic<std::uint64_t> sequence{0};
  support::BoundedQueue<contracts::Frame> frames;
  std::atomic<bool> overflow{false};
  std::once_flag stop_once;
  std::shared_ptr<ports::AudioStream> stream;  // mu_
  bool stop_asked = false;                     // mu_
  internal::AudioPhase audio = internal::AudioPhase::kNotStarted;  // mu_
  bool auto_commit = false;
  std::vector<std::string> hotwords;  // written by preparation before the pump starts
  std::shared_ptr<ports::Recognizer> recognizer;  // the pump's after the hand-over
  contracts::TargetSnapshot target;  // mu_
  bool has_target = false;           // mu_
  std::string place;                 // written before the context task starts
  std::optional<support::Context> context_ready;  // done when rewrite_context is written
  support::CancelFunc close_context;
  domain::RewriteContext rewrite_context;
  std::unique_ptr<Live> live;
  // The pump's.
  std::vector<float> samples;
  std::int64_t sample_rate = 0;
  std::uint64_t audio_limit = 0;
  bool limit_known = false;
  std::string last_text;
  // mu_
  std::string draft;
  std::string raw;
  std::string final_text;

  void AbandonEarlyAudio() {
    if (audio == internal::AudioPhase::kNotStarted || audio == internal::AudioPhase::kStarted) {
      audio = internal::AudioPhase::kAbandoned;
    }
  }
};

}  // namespace tovami::application
