// The launcher under the worker client: a hidden child bound to a group that ends it, and
// every process it starts, when the group is stopped.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/support/error.h"
#include "platform/process_group.h"

namespace tovami::llm::subprocess {

struct Command {
  std::string Program;  // started without arguments
  bool DiscardStderr = true;
};

class Process {
 public:
  explicit Process(std::unique_ptr<platform::ProcessGroup> group) : group_(std::move(group)) {}
  platform::ProcessGroup& Group() { return *group_; }
  // Ends the group; only the first call acts.
  void Stop();

 private:
  std::unique_ptr<platform::ProcessGroup> group_;
  std::once_flag once_;
};

support::Result<std::shared_ptr<Process>> Start(const Command& command);

}  // namespace tovami::llm::subprocess
