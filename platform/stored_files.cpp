/*
 * Keeps stored files whole and private with a few system calls. A write goes to a temporary file
 * in the target's own folder and is closed before it is renamed over the target; with sync on, the
 * file is flushed before the rename and the folder after it. Failures become FileError values that
 * carry errno, which tells a missing file or a taken name from other trouble. Moving and copying a
 * file aside share one dated naming scheme and try up to 100 names.
 */
#include "platform/stored_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include <openssl/rand.h>

namespace tovami::platform {

FileError::FileError(std::string op, std::string path, int code)
    : op_(std::move(op)), path_(std::move(path)), code_(code) {}

std::string FileError::Message() const { return op_ + " " + path_ + ": " + std::strerror(code_); }

// Walks the chain of causes, so a missing file is found under the errors wrapped around it; a null
// error gives false.
bool IsNotFound(const Err& err) {
  for (const support::ErrorBase* e = err.get(); e != nullptr;) {
    if (auto* f = dynamic_cast<const FileError*>(e); f != nullptr && f->Code() == ENOENT) return true;
    Err next = e->Cause();
    e = next.get();
  }
  return false;
}

namespace {

// The default argument reads errno at the call, so build the error before close or unlink can
// overwrite it.
Err SysErr(const char* op, const std::string& path, int code = errno) {
  return support::Make<FileError>(op, path, code);
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = FileKind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = FileKind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = FileKind::kLink;
  } else {
    info.kind = FileKind::kOther;
  }
  info.size = st.st_size;
  info.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return info;
}

// Random decimal digits for temporary names; the secure source keeps names unguessable.
std::string RandomDigits() {
  unsigned char bytes[8];
  std::uint64_t v = 0;
  // RAND_bytes gives 1 only on success; the 8 bytes become one number of up to 20 digits.
  if (RAND_bytes(bytes, sizeof bytes) == 1) {
    std::memcpy(&v, bytes, sizeof v);
  } else {
    v = std::random_device{}() ^ (static_cast<std::uint64_t>(std::random_device{}()) << 32);
  }
  return std::to_string(v);
}

// write may take only part of the data: when 4 of 10 bytes are taken, the next round starts at the
// fifth. EINTR means that no byte was written, so the same call is repeated.
Err WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysErr("write", path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return nullptr;
}

}  // namespace

Result<FileInfo> Inspect(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as missing; other failures, such as a parent folder that may not be
    // searched, go back as errors.
    if (errno == ENOENT) return FileInfo{};
    return support::Fail(SysErr("stat", path));
  }
  return InfoOf(st);
}

// "a/b" gives "a", "/f" gives "/" and "f" gives ".", so the result is never empty.
std::string DirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

// The recursion climbs to a folder that exists, then makes the missing ones from the top down.
// stat follows links, so a link to a folder is accepted; folders already there keep their mode.
Err MakePrivateDirs(const std::string& path) {
  if (path.empty() || path == "." || path == "/") return nullptr;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return SysErr("mkdir", path, ENOTDIR);
  }
  if (Err err = MakePrivateDirs(DirName(path))) return err;
  // EEXIST is accepted because another process may make the folder between the stat and this call.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return SysErr("mkdir", path);
  return nullptr;
}

Err EnsurePrivateDir(const std::string& path) {
  if (Err err = MakePrivateDirs(path)) return err;
  if (::chmod(path.c_str(), 0700) != 0) return SysErr("chmod", path);
  return nullptr;
}

Result<std::string> ReadCapped(const std::string& path, std::int64_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return support::Fail(SysErr("open", path));
  std::string out;
  // The extra byte lets the caller tell a file that just fits from a larger one: with cap 4,
  // getting 5 bytes means it is over.
  const std::size_t limit = static_cast<std::size_t>(cap) + 1;
  char buf[65536];
  Err err;
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = SysErr("read", path);
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && !err) err = SysErr("close", path);
  if (err) return support::Fail(err);
  return out;
}

// O_EXCL refuses a name that is taken, so a clash draws new digits, up to 100 times. On success
// the caller owns the open descriptor and the file.
Result<std::pair<int, std::string>> CreateTemp(const std::string& folder, std::string_view prefix,
                                               std::string_view suffix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = JoinPath(folder, std::string(prefix) + RandomDigits() + std::string(suffix));
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      // The umask can clear bits of the mode given to open; fchmod sets exactly 0600.
      if (::fchmod(fd, 0600) != 0) {
        Err err = SysErr("chmod", name);
        ::close(fd);
        ::unlink(name.c_str());
        return support::Fail(err);
      }
      return std::pair{fd, name};
    }
    if (errno != EEXIST) return support::Fail(SysErr("create", name));
  }
  return support::Fail(SysErr("create", folder, EEXIST));
}

