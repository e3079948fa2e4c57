/*
 * Wraps the descriptor calls that file output needs and puts a finished file in place of an old
 * one in a single step. ReplacingFile writes to a temporary file, and publish renames it over the
 * target; without a successful publish the destructor deletes it. Meanwhile a RemovedOnSignal
 * holds the temporary path in a process-wide table, which the signal handler walks to delete the
 * files before the process ends.
 */
#include "platform/speech/speech_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace tovami::platform {

bool is_rewindable_file(int fd) {
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 && (flags & O_APPEND) == 0 &&
         ::lseek(fd, 0, SEEK_CUR) == 0;
}

bool write_all(int fd, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool rewind_file(int fd) { return ::lseek(fd, 0, SEEK_SET) == 0; }

bool sync_if_regular_file(int fd) {
  struct stat st {};
  return !(::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fsync(fd) != 0 && errno != EINVAL);
}

namespace {

constexpr int kRemovalSlots = 64;
std::atomic<char*> removal_slots[kRemovalSlots];

// Keeps to atomic loads, unlink, signal and raise, since a handler may interrupt code that holds
// the allocator's lock. With the default action restored, the raised signal ends the process once
// the handler returns and the signal is unblocked.
extern "C" void remove_and_end(int signal_number) {
  for (std::atomic<char*>& slot : removal_slots) {
    if (const char* path = slot.load()) ::unlink(path);
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void install_removal_handlers() {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction now {};
    // A signal that is ignored, as under nohup, or already has a handler is left as it is.
    if (::sigaction(signal_number, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = remove_and_end;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace

RemovedOnSignal::RemovedOnSignal(const std::string& path) {
  static std::once_flag installed;
  std::call_once(installed, install_removal_handlers);
  char* copy = ::strdup(path.c_str());
  if (copy == nullptr) return;
  for (int i = 0; i < kRemovalSlots; ++i) {
    // Set anew for each slot, because a failed exchange stores the slot's current value in it.
    char* empty = nullptr;
    if (removal_slots[i].compare_exchange_strong(empty, copy)) {
      slot_ = i;
      return;
    }
  }
  // With all 64 slots taken slot_ stays -1: the file is still written, but a signal leaves it
  // behind.
  std::free(copy);
}

RemovedOnSignal::~RemovedOnSignal() {
  if (slot_ >= 0) std::free(removal_slots[slot_].exchange(nullptr));
}

ReplacingFile::ReplacingFile(const std::string& target) : target_(target) {
  namespace fs = std::filesystem;
  const fs::path path(target_);
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // The name is made in the target's own folder, since rename cannot cross file systems:
  // "out/a.wav" gives "out/.a.wav.XXXXXX", and "a.wav" gives "./.a.wav.XXXXXX".
  std::string name = ".";
  name += path.filename().string();
  name += ".XXXXXX";
  std::string pattern = (folder / name).string();
  // mkstemp fills in the X's in place, so pattern then holds the real name.
  fd_ = ::mkstemp(pattern.data());
  if (fd_ < 0) return;
  temporary_ = pattern;
  removal_ = std::make_unique<RemovedOnSignal>(temporary_);
  // mkstemp makes the file 0600; it gets the mode any new file of the user would get.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd_, 0666 & ~mask);
}

ReplacingFile::~ReplacingFile() {
  if (fd_ < 0) return;
  ::close(fd_);
  if (!published_) ::unlink(temporary_.c_str());
}

// The signal entry is dropped only after the rename; a signal in between finds no file under the
// temporary name. After a failed rename the destructor still deletes the temporary file.
bool ReplacingFile::publish() {
  if (fd_ < 0 || std::rename(temporary_.c_str(), target_.c_str()) != 0) return false;
  published_ = true;
  removal_.reset();
  return true;
}

bool same_existing_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace tovami::platform
