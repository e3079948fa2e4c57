// Writes that fail for a chosen cause, for tests of how the stores tell the causes apart: the
// body runs in a child process with a private mount namespace, where the folder is a small file
// system filled up (ENOSPC), mounted read-only (EROFS), or a folder of another user that the
// child, stripped of the capabilities that override file permissions, may not write (EACCES).
// The folder's files are there in each case; nothing stays mounted or changed once the child ends.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tovami::platform::testing {

enum class WriteFault { kFull, kReadOnly, kRefused };

// "full", "read_only", "refused": the cause words of support::WriteCauseWord.
std::string_view FaultWord(WriteFault fault);

struct FaultRun {
  std::string skipped;  // why this machine cannot make the fault; empty when the body ran
  std::string output;   // what the body returned
};

// Runs `body` in the child with the fault made on `folder` (which must exist). The body must not
// use threads of this process (it runs in a forked child); it may start its own.
FaultRun UnderWriteFault(WriteFault fault, const std::string& folder, const std::function<std::string()>& body);

}  // namespace tovami::platform::testing
