// Entries of /proc. A process may end while its entry is read; that is an ordinary outcome
// here, given as "nothing", where a standard stream would throw ("No such process").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovami::platform {

// The whole file at `path` (normally under /proc); none when it cannot be opened or read to
// its end, whatever the reason.
std::optional<std::string> ReadProcFile(const std::string& path);
// "/proc/<pid>/<entry>" read whole, e.g. entry "stat", "cmdline" or "environ".
std::optional<std::string> ReadProcEntry(int pid, std::string_view entry);
// The processes listed in /proc now, in no order; some may have ended by the time they are read.
std::vector<int> ProcessIds();
// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...); none when the process is gone.
std::optional<char> ProcessState(int pid);

}  // namespace tovami::platform
