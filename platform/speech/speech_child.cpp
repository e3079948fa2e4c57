/*
 * Starts a program with pipes on its standard streams and collects its two outputs in separate
 * buffers. The constructor either leaves a started child or throws, so the other methods use
 * child_ without a check. Both read_line and wait empty standard error through drain_error while
 * they wait. wait does not read standard output, so a child with more left to print than the pipe
 * holds must be read with read_line first.
 */
#include "platform/speech/speech_child.h"

#include "platform/process/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace tovami::platform {

// SIGPIPE is ignored for the whole process, so that writing to a child that is gone fails with an
// error instead of ending this program.
ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& environment) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> extra;
  for (const auto& [k, v] : environment) extra.push_back(k + "=" + v);
  const std::vector<std::string> env_text = process::EnvironmentWith(extra);
  process::ChildPlan plan;
  plan.argv = {program};
  plan.argv.insert(plan.argv.end(), args.begin(), args.end());
  plan.environment = &env_text;
  plan.error = process::Stream::kPipe;
  process::StartError failure{};
  child_ = process::Child::Start(plan, &failure);
  if (!child_) {
    if (failure.step != process::StartStep::kStart) throw std::system_error(failure.error, std::generic_category(), "pipe");
    throw std::system_error(failure.error, std::generic_category(), "cannot start " + program);
  }
  ::fcntl(child_->ErrorFd(), F_SETFL, ::fcntl(child_->ErrorFd(), F_GETFL) | O_NONBLOCK);
}

ChildProcess::~ChildProcess() = default;

bool ChildProcess::write(const std::string& bytes) { return child_->Write(bytes) == 0; }

void ChildProcess::close_stdin() { child_->CloseInput(); }

// Only the first poll waits up to timeout_ms; after a read the rest is taken without waiting,
// until nothing is ready or the stream ends.
void ChildProcess::drain_error(int timeout_ms) {
  pollfd p{child_->ErrorFd(), POLLIN, 0};
  while (::poll(&p, 1, timeout_ms) > 0) {
    char buf[4096];
    const long n = process::Child::Read(child_->ErrorFd(), buf, sizeof buf);
    if (n <= 0) break;
    err_buffer_.append(buf, static_cast<size_t>(n));
    timeout_ms = 0;
  }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines come before the checks for end and deadline: a read that brings "a\nb\n"
    // serves two calls, and a timeout of 0 still gives a line already held.
    const size_t nl = out_buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_closed_) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Keep the child's standard error flowing, so that it never blocks on a full pipe.
    drain_error(0);
    pollfd p{child_->OutputFd(), POLLIN, 0};
    // At most 50 ms a turn, so that standard error is emptied again soon even while standard
    // output is silent.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
    if (r <= 0) continue;
    char buf[1 << 16];
    const long n = process::Child::Read(child_->OutputFd(), buf, sizeof buf);
    if (n <= 0) {
      out_closed_ = true;
    } else {
      out_buffer_.append(buf, static_cast<size_t>(n));
    }
  }
}

int ChildProcess::wait() {
  // The exit is collected once; later calls give the kept status.
  if (status_) return *status_;
  // Standard error is read while waiting, so that the child never blocks on a full pipe.
  std::optional<int> ended;
  while (!(ended = child_->TryWait())) drain_error(10);
  status_ = *ended;
  // What the child wrote just before it ended may still be in the pipe.
  drain_error(50);
  return *status_;
}

std::string ChildProcess::error_output() {
  drain_error(0);
  return err_buffer_;
}

}  // namespace tovami::platform
