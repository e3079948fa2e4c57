/*
 * Reads a window's visible text by running a separate reader program and talking to it over its
 * standard streams. A context read passes its gates first, then starts the child, waits for its
 * ready line, checks the focus again, sends the go-ahead and collects the output until the child
 * ends. One thread copies standard error into the trace and another reads standard output; both
 * hand over to the caller through one mutex-guarded state. Failures of the child's run carry a
 * snapshot of the trace, cut at the deadline or at the cancellation.
 */
#include "desktop/infrastructure/windows/context_reader.h"

#include <condition_variable>
#include <optional>
#include <thread>

#include "core/domain/errors.h"
#include "core/support/clock.h"
#include "desktop/infrastructure/windows/capture.h"

namespace tovami::windows {
namespace {

using domain::ErrorCode;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kReady = "TOVAMI_CONTEXT_READY\n";
// The ready line must end within this many bytes; a longer first line counts as a bad frame.
constexpr std::size_t kReadyFrame = 1024;
constexpr auto kGrace = std::chrono::milliseconds(100);
// One bit for each of the twelve patterns, so 4095 means that all are still possible at the start
// of a line.
constexpr std::uint16_t kAllCandidates = (1u << 12) - 1;

// Candidate i is the stage line of stage 1 + i / 2, ended by LF (even i) or CR LF (odd i).
const std::array<std::string, 12>& Patterns() {
  // Allocated once and never destroyed, so the table stays valid for a copier thread however late
  // it runs.
  static const auto* patterns = [] {
    auto* p = new std::array<std::string, 12>();
    // For example i = 5 gives stage 1 + 5 / 2 = 3, "root-starting", with CR LF.
    for (int i = 0; i < 12; ++i)
      (*p)[std::size_t(i)] = "TOVAMI_CONTEXT_PHASE " + std::string(kContextStages[std::size_t(1 + i / 2)]) + (i % 2 ? "\r\n" : "\n");
    return p;
  }();
  return *patterns;
}

support::Err Unsupported(const std::string& detail) { return domain::Fail(ErrorCode::kTargetUnsupported, detail); }

// Turns CR LF into LF, keeps a lone CR inside the text, then cuts outer white space: "\r\na\r\nb
// \n" becomes "a\nb". Text of white space alone becomes empty, which the caller treats as a failed
// read.
std::string Trim(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  const auto first = out.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of(" \t\r\n\v\f");
  return out.substr(first, last - first + 1);
}

}  // namespace

std::string ContextObservation::String() const {
  std::string out;
  for (std::size_t i = 0; i < at.size(); ++i) {
    if (at[i] == SteadyTime{}) continue;
    if (!out.empty()) out.push_back(' ');
    // Whole milliseconds since the start, fractions dropped: 3.9 ms prints as 3ms.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - start).count();
    out += std::string(kContextStages[i]) + "=" + std::to_string(ms) + "ms";
  }
  if (out.empty()) return "none";
  // The exit verdict means something only once the exit itself is on record.
  if (at[kStageProcessExited] != SteadyTime{}) out += exit_failed ? " exit-failed=true" : " exit-failed=false";
  return out;
}

ContextTrace::ContextTrace(SteadyTime start) : candidates_(kAllCandidates) { obs_.start = start; }

// The stage indexes the array unchecked, so it must lie between 0 and 9.
void ContextTrace::Record(int stage, SteadyTime at) {
  std::lock_guard lock(mu_);
  auto& slot = obs_.at[std::size_t(stage)];
  if (slot == SteadyTime{}) slot = at;
}

void ContextTrace::Exited(bool failed) {
  // The time is taken before the lock, so waiting for the mutex does not make the exit look later.
  // The verdict is set only together with the first time, keeping the two a pair.
  const auto now = Steady::now();
  std::lock_guard lock(mu_);
  auto& slot = obs_.at[kStageProcessExited];
  if (slot == SteadyTime{}) {
    slot = now;
    obs_.exit_failed = failed;
  }
}

void ContextTrace::Cancelling() {
  const auto now = Steady::now();
  std::lock_guard lock(mu_);
  if (cancelled_at_ == SteadyTime{}) cancelled_at_ = now;
}

// Matches byte by byte against all patterns at once. The surviving candidates and the offset are
// kept between calls, so a stage line may arrive split over several reads. All stages completed
// within one call get the same time.
void ContextTrace::Write(std::string_view bytes) {
  const auto now = Steady::now();
  std::lock_guard lock(mu_);
  const auto& patterns = Patterns();
  for (char b : bytes) {
    std::uint16_t survivors = 0;
    for (int i = 0; i < 12; ++i) {
      const auto& p = patterns[std::size_t(i)];
      if ((candidates_ >> i & 1) && offset_ < p.size() && p[offset_] == b) survivors |= std::uint16_t(1u << i);
    }
    // Only a line end completes a pattern. "go-received" with its prefix and LF is 33 bytes, so it
    // matches when LF arrives at offset 32. Matched or not, the next line starts afresh.
    if (b == '\n') {
      for (int i = 0; i < 12; ++i)
        if ((survivors >> i & 1) && patterns[std::size_t(i)].size() == offset_ + 1) {
          auto& slot = obs_.at[std::size_t(1 + i / 2)];
          if (slot == SteadyTime{}) slot = now;
        }
      candidates_ = kAllCandidates;
      offset_ = 0;
      continue;
    }
    // Once no candidate is left the offset stops and the rest of the line is passed over. A line
    // starting with "noise" drops out at its first byte, so a stage name later in that line does
    // not count.
    candidates_ = survivors;
    if (survivors) ++offset_;
  }
}

// Gives a copy without the stages that came after the moment of interest. Without an earlier
// cancellation a stage at exactly t stays; with one, the cut is strict: cancelled at 5 ms and
// asked for 9 ms, a stage at 5 ms is dropped, because it may be a result of the kill.
ContextObservation ContextTrace::Snapshot(SteadyTime t) {
  std::lock_guard lock(mu_);
  ContextObservation out = obs_;
  const bool cancelled_before = cancelled_at_ != SteadyTime{} && cancelled_at_ < t;
  for (auto& at : out.at) {
    if (at == SteadyTime{}) continue;
    const bool keep = cancelled_before ? at < cancelled_at_ : !(at > t);
    if (!keep) at = SteadyTime{};
  }
  // When the exit was cut out, its verdict must go with it.
  if (out.at[kStageProcessExited] == SteadyTime{}) out.exit_failed = false;
  return out;
}

std::string ContextReadFailure::Message() const {
  return support::MessageOf(cause_) + " (context trace: " + observation_.String() + ")";
}

platform::ReaderCommand WindowTextCommand(const std::string& program, std::uint64_t window) {
  return {program, {}, {"TOVAMI_CONTEXT_HWND=" + std::to_string(window)}};
}

support::Result<std::string> RunContextProcess(const support::Context& ctx, const platform::ReaderCommand& command,
                                               const ReadinessCheck& ready, std::chrono::nanoseconds start_limit,
                                               std::chrono::nanoseconds walk_limit) {
  auto trace = std::make_shared<ContextTrace>(Steady::now());
  // The default time is evaluated at each call, so a plain failure shows the trace up to now.
  // Timeouts pass their deadline instead, which hides stages that arrived too late to matter.
  auto failed = [&](support::Err cause, SteadyTime at = Steady::now()) {
    return support::Fail(std::make_shared<ContextReadFailure>(std::move(cause), trace->Snapshot(at)));
  };
  if (ctx.Done()) return failed(ctx.Error());
  const auto start_deadline = Steady::now() + start_limit;

  platform::ReaderProcess::StartFailure why{};
  std::shared_ptr<platform::ReaderProcess> child = platform::ReaderProcess::Start(command, &why);
  if (!child) {
    switch (why.step) {
      // The step that failed picks the message. Only the general case asks for cancellation first,
      // so that a cancelled start is not reported as a failed initialization.
      case platform::ReaderProcess::StartStep::kInput:
        return failed(Unsupported("UI Automation input unavailable"));
      case platform::ReaderProcess::StartStep::kOutput:
        return failed(Unsupported("UI Automation output unavailable"));
      default:
        if (ctx.Done()) return failed(ctx.Error());
        return failed(Unsupported("UI Automation initialization failed"));
    }
  }

  // What the reader task hands over, under one mutex.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    // No value means that the reader has not answered yet, which the start wait tells apart from a
    // null error.
    std::optional<support::Err> readiness;  // null error: ready
    bool output_ready = false;
    std::string output;
    support::Err output_failure;
    bool exit_failed = false;
    bool done = false;
    bool cancelled = false;
    bool errors_done = false;
  };
  // Shared ownership lets the threads and the cancel callback each keep the state and the child
  // alive on their own.
  auto shared = std::make_shared<Shared>();

