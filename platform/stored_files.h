// Files of the local stores: owner-only folders, reads with a size cap, and writes that
// publish a whole new file by one rename so that a crash leaves the old or the new content.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/support/error.h"

namespace tovami::platform {

using support::Err;
using support::Result;

// A failed system call, with its errno. Missing files are told apart with IsNotFound, the
// causes of a failed write with support::WriteCauseOf.
class FileError : public support::SystemCallError {
 public:
  FileError(std::string op, std::string path, int code);
  std::string Message() const override;
  int Code() const { return code_; }
  int Errno() const override { return code_; }
  const std::string& Path() const { return path_; }

 private:
  std::string op_;
  std::string path_;
  int code_;
};

// Whether the chain holds a FileError for a file or folder that does not exist.
bool IsNotFound(const Err& err);

enum class FileKind { kMissing, kRegular, kDirectory, kLink, kOther };

struct FileInfo {
  FileKind kind = FileKind::kMissing;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;  // modification time, nanoseconds since the Unix epoch
};

// Attributes without following a link; a missing path gives kind kMissing, not a failure.
Result<FileInfo> Inspect(const std::string& path);

// Creates the folder and its missing ancestors, each new one with mode 0700.
Err MakePrivateDirs(const std::string& path);
// MakePrivateDirs, then sets the folder itself to 0700.
Err EnsurePrivateDir(const std::string& path);

// Reads at most `cap` + 1 bytes without following a link at the last element; the caller
// compares the size with its cap. A missing file gives a FileError that IsNotFound accepts.
Result<std::string> ReadCapped(const std::string& path, std::int64_t cap);

struct WriteOptions {
  // The temporary file is "<folder>/<temp_prefix><random digits><temp_suffix>"; with an empty
  // prefix it is the target's path followed by ".tmp".
  std::string temp_prefix;
  std::string temp_suffix;
  // Flush the new file to the disk before the rename.
  bool sync = true;
  // Create the folder (0700) first.
  bool make_dirs = true;
};

// Writes `data` to a new file (mode 0600) beside `path` and renames it over `path`. The
// temporary file is removed on every failure; the old file stays whole until the rename.
Err WriteReplacing(const std::string& path, std::string_view data, const WriteOptions& options = {});

// Creates a temporary file "<folder>/<prefix><random digits><suffix>" with mode 0600 and gives
// its descriptor and path.
Result<std::pair<int, std::string>> CreateTemp(const std::string& folder, std::string_view prefix,
                                               std::string_view suffix);

// The folder part of a path ("." when there is none) and the last element.
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);
std::string JoinPath(const std::string& a, const std::string& b);

// Renames `from` to `to` only when nothing is at `to`; an existing target gives a FileError
// with EEXIST and both stay as they were.
Err MoveNoReplace(const std::string& from, const std::string& to);

// Removes the temporary files of writes that never reached their rename (the program was
// killed): regular files in `folder` named `prefix` and random digits (a `temp_prefix` write's
// names), never through a link, never a folder. Only while no such write can run, as at start
// under the single-instance lock. How many went; a missing folder gives 0.
int RemoveTemporaries(const std::string& folder, std::string_view prefix);

// Flushes a file or a folder to the disk (fsync).
Err SyncPath(const std::string& path);

// Moves a damaged store file (or whatever else holds its name: a link, a folder) to a free
// name beside it, "<path>.invalid-" and the UTC date and time, without following a link and
// without overwriting anything. The new path.
Result<std::string> SetAside(const std::string& path);
// Keeps a copy of a store file's old content under such a name (mode 0600, flushed) while the
// file itself stays; for a file whose readable part goes on being used. The new path.
Result<std::string> CopyAside(const std::string& path, std::string_view data);

}  // namespace tovami::platform
