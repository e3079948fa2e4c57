// What the speech model store needs of the system: a program started with its output on
// pipes (only descriptors 0 to 2 reach it), an exclusive lock file shared by every process,
// syncing files and folders to the disk, the free space of a folder's disk, and where the running
// program is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tovami::platform {

// SIGPIPE ignored for the whole process, set once at start: a write to a pipe whose reader
// left fails with EPIPE instead of ending the program.
void ignore_broken_pipes();

// A program started by its absolute path (never looked up in PATH) with an argument array;
// standard input is /dev/null, or a pipe holding `input` (at most 4,096 bytes: a secret that
// must not show in the argument list). With pipes, standard output and error are pipes read
// here; without, both are this process's standard error.
class SpawnedProgram {
 public:
  // Throws std::system_error; its code is ENOENT when the program is not there.
  SpawnedProgram(const std::string& program, const std::vector<std::string>& args, bool pipes,
                 const std::string& input = "");
  ~SpawnedProgram();  // kills and reaps a child still running
  SpawnedProgram(const SpawnedProgram&) = delete;
  SpawnedProgram& operator=(const SpawnedProgram&) = delete;

  // The reading ends; each reader closes its own with close_descriptor.
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  // Waits up to ms (negative: without a limit); true with the exit status once it has ended
  // (128 + the signal when a signal ended it).
  bool wait(int ms, uint32_t& status);
  void terminate();

 private:
  int pid_ = -1;
  int pidfd_ = -1;
  int out_ = -1, err_ = -1;
  bool reaped_ = false;
  uint32_t status_ = 0;
};

// One read; 0 at the end or on an error.
size_t read_descriptor(int fd, void* buffer, size_t size);
// Reads to the end in 4,096-byte pieces, then closes it.
std::string read_descriptor_to_end(int fd);
void close_descriptor(int fd);

// An exclusive lock on a lock file (flock: two locks of one process exclude each other too).
// on_wait runs once, before the first wait. After locking, the lock is given up and taken
// anew when the path no longer names the locked file (its holder removed it meanwhile).
// Releasing removes the file, then closes it. With keep_waiting, the wait looks at it every
// tenth of a second and ends with Stage::stopped once it says no (a signal's handler returns
// into a lock wait that the system restarts).
class LockFile {
 public:
  enum class Stage { open, lock, state, stopped };
  struct Error {
    Stage stage;
    int code;
  };
  // Throws Error.
  LockFile(const std::string& path, const std::function<void()>& on_wait,
           const std::function<bool()>& keep_waiting = nullptr);
  ~LockFile();
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&&) = delete;
  LockFile(const LockFile&) = delete;

 private:
  std::string path_;
  int fd_ = -1;
};

// fsync of an open stream's data (after fflush); false with errno on a failure.
bool sync_stream(std::FILE* file);
// Starts the write-back of a stream's bytes [offset, offset + length) to the disk without
// waiting for it (sync_file_range), so that a later sync_stream has less left to do. The bytes
// must have left the stream's buffer (fflush). False with errno on a failure.
bool start_writeback(std::FILE* file, uint64_t offset, uint64_t length);
// The bytes this user may still write on the filesystem of `folder`, or of its nearest existing
// ancestor when it is not there yet (statvfs: f_bavail blocks of f_frsize); false with errno
// when none can be read.
bool free_space(const std::string& folder, uint64_t& bytes);
// The kind of what a path names, following links: a regular file, a folder, or another thing
// (a FIFO, a device, a socket); `missing` when nothing is there.
enum class PathKind { missing, regular, folder, other };
PathKind path_kind(const std::string& path, uint64_t& size);
// fsync of a folder, so that a rename in it survives a crash.
bool sync_folder(const std::string& folder);
// The running program's resolved path (/proc/self/exe); empty when unknown.
std::string own_executable_path();
int64_t own_process_id();
// Whether descriptor 2 is a terminal.
bool stderr_is_terminal();

}  // namespace tovami::platform
