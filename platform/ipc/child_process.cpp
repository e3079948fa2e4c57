#include "platform/ipc/child_process.h"

#include "platform/process/child.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace tovami::platform::ipc {

support::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::string& program,
                                                                   const std::vector<std::string>& args,
                                                                   bool merge_errors) {
  std::signal(SIGPIPE, SIG_IGN);
  process::ChildPlan plan;
  plan.argv = {program};
  plan.argv.insert(plan.argv.end(), args.begin(), args.end());
  plan.error = merge_errors ? process::Stream::kToOutput : process::Stream::kNull;
  process::StartError failure{};
  auto child = process::Child::Start(plan, &failure);
  if (!child) {
    if (failure.step != process::StartStep::kStart)
      return support::Fail(support::NewError(std::string("pipe: ") + std::strerror(failure.error)));
    return support::Fail(support::NewError("cannot start " + program + ": " + std::strerror(failure.error)));
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(child)));
}

ChildProcess::ChildProcess(std::unique_ptr<process::Child> child) : child_(std::move(child)) {}

ChildProcess::~ChildProcess() { CloseInput(); }

support::Err ChildProcess::Write(std::string_view bytes) {
  const int rc = child_->Write(bytes);
  if (rc == EBADF) return support::NewError("worker input closed");
  return rc == 0 ? nullptr : support::NewError(std::string("write to the worker: ") + std::strerror(rc));
}

void ChildProcess::CloseInput() { child_->CloseInput(); }

support::Result<std::string> ChildProcess::ReadLine(std::size_t max_bytes) {
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      if (nl > max_bytes) return support::Fail(support::NewError("worker line too long"));
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (buffer_.size() > max_bytes) return support::Fail(support::NewError("worker line too long"));
    char chunk[1024];
    const long n = process::Child::Read(child_->OutputFd(), chunk, sizeof chunk);
    if (n < 0) return support::Fail(support::NewError(std::string("read from the worker: ") + std::strerror(static_cast<int>(-n))));
    if (n == 0) return support::Fail(support::NewError("worker output ended"));
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string ChildProcess::ReadAll(std::size_t max_bytes) {
  std::string out = std::move(buffer_);
  buffer_.clear();
  char chunk[4096];
  for (;;) {
    const long n = process::Child::Read(child_->OutputFd(), chunk, sizeof chunk);
    if (n <= 0) break;
    if (out.size() < max_bytes) out.append(chunk, std::min(static_cast<std::size_t>(n), max_bytes - out.size()));
  }
  return out;
}

void ChildProcess::Kill() { child_->Kill(); }

int ChildProcess::Wait() { return child_->Wait(); }

}  // namespace tovami::platform::ipc
