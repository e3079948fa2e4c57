/*
 * Maps file operations onto POSIX calls, with File owning each descriptor from open to close.
 * Describe turns the mode bits of an open File into access entries, so the judgement concerns the
 * object actually opened and not whatever the path names later. A safe save runs in order:
 * CreateOwnerOnly, WriteAll, FlushFile, then ReplaceFile. Most failures come back as false, an
 * empty optional or an invalid File, with errno left as the detail.
 */
#include "platform/tsf/file_security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tovami::platform::tsf {

std::string LocalSystemSid() { return "0"; }
// The prefix keeps group ids apart from user ids: uid 0 is "0", gid 0 is "group:0".
std::string AdministratorsSid() { return "group:0"; }
std::string GroupSid(std::uint32_t gid) { return "group:" + std::to_string(gid); }
std::string CurrentUserSid() { return std::to_string(geteuid()); }

File::~File() { close(); }
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}
// Resetting to -1 makes a second close harmless, so the destructor may follow an explicit call.
void File::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

File OpenNoFollow(const std::string& path, OpenError* error) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // ELOOP signals a final link; an O_PATH descriptor can be examined with fstat but not read.
  if (fd < 0 && errno == ELOOP) fd = ::open(path.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
  if (error) *error = fd >= 0 ? OpenError::none : errno == ENOENT ? OpenError::notFound : OpenError::other;
  return File(fd);
}

File OpenDirectory(const std::string& path) {
  return File(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
}

File CreateOwnerOnly(const std::string& path) {
  return File(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
}

File OpenLockFile(const std::string& path) {
  return File(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
}

std::optional<FileSecurity> Describe(const File& file) {
  struct stat st{};
  if (!file.valid() || fstat(file.fd(), &st) != 0) return std::nullopt;
  FileSecurity s;
  s.directory = S_ISDIR(st.st_mode);
  s.reparsePoint = S_ISLNK(st.st_mode);
  s.links = st.st_nlink;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.owner = std::to_string(st.st_uid);
  s.hasDacl = true;
  // For mode 0640 the owner's mask is 0x0012019F before the extra rights, the group gets
  // kAccessRead, and others get no entry.
  auto mask = [&](mode_t r, mode_t w, mode_t x) {
    std::uint32_t m = 0;
    if (st.st_mode & r) m |= kAccessRead;
    if (st.st_mode & w) m |= kAccessWrite | (s.directory ? 0x40u /* delete child */ : 0u);
    if (st.st_mode & x) m |= kAccessExecute;
    return m;
  };
  std::uint32_t own = mask(S_IRUSR, S_IWUSR, S_IXUSR);
  // The owner may always change the rights, as a file's owner can.
  s.dacl.push_back(Ace{AceType::allowed, false, own | 0x000C0000u, s.owner});
  if (std::uint32_t g = mask(S_IRGRP, S_IWGRP, S_IXGRP)) s.dacl.push_back(Ace{AceType::allowed, false, g, GroupSid(st.st_gid)});
  if (std::uint32_t o = mask(S_IROTH, S_IWOTH, S_IXOTH)) s.dacl.push_back(Ace{AceType::allowed, false, o, kEveryoneSid});
  return s;
}

// On failure `out` still has `size` bytes, so only the result tells whether they are valid.
bool ReadExactly(const File& file, std::uint64_t size, std::string& out) {
  out.assign(size, '\0');
  if (size == 0) return true;
  ssize_t r = pread(file.fd(), out.data(), size, 0);
  return r >= 0 && static_cast<std::uint64_t>(r) == size;
}

bool WriteAll(const File& file, const std::string& data) {
  ssize_t w = ::write(file.fd(), data.data(), data.size());
  return w >= 0 && static_cast<std::size_t>(w) == data.size();
}

bool FlushFile(const File& file) { return fsync(file.fd()) == 0; }

// The folder is synced because the rename lives in its entries. The result reports the rename
// alone.
bool ReplaceFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return false;
  File dir = OpenDirectory(ParentFolder(to));
  if (dir.valid()) fsync(dir.fd());
  return true;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

// These locks belong to the process: a second attempt from the same process succeeds, and closing
// any descriptor of the file drops the lock. F_WRLCK needs a descriptor open for writing, as
// OpenLockFile gives.
LockResult TryLockFirstByte(const File& file) {
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (fcntl(file.fd(), F_SETLK, &fl) == 0) return LockResult::locked;
  return errno == EACCES || errno == EAGAIN ? LockResult::busy : LockResult::failed;
}

void UnlockFirstByte(const File& file) {
  struct flock fl{};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fcntl(file.fd(), F_SETLK, &fl);
}

bool MakeOwnerOnlyFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  return errno == EEXIST;
}

// Recurses upwards until a folder exists, then creates downwards; for "/a/b/f" with only "/a"
// present it makes "/a/b".
bool MakeParents(const std::string& path) {
  std::string parent = ParentFolder(path);
  if (parent.empty() || parent == "/") return true;
  struct stat st{};
  if (::stat(parent.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (!MakeParents(parent)) return false;
  // EEXIST covers another process making the folder between the stat and the mkdir.
  return ::mkdir(parent.c_str(), 0755) == 0 || errno == EEXIST;
}

std::uint64_t ModificationTime(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // 2 s and 500 ns give 20000005.
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 10000000ull + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 100;
}

// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives an empty string.
std::string ParentFolder(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace tovami::platform::tsf
