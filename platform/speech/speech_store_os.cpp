/*
 * Wraps the system calls for running a helper program, holding a lock file and asking about or
 * syncing files. A started program is followed by its pid until one wait collects its status,
 * which is then kept, because the system gives it out only once. The reading ends of its pipes
 * belong to the caller, while the object itself kills and reaps what still runs. The lock rests on
 * both an flock and the file's name, so taking and releasing it must agree on when the name goes
 * away. Most file helpers report failure by their return value, the lock by a thrown stage and
 * code.
 */
#include "platform/speech/speech_store_os.h"

#include "platform/process/process_start.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <system_error>
#include <thread>


namespace tovami::platform {
namespace {

// An exit with 3 gives 3, an end by SIGKILL 128 + 9 = 137; a program that itself exits with 137
// looks the same.
uint32_t decode_status(int raw) {
  if (WIFEXITED(raw)) return static_cast<uint32_t>(WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) return 128u + static_cast<uint32_t>(WTERMSIG(raw));
  return 1;
}

}  // namespace

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

SpawnedProgram::SpawnedProgram(const std::string& program, const std::vector<std::string>& args, bool pipes,
                               const std::string& input) {
  int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
  // Checked before any descriptor is opened, so this throw has nothing to close.
  if (input.size() > 4096) throw std::system_error(EINVAL, std::generic_category(), "input");
  if (!input.empty()) {
    // Written whole before the start: it fits the pipe's buffer, so nothing waits on the child.
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    const bool written = ::write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
    ::close(in[1]);
    if (!written) {
      const int e = errno;
      ::close(in[0]);
      throw std::system_error(e, std::generic_category(), "pipe");
    }
  }
  // Close-on-exec pipes: a program started at the same time on another thread never holds
  // these ends, so each pipe ends when its own child does.
  if (pipes) {
    if (::pipe2(out, O_CLOEXEC) != 0) {
      // Saved first, since the closes below may change errno.
      const int e = errno;
      if (in[0] >= 0) ::close(in[0]);
      throw std::system_error(e, std::generic_category(), "pipe");
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
      const int e = errno;
      ::close(out[0]);
      ::close(out[1]);
      if (in[0] >= 0) ::close(in[0]);
      throw std::system_error(e, std::generic_category(), "pipe");
    }
  }
  process::StartOptions launch;
  launch.argv = {program};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  if (pipes) {
    // A larger pipe moves a fetch's data in fewer, bigger pieces.
    ::fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
    launch.stdio[1] = out[1];
    launch.stdio[2] = err[1];
  } else {
    launch.stdio[1] = STDERR_FILENO;
    launch.stdio[2] = process::kInherited;
  }
  if (in[0] >= 0) launch.stdio[0] = in[0];
  pid_t pid = -1;
  const int rc = process::Spawn(launch, pid);
  if (in[0] >= 0) ::close(in[0]);
  // The child has its own copies now; while this process kept the writing ends open, a reader here
  // would never see the end.
  if (pipes) {
    ::close(out[1]);
    ::close(err[1]);
  }
  // No destructor runs when a constructor throws, so the reading ends are closed here.
  if (rc != 0) {
    if (pipes) {
      ::close(out[0]);
      ::close(err[0]);
    }
    throw std::system_error(rc, std::generic_category(), "cannot start " + program);
  }
  pid_ = pid;
  out_ = out[0];
  err_ = err[0];
  // Stays -1 where the kernel lacks this call; wait then checks at intervals instead.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

SpawnedProgram::~SpawnedProgram() {
  // A reaped pid may already belong to another process, so it must not be signalled.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

// Without a limit it blocks in waitpid; with one it polls the pidfd, or without a pidfd tries
// every 5 ms until the deadline. A false leaves the child uncollected, so it can be called again.
bool SpawnedProgram::wait(int ms, uint32_t& status) {
  if (reaped_) {
    status = status_;
    return true;
  }
  if (pid_ <= 0) return false;
  if (ms < 0) {
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0) {
      if (errno != EINTR) return false;
    }
    reaped_ = true;
    status = status_ = decode_status(raw);
    return true;
  }
  // The pidfd turns readable when the child ends, so one pass of the loop below is enough to reap
  // it.
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    const int r = ::poll(&p, 1, ms);
    if (r <= 0) return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status = status_ = decode_status(raw);
      return true;
    }
    if (r < 0 && errno != EINTR) return false;
    if (pidfd_ >= 0 || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void SpawnedProgram::terminate() {
  // Only sends the signal; wait or the destructor still has to collect the child.
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

size_t read_descriptor(int fd, void* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return 0;
  }
}

std::string read_descriptor_to_end(int fd) {
  std::string text;
  char piece[4096];
  for (;;) {
    const size_t n = read_descriptor(fd, piece, sizeof piece);
    // An error ends the text just as the real end does, so the caller gets what was read up to
    // then.
    if (n == 0) break;
    text.append(piece, n);
  }
  close_descriptor(fd);
  return text;
}

void close_descriptor(int fd) {
  if (fd >= 0) ::close(fd);
}

LockFile::LockFile(const std::string& path, const std::function<void()>& on_wait,
                   const std::function<bool()>& keep_waiting)
    : path_(path) {
  bool waited = false;
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw Error{Stage::open, errno};
    // Tried without blocking first, so that on_wait runs only when somebody else holds the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) {
        const int e = errno;
        ::close(fd);
        throw Error{Stage::lock, e};
      }
      if (!waited) {
        waited = true;
        if (on_wait) on_wait();
      }
      int rc;
      if (keep_waiting) {
        // A blocking flock could not ask keep_waiting, so this tries again every 100 ms and asks
        // before each sleep.
        while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && (errno == EWOULDBLOCK || errno == EINTR)) {
          if (!keep_waiting()) {
            ::close(fd);
            throw Error{Stage::stopped, EINTR};
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      } else {
        while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
      }
      if (rc != 0) {
        const int e = errno;
        ::close(fd);
        throw Error{Stage::lock, e};
      }
    }
    struct stat held{}, named{};
    if (::fstat(fd, &held) != 0) {
      const int e = errno;
      ::close(fd);
      throw Error{Stage::state, e};
    }
    // Say A holds the file and B waits on it. A unlinks and closes it, and C creates and locks a
    // new file at the path. B now gets the lock on the old inode, which the path no longer names;
    // without this comparison B and C would both go on as holders.
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      fd_ = fd;
      return;
    }
    // The holder before removed (or another process replaced) this file while we waited.
    ::close(fd);
  }
}

