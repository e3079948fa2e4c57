// Turns the coordinator's event stream into one usage record per completed dictation: speech
// time from "capturing" to "finalizing", the words committed, and the scene when the text was
// really rewritten. Fed from one thread, in event order.
#pragma once

#include <optional>
#include <string>

#include "core/contracts/contracts.h"
#include "core/domain/usage.h"

namespace tovami::application {

class UsageMeter {
 public:
  // The usage of a dictation, exactly once, on its completed "commit_result".
  std::optional<domain::Usage> Observe(const contracts::Event& event);

 private:
  std::string session_;
  double capturing_ = 0;
  domain::Usage usage_;
};

}  // namespace tovami::application
