// The context read: the visible text of the window in front, read by our hidden reader
// program under two time limits, with a trace of how far the reader got.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/support/context.h"
#include "core/support/error.h"
#include "platform/reader_process.h"

namespace tovami::windows {

using SteadyTime = std::chrono::steady_clock::time_point;

// Stages of one read, by index; the names of 1 to 6 are also the reader's stage lines.
inline constexpr std::array<std::string_view, 10> kContextStages = {
    "go-written",   "go-received",   "read-entered", "root-starting", "root-ready",
    "walk-finished", "output-flushed", "payload-seen", "stdout-eof",   "process-exited"};
inline constexpr int kStageGoWritten = 0, kStagePayloadSeen = 7, kStageStdoutEof = 8, kStageProcessExited = 9;

// The reader's whole output past its readiness line may not be longer than this.
inline constexpr std::size_t kMaxReaderOutput = 131072;
inline constexpr auto kReaderStartLimit = std::chrono::seconds(45);
inline constexpr auto kReaderWalkLimit = std::chrono::milliseconds(1500);

struct ContextObservation {
  SteadyTime start{};
  std::array<SteadyTime, 10> at{};  // the epoch: not reached
  bool exit_failed = false;
  // "go-written=3ms go-received=4ms ... exit-failed=false", or "none".
  std::string String() const;
};

class ContextTrace {
 public:
  explicit ContextTrace(SteadyTime start);
  // A stage keeps the time of its first occurrence.
  void Record(int stage, SteadyTime at = std::chrono::steady_clock::now());
  void Exited(bool failed);
  void Cancelling();
  // The reader's standard error: stage lines are recognised only when they fill a whole line.
  void Write(std::string_view bytes);
  ContextObservation Snapshot(SteadyTime t);

 private:
  std::mutex mu_;
  ContextObservation obs_;
  SteadyTime cancelled_at_{};
  std::uint16_t candidates_;
  std::size_t offset_ = 0;
};

// A failed read: the cause's text followed by the trace; the cause stays reachable.
class ContextReadFailure : public support::ErrorBase {
 public:
  ContextReadFailure(support::Err cause, ContextObservation observation)
      : cause_(std::move(cause)), observation_(observation) {}
  std::string Message() const override;
  support::Err Cause() const override { return cause_; }
  const ContextObservation& Observation() const { return observation_; }

 private:
  support::Err cause_;
  ContextObservation observation_;
};

// Run between the reader's readiness line and the go-ahead; a failure stops the read.
using ReadinessCheck = std::function<support::Err()>;

// The reader program for window `window` (its X id in decimal in TOVAMI_CONTEXT_HWND).
platform::ReaderCommand WindowTextCommand(const std::string& program, std::uint64_t window);

// Starts the reader, waits for its readiness line within `start_limit`, runs the check, lets it
// walk within `walk_limit`; the child is killed on every way out.
support::Result<std::string> RunContextProcess(const support::Context& ctx, const platform::ReaderCommand& command,
                                               const ReadinessCheck& ready, std::chrono::nanoseconds start_limit,
                                               std::chrono::nanoseconds walk_limit);

}  // namespace tovami::windows
