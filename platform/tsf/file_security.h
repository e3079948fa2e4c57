// Files the text service keeps in the user's profile folder: opened without following links,
// described by owner and access entries, created owner-only, replaced atomically and locked
// by a byte range. Access entries follow the shape of an access-control list so the rules
// that judge them are the same everywhere; here they are made from the mode bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovami::platform::tsf {

enum class AceType { allowed, denied, other };

inline constexpr std::uint32_t kAccessFull = 0x001F01FF;
inline constexpr std::uint32_t kAccessRead = 0x00120089;
inline constexpr std::uint32_t kAccessWrite = 0x00000116;  // write data, append, attributes
inline constexpr std::uint32_t kAccessExecute = 0x001200A0;

struct Ace {
  AceType type = AceType::allowed;
  bool inheritOnly = false;
  std::uint32_t mask = 0;
  std::string sid;
};

struct FileSecurity {
  bool directory = false;
  bool reparsePoint = false;  // a symbolic link
  std::uint64_t links = 0;
  std::uint64_t size = 0;
  std::string owner;
  bool hasDacl = false;
  std::vector<Ace> dacl;
};

// Principals as this system names them: the user is its uid, local system is root and the
// administrators are root's group.
std::string LocalSystemSid();
std::string AdministratorsSid();
inline const std::string kEveryoneSid = "S-1-1-0";
std::string GroupSid(std::uint32_t gid);

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();

 private:
  int fd_ = -1;
};

enum class OpenError { none, notFound, other };

// Opens without following a final link (a link itself is opened and described as one).
File OpenNoFollow(const std::string& path, OpenError* error = nullptr);
File OpenDirectory(const std::string& path);
// Creates a new file readable and writable by the owner only; fails when the name exists.
File CreateOwnerOnly(const std::string& path);
// Opens or creates the lock file (owner-only when created), not following a link.
File OpenLockFile(const std::string& path);
std::optional<FileSecurity> Describe(const File& file);
// Reads exactly `size` bytes from the start in one go; false on a short read.
bool ReadExactly(const File& file, std::uint64_t size, std::string& out);
bool WriteAll(const File& file, const std::string& data);
bool FlushFile(const File& file);
// Moves `from` over `to`, replacing it, and makes the rename durable.
bool ReplaceFile(const std::string& from, const std::string& to);
bool RemoveFile(const std::string& path);
enum class LockResult { locked, busy, failed };
LockResult TryLockFirstByte(const File& file);
void UnlockFirstByte(const File& file);
// Creates one folder owner-only; true when it was made or already exists.
bool MakeOwnerOnlyFolder(const std::string& path);
// Creates every missing folder above `path` with default rights.
bool MakeParents(const std::string& path);
// Last modification time in 100 ns units; 0 when the file cannot be examined.
std::uint64_t ModificationTime(const std::string& path);
std::string ParentFolder(const std::string& path);
std::string CurrentUserSid();

}  // namespace tovami::platform::tsf