  // Standard error is drained on its own thread: a child that filled this pipe while only its
  // output was read would block, and its output would never end.
  std::thread errors([child, trace, shared] {
    char buf[4096];
    for (;;) {
      auto n = child->ReadError(buf, sizeof buf);
      if (!n || *n == 0) break;
      trace->Write(std::string_view(buf, *n));
    }
    std::lock_guard lock(shared->mu);
    shared->errors_done = true;
    shared->cv.notify_all();
  });
  // The child's end counts once its standard error is copied too, or 100 ms later when
  // something else still holds that pipe.
  auto wait_child = [child, shared] {
    const int status = child->Wait();
    std::unique_lock lock(shared->mu);
    if (!shared->cv.wait_for(lock, kGrace, [&] { return shared->errors_done; })) child->Abort();
    return status;
  };
  std::thread reader([child, trace, shared, wait_child] {
    auto finish = [&] {
      std::lock_guard lock(shared->mu);
      shared->done = true;
      shared->cv.notify_all();
    };
    std::string buffer;
    char buf[4096];
    std::size_t line_end = std::string::npos;
    while (line_end == std::string::npos && buffer.size() < kReadyFrame) {
      // Asks for no more than the frame has left: with 1000 bytes held, at most 24 more. The
      // buffer so never grows past the frame.
      auto n = child->ReadOutput(buf, std::min(sizeof buf, kReadyFrame - buffer.size()));
      if (!n || *n == 0) break;
      buffer.append(buf, *n);
      line_end = buffer.find('\n');
    }
    // Without a line end the line stays empty, which cannot equal the ready line. One CR before
    // the LF is accepted.
    std::string line = line_end == std::string::npos ? std::string() : buffer.substr(0, line_end + 1);
    if (line.size() >= 2 && line[line.size() - 2] == '\r') line.erase(line.size() - 2, 1);
    if (line != kReady) {
      {
        std::lock_guard lock(shared->mu);
        // Published before the kill and the wait, so the caller learns of the bad frame without
        // waiting for the child's end.
        shared->readiness = support::NewError("invalid UI Automation ready frame");
        shared->cv.notify_all();
      }
      child->Kill();
      trace->Exited(wait_child() != 0);
      finish();
      return;
    }
    {
      std::lock_guard lock(shared->mu);
      shared->readiness = support::Err();
      shared->cv.notify_all();
    }
    // The read that brought the ready line may have brought output too; those bytes belong to the
    // payload.
    std::string out = buffer.substr(line_end + 1);
    if (!out.empty()) trace->Record(kStagePayloadSeen);
    support::Err failure;
    for (;;) {
      // Checked before each further read, so the text can pass the limit by at most one 4096-byte
      // buffer before it is refused. Exactly 131072 bytes still pass.
      if (out.size() > kMaxReaderOutput) {
        child->Kill();
        failure = support::NewError("invalid UI Automation output");
        break;
      }
      auto n = child->ReadOutput(buf, sizeof buf);
      if (!n) {
        child->Kill();
        failure = support::NewError("invalid UI Automation output");
        break;
      }
      if (*n == 0) {
        trace->Record(kStageStdoutEof);
        break;
      }
      trace->Record(kStagePayloadSeen);
      out.append(buf, *n);
    }
    // The output counts as ready only after the child has ended, so its exit status is known. A
    // reader that has written everything but does not exit runs into the walk limit.
    const int status = wait_child();
    trace->Exited(status != 0);
    {
      // Text, failure and exit status are set under one lock, so whoever sees the output ready
      // sees all of them.
      std::lock_guard lock(shared->mu);
      shared->output = std::move(out);
      shared->output_failure = failure;
      shared->exit_failed = status != 0;
      shared->output_ready = true;
      shared->cv.notify_all();
    }
    finish();
  });

