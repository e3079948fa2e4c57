// What the speech programs' file outputs need of the system: a WAVE written to a descriptor
// (whose header is set last when it can seek back), `speech tts -o FILE` published by one
// rename, and telling whether two paths name one file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace tovami::platform {

// Whether the descriptor is a regular file standing at position 0 and not in append mode (a
// shell's >> stands at 0 until its first write and writes at the end whatever the position).
bool is_rewindable_file(int fd);
// Writes every byte, again when a signal interrupts; false on an error or a write of nothing.
bool write_all(int fd, const void* data, size_t length);
// Moves the descriptor back to its start.
bool rewind_file(int fd);
// fsync when the descriptor is a regular file, so that a full disk shows now; true for other
// descriptors and for files that cannot be synced (EINVAL).
bool sync_if_regular_file(int fd);

// A temporary path removed if SIGINT, SIGTERM or SIGHUP ends the process while this lives (for
// signals whose action was the default; the process then ends by the same signal).
class RemovedOnSignal {
 public:
  explicit RemovedOnSignal(const std::string& path);
  ~RemovedOnSignal();
  RemovedOnSignal(const RemovedOnSignal&) = delete;
  RemovedOnSignal& operator=(const RemovedOnSignal&) = delete;

 private:
  int slot_ = -1;
};

// A file written under a temporary name beside its target (".NAME.XXXXXX"), with the mode a
// new file gets (0666 less the umask), and renamed over the target only once it is whole.
class ReplacingFile {
 public:
  // opened() is false when the temporary file cannot be made.
  explicit ReplacingFile(const std::string& target);
  // Closes it, and removes the temporary file unless it was renamed into place.
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  bool opened() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }
  // Renames it over the target; false when the rename fails.
  bool publish();

 private:
  std::string target_;
  std::string temporary_;
  std::unique_ptr<RemovedOnSignal> removal_;
  int fd_ = -1;
  bool published_ = false;
};

// Whether both paths exist and name the same file (same device and inode).
bool same_existing_file(const std::string& a, const std::string& b);

}  // namespace tovami::platform
