/*
 * Starts a program without arguments in its own process group and hands it out as a shared
 * Process, passing a start failure on to the caller.
 */
#include "desktop/infrastructure/llm/internal/subprocess/subprocess.h"

namespace tovami::llm::subprocess {

void Process::Stop() {
  // Concurrent callers also wait here until the first stop has finished.
  std::call_once(once_, [this] { group_->Stop(); });
}

support::Result<std::shared_ptr<Process>> Start(const Command& command) {
  platform::ProcessGroupSpec spec;
  spec.Argv = {command.Program};
  spec.DiscardStderr = command.DiscardStderr;
  auto group = platform::ProcessGroup::Start(spec);
  if (!group) return support::Fail(group.error());
  return std::make_shared<Process>(std::move(*group));
}

}  // namespace tovami::llm::subprocess