  // Cancelling kills the child at once; the trace notes when first.
  auto registration = ctx.OnDone([child, trace, shared] {
    // Noted before the kill, so the end of output and the exit that the kill brings about fall
    // after the cancellation and are cut from the trace.
    trace->Cancelling();
    child->Kill();
    std::lock_guard lock(shared->mu);
    shared->cancelled = true;
    shared->cv.notify_all();
  });

  // Every way out from here: kill, close, wait for the reader task.
  auto leave = [&]() {
    registration.Reset();
    child->Kill();
    child->CloseInput();
    std::unique_lock lock(shared->mu);
    if (!shared->cv.wait_for(lock, kGrace, [&] { return shared->done; })) {
      // The lock is let go around the abort so that the reader task can take it to report that it
      // is done. The second wait has no time limit.
      lock.unlock();
      child->Abort();
      lock.lock();
      shared->cv.wait(lock, [&] { return shared->done; });
    }
    // The copier takes this mutex as its last step, so joining it with the lock held would never
    // return.
    lock.unlock();
    child->Abort();  // a stray holder of standard error never keeps the copier
    reader.join();
    errors.join();
  };
  // The result is built before this runs, so a failure's trace is taken before the kill and does
  // not show the exit which leaving itself causes.
  auto out = [&](support::Result<std::string> r) {
    leave();
    return r;
  };