// With -1 the moved-from object's destructor neither removes the file nor closes the lock.
LockFile::LockFile(LockFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }

// The unlink comes while the lock is still held; after the close another process could own this
// same file, and its name would be taken away.
LockFile::~LockFile() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
}

bool sync_stream(std::FILE* file) {
  // fsync covers only what the kernel has, so the stream's own buffer must go first.
  if (std::fflush(file) != 0) return false;
  return ::fsync(::fileno(file)) == 0;
}

// File metadata is not written by this call, so it does not replace sync_stream. A length of 0
// means up to the end of the file.
bool start_writeback(std::FILE* file, uint64_t offset, uint64_t length) {
  return ::sync_file_range(::fileno(file), static_cast<off_t>(offset), static_cast<off_t>(length),
                           SYNC_FILE_RANGE_WRITE) == 0;
}

bool free_space(const std::string& folder, uint64_t& bytes) {
  std::string at = folder.empty() ? "." : folder;
  for (;;) {
    struct statvfs fs {};
    if (::statvfs(at.c_str(), &fs) == 0) {
      bytes = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
      return true;
    }
    // Only a missing path moves on to its parent: /data/new/x/ loses its last slash, then becomes
    // /data/new, then /data, until one exists. A relative name without a slash becomes the current
    // folder.
    if (errno != ENOENT) return false;
    while (at.size() > 1 && at.back() == '/') at.pop_back();
    const size_t slash = at.rfind('/');
    // Whole strings: GCC 12 at -O3 warns falsely of overlap on assigning a literal here.
    if (slash == std::string::npos) {
      at = std::string(".");
    } else if (slash == 0) {
      if (at == "/") return false;
      at = std::string("/");
    } else {
      at.resize(slash);
    }
  }
}

PathKind path_kind(const std::string& path, uint64_t& size) {
  struct stat st {};
  size = 0;
  // Any failure of stat counts as missing, and size stays 0 for everything but a regular file.
  if (::stat(path.c_str(), &st) != 0) return PathKind::missing;
  if (S_ISDIR(st.st_mode)) return PathKind::folder;
  if (!S_ISREG(st.st_mode)) return PathKind::other;
  size = static_cast<uint64_t>(st.st_size);
  return PathKind::regular;
}

bool sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

std::string own_executable_path() {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink cuts silently, so a completely filled buffer may hold only part of the path and
  // counts as unknown.
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return {};
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

int64_t own_process_id() { return static_cast<int64_t>(::getpid()); }

bool stderr_is_terminal() { return ::isatty(2) == 1; }

}  // namespace tovami::platform