Err WriteReplacing(const std::string& path, std::string_view data, const WriteOptions& options) {
  const std::string folder = DirName(path);
  if (options.make_dirs) {
    if (Err err = MakePrivateDirs(folder)) return err;
  }
  int fd = -1;
  std::string temp;
  if (options.temp_prefix.empty()) {
    temp = path + ".tmp";
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return SysErr("create", temp);
    // A leftover file under the fixed name is emptied by O_TRUNC but keeps its old mode, so the
    // mode is set again.
    if (::fchmod(fd, 0600) != 0) {
      Err err = SysErr("chmod", temp);
      ::close(fd);
      ::unlink(temp.c_str());
      return err;
    }
  } else {
    auto made = CreateTemp(folder, options.temp_prefix, options.temp_suffix);
    if (!made) return made.error();
    std::tie(fd, temp) = *made;
  }
  // From here the first error is kept and skips the later steps, but the descriptor is closed in
  // every case. The flush must precede the rename, or a system crash could leave the target's name
  // on data that never reached the disk.
  Err err = WriteAll(fd, data, temp);
  if (!err && options.sync && ::fsync(fd) != 0) err = SysErr("fsync", temp);
  if (::close(fd) != 0 && !err) err = SysErr("close", temp);
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = SysErr("rename", path);
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  // Make the rename itself durable; the new content is already whole either way.
  if (options.sync) (void)SyncPath(folder);
  return nullptr;
}

// The kernel checks the target and renames in one step, so nothing can appear there in between.
Err MoveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return SysErr("rename", from);
  return nullptr;
}

namespace {

// "<path>.invalid-" and the UTC date and time; the n-th free choice gets "-n" after it.
std::string AsideName(const std::string& path, int n) {
  // The time is cut to whole seconds, so two names made in the same second differ only by `n`.
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto day = std::chrono::floor<std::chrono::days>(now);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{now - day};
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string name = path + ".invalid-" + stamp;
  if (n > 0) {
    name += '-';
    name += std::to_string(n);
  }
  return name;
}

}  // namespace

Result<std::string> SetAside(const std::string& path) {
  for (int i = 0; i < 100; ++i) {
    std::string target = AsideName(path, i);
    Err err = MoveNoReplace(path, target);
    if (!err) {
      (void)SyncPath(DirName(path));
      return target;
    }
    const auto* failed = support::FindIn<FileError>(err);
    // Only a taken name leads to another try; any other error goes back at once.
    if (failed == nullptr || failed->Code() != EEXIST) return support::Fail(err);
  }
  return support::Fail(SysErr("rename", path, EEXIST));
}

// Writes the bytes the caller passes and does not open `path`, which serves to form the name and
// find the folder.
Result<std::string> CopyAside(const std::string& path, std::string_view data) {
  for (int i = 0; i < 100; ++i) {
    std::string target = AsideName(path, i);
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return support::Fail(SysErr("create", target));
    }
    Err err = WriteAll(fd, data, target);
    if (!err && ::fsync(fd) != 0) err = SysErr("fsync", target);
    if (::close(fd) != 0 && !err) err = SysErr("close", target);
    if (err) {
      ::unlink(target.c_str());
      return support::Fail(err);
    }
    (void)SyncPath(DirName(path));
    return target;
  }
  return support::Fail(SysErr("create", path, EEXIST));
}

// Names are gathered first and removed after the folder is closed, so the listing does not change
// while it is read.
int RemoveTemporaries(const std::string& folder, std::string_view prefix) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      // With the prefix ".x-", the name ".x-12" is taken, while ".x-" and ".x-12.zip" stay.
      if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
      bool digits = true;
      for (char c : name.substr(prefix.size())) digits = digits && std::isdigit(static_cast<unsigned char>(c)) != 0;
      if (digits) names.emplace_back(name);
    }
    ::closedir(dir);
  }
  int removed = 0;
  for (const std::string& name : names) {
    const std::string path = JoinPath(folder, name);
    auto info = Inspect(path);
    // Inspect does not follow links, so a link shows as kLink and is left alone.
    if (!info || info->kind != FileKind::kRegular) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

Err SyncPath(const std::string& path) {
  // Read-only access is enough for fsync, and a folder cannot be opened for writing.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysErr("open", path);
  Err err;
  if (::fsync(fd) != 0) err = SysErr("fsync", path);
  ::close(fd);
  return err;
}

}  // namespace tovami::platform