  std::optional<support::Err> readiness;
  {
    std::unique_lock lock(shared->mu);
    shared->cv.wait_until(lock, start_deadline, [&] { return shared->readiness.has_value() || shared->cancelled; });
    readiness = shared->readiness;
  }
  // Cancellation is asked first: its kill also makes the reader task report a bad ready frame,
  // which would otherwise hide the real cause.
  if (ctx.Done()) return out(failed(ctx.Error()));
  if (!readiness) return out(failed(Unsupported("UI Automation initialization timed out"), start_deadline));
  if (*readiness) return out(failed(Unsupported("UI Automation initialization protocol failed")));
  // The wait also succeeds when the ready line is found just past the deadline, so the time is
  // compared once more.
  if (Steady::now() >= start_deadline)
    return out(failed(Unsupported("UI Automation initialization timed out"), start_deadline));
  if (ready) {
    if (auto err = ready()) return out(failed(err));
  }
  // The check may have taken a while, so cancellation and the start limit are tested again before
  // the go-ahead.
  if (ctx.Done()) return out(failed(ctx.Error()));
  if (Steady::now() >= start_deadline)
    return out(failed(Unsupported("UI Automation initialization timed out"), start_deadline));

  // The walk's time starts only here; a slow start does not shorten it.
  const auto walk_deadline = Steady::now() + walk_limit;
  if (auto err = child->Write("GO\n")) {
    if (ctx.Done()) return out(failed(ctx.Error()));
    if (Steady::now() < walk_deadline) return out(failed(Unsupported("UI Automation traversal unavailable")));
    return out(failed(Unsupported("UI Automation traversal timed out"), walk_deadline));
  }
  trace->Record(kStageGoWritten);
  child->CloseInput();

  bool have_output = false;
  std::string text;
  support::Err output_failure;
  bool exit_failed = false;
  {
    std::unique_lock lock(shared->mu);
    shared->cv.wait_until(lock, walk_deadline, [&] { return shared->output_ready || shared->cancelled; });
    have_output = shared->output_ready;
    text = shared->output;
    output_failure = shared->output_failure;
    exit_failed = shared->exit_failed;
  }
  if (ctx.Done()) return out(failed(ctx.Error()));
  if (!have_output || Steady::now() >= walk_deadline)
    return out(failed(Unsupported("UI Automation traversal timed out"), walk_deadline));
  text = Trim(std::move(text));
  // It is all or nothing: text from a reader that failed or wrote too much is dropped, not
  // returned in part.
  if (output_failure || exit_failed || text.empty())
    return out(failed(Unsupported("visible UI Automation text unavailable")));
  leave();
  return text;
}

// The read's own gates: the record, its identity, a plain editable field, the screen gate.
support::Result<contracts::ContextSnapshot> Targets::ReadContext(const support::Context& ctx,
                                                                 const contracts::Identity& identity,
                                                                 const contracts::TargetToken& token) {
  // A snapshot returned early is a success with SafeToRead false and no screen text; errors are
  // kept for an unknown or changed target, cancellation and a failed screen read.
  contracts::ContextSnapshot snap;
  snap.Identity = identity;
  snap.Target = token;
  auto rec = Lookup(token);
  if (!rec) return support::Fail(domain::Fail(ErrorCode::kTargetChanged, "unknown target"));
  if (!(rec->identity == identity)) return support::Fail(domain::Fail(ErrorCode::kTargetChanged, "context identity changed"));
  if (ctx.Done()) return support::Fail(domain::Fail(ErrorCode::kCancelled, "context cancelled"));
  // Password managers' windows are never read.
  if (!rec->readable || rec->secure || rec->focus.empty() || !rec->application.empty()) return snap;
  if (!FocusUnchanged(*rec)) return support::Fail(domain::Fail(ErrorCode::kTargetChanged, "context target changed"));
  auto& d = *o_.desktop;
  auto now = d.FocusedElement(rec->process);
  // The field is asked for anew, as the record from the capture may be out of date.
  if (!now || !StandardEdit(*now) || now->role == "password text") return snap;
  snap.SafeToRead = true;
  // The field is already marked as readable here, so a closed or unset screen gate gives
  // SafeToRead true with an empty Screen.
  if (!o_.read_screen || !o_.read_screen()) return snap;
  const auto started = o_.clock->Now();
  if (!FocusUnchanged(*rec)) return support::Fail(domain::Fail(ErrorCode::kTargetChanged, "context target changed"));
  auto text = ReadScreen(ctx, *rec);
  // Asked before the read's own error, so a cancelled read ends with the cancelled code and not
  // with the reader's failure.
  if (ctx.Done()) return support::Fail(domain::Fail(ErrorCode::kCancelled, "context cancelled"));
  if (!text) return support::Fail(text.error());
  // Text read while the user moved to another field is thrown away, although the read itself
  // worked.
  if (!FocusUnchanged(*rec)) return support::Fail(domain::Fail(ErrorCode::kTargetChanged, "context target changed"));
  snap.Screen = *text;
  // Counted in microseconds first to keep the fraction: 1234567 becomes 1234.567 ms.
  snap.ScreenCaptureMs =
      double(std::chrono::duration_cast<std::chrono::microseconds>(o_.clock->Now() - started).count()) / 1000.0;
  return snap;
}

support::Result<std::string> Targets::ReadScreen(const support::Context& ctx, const Target& t) {
  const std::string program =
      o_.reader.empty() ? platform::ProgramFolder() + "/tovami-context-reader" : o_.reader;
  // Runs on the calling thread inside RunContextProcess, before the go-ahead, so holding the
  // target by reference is fine. The element's reference must match, as another field of the same
  // window is a change too.
  auto check = [this, &t]() -> support::Err {
    auto& d = *o_.desktop;
    if (d.Foreground() != t.foreground)
      return domain::Fail(ErrorCode::kTargetChanged, "context target changed during initialization");
    auto e = d.FocusedElement(t.process);
    if (!e || e->ref != t.focus)
      return domain::Fail(ErrorCode::kTargetChanged, "context target changed during initialization");
    if (!StandardEdit(*e)) return domain::Fail(ErrorCode::kTargetChanged, "context field safety changed during initialization");
    if (e->role == "password text") return domain::Fail(ErrorCode::kSecureFieldBlocked, "context field became secure");
    return nullptr;
  };
  return RunContextProcess(ctx, WindowTextCommand(program, t.foreground), check, o_.reader_start_limit,
                           o_.reader_walk_limit);
}

}  // namespace tovami::windows
